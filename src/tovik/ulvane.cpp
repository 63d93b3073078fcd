// Automatic mode without the Halvex server: nothing is mapped or moved; the
// no-operation allocator only marks when the program starts and stops using
// CUDA, so that the job history shows the program's CUDA use.
#include "tovik/automatic.hpp"

#include <string>

namespace py = pybind11;
using automatic::is_tensor;
using glue::Call;
using glue::ClassBuilder;
using glue::Param;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kBegin = "on_devce_begin() in no-op mode";
constexpr const char* kEnd = "on_devce_end() in no-op mode";

// ---------------------------------------------------------------- module state

glue::Globals global;
// The guard in torch_function and the probe registered at the end of module load are both given
// this one counter; giving either another one would cut the probe off from the dispatch it
// reports.
int g_dispatch_depth = 0;  // > 0 while this module's dispatch runs

// Looked up when a hooked call arrives rather than at load, since the hook class is built before
// the controller class exists.
py::object controller() { return global(GLUE_NAME("NoopPyTorchAutomaticTVK")); }
// Seconds from an arbitrary start, so only the difference of two readings means anything;
// `final_call` and the idle check must both read this clock.
py::object perf_counter() { return glue::call(global(GLUE_NAME("perf_counter"))); }
void debug(const char* text) { glue::log_format(global(GLUE_NAME("logger")), glue::DEBUG, text); }

bool is_cuda_device(py::handle v) { return automatic::is_device(v) && automatic::is_cuda_type(v); }
// The tensor test comes first so that `is_cuda` is not read from arbitrary arguments such as
// numbers or strings.
bool is_cuda_tensor(py::handle v) {
  return is_tensor(v) && glue::truthy(glue::attr(v, GLUE_NAME("is_cuda")));
}

// ---------------------------------------------------------------- dispatch

// Only a CUDA torch.device (keyword "device" or positional), a CUDA tensor, or
// a list or tuple whose first element is a CUDA tensor counts as CUDA use.
bool uses_cuda(py::handle args, py::handle kwargs) {
  if (is_cuda_device(automatic::get(kwargs, GLUE_NAME("device")))) return true;
  for (py::handle arg : args) {
    PyObject* o = arg.ptr();
    // The size test guards the read of element 0; an empty list or tuple falls through to the
    // tests below and counts as no CUDA use.
    if ((PyList_Check(o) || PyTuple_Check(o)) && glue::size(arg) > 0) {
      py::object first = glue::steal(PySequence_GetItem(o, 0));
      // A leading tensor settles the whole call, later arguments included: for `torch.cat([a, b])`
      // with `a` on the CPU the answer is false wherever `b` is. A leading non-tensor, as in the
      // shape `(2, 3)`, lets the scan go on.
      if (is_tensor(first)) return is_cuda_tensor(first);
    }
    if (is_cuda_tensor(arg) || is_cuda_device(arg)) return true;
  }
  return false;
}

py::object torch_function(Call& a) {
  auto [self, func, types, args, kwargs_arg] = a.params<5>();
  // Taken before any other work and held until return or exception, so it spans the wrapped
  // function as well as the deferred idle check.
  automatic::InDispatch guard(g_dispatch_depth);
  py::object kwargs = kwargs_arg.is_none() || glue::size(kwargs_arg) == 0
                          ? py::object(py::dict())
                          : glue::borrow(kwargs_arg.ptr());
  py::object cls = controller();
  py::tuple positional = py::tuple(glue::borrow(args.ptr()));
  // An ignored function runs without starting device use, refreshing `final_call` or running a
  // deferred check, so it cannot prolong the program's CUDA use.
  if (glue::contains(glue::attr(cls, GLUE_NAME("ignore_funcs")), func))
    return automatic::apply(func, positional, kwargs);

  if (uses_cuda(positional, kwargs)) {
    py::object tvk = glue::attr(cls, GLUE_NAME("tvk"));
    // Only the first CUDA call of a period of use logs and begins; it does so before the function
    // runs, so the mark precedes the work.
    if (!glue::truthy(glue::attr(tvk, GLUE_NAME("on_device")))) {
      debug(kBegin);
      glue::call_method(tvk, GLUE_NAME("on_device_begin"));
    }
    // Stamped before the function runs, so idle time counts from the start of the last CUDA call:
    // after a call lasting 8 s, a pending 5 s check already finds the timeout passed.
    automatic::set_attr(cls, GLUE_NAME("final_call"), perf_counter());
  }
  py::object result = automatic::apply(func, positional, kwargs);
  // Read after the function, so a request made while it ran is seen. The value is both flag and
  // argument: 0.0 means nothing is pending, while 5.0 asks for a check with a 5 s timeout.
  py::object pending = glue::attr(cls, GLUE_NAME("need_check_timeout"));
  if (glue::gt(pending, GLUE_ONCE(py::float_(0.0))))
    glue::call_method(cls, GLUE_NAME("release_device_if_timeout"), pending);
  return result;
}

void build_function_hook(py::module_& m) {
  py::object base = m.attr("TorchFunctionMode");
  // The base's own type is passed as metaclass, so the new class is made the way its base was.
  ClassBuilder c(m, "FunctionHook", py::make_tuple(base), py::type::of(base));
  c.method("__torch_function__",
           {"self", "func", "types", Param("args", py::tuple()), Param("kwargs", py::none())},
           torch_function,
           "Begin the allocator's device use at a CUDA-using call; run a deferred idle check.");
  py::object any = m.attr("Any");
  py::dict annotations;
  for (const char* n : {"func", "types", "args", "kwargs", "return"}) annotations[n] = any;
  // Set on the function while it is still in the class namespace, before `build` creates the
  // class.
  c.ns()["__torch_function__"].attr("__annotations__") = annotations;
  c.build();
}

// ---------------------------------------------------------------- controller

void init_controller(py::handle cls) {
  automatic::set_attr(cls, GLUE_NAME("tvk"), glue::call(global(GLUE_NAME("NoopTovik"))));
  // None means no CUDA call has been stamped yet, which makes release_device_if_timeout return
  // before it subtracts.
  automatic::set_attr(cls, GLUE_NAME("final_call"), py::none());
  automatic::set_attr(cls, GLUE_NAME("signal_handler_lock"),
                      glue::call(glue::attr(global(GLUE_NAME("threading")), GLUE_NAME("Lock"))));
  automatic::set_attr(cls, GLUE_NAME("need_check_timeout"), py::float_(0.0));
  automatic::set_attr(cls, GLUE_NAME("torch_function_filename"), global(GLUE_NAME("__file__")));
  automatic::set_attr(cls, GLUE_NAME("hook"), global(GLUE_NAME("FunctionHook")));
}

void release_device_if_timeout(py::handle cls, py::handle timeout_arg) {
  // Converted ahead of the early returns, so the argument is checked even when no device is in
  // use.
  py::float_ timeout = glue::to_float(timeout_arg, "timeout_sec");
  py::object tvk = glue::attr(cls, GLUE_NAME("tvk"));
  if (!glue::truthy(glue::attr(tvk, GLUE_NAME("on_device")))) return;
  py::object final_call = glue::attr(cls, GLUE_NAME("final_call"));
  if (!glue::truthy(final_call)) return;
  // Reaching the timeout exactly is enough: with `final_call` 100.0 and a timeout of 5.0, use
  // continues at 104.5 and ends at 105.0.
  if (!glue::ge(glue::sub(perf_counter(), final_call), timeout)) return;
  debug(kEnd);
  // `final_call` keeps its old value here; the next CUDA call in torch_function overwrites it.
  glue::call_method(tvk, GLUE_NAME("on_device_end"));
}

void build_controller(py::module_& m) {
  py::object base = m.attr("PyTorchAutomaticTVK");
  ClassBuilder c(m, "NoopPyTorchAutomaticTVK", py::make_tuple(base), py::type::of(base));
  c.class_method("init", {"cls"},
                 [](Call& a) {
                   auto [cls] = a.params<1>();
                   init_controller(cls);
                   return py::none();
                 },
                 "Set up the no-operation allocator, the signal lock and this module's mode.");
  c.class_method("release_device_if_timeout", {"cls", "timeout_sec"},
                 [](Call& a) {
                   auto [cls, timeout_sec] = a.params<2>();
                   release_device_if_timeout(cls, timeout_sec);
                   return py::none();
                 },
                 "End the allocator's device use once the last CUDA use began `timeout_sec` ago.");
  c.build();
}

}  // namespace

PYBIND11_MODULE(ulvane, m) {
  // Comes first because every `global(...)` lookup in this module resolves names through this
  // binding.
  global.bind(m);
  std::string name = py::str(m.attr("__name__"));

  m.attr("logging") = py::module_::import("logging");
  m.attr("Any") = py::module_::import("typing").attr("Any");
  m.attr("perf_counter") = py::module_::import("time").attr("perf_counter");
  m.attr("threading") = py::module_::import("threading");
  m.attr("torch") = py::module_::import("torch");
  m.attr("TorchFunctionMode") = py::module_::import("torch.overrides").attr("TorchFunctionMode");
  py::module_ pemmet = py::module_::import("tovik.pemmet");
  m.attr("PyTorchAutomaticTVK") = pemmet.attr("PyTorchAutomaticTVK");
  m.attr("NoopTovik") = py::module_::import("tovik.noop").attr("NoopTovik");
  m.attr("logger") = glue::get_logger(name);

  // Both builders read their base classes, and this one also `Any`, from the module's attributes,
  // so the assignments above must come first.
  build_function_hook(m);
  build_controller(m);

  // The inherited signal handler recognises this module's dispatch here.
  pemmet.attr("_dispatch_probes")[py::str(name)] = automatic::dispatch_probe(name, g_dispatch_depth);
}
