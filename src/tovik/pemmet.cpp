// Automatic mode: a torch-function mode that maps the CUDA device a program
// names onto the GPU the Halvex server assigned, acquires that GPU at the first
// CUDA use, and gives it back at an idle check once the program has left CUDA
// alone for the idle timeout, its tensors first evacuated to host memory.
#include "tovik/automatic.hpp"

#include <string>

namespace py = pybind11;
using automatic::is_device;
using automatic::is_tensor;
using glue::Call;
using glue::ClassBuilder;
using glue::Param;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kAcquire = "Acquire GPU ...";
constexpr const char* kAcquired = "Acquired %s";
constexpr const char* kElapsed = "Elapsed time from last cuda use: %r";
constexpr const char* kEvacuate = "Evacuate %s ...";
constexpr const char* kEvacuateDone = "Evacuate %s done";
constexpr const char* kRelease = "Release GPU...";
constexpr const char* kMemory = "Memory usage of %s, alloc=%s, reserved=%s [MiB]";
constexpr const char* kReleaseDone = "Release GPU done";
constexpr const char* kRestore = "restore tensors evacuated from %s to %s";
constexpr const char* kRestoreDone = "restore done";
constexpr const char* kReceived = "Received %s.";
constexpr const char* kHandlingDone = "Signal handling done";
constexpr const char* kHandlingSkipped = "Signal handling skipped";
constexpr const char* kUserDevice = "cuda:%s";
constexpr const char* kReprDeviceBefore = "device='%s', ";  // put before "dtype"
constexpr const char* kReprDeviceLast = ", device='%s'";    // put before the closing ")"
constexpr const char* kTorchFunction = "__torch_function__";
constexpr const char* kTypesTuple = "types must be a tuple";
constexpr const char* kRawDeviceDoc =
    "Get raw device from input tensor or model.\n\n"
    "`obj` is a tensor or a model (its first parameter counts); the device is read with\n"
    "torch-function handling disabled, so a traced tensor shows where its data lie.";

constexpr long kMiB = 1048576;
// Used in two places: as the class attribute and as the default of `_signal_handler`. The default
// is fixed when the class is built, so assigning the attribute later does not change it.
constexpr int kTimeoutSec = 2;   // ALLOCATED_GPU_TIMEOUT_SEC
// Limits the native recursion of find_evacuated, which a list that contains itself would otherwise
// never leave.
constexpr int kFlattenDepth = 32;  // nesting followed before tree_leaves takes over

// ---------------------------------------------------------------- module state

glue::Globals global;
bool g_assertions = true;  // false under `python -O`
// A count rather than a flag, so that the end of a nested dispatch does not hide an outer one that
// is still running.
int g_dispatch_depth = 0;  // > 0 while this module's dispatch runs

py::object torch() { return global(GLUE_NAME("torch")); }
py::object logger() { return global(GLUE_NAME("logger")); }
// The class object itself, not an instance: the maps, allocator, tracer, lock and times are class
// attributes shared by the whole process.
py::object controller() { return global(GLUE_NAME("PyTorchAutomaticTVK")); }
py::object hook_class() { return global(GLUE_NAME("FunctionHook")); }
py::object perf_counter() { return glue::call(global(GLUE_NAME("perf_counter"))); }
// Makes a new context object on each call. Handling is switched off while glue::within runs its
// function inside it, not by this call alone.
py::object disable_torch_function() {
  return glue::call(glue::attr(glue::attr(torch(), GLUE_NAME("_C")), GLUE_NAME("DisableTorchFunction")));
}

bool on_cuda(py::handle tensor) { return glue::truthy(glue::attr(tensor, GLUE_NAME("is_cuda"))); }

// A tuple comes back as it is; another sequence is copied, so later changes to a list do not
// disturb a loop over the result.
py::tuple as_tuple(py::handle seq) {
  if (PyTuple_Check(seq.ptr())) return py::reinterpret_borrow<py::tuple>(seq);
  py::object copy = glue::steal(PySequence_Tuple(seq.ptr()));
  return py::reinterpret_borrow<py::tuple>(copy);
}

void check_types(py::handle types) {
  if (!PyTuple_Check(types.ptr())) glue::raise(PyExc_TypeError, kTypesTuple);
}

// A fresh keyword map when the call had none.
py::object keyword_map(py::handle kwargs) {
  // A map with entries is returned itself, not copied, so a device written into it later lands in
  // the same dict that the function is then called with.
  if (kwargs.is_none() || glue::size(kwargs) == 0) return py::dict();
  return glue::borrow(kwargs.ptr());
}

void debug(const char* text) { glue::log_format(logger(), glue::DEBUG, text); }

// ---------------------------------------------------------------- device naming

// The CUDA index that `device` names, or None.
py::object cuda_device_index(py::handle device, bool allow_int) {
  // Accepts a torch device, a string or, if allowed, an integer. Examples: device "cuda" without
  // an index gives 0, "cuda:3" gives 3, while "cpu", "cuda:" and "cuda:1x" give None.
  PyObject* o = device.ptr();
  if (is_device(device)) {
    if (!automatic::is_cuda_type(device)) return py::none();
    py::object index = glue::attr(device, GLUE_NAME("index"));
    return index.is_none() ? py::object(py::int_(0)) : glue::to_int(index, "index");
  }
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    // This returns null with a Python error set when the string has no UTF-8 form, for example
    // with a lone surrogate.
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw py::error_already_set();
    std::string t(s, static_cast<size_t>(n));
    if (t == "cuda") return py::int_(0);
    // The length test turns away a bare "cuda:", so at least one digit is left for the conversion
    // below.
    if (t.size() <= 5 || t.compare(0, 5, "cuda:") != 0) return py::none();
    // Only ASCII digits pass. Forms that Python's own integer parser would take, such as "-1", "
    // 1" or "1_0", are answered with None instead.
    for (size_t i = 5; i < t.size(); ++i)
      if (t[i] < '0' || t[i] > '9') return py::none();
    return glue::steal(PyLong_FromString(t.c_str() + 5, nullptr, 10));
  }
  // Integers count only where the caller knows that the argument is a device; elsewhere a 0 may
  // just as well be a dimension or a size.
  if (allow_int && PyLong_Check(o)) return glue::to_int(device, "device");
  return py::none();
}

// Not a plain lookup: with no GPU held, this call acquires one, and so can take as long as the
// server needs.
py::object get_actual_device(py::handle index) {
  return glue::call_method(controller(), GLUE_NAME("get_actual_device"), index);
}

py::object to_actual_device(py::handle x, bool allow_int) {
  py::object index = cuda_device_index(x, allow_int);
  return index.is_none() ? glue::borrow(x.ptr()) : get_actual_device(index);
}

// The reverse map is keyed by the actual index. If user device 0 was given actual device 5, then
// cuda:5 becomes cuda:0, while cuda:6 or a CUDA device without an index comes back unchanged.
py::object to_user_device(py::handle x) {
  if (!is_device(x) || !automatic::is_cuda_type(x)) return glue::borrow(x.ptr());
  py::object index = glue::attr(x, GLUE_NAME("index"));
  if (index.is_none()) return glue::borrow(x.ptr());
  py::object user = automatic::get(glue::attr(controller(), GLUE_NAME("device_map_r")), index);
  return user.is_none() ? glue::borrow(x.ptr()) : user;
}

// ---------------------------------------------------------------- restoring

void restore_group(py::handle tracer, py::handle index) {
  // The group is known by its user index, and the actual device is asked for anew. A GPU is
  // acquired here if none is held, and it may be another one than the tensors left: a group
  // evacuated from cuda:2 can come back on cuda:5.
  py::object device = get_actual_device(index);
  glue::log_format(logger(), glue::DEBUG, kRestore, index, device);
  glue::call_method(tracer, GLUE_NAME("restore_tensors"), index, device);
  debug(kRestoreDone);
}

// True for a value that tree_leaves takes as one leaf and that is no tensor,
// so that nothing below it needs looking at.
bool plain_leaf(py::handle x) {
  PyObject* o = x.ptr();
  // The exact type checks let subclasses fall through to tree_leaves, which decides how to treat
  // them.
  return o == Py_None || o == Py_Ellipsis || PyBool_Check(o) || PyLong_CheckExact(o) ||
         PyFloat_CheckExact(o) || PyComplex_CheckExact(o) || PyUnicode_CheckExact(o) ||
         PyBytes_CheckExact(o) || PySlice_Check(o) || is_device(x) ||
         Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(
                           GLUE_ONCE(glue::import("torch").attr("dtype")).ptr()) ||
         Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(
                           GLUE_ONCE(glue::import("torch").attr("Size")).ptr());
}

// Adds the evacuated-group index of every tensor among the leaves of `x` (as
// tree_leaves flattens it) to `found`. Tensors, lists and tuples are looked at
// here; tree_leaves flattens only what else could hold a tensor.
void find_evacuated(const automatic::EvacuatedGroups& groups, py::handle x, py::set& found,
                    int depth) {
  PyObject* o = x.ptr();
  if (is_tensor(x)) {
    py::object index = groups.index_of(x);
    // `found` is a set, so several tensors of one group lead to a single restore of that group.
    if (!index.is_none()) found.add(index);
    return;
  }
  // Exact types again: a named tuple or other subclass is left to tree_leaves. Past the depth
  // limit, plain lists and tuples go there too.
  if ((PyTuple_CheckExact(o) || PyList_CheckExact(o)) && depth < kFlattenDepth) {
    py::tuple items = as_tuple(x);
    for (py::handle item : items) find_evacuated(groups, item, found, depth + 1);
    return;
  }
  if (plain_leaf(x)) return;
  // The leaves are already flat, so this second call ends in the tensor branch at once and does
  // not go deeper.
  for (py::handle leaf : glue::call(global(GLUE_NAME("tree_leaves")), x))
    if (is_tensor(leaf)) find_evacuated(groups, leaf, found, depth);
}

// Brings back every group that holds a tensor among the leaves of `args`.
void restore_evacuated(py::handle tracer, py::handle groups_map, py::handle args) {
  automatic::EvacuatedGroups groups(groups_map);
  if (!groups.any()) return;  // no tensor can be evacuated
  // The indexes are collected before the first restore, so the whole search sees the evacuated
  // groups in one state.
  py::set found;
  find_evacuated(groups, args, found, 0);
  for (py::handle index : found) restore_group(tracer, index);
}

// ---------------------------------------------------------------- dispatch

void trace_result(py::handle cls, py::handle tracer, py::handle result) {
  // The two frequent cases, plain values and host tensors, need no label and leave before any
  // flattening.
  if (plain_leaf(result) || (is_tensor(result) && !on_cuda(result))) return;
  py::object leaves = is_tensor(result) ? py::make_tuple(result)
                                        : glue::call(global(GLUE_NAME("tree_leaves")), result);
  py::object label, tensors;
  for (py::handle leaf : leaves) {
    if (!is_tensor(leaf) || !on_cuda(leaf)) continue;
    // The first CUDA leaf fixes the label for the whole result, and further CUDA leaves take it
    // over. A result on actual cuda:5, mapped from user device 0, is labelled cuda:0; without a
    // mapping the label is the real device.
    if (!label) {
      py::object device = glue::attr(leaf, GLUE_NAME("device"));
      label = automatic::get(glue::attr(cls, GLUE_NAME("device_map_r")),
                             glue::attr(device, GLUE_NAME("index")));
      if (label.is_none()) label = device;
      tensors = glue::attr(tracer, GLUE_NAME("tensors"));
    }
    automatic::weak_set(tensors, leaf, label);
  }
}

// Control goes one of two ways. A function with an entry in func_hooks is handed over completely.
// Any other has its evacuated arguments brought back and its CUDA names mapped, then runs, has its
// result labelled, and ends by restarting the idle time or by doing a deferred idle check.
py::object torch_function(Call& a) {
  auto [self, func, types, args, kwargs_arg] = a.params<5>();
  check_types(types);
  // Held until the function is left, also by an exception. A signal arriving meanwhile finds the
  // depth above 0 and just stores its timeout in need_check_timeout.
  automatic::InDispatch guard(g_dispatch_depth);
  py::object kwargs = keyword_map(kwargs_arg);
  py::object hook = automatic::get(glue::attr(hook_class(), GLUE_NAME("func_hooks")), func);
  // Nothing below runs for a hooked function, so a hook that needs a restore, a label or a new
  // final_call must do that itself, as hook_tensor_cuda does.
  if (!hook.is_none()) return glue::call(hook, func, types, args, kwargs);

  py::object cls = controller();
  py::object tracer = glue::attr(cls, GLUE_NAME("tensor_tracer"));
  py::object groups = glue::attr(tracer, GLUE_NAME("evacuated_tensors_map"));
  // Must come before the loop and the call: `func` needs the tensors on the GPU, and on_cuda below
  // should see them there, so that the call counts as CUDA use.
  if (glue::size(groups) > 0) restore_evacuated(tracer, groups, args);

  bool use_cuda = false;
  py::tuple given = as_tuple(args);
  py::object changed;  // a list copy of the arguments, made at the first replacement
  size_t n = py::len(given);
  for (size_t i = 0; i < n; ++i) {
    py::handle arg = given[i];
    if (is_tensor(arg)) {
      use_cuda = use_cuda || on_cuda(arg);
      continue;
    }
    PyObject* o = arg.ptr();
    // For a sequence, the first item alone decides whether this is CUDA use: a concatenation of
    // [a, b] is judged by `a`. An empty one is skipped because it has no first item.
    if ((PyList_Check(o) || PyTuple_Check(o)) && glue::size(arg) > 0) {
      py::object first = glue::steal(PySequence_GetItem(o, 0));
      use_cuda = use_cuda || (is_tensor(first) && on_cuda(first));
      continue;
    }
    // Integers are not accepted here, since in a call like `x.sum(0)` the 0 is a dimension. Under
    // the keyword `device` below they are, so `device=0` is mapped.
    py::object index = cuda_device_index(arg, false);
    if (index.is_none()) continue;
    if (!changed) changed = py::list(given);
    // With no GPU held, this is where the program's first naming of CUDA acquires one.
    automatic::set_item(changed, py::int_(i), get_actual_device(index));
    use_cuda = true;
  }
  py::object device = automatic::get(kwargs, GLUE_NAME("device"));
  if (!device.is_none()) {
    py::object index = cuda_device_index(device, true);
    if (!index.is_none()) {
      automatic::set_item(kwargs, GLUE_NAME("device"), get_actual_device(index));
      use_cuda = true;
    }
  }

  // The mapped list is turned back into a tuple; when nothing was replaced, the given arguments
  // are passed on without a copy.
  py::object result =
      automatic::apply(func, changed ? py::object(py::tuple(changed)) : py::object(given), kwargs);
  // Before the idle check below, so that a release started there already knows the labels of this
  // result.
  trace_result(cls, tracer, result);

  // A CUDA call restarts the idle time and leaves a pending check for a later call. A call without
  // CUDA runs it: a pending 2.0 becomes release_device_if_timeout(2.0), which then sets the value
  // back to 0.0, meaning none pending.
  if (use_cuda) {
    automatic::set_attr(cls, GLUE_NAME("final_call"), perf_counter());
  } else {
    py::object pending = glue::attr(cls, GLUE_NAME("need_check_timeout"));
    if (glue::gt(pending, GLUE_ONCE(py::float_(0.0))))
      glue::call_method(cls, GLUE_NAME("release_device_if_timeout"), pending);
  }
  return result;
}

// ---------------------------------------------------------------- hooks

py::object run(py::handle func, py::handle args, py::handle kwargs) {
  return automatic::apply(func, as_tuple(args), kwargs);
}

py::object tracer_of_controller() { return glue::attr(controller(), GLUE_NAME("tensor_tracer")); }

// Gives None for a tensor that is not traced; the hooks take this to mean that the real device
// should be shown.
py::object label_of(py::handle tensor) {
  return automatic::weak_get(glue::attr(tracer_of_controller(), GLUE_NAME("tensors")), tensor);
}

py::object first_arg(py::handle args) { return glue::borrow(as_tuple(args)[0].ptr()); }

// `hook_cls.to_actual_device(x, allow_int=True)`.
py::object to_actual_device_of(py::handle hook_cls, py::handle x) {
  return glue::attr(hook_cls, GLUE_NAME("to_actual_device"))(x, py::arg("allow_int") = true);
}

// Used for the functions in ignore_funcs. Going past the dispatch, reading a shape neither brings
// evacuated data back nor counts as CUDA use.
py::object hook_nohook(Call& a) {
  auto [cls, func, types, args, kwargs] = a.params<5>();
  return run(func, args, kwargs);
}

// Three cases for a traced tensor: replace the device in the text, insert one before the dtype, or
// append one at the end. An untraced tensor keeps its text.
py::object hook_tensor_repr(Call& a) {
  auto [cls, func, types, args, kwargs] = a.params<5>();
  check_types(types);
  py::object repr = run(func, args, kwargs);
  py::object t = first_arg(args);
  py::object user = label_of(t);
  if (user.is_none()) return repr;
  std::string s = glue::str(repr), label = glue::str(user);
  if (s.find("device") != std::string::npos) {
    std::string actual = glue::str(glue::attr(t, GLUE_NAME("device"))), out;
    // An empty search text would match at the same place again and again, and the loop below would
    // never move on.
    if (actual.empty()) return py::str(s);
    size_t from = 0, at;
    // Builds a new string from left to right and continues after each match, so an inserted label
    // is never searched itself. With actual cuda:5 and label cuda:0, "device='cuda:5'" becomes
    // "device='cuda:0'".
    while ((at = s.find(actual, from)) != std::string::npos) {
      out += s.substr(from, at - from) + label;
      from = at + actual.size();
    }
    return py::str(out + s.substr(from));
  }
  size_t pos = s.find("dtype");
  // For example "tensor([1], dtype=torch.int32)" with label cuda:0 becomes "tensor([1],
  // device='cuda:0', dtype=torch.int32)".
  if (pos != std::string::npos)
    return py::str(s.insert(pos, glue::str(glue::format(kReprDeviceBefore, user))));
  bool closed = !s.empty() && s.back() == ')';
  if (g_assertions && !closed) glue::raise(PyExc_AssertionError);
  // The last character is taken off and put back behind the device, so "tensor([1.])" becomes
  // "tensor([1.], device='cuda:0')". An empty text, which gets this far only without assertions,
  // has no last character to move.
  std::string last = s.empty() ? std::string() : s.substr(s.size() - 1);
  return py::str(s.substr(0, s.size() - last.size()) +
                 glue::str(glue::format(kReprDeviceLast, user)) + last);
}

// Program code that compares a tensor's device with the one it asked for thus keeps working,
// although the data lie on another GPU.
py::object hook_tensor_device(Call& a) {
  auto [cls, func, types, args, kwargs] = a.params<5>();
  check_types(types);
  py::object device = run(func, args, kwargs);
  py::object user = label_of(first_arg(args));
  return user.is_none() ? device : user;
}

// The parser is given the actual device and its answer is turned back. Module.to then moves its
// tensors with the user device, which passes the dispatch and is mapped there. An actual cuda:5
// left in the result would be taken for user index 5.
py::object hook_parse_to(Call& a) {
  auto [cls, func, types, args, kwargs] = a.params<5>();
  check_types(types);
  py::tuple given = as_tuple(args);
  py::object call_args = given;
  if (py::len(given) > 0) {
    // A first argument that names no CUDA device, such as a dtype, comes back unchanged and is put
    // in its old place. Integers are allowed, so `model.to(0)` is mapped.
    py::object device = to_actual_device_of(cls, given[0]);
    if (!device.is_none()) {
      py::list copy(given);
      copy[0] = device;
      call_args = py::tuple(copy);
    }
  }
  py::object device = automatic::get(kwargs, GLUE_NAME("device"));
  if (!device.is_none())
    automatic::set_item(kwargs, GLUE_NAME("device"), to_actual_device_of(cls, device));
  py::tuple result = as_tuple(run(func, call_args, kwargs));
  py::list out(result);
  // The device is the first item of the parser's result. When a call names just a dtype it is
  // None, and to_user_device leaves it so.
  out[0] = glue::call(glue::attr(cls, GLUE_NAME("to_user_device")), result[0]);
  return py::tuple(out);
}

py::object hook_tensor_data_set(Call& a) {
  auto [cls, func, types, args, kwargs] = a.params<5>();
  check_types(types);
  py::tuple given = as_tuple(args);
  py::object tensors = glue::attr(tracer_of_controller(), GLUE_NAME("tensors"));
  // The assignment runs first, so if it fails the labels still describe the old data.
  py::object result = run(func, given, kwargs);
  py::handle lhs = given[0], rhs = given[1];
  py::object label = automatic::weak_get(tensors, rhs);
  if (!label.is_none())
    automatic::weak_set(tensors, lhs, label);
  else if (automatic::weak_contains(tensors, lhs) && PyObject_DelItem(tensors.ptr(), lhs.ptr()) < 0)
    throw py::error_already_set();
  return result;
}

// Autograd fills in gradients as a side effect and does not return them, so trace_result would not
// see them; the tracer is therefore told after the pass has ended.
py::object hook_tensor_backward(Call& a) {
  auto [cls, func, types, args, kwargs] = a.params<5>();
  check_types(types);
  py::object result = run(func, args, kwargs);
  py::object tracer = tracer_of_controller();
  py::handle note_backward =
      GLUE_ONCE(glue::import("tovik.virel").attr("_note_backward"));
  glue::call(note_backward, tracer, first_arg(args));
  glue::call_method(tracer, GLUE_NAME("add_grads"));
  return result;
}

// Handles the whole call itself: restore the source, choose the actual device, copy, label the
// copy and note the time. The order matters, because the source has to be back in place before it
// is copied.
py::object hook_tensor_cuda(Call& a) {
  auto [hook_cls, func, types, args, kwargs] = a.params<5>();
  check_types(types);
  py::object cls = controller();
  py::object tracer = glue::attr(cls, GLUE_NAME("tensor_tracer"));
  py::tuple given = as_tuple(args);
  py::object tensor = glue::borrow(given[0].ptr());
  py::object groups = glue::attr(tracer, GLUE_NAME("evacuated_tensors_map"));
  if (glue::size(groups) > 0) {
    py::object index = automatic::EvacuatedGroups(groups).index_of(tensor);
    if (!index.is_none()) restore_group(tracer, index);
  }
  py::object call_args = given;
  // `x.cuda(1)` replaces the positional argument. Otherwise the keyword is written:
  // `x.cuda(device=1)` is mapped from its index, and `x.cuda()` goes through the device "cuda",
  // which counts as index 0.
  py::object index = py::len(given) > 1 ? cuda_device_index(given[1], true) : py::none();
  if (!index.is_none()) {
    py::list copy(given);
    copy[1] = get_actual_device(index);
    call_args = py::tuple(copy);
  } else {
    index = cuda_device_index(automatic::get(kwargs, GLUE_NAME("device")), true);
    py::object device =
        !index.is_none()
            ? get_actual_device(index)
            : to_actual_device_of(
                  hook_cls, glue::call(glue::attr(torch(), GLUE_NAME("device")), py::str("cuda")));
    automatic::set_item(kwargs, GLUE_NAME("device"), device);
  }
  py::object result = run(func, call_args, kwargs);
  py::object device = glue::attr(result, GLUE_NAME("device"));
  // The label is looked up by the index of the copy's real device, so it matches what trace_result
  // gives to other results on that GPU.
  py::object label = automatic::get(glue::attr(cls, GLUE_NAME("device_map_r")),
                                    glue::attr(device, GLUE_NAME("index")));
  automatic::weak_set(glue::attr(tracer, GLUE_NAME("tensors")), result,
                      label.is_none() ? device : label);
  // The ending of torch_function is not reached from a hook, so this CUDA use is noted here.
  automatic::set_attr(cls, GLUE_NAME("final_call"), perf_counter());
  return result;
}

void build_function_hook(py::module_& m) {
  py::object base = m.attr("TorchFunctionMode");
  ClassBuilder c(m, "FunctionHook", py::make_tuple(base), py::type::of(base));
  py::object callable = m.attr("Callable");
  // Declared but not given a value; init fills in the map, and the dispatch needs it from its
  // first call on.
  c.annotation("func_hooks",
               py::module_::import("typing").attr("Dict")[py::make_tuple(callable, callable)]);
  c.static_method("to_actual_device", {"x", "allow_int"},
                  [](Call& a) {
                    auto [x, allow_int] = a.params<2>();
                    return to_actual_device(x, glue::truthy(allow_int));
                  },
                  "The actual device for a value naming a CUDA device; other values unchanged.");
  c.static_method("to_user_device", {"x"},
                  [](Call& a) {
                    auto [x] = a.params<1>();
                    return to_user_device(x);
                  },
                  "The user device for a mapped actual CUDA device; other values unchanged.");
  c.method("__torch_function__",
           {"self", "func", "types", Param("args", py::tuple()), Param("kwargs", py::none())},
           torch_function,
           "Map CUDA device arguments, restore evacuated tensors, trace CUDA results and\n"
           "keep the time of the last CUDA use.");
  // All the hooks share this signature, because torch_function calls whichever it finds with the
  // same four arguments after the bound class.
  glue::Params hook = {"cls", "func", "types", "args", "kwargs"};
  c.class_method("nohook", hook, hook_nohook, "Call the function straight through.");
  c.class_method("hook_tensor_repr", hook, hook_tensor_repr,
                 "The tensor's text, showing its user device.");
  c.class_method("hook_tensor_device", hook, hook_tensor_device,
                 "The tensor's user device, or its real device when it is not traced.");
  c.class_method("hook_parse_to", hook, hook_parse_to,
                 "Module.to's parser: given the actual device, giving back the user device.");
  c.class_method("hook_tensor_data_set", hook, hook_tensor_data_set,
                 "Assign a tensor's data; its label follows the new data's label.");
  c.class_method("hook_tensor_backward", hook, hook_tensor_backward,
                 "Run the backward pass, then trace the new gradients.");
  c.class_method("hook_tensor_cuda", hook, hook_tensor_cuda,
                 "Copy to the actual device, restoring the tensor's evacuated group first.");
  c.build();
}

// ---------------------------------------------------------------- controller

py::object acquire_device(py::handle cls) {
  debug(kAcquire);
  py::object lock = glue::attr(cls, GLUE_NAME("signal_handler_lock"));
  // Held while the server is asked. The signal handler tries this lock without waiting, so a
  // signal that interrupts the acquisition is deferred instead of blocking on a lock that its own
  // thread holds.
  glue::call_method(lock, GLUE_NAME("acquire"));
  py::object acquired;
  try {
    py::object tvk = glue::attr(cls, GLUE_NAME("tvk"));
    try {
      tvk.attr("on_device_begin")(py::arg("device") = "cuda");
    } catch (py::error_already_set&) {
      // Nothing was acquired: leave the allocator outside a unit so that the
      // next CUDA use asks the server again.
      automatic::set_attr(tvk, GLUE_NAME("on_device"), py::bool_(false));
      // Goes on to the outer catch, which releases the lock before the error reaches the caller.
      throw;
    }
    acquired = glue::call_method(tvk, GLUE_NAME("get_device"));
  } catch (py::error_already_set&) {
    // Both ways out release the lock. Left held, it would block the next acquisition and make each
    // later signal skip its check.
    glue::call_method(lock, GLUE_NAME("release"));
    throw;
  }
  glue::call_method(lock, GLUE_NAME("release"));
  glue::log_format(logger(), glue::DEBUG, kAcquired, acquired);
  return acquired;
}

bool holds_gpu(py::handle cls) {
  return glue::truthy(glue::attr(glue::attr(cls, GLUE_NAME("tvk")), GLUE_NAME("on_device")));
}

// Acquires at most once per holding period. If user index 0 receives actual cuda:3, device_map
// becomes {0: cuda:3} and device_map_r {3: cuda:0}. Until the release, further calls for 0 are
// plain lookups.
py::object get_actual_device_of(py::handle cls, py::handle usr_index) {
  py::int_ index = glue::to_int(usr_index, "usr_device_index");
  if (!holds_gpu(cls)) {
    // If this fails, neither map has been touched, and the next call tries to acquire again.
    py::object acquired = glue::call_method(cls, GLUE_NAME("acquire_device"));
    automatic::set_item(glue::attr(cls, GLUE_NAME("device_map")), index, acquired);
    py::object user = glue::call(glue::attr(torch(), GLUE_NAME("device")),
                                 glue::format(kUserDevice, index));
    automatic::set_item(glue::attr(cls, GLUE_NAME("device_map_r")),
                        glue::attr(acquired, GLUE_NAME("index")), user);
    // The idle time of this holding period starts at its acquisition.
    automatic::set_attr(cls, GLUE_NAME("final_call"), perf_counter());
  }
  // While a GPU is held, an index that has no entry raises KeyError; it does not start a second
  // acquisition.
  return glue::steal(PyObject_GetItem(glue::attr(cls, GLUE_NAME("device_map")).ptr(), index.ptr()));
}

void log_memory(py::handle d) {
  py::object cuda = glue::attr(torch(), GLUE_NAME("cuda"));
  py::int_ mib(kMiB);
  auto in_mib = [&](PyObject* statistic) {
    py::object bytes = glue::attr(cuda, statistic)(py::arg("device") = d);
    // Floor division drops the rest: 5000000 bytes are logged as 4 MiB.
    return glue::steal(PyNumber_FloorDivide(bytes.ptr(), mib.ptr()));
  };
  py::object allocated = in_mib(GLUE_NAME("memory_allocated"));
  py::object reserved = in_mib(GLUE_NAME("memory_reserved"));
  glue::log_format(logger(), glue::DEBUG, kMemory, d, allocated, reserved);
}

// The release steps of a due check, run with torch-function handling disabled.
void release(py::handle cls) {
  py::object device_map = glue::attr(cls, GLUE_NAME("device_map"));
  // A list of its own, needed again for the memory log after the GPU has been given back.
  py::list devices(glue::call_method(device_map, GLUE_NAME("values")));
  py::object default_stream =
      glue::attr(glue::attr(torch(), GLUE_NAME("cuda")), GLUE_NAME("default_stream"));
  // A stream's query is true once its submitted work has finished. All devices are asked before
  // anything is moved, so a busy one ends the check with tensors, maps and GPU as they were; a
  // later signal tries again.
  for (py::handle d : devices)
    if (!glue::truthy(glue::call_method(glue::call(default_stream, d), GLUE_NAME("query")))) return;
  py::object tracer = glue::attr(cls, GLUE_NAME("tensor_tracer"));
  py::list entries(glue::call_method(device_map, GLUE_NAME("items")));
  for (py::handle entry : entries) {
    auto [u, d] = glue::unpack_pair(entry);
    glue::log_format(logger(), glue::DEBUG, kEvacuate, d);
    // Comes before the evacuation so that CUDA tensors the dispatch did not label are moved as
    // well.
    glue::call_method(tracer, GLUE_NAME("register_untraced_tensors"),
                      glue::attr(cls, GLUE_NAME("device_map_r")));
    // The group is filed under the user index `u`, the name by which restore_group later asks for
    // it, whichever GPU is then assigned.
    glue::call_method(tracer, GLUE_NAME("evacuate_tensors"), u, d);
    glue::log_format(logger(), glue::DEBUG, kEvacuateDone, d);
  }
  debug(kRelease);
  // The tensors have to be in host memory before this point, because the GPU may go to another
  // process once the unit has ended.
  glue::call_method(glue::attr(cls, GLUE_NAME("tvk")), GLUE_NAME("on_device_end"));
  for (py::handle d : devices) log_memory(d);
  // The entries hold for one assignment only. A leftover one in device_map_r could give tensors on
  // a different GPU the wrong user device.
  glue::call_method(glue::attr(cls, GLUE_NAME("device_map")), GLUE_NAME("clear"));
  glue::call_method(glue::attr(cls, GLUE_NAME("device_map_r")), GLUE_NAME("clear"));
  debug(kReleaseDone);
}

// A release needs a held GPU, a noted CUDA use and enough idle time, tested in that order so that
// no time is computed from None. An idle time equal to the timeout is enough: last use at 10.0 and
// timeout 2.0 make it due at 12.0.
void release_device_if_timeout(py::handle cls, py::handle timeout_arg) {
  py::float_ timeout = glue::to_float(timeout_arg, "timeout_sec");
  bool due = holds_gpu(cls);
  py::object final_call;
  if (due) {
    final_call = glue::attr(cls, GLUE_NAME("final_call"));
    due = !final_call.is_none();
  }
  if (due) due = glue::ge(glue::sub(perf_counter(), final_call), timeout);
  if (due) {
    py::object lg = logger();
    if (glue::enabled(lg, glue::DEBUG))  // the elapsed time is read again for the message
      glue::log_format(lg, glue::DEBUG, kElapsed, glue::sub(perf_counter(), final_call));
    // With handling disabled, the tensor operations of the evacuation do not enter the dispatch,
    // where they could restore what was just moved or count as new CUDA use.
    glue::within(disable_torch_function(), [&] {
      release(cls);
      return py::none();
    });
  }
  // Cleared also when the check was not due or the GPU was busy, so each request is tried once. An
  // error above skips this line and leaves a pending request in place.
  automatic::set_attr(cls, GLUE_NAME("need_check_timeout"), py::float_(0.0));
}

// True while the interrupted code is inside the dispatch of the module whose
// file is `filename`: a Python frame of that dispatch, or the native one.
bool in_torch_function(py::handle frame, py::handle filename) {
  py::str name(kTorchFunction);
  for (py::object f = glue::borrow(frame.ptr()); !f.is_none(); f = glue::attr(f, GLUE_NAME("f_back"))) {
    py::object code = glue::attr(f, GLUE_NAME("f_code"));
    // Both name and file must match, since other libraries define `__torch_function__` methods
    // too.
    if (glue::eq(glue::attr(code, GLUE_NAME("co_name")), name) &&
        glue::eq(glue::attr(code, GLUE_NAME("co_filename")), filename))
      return true;
  }
  py::object modules = glue::attr(GLUE_ONCE(glue::import("sys")), GLUE_NAME("modules"));
  for (auto [module_name, probe] : py::dict(global(GLUE_NAME("_dispatch_probes")))) {
    py::object module = automatic::get(modules, module_name);
    // A probe whose module is no longer loaded, or has no file to compare, is passed over.
    if (module.is_none() || !py::hasattr(module, "__file__")) continue;
    if (glue::eq(glue::attr(module, GLUE_NAME("__file__")), filename) &&
        glue::truthy(glue::call(probe)))
      return true;
  }
  return false;
}

// Once the job's lease is lost the GPU is no longer the program's: the
// client's error (one line) ends it at the periodic check.
void check_lease(py::handle cls) {
  if (!py::hasattr(cls, "tvk")) return;
  py::object tvk = glue::attr(cls, GLUE_NAME("tvk"));
  if (tvk.is_none() || !py::hasattr(tvk, "client")) return;
  py::object client = glue::attr(tvk, GLUE_NAME("client"));
  if (!py::hasattr(client, "lease_lost")) return;
  py::object lost = glue::call_method(client, GLUE_NAME("lease_lost"));
  if (!PyExceptionInstance_Check(lost.ptr())) return;  // None, or a stand-in client's answer
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(lost.ptr())), lost.ptr());
  throw py::error_already_set();
}

void handle_signal(py::handle cls, py::handle timeout, py::handle sig_num, py::handle frame) {
  py::object signals = glue::attr(global(GLUE_NAME("signal")), GLUE_NAME("Signals"));
  glue::log_format(logger(), glue::DEBUG, kReceived,
                   glue::attr(glue::call(signals, sig_num), GLUE_NAME("name")));
  check_lease(cls);
  if (g_assertions && (!py::hasattr(cls, "tvk") || !glue::truthy(glue::attr(cls, GLUE_NAME("tvk")))))
    glue::raise(PyExc_AssertionError);
  bool inside = in_torch_function(frame, glue::attr(cls, GLUE_NAME("torch_function_filename")));
  py::object lock = glue::attr(cls, GLUE_NAME("signal_handler_lock"));
  if (!glue::truthy(glue::call_method(lock, GLUE_NAME("acquire"), py::bool_(false)))) {
    automatic::set_attr(cls, GLUE_NAME("need_check_timeout"), timeout);
    debug(kHandlingSkipped);
    return;
  }
  try {
    if (inside)
      automatic::set_attr(cls, GLUE_NAME("need_check_timeout"), timeout);
    else
      glue::call_method(cls, GLUE_NAME("release_device_if_timeout"), timeout);
  } catch (py::error_already_set&) {
    glue::call_method(lock, GLUE_NAME("release"));
    throw;
  }
  glue::call_method(lock, GLUE_NAME("release"));
  debug(kHandlingDone);
}

py::object make_signal_handler(py::handle cls_arg, py::handle timeout_arg) {
  // The handler stays installed after this call returns, so it captures an owning reference to the
  // class and the timeout already converted.
  py::object cls = glue::borrow(cls_arg.ptr());
  py::float_ timeout = glue::to_float(timeout_arg, "timeout_sec");
  std::string module = glue::str(global(GLUE_NAME("__name__")));
  return glue::function(
      module, "PyTorchAutomaticTVK._signal_handler.<locals>.handler", {"sig_num", "frame"},
      [cls, timeout](Call& a) {
        auto [sig_num, frame] = a.params<2>();
        handle_signal(cls, timeout, sig_num, frame);
        return py::none();
      },
      "Idle check on SIGUSR1, deferred while the dispatch or an acquisition runs.");
}

void init_controller(py::handle cls) {
  automatic::set_attr(cls, GLUE_NAME("tvk"), glue::call(global(GLUE_NAME("PyTorchAutomaticTovik"))));
  automatic::set_attr(cls, GLUE_NAME("tensor_tracer"),
                      glue::call(global(GLUE_NAME("PyTorchTensorTracer"))));
  automatic::set_attr(cls, GLUE_NAME("device_map"), py::dict());
  automatic::set_attr(cls, GLUE_NAME("device_map_r"), py::dict());
  automatic::set_attr(cls, GLUE_NAME("final_call"), py::none());
  // A new lock starts out free, which also undoes the lasting hold that unset_signal_handler puts
  // on the old one.
  automatic::set_attr(cls, GLUE_NAME("signal_handler_lock"),
                      glue::call(glue::attr(global(GLUE_NAME("threading")), GLUE_NAME("Lock"))));
  automatic::set_attr(cls, GLUE_NAME("need_check_timeout"), py::float_(0.0));
  // in_torch_function compares this with the file of code objects and of the probed modules, so it
  // has to be the file of the module that holds the dispatch.
  automatic::set_attr(cls, GLUE_NAME("torch_function_filename"), global(GLUE_NAME("__file__")));
  py::object t = torch(), tensor = t.attr("Tensor"), hooks_cls = hook_class();
  py::dict hooks;
  hooks[tensor.attr("__repr__")] = hooks_cls.attr("hook_tensor_repr");
  // Each read of `__get__` makes a new wrapper object, but wrappers of the same descriptor compare
  // equal and hash alike, so the dispatch finds this entry.
  hooks[tensor.attr("device").attr("__get__")] = hooks_cls.attr("hook_tensor_device");
  hooks[t.attr("_C").attr("_nn").attr("_parse_to")] = hooks_cls.attr("hook_parse_to");
  hooks[tensor.attr("data").attr("__set__")] = hooks_cls.attr("hook_tensor_data_set");
  hooks[tensor.attr("backward")] = hooks_cls.attr("hook_tensor_backward");
  hooks[tensor.attr("cuda")] = hooks_cls.attr("hook_tensor_cuda");
  py::object nohook = hooks_cls.attr("nohook");
  // Written last, so a function that also has a hook above would end up with nohook.
  for (py::handle f : glue::attr(cls, GLUE_NAME("ignore_funcs"))) hooks[f] = nohook;
  // Assigned once complete, so the dispatch does not see a half-filled map.
  automatic::set_attr(hooks_cls, GLUE_NAME("func_hooks"), hooks);
  automatic::set_attr(cls, GLUE_NAME("hook"), hooks_cls);
}

// Functions that read properties or settings and need no data on the GPU. The methods of Tensor
// and the functions of torch with the same name are different objects, so both are listed.
py::object ignore_funcs() {
  py::object t = torch(), tensor = t.attr("Tensor");
  py::set funcs;
  funcs.add(tensor.attr("shape").attr("__get__"));
  funcs.add(tensor.attr("dtype").attr("__get__"));
  funcs.add(tensor.attr("is_sparse").attr("__get__"));
  funcs.add(tensor.attr("is_floating_point"));
  funcs.add(t.attr("is_complex"));
  funcs.add(t.attr("is_floating_point"));
  funcs.add(t.attr("_C").attr("_set_grad_enabled"));
  // Building a device object must not map it: `torch.device("cuda:0")` stays as the program wrote
  // it and is mapped when it is used.
  funcs.add(t.attr("device"));
  return std::move(funcs);
}

void build_controller(py::module_& m) {
  ClassBuilder c(m, "PyTorchAutomaticTVK");
  py::object typing = py::module_::import("typing");
  py::object builtins = py::module_::import("builtins");
  py::object device_dict =
      typing.attr("Dict")[py::make_tuple(builtins.attr("int"), torch().attr("device"))];
  c.set("ALLOCATED_GPU_TIMEOUT_SEC", py::int_(kTimeoutSec));
  c.annotation("final_call", m.attr("Optional")[builtins.attr("float")]);
  c.set("final_call", py::none());
  // The allocator, tracer, file name and hook are declared without a value. Reading them before
  // `init` has run raises AttributeError, so `init` must come before the first dispatch or signal.
  c.annotation("tvk", m.attr("PyTorchAutomaticTovik"));
  c.annotation("tensor_tracer", m.attr("PyTorchTensorTracer"));
  c.set("signal_handler_lock", m.attr("threading").attr("Lock")());
  c.annotation("torch_function_filename", builtins.attr("str"));
  c.annotation("need_check_timeout", builtins.attr("float"));
  c.set("need_check_timeout", py::float_(0.0));
  c.annotation("device_map", device_dict);
  c.set("device_map", py::dict());
  c.annotation("device_map_r", device_dict);
  c.set("device_map_r", py::dict());
  c.annotation("ignore_funcs", typing.attr("Set")[m.attr("Callable")]);
  // Evaluated while the class is built, so torch must already be on the module. A program can add
  // functions to this set, but they take effect at the next `init`.
  c.set("ignore_funcs", ignore_funcs());
  c.annotation("hook", m.attr("Type")[m.attr("TorchFunctionMode")]);

  c.class_method("init", {"cls"},
                 [](Call& a) {
                   auto [cls] = a.params<1>();
                   init_controller(cls);
                   return py::none();
                 },
                 "Create the allocator, tracer, maps and lock anew and fill the dispatch map.");
  c.class_method("finalize", {"cls"},
                 [](Call& a) {
                   auto [cls] = a.params<1>();
                   glue::call_method(glue::attr(cls, GLUE_NAME("tvk")), GLUE_NAME("finalize"));
                   return py::none();
                 },
                 "Close the allocator's open unit of work; the GPU stays assigned.");
  c.class_method("acquire_device", {"cls"},
                 [](Call& a) {
                   auto [cls] = a.params<1>();
                   return acquire_device(cls);
                 },
                 "Begin a unit of work on CUDA under the signal lock; return its device.");
  c.class_method("get_actual_device", {"cls", "usr_device_index"},
                 [](Call& a) {
                   auto [cls, usr_device_index] = a.params<2>();
                   return get_actual_device_of(cls, usr_device_index);
                 },
                 "The actual device for a user CUDA index, acquiring a GPU when none is held.");
  c.class_method("release_device_if_timeout", {"cls", "timeout_sec"},
                 [](Call& a) {
                   auto [cls, timeout_sec] = a.params<2>();
                   release_device_if_timeout(cls, timeout_sec);
                   return py::none();
                 },
                 "Idle check: after `timeout_sec` without CUDA use and once the GPU's work is\n"
                 "done, evacuate the traced tensors and give the GPU back.");
  c.class_method("set_signal_handler", {"cls"},
                 [](Call& a) {
                   auto [cls] = a.params<1>();
                   py::object sig = global(GLUE_NAME("signal"));
                   // Python allows this in the main thread only and raises ValueError elsewhere.
                   // The handler is made without an argument and so uses the default timeout of 2
                   // seconds.
                   glue::call_method(sig, GLUE_NAME("signal"), glue::attr(sig, GLUE_NAME("SIGUSR1")),
                                     glue::call_method(cls, GLUE_NAME("_signal_handler")));
                   return py::none();
                 },
                 "Install the SIGUSR1 idle check.");
  c.class_method("unset_signal_handler", {"cls"},
                 [](Call& a) {
                   auto [cls] = a.params<1>();
                   py::object sig = global(GLUE_NAME("signal"));
                   // Signals are ignored first, then the lock is taken, which waits for an
                   // acquisition running in another thread. From then on acquire_device waits too,
                   // until `init` installs a new lock, so this belongs at the end of CUDA use.
                   glue::call_method(sig, GLUE_NAME("signal"), glue::attr(sig, GLUE_NAME("SIGUSR1")),
                                     glue::attr(sig, GLUE_NAME("SIG_IGN")));
                   glue::call_method(glue::attr(cls, GLUE_NAME("signal_handler_lock")),
                                     GLUE_NAME("acquire"));
                   return py::none();
                 },
                 "Ignore SIGUSR1 from now on and hold the signal lock for good.");
  c.class_method("_signal_handler",
                 {"cls", Param("timeout_sec", py::float_(static_cast<double>(kTimeoutSec)))},
                 [](Call& a) {
                   auto [cls, timeout_sec] = a.params<2>();
                   return make_signal_handler(cls, timeout_sec);
                 },
                 "Make the SIGUSR1 handler bound to this class and timeout.");
  c.build();
}

// ---------------------------------------------------------------- allocator

void build_allocator(py::module_& m) {
  py::object base = m.attr("PyTorchTovik");
  ClassBuilder c(m, "PyTorchAutomaticTovik", py::make_tuple(base), py::type::of(base));
  c.recorded_method("finalize", {"self"},
                    [](Call& a) {
                      auto [self] = a.params<1>();
                      // Without an open unit there is nothing to end, so a second finalize does
                      // nothing.
                      if (glue::truthy(glue::attr(self, GLUE_NAME("on_device"))))
                        self.attr("on_device_end")(py::arg("release_policy") =
                                                       global(GLUE_NAME("ReleasePolicy"))
                                                           .attr("NO_RELEASE"));
                      return py::none();
                    },
                    "Close an open unit of work without giving the GPU back.");
  c.build();
}

// ---------------------------------------------------------------- get_raw_device

py::object get_raw_device(Call& a) {
  auto [obj_arg] = a.params<1>();
  py::object obj = glue::borrow(obj_arg.ptr());
  py::object t = torch();
  bool module = py::isinstance(obj, t.attr("nn").attr("Module"));
  if (g_assertions && !module && !py::isinstance(obj, t.attr("Tensor")))
    glue::raise(PyExc_AssertionError);
  if (module) {
    py::object it = py::iter(glue::call_method(obj, GLUE_NAME("parameters")));
    // Null means either the end or an error, and PyErr_Occurred tells them apart. A model without
    // parameters raises StopIteration, as Python's next() would.
    PyObject* first = PyIter_Next(it.ptr());
    if (!first) {
      if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
      throw py::error_already_set();
    }
    obj = glue::steal(first);
  }
  // Through the dispatch, hook_tensor_device would answer with the user device instead.
  return glue::within(disable_torch_function(), [&] { return glue::attr(obj, GLUE_NAME("device")); });
}

}  // namespace

PYBIND11_MODULE(pemmet, m) {
  global.bind(m);
  std::string name = py::str(m.attr("__name__"));
  // The flag is 0 in a normal run and 1 or more under -O, where Python's own assert statements
  // vanish too.
  g_assertions = py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;

  m.attr("logging") = py::module_::import("logging");
  m.attr("signal") = py::module_::import("signal");
  m.attr("perf_counter") = py::module_::import("time").attr("perf_counter");
  m.attr("FrameType") = py::module_::import("types").attr("FrameType");
  py::module_ typing = py::module_::import("typing");
  for (const char* n : {"Callable", "Optional", "Any", "Type"}) m.attr(n) = typing.attr(n);
  m.attr("threading") = py::module_::import("threading");
  m.attr("re") = py::module_::import("re");
  m.attr("torch") = py::module_::import("torch");
  m.attr("TorchFunctionMode") = py::module_::import("torch.overrides").attr("TorchFunctionMode");
  m.attr("tree_leaves") = py::module_::import("optree").attr("tree_leaves");
  m.attr("PyTorchTovik") = py::module_::import("tovik.pytorch").attr("PyTorchTovik");
  m.attr("ReleasePolicy") = py::module_::import("tovik.tovik").attr("ReleasePolicy");
  m.attr("PyTorchTensorTracer") = py::module_::import("tovik.virel").attr("PyTorchTensorTracer");
  m.attr("record_history") = py::module_::import("tovik.history").attr("record_history");
  m.attr("logger") = glue::get_logger(name);

  m.attr("get_cuda_device_index") = glue::function(
      name, "get_cuda_device_index", {"device", "allow_int"},
      [](Call& a) {
        auto [device, allow_int] = a.params<2>();
        return cuda_device_index(device, glue::truthy(allow_int));
      },
      "The CUDA device index that `device` names, or None.");
  // The order counts: build_controller reads PyTorchAutomaticTovik, which build_allocator puts on
  // the module.
  build_allocator(m);
  build_function_hook(m);
  build_controller(m);
  m.attr("get_raw_device") =
      glue::function(name, "get_raw_device", {"obj"}, get_raw_device, kRawDeviceDoc);

  // Whose dispatch runs, by module name: the signal handler asks here, since a
  // native dispatch leaves no interpreter frame.
  py::dict probes;
  // Keyed by the module's import name, because in_torch_function looks it up in sys.modules to
  // compare files.
  probes[py::str(name)] = automatic::dispatch_probe(name, g_dispatch_depth);
  m.attr("_dispatch_probes") = probes;
}
