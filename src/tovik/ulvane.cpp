// Automatic mode without the Halvex server: nothing is mapped or moved; the
// no-operation allocator only marks when the program starts and stops using
// CUDA, so that the job history shows the program's CUDA use.
#include "glue/glue.hpp"

namespace py = pybind11;
using glue::Call;
using glue::ClassBuilder;
using glue::Param;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kBegin = "on_devce_begin() in no-op mode";
constexpr const char* kEnd = "on_devce_end() in no-op mode";

// ---------------------------------------------------------------- module state

PyObject* g_module = nullptr;       // tovik.ulvane, kept for the process's life
PyObject* g_tensor_type = nullptr;  // torch._C.TensorBase
PyObject* g_device_type = nullptr;  // torch.device
int g_dispatch_depth = 0;           // > 0 while this module's dispatch runs

struct Names {
  py::str controller{"NoopPyTorchAutomaticTVK"}, ignore{"ignore_funcs"}, tvk{"tvk"},
      on_device{"on_device"}, final_call{"final_call"}, need_check{"need_check_timeout"},
      device{"device"}, type{"type"}, is_cuda{"is_cuda"}, perf_counter{"perf_counter"},
      logger{"logger"}, release{"release_device_if_timeout"};
  py::float_ zero{0.0};
};
Names* N = nullptr;

py::object attr(py::handle obj, const py::str& name) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

void set_attr(py::handle obj, const py::str& name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object global(const py::str& name) { return attr(g_module, name); }

using glue::truthy;

bool is_tensor(py::handle v) { return PyObject_TypeCheck(v.ptr(), (PyTypeObject*)g_tensor_type); }

bool is_cuda_device(py::handle v) {
  if (!PyObject_TypeCheck(v.ptr(), (PyTypeObject*)g_device_type)) return false;
  return PyUnicode_CompareWithASCIIString(attr(v, N->type).ptr(), "cuda") == 0;
}

bool is_cuda_tensor(py::handle v) { return is_tensor(v) && truthy(attr(v, N->is_cuda)); }

void debug(const char* text) {
  glue::log(global(N->logger), glue::DEBUG, [text] { return std::string(text); });
}

struct InDispatch {
  InDispatch() { ++g_dispatch_depth; }
  ~InDispatch() { --g_dispatch_depth; }
};

// ---------------------------------------------------------------- dispatch

// Only a CUDA torch.device (keyword "device" or positional), a CUDA tensor, or
// a list or tuple whose first element is a CUDA tensor counts as CUDA use.
bool uses_cuda(py::handle args, py::handle kwargs) {
  if (!kwargs.is_none()) {
    PyObject* device = PyDict_Check(kwargs.ptr())
                           ? PyDict_GetItemWithError(kwargs.ptr(), N->device.ptr())
                           : nullptr;
    if (!device && PyErr_Occurred()) throw py::error_already_set();
    if (device && is_cuda_device(device)) return true;
  }
  for (py::handle arg : args) {
    PyObject* o = arg.ptr();
    if ((PyList_Check(o) || PyTuple_Check(o)) && PyObject_Length(o) > 0) {
      py::object first = py::reinterpret_steal<py::object>(PySequence_GetItem(o, 0));
      if (!first) throw py::error_already_set();
      if (is_tensor(first)) return truthy(attr(first, N->is_cuda));
    }
    if (is_cuda_tensor(arg) || is_cuda_device(arg)) return true;
  }
  return false;
}

py::object torch_function(Call& a) {
  InDispatch guard;
  py::handle func = a[1], args = a[3];
  py::object kwargs = a[4].is_none() || PyObject_Length(a[4].ptr()) == 0
                          ? py::object(py::dict())
                          : py::reinterpret_borrow<py::object>(a[4]);
  py::object cls = global(N->controller);
  int ignored = PySequence_Contains(attr(cls, N->ignore).ptr(), func.ptr());
  if (ignored < 0) throw py::error_already_set();
  py::tuple positional = py::tuple(py::reinterpret_borrow<py::object>(args));
  auto call = [&] {
    PyObject* r = PyObject_Call(func.ptr(), positional.ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  };
  if (ignored) return call();

  if (uses_cuda(positional, kwargs)) {
    py::object tvk = attr(cls, N->tvk);
    if (!truthy(attr(tvk, N->on_device))) {
      debug(kBegin);
      tvk.attr("on_device_begin")();
    }
    set_attr(cls, N->final_call, global(N->perf_counter)());
  }
  py::object result = call();
  py::object pending = attr(cls, N->need_check);
  int due = PyObject_RichCompareBool(pending.ptr(), N->zero.ptr(), Py_GT);
  if (due < 0) throw py::error_already_set();
  if (due) attr(cls, N->release)(pending);
  return result;
}

void build_function_hook(py::module_& m) {
  py::object base = m.attr("TorchFunctionMode");
  ClassBuilder c(m, "FunctionHook", py::make_tuple(base), py::type::of(base));
  c.method("__torch_function__",
           {"self", "func", "types", Param("args", py::tuple()), Param("kwargs", py::none())},
           torch_function,
           "Begin the allocator's device use at a CUDA-using call; run a deferred idle check.");
  py::object any = m.attr("Any");
  py::dict annotations;
  for (const char* n : {"func", "types", "args", "kwargs"}) annotations[n] = any;
  annotations["return"] = any;
  c.ns()["__torch_function__"].attr("__annotations__") = annotations;
  c.build();
}

// ---------------------------------------------------------------- controller

void build_controller(py::module_& m) {
  py::object base = m.attr("PyTorchAutomaticTVK");
  ClassBuilder c(m, "NoopPyTorchAutomaticTVK", py::make_tuple(base), py::type::of(base));
  c.class_method(
      "init", {"cls"},
      [](Call& a) {
        py::handle cls = a[0];
        set_attr(cls, N->tvk, global(py::str("NoopTovik"))());
        set_attr(cls, N->final_call, py::none());
        cls.attr("signal_handler_lock") = global(py::str("threading")).attr("Lock")();
        set_attr(cls, N->need_check, py::float_(0.0));
        cls.attr("torch_function_filename") = global(py::str("__file__"));
        cls.attr("hook") = global(py::str("FunctionHook"));
        return py::none();
      },
      "Set up the no-operation allocator, the signal lock and this module's mode.");
  c.class_method(
      "release_device_if_timeout", {"cls", "timeout_sec"},
      [](Call& a) {
        py::handle cls = a[0];
        py::float_ timeout = glue::to_float(a[1], "timeout_sec");
        py::object tvk = attr(cls, N->tvk);
        if (!truthy(attr(tvk, N->on_device))) return py::none();
        py::object final_call = attr(cls, N->final_call);
        if (!truthy(final_call)) return py::none();
        py::object idle = glue::sub(global(N->perf_counter)(), final_call);
        int ge = PyObject_RichCompareBool(idle.ptr(), timeout.ptr(), Py_GE);
        if (ge < 0) throw py::error_already_set();
        if (!ge) return py::none();
        debug(kEnd);
        tvk.attr("on_device_end")();
        return py::none();
      },
      "End the allocator's device use once the last CUDA use began `timeout_sec` ago.");
  c.build();
}

}  // namespace

PYBIND11_MODULE(ulvane, m) {
  g_module = m.ptr();
  Py_INCREF(g_module);
  N = new Names();
  std::string name = py::str(m.attr("__name__"));

  m.attr("logging") = py::module_::import("logging");
  m.attr("Any") = py::module_::import("typing").attr("Any");
  m.attr("perf_counter") = py::module_::import("time").attr("perf_counter");
  m.attr("threading") = py::module_::import("threading");
  py::module_ torch_mod = py::module_::import("torch");
  m.attr("torch") = torch_mod;
  m.attr("TorchFunctionMode") = py::module_::import("torch.overrides").attr("TorchFunctionMode");
  py::module_ pemmet = py::module_::import("tovik.pemmet");
  m.attr("PyTorchAutomaticTVK") = pemmet.attr("PyTorchAutomaticTVK");
  m.attr("NoopTovik") = py::module_::import("tovik.noop").attr("NoopTovik");
  m.attr("logger") = glue::get_logger(name);

  g_tensor_type = py::object(torch_mod.attr("_C").attr("TensorBase")).release().ptr();
  g_device_type = py::object(torch_mod.attr("device")).release().ptr();

  build_function_hook(m);
  build_controller(m);

  // The inherited signal handler recognises this module's dispatch here.
  pemmet.attr("_dispatch_probes")[py::str(name)] = glue::function(
      name, "_in_dispatch", {}, [](Call&) { return py::bool_(g_dispatch_depth > 0); },
      "True while this module's dispatch runs.");
}
