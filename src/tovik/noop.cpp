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

// ---------------------------------------------------------------- module state

PyObject* g_module = nullptr;  // tovik.noop, kept for the process's life

py::object global(const char* name) { return py::handle(g_module).attr(name); }

// ---------------------------------------------------------------- detection

// The first GPU of `finder` on which this process shows a utilisation above 0,
// else STATUS_ALLOC_CPU. A finder whose NVML could not start (no NVIDIA driver)
// knows no GPU; every other error passes.
py::object detect(py::handle finder) {
  py::object records;
  try {
    records = finder.attr("find_devices")();
  } catch (py::error_already_set& e) {
    if (!e.matches(global("pynvml").attr("NVMLError_Uninitialized"))) throw;
    records = py::list();
  }
  py::object pid = global("os").attr("getpid")();
  py::object utilization = global("get_gpu_utilization_by_process");
  py::int_ zero(0);
  for (py::handle record : records) {
    py::object uuid = record.attr("gpu_uuid");
    py::object used = utilization(uuid, pid);
    if (used.is_none()) continue;
    int above = PyObject_RichCompareBool(used.ptr(), zero.ptr(), Py_GT);
    if (above < 0) throw py::error_already_set();
    if (above) return uuid;
  }
  return global("STATUS_ALLOC_CPU");
}

constexpr const char* kFinderField = "_device_finder";

// Detection for an allocator: its one finder, made at its first detection.
py::object detect_for(py::handle self) {
  py::dict d = glue::dict_of(self);
  py::object finder;
  if (d.contains(kFinderField)) {
    finder = d[kFinderField];
  } else {
    finder = global("DeviceFinder")();
    d[kFinderField] = finder;
  }
  return self.attr("_get_gpu_used")(finder);
}

// ---------------------------------------------------------------- NoopTovik

void build_noop_tovik(py::module_& m) {
  py::object base = m.attr("Tovik");
  ClassBuilder c(m, "NoopTovik", py::make_tuple(base), py::type::of(base));
  c.doc(kNoopDoc);
  c.annotation("last_gpu_id", py::module_::import("builtins").attr("str"));
  py::object record_history = m.attr("record_history");
  auto recorded = [&](const char* name, glue::Params params, glue::Impl impl, const char* doc) {
    c.set(name, record_history(c.fn(name, std::move(params), std::move(impl), doc)));
  };
  auto nothing = [](Call&) { return py::none(); };

  recorded("__init__",
           {"self", Param("model", py::none()), Param("optimizer", py::none()),
            Param("scheduler", py::none()), Param("device", py::str("any"))},
           [](Call& a) {
             py::handle self = a[0];
             py::object used = detect_for(self);
             self.attr("last_gpu_id") = used;
             self.attr("pipeno") = global("get_inherited_pipeno")();
             self.attr("on_device") = py::bool_(false);
             return py::none();
           },
           "Note the GPU that this process uses; the arguments are not registered.");
  recorded("update_state_dict", {"self", Param::starstar("kwargs")}, nothing, "Store nothing.");
  recorded("on_device_begin",
           {"self", Param("device", py::str("any")), Param("memory_usage_hint", py::none())},
           [](Call& a) {
             py::handle self = a[0];
             glue::to_int_or_none(a[2], "memory_usage_hint");
             py::object used = detect_for(self);
             self.attr("last_gpu_id") = used;
             self.attr("on_device") = py::bool_(true);
             return py::none();
           },
           "Start a unit of work: note the GPU that this process uses.");
  recorded("on_device_end",
           {"self", Param("release_policy", m.attr("ReleasePolicy").attr("ALWAYS"))},
           [](Call& a) {
             py::handle self = a[0];
             py::object used = detect_for(self);
             self.attr("last_gpu_id") = used;
             self.attr("on_device") = py::bool_(false);
             return py::none();
           },
           "End a unit of work: note the GPU that this process uses.");
  recorded("finalize", {"self"}, nothing, "Do nothing.");
  recorded("save_checkpoint", {"self"}, nothing, "Do nothing.");
  recorded("load_checkpoint", {"self"},
           [](Call&) -> py::object { glue::raise(PyExc_RuntimeError, kNoLoad); }, kNoLoadDoc);
  recorded("move_models_to_device", {"self"}, nothing, "Do nothing.");
  recorded("move_tensor_to_device", {"self", "tensor_data"},
           [](Call& a) { return py::reinterpret_borrow<py::object>(a[1]); },
           "Return `tensor_data` itself.");
  c.method("get_device", {"self"}, [](Call& a) { return a[0].attr("last_gpu_id"); },
           "The GPU UUID noted last, or STATUS_ALLOC_CPU (text).");
  c.static_method("_get_gpu_used", {Param("finder", py::none())},
                  [](Call& a) {
                    py::object finder = a[0].is_none()
                                            ? global("DeviceFinder")()
                                            : py::reinterpret_borrow<py::object>(a[0]);
                    return detect(finder);
                  },
                  "UUID of the first GPU that this process uses, else STATUS_ALLOC_CPU.\n\n"
                  "Asks `finder` (a new DeviceFinder when None) for this host's GPUs.");
  c.build();
}

// ---------------------------------------------------------------- class swap

py::object replace_to_target_class_if(Call& a) {
  bool condition = glue::truthy(a[0]);
  py::object target = py::reinterpret_borrow<py::object>(a[1]);
  std::string name = py::str(py::handle(g_module).attr("__name__"));
  return glue::function(
      name, "replace_to_target_class_if.<locals>.decorator", {"cls"},
      [condition, target](Call& b) {
        return condition ? target : py::reinterpret_borrow<py::object>(b[0]);
      },
      "Return the target class if the condition was true, else `cls` unchanged.");
}

// ---------------------------------------------------------------- NoopClass

void build_noop_class(py::module_& m) {
  ClassBuilder c(m, "NoopClass");
  c.doc(kNoopClassDoc);
  auto itself = [](Call& a) { return py::reinterpret_borrow<py::object>(a[0]); };
  c.method("__init__", {"self", Param::star("args"), Param::starstar("kwargs")},
           [](Call&) { return py::none(); });
  c.method("__call__", {"self", Param::star("args"), Param::starstar("kwargs")}, itself);
  c.method("__getattr__", {"self", "name"}, itself);
  c.build();
}

}  // namespace

PYBIND11_MODULE(noop, m) {
  g_module = m.ptr();
  Py_INCREF(g_module);
  std::string name = py::str(m.attr("__name__"));

  m.attr("os") = py::module_::import("os");
  m.attr("pynvml") = py::module_::import("pynvml");
  py::module_ core = py::module_::import("tovik.tovik");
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
