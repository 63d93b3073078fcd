// What the client library uses without the Halvex server: an allocator that
// only notes which GPU the process uses, the class-swapping decorator and a
// call sink that stands in for the service's client.
#include "glue/glue.hpp"

namespace py = pybind11;
using glue::Call;
using glue::ClassBuilder;
using glue::Param;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kNoopDoc = "Tovik processing no operation";
constexpr const char* kNoLoad = "Can not use load_checkpoint() without tamber";
constexpr const char* kNoLoadDoc = "Cannot return checkpoint in no-op mode";
constexpr const char* kReplaceDoc =
    "A Decorator replacing a decorated class to a target class if condition is True";
constexpr const char* kNoopClassDoc =
    "Call sink: every call and every lookup of a missing attribute gives back the instance.";
// Key in the instance's own dict, so each allocator keeps its own finder for as long as it lives.
constexpr const char* kFinderField = "_device_finder";

// ---------------------------------------------------------------- module state

glue::Globals global;  // tovik.noop's namespace

// ---------------------------------------------------------------- detection

// The first GPU of `finder` on which this process shows a utilisation above 0,
// else STATUS_ALLOC_CPU. A finder whose NVML could not start (no NVIDIA driver)
// knows no GPU; every other error passes.
py::object detect(py::handle finder) {
  // Left with an empty list, the loop below has nothing to visit and the function ends at
  // STATUS_ALLOC_CPU, the same answer as for a host where no device matches.
  py::object records;
  try {
    records = finder.attr("find_devices")();
  } catch (py::error_already_set& e) {
    // The bare throw passes the original Python exception on with its type and traceback.
    if (!e.matches(global("pynvml").attr("NVMLError_Uninitialized"))) throw;
    records = py::list();
  }
  py::object pid = global("os").attr("getpid")();
  py::object utilization = global("get_gpu_utilization_by_process");
  py::int_ zero(0);
  for (py::handle record : records) {
    py::object uuid = record.attr("gpu_uuid");
    py::object used = glue::call(utilization, uuid, pid);
    // The None test must come first, because Python raises TypeError when None is compared with a
    // number. With readings of None, 0 and 37 on three devices, the third one's UUID is returned
    // and no later device is asked.
    if (!used.is_none() && glue::gt(used, zero)) return uuid;
  }
  return global("STATUS_ALLOC_CPU");
}

// Detection for an allocator: its one finder, made at its first detection.
py::object detect_for(py::handle self) {
  py::dict d = glue::dict_of(self);
  py::object finder;
  if (d.contains(kFinderField)) {
    finder = d[kFinderField];
  } else {
    finder = global("DeviceFinder")();
    // Stored after the constructor has returned, so a failed construction leaves no entry and the
    // next detection tries again.
    d[kFinderField] = finder;
  }
  // Called through the instance, so a subclass that overrides `_get_gpu_used` has its own version
  // used.
  return self.attr("_get_gpu_used")(finder);
}

// ---------------------------------------------------------------- NoopTovik

py::object construct(Call& a) {
  // The names are bound by position and must keep the order of the parameter list given to
  // recorded_method for `__init__`. The model, optimizer, scheduler and device are unpacked but
  // not used.
  auto [self, model, optimizer, scheduler, device] = a.params<5>();
  py::object used = detect_for(self);
  self.attr("last_gpu_id") = used;
  self.attr("pipeno") = global("get_inherited_pipeno")();
  self.attr("on_device") = py::bool_(false);
  return py::none();
}

// Unlike an allocator that asks a server, this one waits for nothing and changes no placement; it
// refreshes last_gpu_id and marks the unit as open.
py::object on_device_begin(Call& a) {
  auto [self, device, memory_usage_hint] = a.params<3>();
  // The converted value is dropped; the call is here for the check that comes with the conversion.
  glue::to_int_or_none(memory_usage_hint, "memory_usage_hint");
  // Detection runs before either attribute is written, so an error in it leaves last_gpu_id and
  // on_device as they were.
  py::object used = detect_for(self);
  self.attr("last_gpu_id") = used;
  self.attr("on_device") = py::bool_(true);
  return py::none();
}

// The GPU is detected again here because the process may have started using one during the unit,
// after on_device_begin had looked. The release policy has no effect.
py::object on_device_end(Call& a) {
  auto [self, release_policy] = a.params<2>();
  py::object used = detect_for(self);
  self.attr("last_gpu_id") = used;
  self.attr("on_device") = py::bool_(false);
  return py::none();
}

void build_noop_tovik(py::module_& m) {
  py::object base = m.attr("Tovik");
  // The base's own metaclass is passed on, since Python refuses a class whose metaclass does not
  // fit that of its base.
  ClassBuilder c(m, "NoopTovik", py::make_tuple(base), py::type::of(base));
  c.doc(kNoopDoc);
  c.annotation("last_gpu_id", py::module_::import("builtins").attr("str"));
  // One shared body for the methods that accept their arguments and return None.
  auto nothing = [](Call&) { return py::none(); };

  c.recorded_method("__init__",
                    {"self", Param("model", py::none()), Param("optimizer", py::none()),
                     Param("scheduler", py::none()), Param("device", py::str("any"))},
                    construct, "Note the GPU that this process uses; the arguments are not registered.");
  c.recorded_method("update_state_dict", {"self", Param::starstar("kwargs")}, nothing, "Store nothing.");
  c.recorded_method("on_device_begin",
                    {"self", Param("device", py::str("any")), Param("memory_usage_hint", py::none())},
                    on_device_begin, "Start a unit of work: note the GPU that this process uses.");
  c.recorded_method("on_device_end",
                    {"self", Param("release_policy", m.attr("ReleasePolicy").attr("ALWAYS"))},
                    on_device_end, "End a unit of work: note the GPU that this process uses.");
  c.recorded_method("finalize", {"self"}, nothing, "Do nothing.");
  c.recorded_method("save_checkpoint", {"self"}, nothing, "Do nothing.");
  // The lambda needs its written return type: its body just raises, so the compiler would
  // otherwise deduce void.
  c.recorded_method("load_checkpoint", {"self"},
                    [](Call&) -> py::object { glue::raise(PyExc_RuntimeError, kNoLoad); }, kNoLoadDoc);
  c.recorded_method("move_models_to_device", {"self"}, nothing, "Do nothing.");
  c.recorded_method("move_tensor_to_device", {"self", "tensor_data"},
                    [](Call& a) {
                      auto [self, tensor_data] = a.params<2>();
                      return glue::borrow(tensor_data.ptr());
                    },
                    "Return `tensor_data` itself.");
  c.method("get_device", {"self"},
           [](Call& a) {
             auto [self] = a.params<1>();
             return self.attr("last_gpu_id");
           },
           "The GPU UUID noted last, or STATUS_ALLOC_CPU (text).");
  // Static, so it can be used without an allocator. In that case a None finder means a new
  // DeviceFinder for each call, while detect_for passes the one it keeps.
  c.static_method("_get_gpu_used", {Param("finder", py::none())},
                  [](Call& a) {
                    auto [finder] = a.params<1>();
                    return detect(finder.is_none() ? global("DeviceFinder")() : glue::borrow(finder.ptr()));
                  },
                  "UUID of the first GPU that this process uses, else STATUS_ALLOC_CPU.\n\n"
                  "Asks `finder` (a new DeviceFinder when None) for this host's GPUs.");
  c.build();
}

// ---------------------------------------------------------------- class swap

py::object replace_to_target_class_if(Call& a) {
  auto [condition_given, target_class] = a.params<2>();
  // Truth is taken once, when the decorator is made. An empty list as condition therefore gives a
  // decorator that returns `cls`, even if the list is filled later.
  bool condition = glue::truthy(condition_given);
  // The decorator outlives this call, so it captures an owning reference to the target class.
  py::object target = glue::borrow(target_class.ptr());
  std::string name = py::str(global("__name__"));
  return glue::function(
      name, "replace_to_target_class_if.<locals>.decorator", {"cls"},
      [condition, target](Call& b) {
        auto [cls] = b.params<1>();
        return condition ? target : glue::borrow(cls.ptr());
      },
      "Return the target class if the condition was true, else `cls` unchanged.");
}

// ---------------------------------------------------------------- NoopClass

void build_noop_class(py::module_& m) {
  ClassBuilder c(m, "NoopClass");
  c.doc(kNoopClassDoc);
  c.method("__init__", {"self", Param::star("args"), Param::starstar("kwargs")},
           [](Call&) { return py::none(); });
  c.method("__call__", {"self", Param::star("args"), Param::starstar("kwargs")}, [](Call& a) {
    // Just the instance is unpacked; whatever else was passed is ignored.
    auto [self] = a.params<1>();
    return glue::borrow(self.ptr());
  });
  // Python calls `__getattr__` after the normal lookup has failed, so names the class really has
  // are still found. A chain such as `sink.a.b(1).c` ends at the same `sink`, because each step
  // gives back the instance.
  c.method("__getattr__", {"self", "name"}, [](Call& a) {
    auto [self, name] = a.params<2>();
    return glue::borrow(self.ptr());
  });
  c.build();
}

}  // namespace

PYBIND11_MODULE(noop, m) {
  // Bound first, because the functions registered below find their helpers through this namespace
  // when they run.
  global.bind(m);
  std::string name = py::str(m.attr("__name__"));

  m.attr("os") = py::module_::import("os");
  m.attr("pynvml") = py::module_::import("pynvml");
  py::module_ core = py::module_::import("tovik.tovik");
  // These names must be on the module before build_noop_tovik runs: it reads Tovik as the base
  // class and ReleasePolicy for a default argument.
  for (const char* n : {"Tovik", "DeviceType", "T", "ReleasePolicy"}) m.attr(n) = core.attr(n);
  m.attr("record_history") = py::module_::import("tovik.history").attr("record_history");
  py::module_ env = py::module_::import("tovik.env");
  for (const char* n : {"STATUS_ALLOC_CPU", "get_inherited_pipeno"}) m.attr(n) = env.attr(n);
  m.attr("DeviceFinder") = py::module_::import("halvex.drevan").attr("DeviceFinder");
  m.attr("get_gpu_utilization_by_process") =
      py::module_::import("tovik.metrics").attr("get_gpu_utilization_by_process");

  build_noop_tovik(m);
  m.attr("replace_to_target_class_if") =
      glue::function(name, "replace_to_target_class_if", {"condition", "target_class"},
                     replace_to_target_class_if, kReplaceDoc);
  build_noop_class(m);
}
