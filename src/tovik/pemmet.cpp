// Automatic mode: a torch-function mode that maps the CUDA device a program
// names onto the GPU the Halvex server assigned, acquires that GPU at the first
// CUDA use, and gives it back at an idle check once the program has left CUDA
// alone for the idle timeout, its tensors first evacuated to host memory.
#include "glue/glue.hpp"

#include <map>
#include <vector>

namespace py = pybind11;
using glue::Call;
using glue::ClassBuilder;
using glue::Param;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kAcquire = "Acquire GPU ...";
constexpr const char* kAcquired = "Acquired ";
constexpr const char* kElapsed = "Elapsed time from last cuda use: ";
constexpr const char* kEvacuate = "Evacuate ";
constexpr const char* kEvacuateStart = " ...";
constexpr const char* kEvacuateDone = " done";
constexpr const char* kRelease = "Release GPU...";
constexpr const char* kMemoryHead = "Memory usage of ";
constexpr const char* kMemoryAlloc = ", alloc=";
constexpr const char* kMemoryReserved = ", reserved=";
constexpr const char* kMemoryTail = " [MiB]";
constexpr const char* kReleaseDone = "Release GPU done";
constexpr const char* kRestoreHead = "restore tensors evacuated from ";
constexpr const char* kRestoreTo = " to ";
constexpr const char* kRestoreDone = "restore done";
constexpr const char* kReceived = "Received ";
constexpr const char* kHandlingDone = "Signal handling done";
constexpr const char* kHandlingSkipped = "Signal handling skipped";
constexpr const char* kTorchFunction = "__torch_function__";
constexpr const char* kTypesTuple = "types must be a tuple";
constexpr const char* kRawDeviceDoc =
    "Get raw device from input tensor or model.\n\n"
    "`obj` is a tensor or a model (its first parameter counts); the device is read with\n"
    "torch-function handling disabled, so a traced tensor shows where its data lie.";

constexpr long kMiB = 1048576;
constexpr int kTimeoutSec = 2;  // ALLOCATED_GPU_TIMEOUT_SEC

// ---------------------------------------------------------------- module state

PyObject* g_module = nullptr;        // tovik.pemmet, kept for the process's life
PyObject* g_tensor_type = nullptr;   // torch._C.TensorBase
PyObject* g_device_type = nullptr;   // torch.device
bool g_assertions = true;            // false under `python -O`
int g_dispatch_depth = 0;            // > 0 while this module's dispatch runs

// Attribute names, interned once.
struct Names {
  py::str tvk{"tvk"}, tensor_tracer{"tensor_tracer"}, tensors{"tensors"},
      evacuated{"evacuated_tensors_map"}, device_map{"device_map"},
      device_map_r{"device_map_r"}, final_call{"final_call"},
      need_check{"need_check_timeout"}, func_hooks{"func_hooks"}, on_device{"on_device"},
      is_cuda{"is_cuda"}, device{"device"}, index{"index"}, type{"type"}, get{"get"},
      get_actual_device{"get_actual_device"}, release{"release_device_if_timeout"},
      lock{"signal_handler_lock"}, filename{"torch_function_filename"},
      controller{"PyTorchAutomaticTVK"}, hook_class{"FunctionHook"},
      perf_counter{"perf_counter"}, logger{"logger"}, file{"__file__"};
  py::float_ zero{0.0};
};
Names* N = nullptr;

py::object global(const char* name) { return py::handle(g_module).attr(name); }
py::object torch() { return global("torch"); }

py::object attr(py::handle obj, const py::str& name) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object logger() { return attr(g_module, N->logger); }
py::object controller() { return attr(g_module, N->controller); }
py::object hook_class() { return attr(g_module, N->hook_class); }
py::object perf_counter() { return attr(g_module, N->perf_counter)(); }

void set_attr(py::handle obj, const py::str& name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

using glue::truthy;

bool is_tensor(py::handle v) { return PyObject_TypeCheck(v.ptr(), (PyTypeObject*)g_tensor_type); }
bool is_device(py::handle v) { return PyObject_TypeCheck(v.ptr(), (PyTypeObject*)g_device_type); }
bool on_cuda(py::handle tensor) { return truthy(attr(tensor, N->is_cuda)); }

// `mapping.get(key)`, None when missing.
py::object lookup(py::handle mapping, py::handle key) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* r = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!r && PyErr_Occurred()) throw py::error_already_set();
    return r ? py::reinterpret_borrow<py::object>(r) : py::none();
  }
  return attr(mapping, N->get)(key);
}

void set_item(py::handle mapping, py::handle key, py::handle value) {
  if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

size_t length(py::handle obj) {
  Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) throw py::error_already_set();
  return static_cast<size_t>(n);
}

py::object call(py::handle func, py::handle args, py::handle kwargs) {
  PyObject* r = PyObject_Call(func.ptr(), args.ptr(), kwargs.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::tuple as_tuple(py::handle seq) {
  if (PyTuple_Check(seq.ptr())) return py::reinterpret_borrow<py::tuple>(seq);
  PyObject* r = PySequence_Tuple(seq.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::tuple>(r);
}

void check_types(py::handle types) {
  if (!PyTuple_Check(types.ptr())) glue::raise(PyExc_TypeError, kTypesTuple);
}

// A fresh keyword map when the call had none.
py::object keyword_map(py::handle kwargs) {
  if (kwargs.is_none() || length(kwargs) == 0) return py::dict();
  return py::reinterpret_borrow<py::object>(kwargs);
}

// The device's text form, as PyTorch prints it.
std::string text(py::handle device) { return glue::str(device); }

// Counts this module's dispatch as running while it lives.
struct InDispatch {
  InDispatch() { ++g_dispatch_depth; }
  ~InDispatch() { --g_dispatch_depth; }
};

// ---------------------------------------------------------------- device naming

// The CUDA index that `device` names, or None.
py::object cuda_device_index(py::handle device, bool allow_int) {
  PyObject* o = device.ptr();
  if (is_device(device)) {
    py::object type = attr(device, N->type);
    if (PyUnicode_CompareWithASCIIString(type.ptr(), "cuda") != 0) return py::none();
    py::object index = attr(device, N->index);
    return index.is_none() ? py::object(py::int_(0)) : glue::to_int(index, "index");
  }
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw py::error_already_set();
    std::string t(s, static_cast<size_t>(n));
    if (t == "cuda") return py::int_(0);
    if (t.size() <= 5 || t.compare(0, 5, "cuda:") != 0) return py::none();
    for (size_t i = 5; i < t.size(); ++i)
      if (t[i] < '0' || t[i] > '9') return py::none();
    PyObject* r = PyLong_FromString(t.c_str() + 5, nullptr, 10);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  }
  if (allow_int && PyLong_Check(o)) return glue::to_int(device, "device");
  return py::none();
}

py::object get_actual_device(py::handle index) {
  return attr(controller(), N->get_actual_device)(index);
}

py::object to_actual_device(py::handle x, bool allow_int) {
  py::object index = cuda_device_index(x, allow_int);
  if (index.is_none()) return py::reinterpret_borrow<py::object>(x);
  return get_actual_device(index);
}

py::object to_user_device(py::handle x) {
  if (!is_device(x)) return py::reinterpret_borrow<py::object>(x);
  if (PyUnicode_CompareWithASCIIString(attr(x, N->type).ptr(), "cuda") != 0)
    return py::reinterpret_borrow<py::object>(x);
  py::object index = attr(x, N->index);
  if (index.is_none()) return py::reinterpret_borrow<py::object>(x);
  py::object user = lookup(attr(controller(), N->device_map_r), index);
  return user.is_none() ? py::reinterpret_borrow<py::object>(x) : user;
}

// ---------------------------------------------------------------- restoring

void log_restore(py::handle index, py::handle device) {
  glue::log(logger(), glue::DEBUG, [&] {
    return kRestoreHead + glue::str(index) + kRestoreTo + text(device);
  });
}

void restore_group(py::handle tracer, py::handle index) {
  py::object device = get_actual_device(index);
  log_restore(index, device);
  tracer.attr("restore_tensors")(index, device);
  glue::log(logger(), glue::DEBUG, [] { return std::string(kRestoreDone); });
}

// Brings back every group that holds a tensor among the leaves of `args`.
void restore_evacuated(py::handle tracer, py::handle args) {
  py::object leaves = global("tree_leaves")(args);
  std::vector<py::object> indexes;
  for (py::handle leaf : leaves) {
    if (!is_tensor(leaf)) continue;
    py::object index = tracer.attr("get_evacuated_device")(leaf);
    if (index.is_none()) continue;
    bool seen = false;
    for (auto& i : indexes) seen = seen || glue::eq(i, index);
    if (!seen) indexes.push_back(index);
  }
  for (auto& index : indexes) restore_group(tracer, index);
}

// ---------------------------------------------------------------- dispatch

// Leaves of a result: a tensor or a plain scalar is its own one leaf.
py::object result_leaves(py::handle result) {
  PyObject* o = result.ptr();
  if (is_tensor(result) || o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) ||
      PyFloat_CheckExact(o) || PyUnicode_CheckExact(o))
    return py::make_tuple(result);
  return global("tree_leaves")(result);
}

void trace_result(py::handle cls, py::handle tracer, py::handle result) {
  py::object label;
  py::object tensors;
  for (py::handle leaf : result_leaves(result)) {
    if (!is_tensor(leaf) || !on_cuda(leaf)) continue;
    if (!label) {
      py::object device = attr(leaf, N->device);
      label = lookup(attr(cls, N->device_map_r), attr(device, N->index));
      if (label.is_none()) label = device;
      tensors = attr(tracer, N->tensors);
    }
    set_item(tensors, leaf, label);
  }
}

py::object torch_function(Call& a) {
  py::handle func = a[1], types = a[2], args = a[3];
  check_types(types);
  InDispatch guard;
  py::object kwargs = keyword_map(a[4]);
  py::object hooks = attr(hook_class(), N->func_hooks);
  py::object hook = lookup(hooks, func);
  if (!hook.is_none()) return hook(func, types, args, kwargs);

  py::object cls = controller();
  py::object tracer = attr(cls, N->tensor_tracer);
  if (length(attr(tracer, N->evacuated)) > 0) restore_evacuated(tracer, args);

  bool use_cuda = false;
  py::tuple given = as_tuple(args);
  py::object changed;  // a list copy of the arguments, made at the first replacement
  size_t n = py::len(given);
  for (size_t i = 0; i < n; ++i) {
    py::handle arg = given[i];
    if (is_tensor(arg)) {
      if (on_cuda(arg)) use_cuda = true;
      continue;
    }
    PyObject* o = arg.ptr();
    if (PyList_Check(o) || PyTuple_Check(o)) {
      if (length(arg) > 0) {
        py::object first = py::reinterpret_steal<py::object>(PySequence_GetItem(o, 0));
        if (!first) throw py::error_already_set();
        if (is_tensor(first) && on_cuda(first)) use_cuda = true;
        continue;
      }
    }
    py::object index = cuda_device_index(arg, false);
    if (index.is_none()) continue;
    if (!changed) changed = py::list(given);
    if (PyList_SetItem(changed.ptr(), static_cast<Py_ssize_t>(i),
                       get_actual_device(index).release().ptr()) < 0)
      throw py::error_already_set();
    use_cuda = true;
  }
  py::object device = lookup(kwargs, N->device);
  if (!device.is_none()) {
    py::object index = cuda_device_index(device, true);
    if (!index.is_none()) {
      set_item(kwargs, N->device, get_actual_device(index));
      use_cuda = true;
    }
  }

  py::object result = call(func, changed ? py::object(py::tuple(changed)) : py::object(given),
                           kwargs);
  trace_result(cls, tracer, result);

  if (use_cuda) {
    set_attr(cls, N->final_call, perf_counter());
  } else {
    py::object pending = attr(cls, N->need_check);
    int due = PyObject_RichCompareBool(pending.ptr(), N->zero.ptr(), Py_GT);
    if (due < 0) throw py::error_already_set();
    if (due) attr(cls, N->release)(pending);
  }
  return result;
}

// ---------------------------------------------------------------- hooks

py::object run(Call& a) { return call(a[1], as_tuple(a[3]), a[4]); }

py::object tracer_of_controller() { return attr(controller(), N->tensor_tracer); }

py::object label_of(py::handle tensor) {
  return lookup(attr(tracer_of_controller(), N->tensors), tensor);
}

py::object first_arg(Call& a) { return py::reinterpret_borrow<py::object>(as_tuple(a[3])[0]); }

py::object hook_nohook(Call& a) { return run(a); }

py::object hook_tensor_repr(Call& a) {
  check_types(a[2]);
  py::object repr = run(a);
  py::object t = first_arg(a);
  py::object user = label_of(t);
  if (user.is_none()) return repr;
  std::string s = glue::str(repr), label = text(user);
  if (s.find("device") != std::string::npos) {
    std::string actual = text(attr(t, N->device)), out;
    if (actual.empty()) return py::str(s);
    size_t from = 0, at;
    while ((at = s.find(actual, from)) != std::string::npos) {
      out += s.substr(from, at - from) + label;
      from = at + actual.size();
    }
    return py::str(out + s.substr(from));
  }
  size_t pos = s.find("dtype");
  if (pos != std::string::npos) return py::str(s.insert(pos, "device='" + label + "', "));
  bool closed = !s.empty() && s.back() == ')';
  if (g_assertions && !closed) glue::raise(PyExc_AssertionError);
  std::string last = s.empty() ? std::string() : s.substr(s.size() - 1);
  return py::str(s.substr(0, s.size() - last.size()) + ", device='" + label + "'" + last);
}

py::object hook_tensor_device(Call& a) {
  check_types(a[2]);
  py::object device = run(a);
  py::object user = label_of(first_arg(a));
  return user.is_none() ? device : user;
}

py::object hook_parse_to(Call& a) {
  check_types(a[2]);
  py::handle func = a[1], kwargs = a[4];
  py::object hook_cls = py::reinterpret_borrow<py::object>(a[0]);
  py::tuple args = as_tuple(a[3]);
  if (py::len(args) >= 1) {
    py::object device = hook_cls.attr("to_actual_device")(args[0], py::arg("allow_int") = true);
    if (!device.is_none()) {
      py::list copy(args);
      copy[0] = device;
      args = py::tuple(copy);
    }
  }
  py::object device = lookup(kwargs, N->device);
  if (!device.is_none())
    set_item(kwargs, N->device,
             hook_cls.attr("to_actual_device")(device, py::arg("allow_int") = true));
  py::tuple result = as_tuple(call(func, args, kwargs));
  py::list out(result);
  out[0] = hook_cls.attr("to_user_device")(result[0]);
  return py::tuple(out);
}

py::object hook_tensor_data_set(Call& a) {
  check_types(a[2]);
  py::tuple args = as_tuple(a[3]);
  py::object tensors = attr(tracer_of_controller(), N->tensors);
  py::object result = call(a[1], args, a[4]);
  py::handle lhs = args[0], rhs = args[1];
  py::object label = lookup(tensors, rhs);
  if (!label.is_none()) {
    set_item(tensors, lhs, label);
  } else {
    int has = PySequence_Contains(tensors.ptr(), lhs.ptr());
    if (has < 0) throw py::error_already_set();
    if (has && PyObject_DelItem(tensors.ptr(), lhs.ptr()) < 0) throw py::error_already_set();
  }
  return result;
}

py::object hook_tensor_backward(Call& a) {
  check_types(a[2]);
  py::object result = run(a);
  tracer_of_controller().attr("add_grads")();
  return result;
}

py::object hook_tensor_cuda(Call& a) {
  check_types(a[2]);
  py::handle kwargs = a[4];
  py::object hook_cls = py::reinterpret_borrow<py::object>(a[0]);
  py::object cls = controller();
  py::object tracer = attr(cls, N->tensor_tracer);
  py::tuple given = as_tuple(a[3]);
  py::object tensor = py::reinterpret_borrow<py::object>(given[0]);
  if (length(attr(tracer, N->evacuated)) > 0) {
    py::object index = tracer.attr("get_evacuated_device")(tensor);
    if (!index.is_none()) restore_group(tracer, index);
  }
  py::object args = given;
  py::object index = py::none();
  if (py::len(given) > 1) index = cuda_device_index(given[1], true);
  if (!index.is_none()) {
    py::list copy(given);
    copy[1] = get_actual_device(index);
    args = py::tuple(copy);
  } else {
    index = cuda_device_index(lookup(kwargs, N->device), true);
    py::object device = !index.is_none()
                            ? get_actual_device(index)
                            : hook_cls.attr("to_actual_device")(torch().attr("device")("cuda"),
                                                                py::arg("allow_int") = true);
    set_item(kwargs, N->device, device);
  }
  py::object result = call(a[1], args, kwargs);
  py::object device = attr(result, N->device);
  py::object label = lookup(attr(cls, N->device_map_r), attr(device, N->index));
  set_item(attr(tracer, N->tensors), result, label.is_none() ? device : label);
  set_attr(cls, N->final_call, perf_counter());
  return result;
}

void build_function_hook(py::module_& m) {
  py::object base = m.attr("TorchFunctionMode");
  ClassBuilder c(m, "FunctionHook", py::make_tuple(base), py::type::of(base));
  c.annotation("func_hooks", py::module_::import("typing").attr("Dict")[py::make_tuple(
                                 m.attr("Callable"), m.attr("Callable"))]);
  c.static_method("to_actual_device", {"x", "allow_int"},
                  [](Call& a) { return to_actual_device(a[0], truthy(a[1])); },
                  "The actual device for a value naming a CUDA device; other values unchanged.");
  c.static_method("to_user_device", {"x"}, [](Call& a) { return to_user_device(a[0]); },
                  "The user device for a mapped actual CUDA device; other values unchanged.");
  c.method("__torch_function__",
           {"self", "func", "types", Param("args", py::tuple()), Param("kwargs", py::none())},
           torch_function,
           "Map CUDA device arguments, restore evacuated tensors, trace CUDA results and\n"
           "keep the time of the last CUDA use.");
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

py::object disable_torch_function() { return torch().attr("_C").attr("DisableTorchFunction")(); }

py::object acquire_device(py::handle cls) {
  glue::log(logger(), glue::DEBUG, [] { return std::string(kAcquire); });
  py::object lock = attr(cls, N->lock);
  lock.attr("acquire")();
  py::object acquired;
  try {
    py::object tvk = attr(cls, N->tvk);
    try {
      tvk.attr("on_device_begin")(py::arg("device") = "cuda");
    } catch (py::error_already_set&) {
      // Nothing was acquired: leave the allocator outside a unit so that the
      // next CUDA use asks the server again.
      set_attr(tvk, N->on_device, py::bool_(false));
      throw;
    }
    acquired = tvk.attr("get_device")();
  } catch (py::error_already_set&) {
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
  glue::log(logger(), glue::DEBUG, [&] { return kAcquired + text(acquired); });
  return acquired;
}

py::object get_actual_device_of(py::handle cls, py::handle usr_index) {
  py::int_ index = glue::to_int(usr_index, "usr_device_index");
  if (!truthy(attr(attr(cls, N->tvk), N->on_device))) {
    py::object acquired = cls.attr("acquire_device")();
    set_item(attr(cls, N->device_map), index, acquired);
    py::object user = torch().attr("device")("cuda:" + glue::str(index));
    set_item(attr(cls, N->device_map_r), attr(acquired, N->index), user);
    // The idle time of this holding period starts at its acquisition.
    set_attr(cls, N->final_call, perf_counter());
  }
  return attr(cls, N->device_map)[index];
}

void log_memory(py::handle d) {
  py::object cuda = torch().attr("cuda");
  py::int_ mib(kMiB);
  py::object allocated = cuda.attr("memory_allocated")(py::arg("device") = d);
  py::object reserved = cuda.attr("memory_reserved")(py::arg("device") = d);
  auto floor = [&](py::handle v) {
    PyObject* r = PyNumber_FloorDivide(v.ptr(), mib.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  };
  py::object alloc_mib = floor(allocated), reserved_mib = floor(reserved);
  glue::log(logger(), glue::DEBUG, [&] {
    return kMemoryHead + text(d) + kMemoryAlloc + glue::str(alloc_mib) + kMemoryReserved +
           glue::str(reserved_mib) + kMemoryTail;
  });
}

void release_device_if_timeout(py::handle cls, py::handle timeout_arg) {
  py::float_ timeout = glue::to_float(timeout_arg, "timeout_sec");
  bool due = truthy(attr(attr(cls, N->tvk), N->on_device));
  py::object final_call;
  if (due) {
    final_call = attr(cls, N->final_call);
    due = !final_call.is_none();
  }
  if (due) {
    py::object elapsed = glue::sub(perf_counter(), final_call);
    int ge = PyObject_RichCompareBool(elapsed.ptr(), timeout.ptr(), Py_GE);
    if (ge < 0) throw py::error_already_set();
    due = ge == 1;
  }
  if (due) {
    glue::log(logger(), glue::DEBUG, [&] {
      py::object again = glue::sub(perf_counter(), final_call);
      return kElapsed + glue::str(py::repr(again));
    });
    glue::within(disable_torch_function(), [&] {
      py::object device_map = attr(cls, N->device_map);
      py::list devices(device_map.attr("values")());
      py::object default_stream = torch().attr("cuda").attr("default_stream");
      for (py::handle d : devices)
        if (!truthy(default_stream(d).attr("query")())) return py::none();
      py::object tracer = attr(cls, N->tensor_tracer);
      py::list entries(device_map.attr("items")());
      for (py::handle entry : entries) {
        py::object u = entry[py::int_(0)], d = entry[py::int_(1)];
        glue::log(logger(), glue::DEBUG, [&] { return kEvacuate + text(d) + kEvacuateStart; });
        tracer.attr("register_untraced_tensors")(attr(cls, N->device_map_r));
        tracer.attr("evacuate_tensors")(u, d);
        glue::log(logger(), glue::DEBUG, [&] { return kEvacuate + text(d) + kEvacuateDone; });
      }
      glue::log(logger(), glue::DEBUG, [] { return std::string(kRelease); });
      attr(cls, N->tvk).attr("on_device_end")();
      for (py::handle d : devices) log_memory(d);
      attr(cls, N->device_map).attr("clear")();
      attr(cls, N->device_map_r).attr("clear")();
      glue::log(logger(), glue::DEBUG, [] { return std::string(kReleaseDone); });
      return py::none();
    });
  }
  set_attr(cls, N->need_check, py::float_(0.0));
}

// True while the interrupted code is inside the dispatch of the module whose
// file is `filename`: a Python frame of that dispatch, or the native one.
bool in_torch_function(py::handle frame, py::handle filename) {
  for (py::object f = py::reinterpret_borrow<py::object>(frame); !f.is_none();
       f = f.attr("f_back")) {
    py::object code = f.attr("f_code");
    if (glue::eq(code.attr("co_name"), py::str(kTorchFunction)) &&
        glue::eq(code.attr("co_filename"), filename))
      return true;
  }
  py::object modules = py::module_::import("sys").attr("modules");
  for (auto entry : py::dict(global("_dispatch_probes"))) {
    py::object module = lookup(modules, entry.first);
    if (module.is_none() || !py::hasattr(module, "__file__")) continue;
    if (glue::eq(attr(module, N->file), filename) && truthy(entry.second())) return true;
  }
  return false;
}

py::object make_signal_handler(py::handle cls_arg, py::handle timeout_arg) {
  py::object cls = py::reinterpret_borrow<py::object>(cls_arg);
  py::float_ timeout = glue::to_float(timeout_arg, "timeout_sec");
  std::string name = py::str(py::handle(g_module).attr("__name__"));
  return glue::function(
      name, "PyTorchAutomaticTVK._signal_handler.<locals>.handler", {"sig_num", "frame"},
      [cls, timeout](Call& a) {
        py::object sig_name = global("signal").attr("Signals")(a[0]).attr("name");
        glue::log(logger(), glue::DEBUG,
                  [&] { return kReceived + glue::str(sig_name) + "."; });
        if (g_assertions) {
          if (!py::hasattr(cls, "tvk") || !truthy(attr(cls, N->tvk)))
            glue::raise(PyExc_AssertionError);
        }
        bool inside = in_torch_function(a[1], attr(cls, N->filename));
        py::object lock = attr(cls, N->lock);
        if (truthy(lock.attr("acquire")(false))) {
          try {
            if (inside)
              set_attr(cls, N->need_check, timeout);
            else
              attr(cls, N->release)(timeout);
          } catch (py::error_already_set&) {
            lock.attr("release")();
            throw;
          }
          lock.attr("release")();
          glue::log(logger(), glue::DEBUG, [] { return std::string(kHandlingDone); });
        } else {
          set_attr(cls, N->need_check, timeout);
          glue::log(logger(), glue::DEBUG, [] { return std::string(kHandlingSkipped); });
        }
        return py::none();
      },
      "Idle check on SIGUSR1, deferred while the dispatch or an acquisition runs.");
}

void init_controller(py::handle cls) {
  py::module_ m = py::reinterpret_borrow<py::module_>(g_module);
  set_attr(cls, N->tvk, m.attr("PyTorchAutomaticTovik")());
  set_attr(cls, N->tensor_tracer, m.attr("PyTorchTensorTracer")());
  set_attr(cls, N->device_map, py::dict());
  set_attr(cls, N->device_map_r, py::dict());
  set_attr(cls, N->final_call, py::none());
  set_attr(cls, N->lock, m.attr("threading").attr("Lock")());
  set_attr(cls, N->need_check, py::float_(0.0));
  set_attr(cls, N->filename, m.attr("__file__"));
  py::object t = torch(), tensor = t.attr("Tensor"), hooks_cls = hook_class();
  py::dict hooks;
  hooks[tensor.attr("__repr__")] = hooks_cls.attr("hook_tensor_repr");
  hooks[tensor.attr("device").attr("__get__")] = hooks_cls.attr("hook_tensor_device");
  hooks[t.attr("_C").attr("_nn").attr("_parse_to")] = hooks_cls.attr("hook_parse_to");
  hooks[tensor.attr("data").attr("__set__")] = hooks_cls.attr("hook_tensor_data_set");
  hooks[tensor.attr("backward")] = hooks_cls.attr("hook_tensor_backward");
  hooks[tensor.attr("cuda")] = hooks_cls.attr("hook_tensor_cuda");
  py::object nohook = hooks_cls.attr("nohook");
  for (py::handle f : cls.attr("ignore_funcs")) hooks[f] = nohook;
  set_attr(hooks_cls, N->func_hooks, hooks);
  cls.attr("hook") = hooks_cls;
}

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
  funcs.add(t.attr("device"));
  return std::move(funcs);
}

void build_controller(py::module_& m) {
  ClassBuilder c(m, "PyTorchAutomaticTVK");
  py::object typing = m.attr("typing");
  py::object builtins = py::module_::import("builtins");
  py::object device = torch().attr("device");
  py::object device_dict = typing.attr("Dict")[py::make_tuple(builtins.attr("int"), device)];
  c.set("ALLOCATED_GPU_TIMEOUT_SEC", py::int_(kTimeoutSec));
  c.annotation("final_call", m.attr("Optional")[builtins.attr("float")]);
  c.set("final_call", py::none());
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
  c.set("ignore_funcs", ignore_funcs());
  c.annotation("hook", m.attr("Type")[m.attr("TorchFunctionMode")]);

  c.class_method("init", {"cls"},
                 [](Call& a) {
                   init_controller(a[0]);
                   return py::none();
                 },
                 "Create the allocator, tracer, maps and lock anew and fill the dispatch map.");
  c.class_method("finalize", {"cls"},
                 [](Call& a) {
                   attr(a[0], N->tvk).attr("finalize")();
                   return py::none();
                 },
                 "Close the allocator's open unit of work; the GPU stays assigned.");
  c.class_method("acquire_device", {"cls"}, [](Call& a) { return acquire_device(a[0]); },
                 "Begin a unit of work on CUDA under the signal lock; return its device.");
  c.class_method("get_actual_device", {"cls", "usr_device_index"},
                 [](Call& a) { return get_actual_device_of(a[0], a[1]); },
                 "The actual device for a user CUDA index, acquiring a GPU when none is held.");
  c.class_method("release_device_if_timeout", {"cls", "timeout_sec"},
                 [](Call& a) {
                   release_device_if_timeout(a[0], a[1]);
                   return py::none();
                 },
                 "Idle check: after `timeout_sec` without CUDA use and once the GPU's work is\n"
                 "done, evacuate the traced tensors and give the GPU back.");
  c.class_method("set_signal_handler", {"cls"},
                 [](Call& a) {
                   py::object sig = global("signal");
                   sig.attr("signal")(sig.attr("SIGUSR1"), a[0].attr("_signal_handler")());
                   return py::none();
                 },
                 "Install the SIGUSR1 idle check.");
  c.class_method("unset_signal_handler", {"cls"},
                 [](Call& a) {
                   py::object sig = global("signal");
                   sig.attr("signal")(sig.attr("SIGUSR1"), sig.attr("SIG_IGN"));
                   attr(a[0], N->lock).attr("acquire")();
                   return py::none();
                 },
                 "Ignore SIGUSR1 from now on and hold the signal lock for good.");
  c.class_method("_signal_handler",
                 {"cls", Param("timeout_sec", py::float_(static_cast<double>(kTimeoutSec)))},
                 [](Call& a) { return make_signal_handler(a[0], a[1]); },
                 "Make the SIGUSR1 handler bound to this class and timeout.");
  c.build();
}

// ---------------------------------------------------------------- allocator

void build_allocator(py::module_& m) {
  py::object base = m.attr("PyTorchTovik");
  ClassBuilder c(m, "PyTorchAutomaticTovik", py::make_tuple(base), py::type::of(base));
  py::object finalize = c.fn("finalize", {"self"}, [](Call& a) {
    py::handle self = a[0];
    if (truthy(attr(self, N->on_device)))
      self.attr("on_device_end")(py::arg("release_policy") =
                                     global("ReleasePolicy").attr("NO_RELEASE"));
    return py::none();
  }, "Close an open unit of work without giving the GPU back.");
  c.set("finalize", m.attr("record_history")(finalize));
  c.build();
}

// ---------------------------------------------------------------- get_raw_device

py::object get_raw_device(Call& a) {
  py::object obj = py::reinterpret_borrow<py::object>(a[0]);
  py::object t = torch();
  bool module = py::isinstance(obj, t.attr("nn").attr("Module"));
  if (g_assertions && !module && !py::isinstance(obj, t.attr("Tensor")))
    glue::raise(PyExc_AssertionError);
  if (module) {
    py::object it = py::iter(obj.attr("parameters")());
    PyObject* first = PyIter_Next(it.ptr());
    if (!first) {
      if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
      throw py::error_already_set();
    }
    obj = py::reinterpret_steal<py::object>(first);
  }
  return glue::within(disable_torch_function(), [&] { return attr(obj, N->device); });
}

}  // namespace

PYBIND11_MODULE(pemmet, m) {
  g_module = m.ptr();
  Py_INCREF(g_module);
  N = new Names();
  std::string name = py::str(m.attr("__name__"));
  g_assertions = py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;

  m.attr("logging") = py::module_::import("logging");
  m.attr("signal") = py::module_::import("signal");
  m.attr("perf_counter") = py::module_::import("time").attr("perf_counter");
  m.attr("FrameType") = py::module_::import("types").attr("FrameType");
  py::module_ typing = py::module_::import("typing");
  m.attr("typing") = typing;
  for (const char* n : {"Callable", "Optional", "Any", "Type"}) m.attr(n) = typing.attr(n);
  m.attr("threading") = py::module_::import("threading");
  m.attr("re") = py::module_::import("re");
  py::module_ torch_mod = py::module_::import("torch");
  m.attr("torch") = torch_mod;
  m.attr("TorchFunctionMode") = py::module_::import("torch.overrides").attr("TorchFunctionMode");
  m.attr("tree_leaves") = py::module_::import("optree").attr("tree_leaves");
  m.attr("PyTorchTovik") = py::module_::import("tovik.pytorch").attr("PyTorchTovik");
  m.attr("ReleasePolicy") = py::module_::import("tovik.tovik").attr("ReleasePolicy");
  m.attr("PyTorchTensorTracer") = py::module_::import("tovik.virel").attr("PyTorchTensorTracer");
  m.attr("record_history") = py::module_::import("tovik.history").attr("record_history");
  m.attr("logger") = glue::get_logger(name);

  g_tensor_type = py::object(torch_mod.attr("_C").attr("TensorBase")).release().ptr();
  g_device_type = py::object(torch_mod.attr("device")).release().ptr();

  m.attr("get_cuda_device_index") = glue::function(
      name, "get_cuda_device_index", {"device", "allow_int"},
      [](Call& a) { return cuda_device_index(a[0], truthy(a[1])); },
      "The CUDA device index that `device` names, or None.");
  build_allocator(m);
  build_function_hook(m);
  build_controller(m);
  m.attr("get_raw_device") = glue::function(name, "get_raw_device", {"obj"}, get_raw_device,
                                            kRawDeviceDoc);

  // Whose dispatch runs, by module name: the signal handler asks here, since a
  // native dispatch leaves no interpreter frame.
  py::dict probes;
  probes[py::str(name)] = glue::function(
      name, "_in_dispatch", {}, [](Call&) { return py::bool_(g_dispatch_depth > 0); },
      "True while this module's dispatch runs.");
  m.attr("_dispatch_probes") = probes;
}
