// Base allocator: asks the Halvex service for a device at the start of each
// unit of work, measures the process's GPU memory and gives the device back at
// its end; in restart mode a device change becomes a checkpoint, one message
// to the launcher pipe and a process exit.
#include "glue/glue.hpp"

namespace py = pybind11;
using glue::Call;
using glue::ClassBuilder;
using glue::Param;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kReleasePolicyDoc = "Policy for device release, specified in `on_device_end()`";
constexpr const char* kTovikDoc =
    "Base allocator: one per training process, for the whole job.\n\n"
    "Bracket each unit of work with `on_device_begin()` and `on_device_end()` and call\n"
    "`finalize()` at the end of the job. Framework adapters implement the four abstract\n"
    "hooks and, for in-process switching, `cleanup_device_resource()`.";
constexpr const char* kBadNumRequest =
    "num_request_gpu must be greater than or equal to 1, but %s was given";
constexpr const char* kBeginTwice = "on_device_begin() is called again before calling on_device_end()";
constexpr const char* kEndFirst = "on_device_end() is called before calling on_device_begin()";
constexpr const char* kAllocFailed =
    "Failed to allocate GPUs possibly due to insufficient GPU resources installed in the system";
// A device text that get_device_set does not know: the unit cannot begin.
constexpr const char* kBadDeviceOfConstructor =
    "the device given to %s() is not one of \"any\", \"cpu\", \"gpu\", \"cuda\"";
constexpr const char* kBadDeviceOfCall =
    "on_device_begin(device=%r): the device is not one of \"any\", \"cpu\", \"gpu\", \"cuda\"";
constexpr const char* kNoCleanup = "No-restart TVK implementations must implement cleanup_device_resource()";
constexpr const char* kLogStateDict = "  update state_dict: %s";
constexpr const char* kLogDeviceChange = "GPU id is different. Driver will try restart the program...";
constexpr const char* kLogJobId = "  job_id: %s";
constexpr const char* kLogLastId = "  last_id: %s";
constexpr const char* kLogGpuId = "  gpu_id: %s";
constexpr const char* kLogRelease = "Driver will restart the program to release GPU...";

// Exit statuses of the restart branches.
constexpr int kExitDeviceChange = 0;
constexpr int kExitRelease = 1;
constexpr int kExitJobEnd = 0;

// ---------------------------------------------------------------- module state

glue::Globals global;  // tovik.tovik's namespace

using glue::truthy;

// Neither None nor equal to 0.
bool given(py::handle v) { return !v.is_none() && !glue::eq(v, py::int_(0)); }

// `[item] * count`
py::object repeated(py::handle item, py::handle count) {
  py::list one;
  one.append(item);
  return glue::mul(one, count);
}

py::object get_device_set(py::handle kind) {
  // A value that is not a string gives None, as does an unknown text below; no exception is raised
  // here. The comparison is exact, so "CPU" is unknown.
  if (!PyUnicode_Check(kind.ptr())) return py::none();
  auto is = [&](const char* text) { return PyUnicode_CompareWithASCIIString(kind.ptr(), text) == 0; };
  py::set out;
  if (is("any")) {
    out.add(py::str("cpu"));
    out.add(py::str("cuda"));
  } else if (is("cpu")) {
    out.add(py::str("cpu"));
  } else if (is("gpu") || is("cuda")) {
    out.add(py::str("cuda"));
  } else {
    return py::none();
  }
  return std::move(out);
}

// ---------------------------------------------------------------- restart mode

// Checkpoint, one launcher message `text`, then the process exit with `status`
// (an exception that travels up to the caller). Returns only when `sys.exit`
// has been replaced by something that returns. A process that cannot reach
// its launcher is told so before it saves a checkpoint that no run would load.
void restart(py::handle self, py::handle text, int status) {
  py::handle env = GLUE_ONCE(glue::import("tovik.env"));
  glue::call(glue::attr(env, "launcher_pipe"), self.attr("pipeno"));
  self.attr("save_checkpoint")();
  glue::call(glue::attr(env, "write_launcher_message"), self.attr("pipeno"), text);
  global("sys").attr("exit")(status);
}

// ---------------------------------------------------------------- operations

py::object construct(Call& a) {
  auto [self, model, optimizer, scheduler, device, requested, primary] = a.params<7>();
  py::int_ num_request_gpu = glue::to_int(requested, "num_request_gpu");
  py::bool_ is_primary(truthy(primary));

  py::object use_restart = global("get_config_use_restart")();
  self.attr("use_restart") = use_restart;
  self.attr("pipeno") = global("get_inherited_pipeno")();
  if (glue::lt(num_request_gpu, py::int_(1)))
    glue::raise_format(PyExc_ValueError, kBadNumRequest, num_request_gpu);
  auto [address, port] = glue::unpack_pair(global("get_config_server_addr_port")());
  py::object job_id = global("get_inherited_job_id")();
  self.attr("job_id") = job_id;
  self.attr("num_request_gpu") = num_request_gpu;
  self.attr("is_primary") = is_primary;
  if (truthy(is_primary)) self.attr("client") = global("new_client")(job_id, address, port);
  self.attr("tmp_dir") = global("get_config_checkpoints_topdir")();
  self.attr("last_gpu_id") =
      truthy(use_restart) ? global("get_inherited_gpu_id")() : global("STATUS_ALLOC_CPU");
  self.attr("last_memory_usage") = py::none();
  self.attr("switch_granularity") = global("get_config_switching_granularity")();
  self.attr("job_status") = global("get_inherited_job_status")();
  const std::pair<const char*, py::handle> registered[] = {
      {"models", model}, {"optimizers", optimizer}, {"schedulers", scheduler}};
  for (auto& [field, value] : registered) {
    if (value.is_none()) continue;
    if (PyList_Check(value.ptr())) {
      self.attr(field) = value;
    } else {
      py::list one;
      one.append(value);
      self.attr(field) = one;
    }
  }
  self.attr("on_device") = py::bool_(false);
  self.attr("device_set") = global("get_device_set")(device);
  self.attr("state_dict") = py::dict();
  return py::none();
}

py::object update_state_dict(Call& a) {
  auto [self] = a.params<1>();
  glue::log_format(global("logger"), glue::DEBUG, kLogStateDict, a.kwargs);
  self.attr("state_dict").attr("update")(a.kwargs);
  return py::none();
}

// The memory hint of the next request: the last measurement wins over the caller's.
py::object memory_hint(py::handle self, py::handle user_hint) {
  py::object measured = self.attr("last_memory_usage");
  py::dict hint;
  // Zero counts as no information, like None: with a measurement of 0 and a caller's hint of
  // 2000000, the request carries hint_type `user_hint` and n_bytes 2000000.
  if (given(measured)) {
    hint["hint_type"] = "measurement";
    hint["n_bytes"] = measured;
  } else if (given(user_hint)) {
    hint["hint_type"] = "user_hint";
    hint["n_bytes"] = user_hint;
  } else {
    return py::none();
  }
  return std::move(hint);
}

py::object on_device_begin(Call& a) {
  auto [self, device, hint_given] = a.params<3>();
  py::object user_hint = glue::to_int_or_none(hint_given, "memory_usage_hint");
  if (truthy(self.attr("on_device"))) glue::raise(PyExc_RuntimeError, kBeginTwice);
  self.attr("on_device") = py::bool_(true);
  if (!truthy(self.attr("is_primary"))) return py::none();

  py::object allowed = self.attr("device_set");
  py::object asked = get_device_set(device);
  if (allowed.is_none())
    glue::raise(PyExc_TypeError,
                glue::str(glue::format(kBadDeviceOfConstructor, py::type::of(self).attr("__name__"))));
  if (asked.is_none()) glue::raise(PyExc_TypeError, glue::str(glue::format(kBadDeviceOfCall, device)));
  py::object acceptable = glue::steal(PyNumber_And(allowed.ptr(), asked.ptr()));

  py::object ids;
  if (glue::contains(acceptable, GLUE_NAME("cuda"))) {
    py::object hint = memory_hint(self, user_hint);
    bool no_wait = glue::contains(acceptable, GLUE_NAME("cpu"));
    py::object reply = self.attr("client").attr("AllocRequest")(
        **glue::kwargs({{"memory_usage_hint", hint},
                        {"no_wait", py::bool_(no_wait)},
                        {"num_gpus", self.attr("num_request_gpu")}}));
    if (truthy(reply.attr("assigned"))) {
      py::list uuids;
      for (py::handle info : reply.attr("gpu_info_list")) uuids.append(info.attr("gpu_uuid"));
      ids = uuids;
    } else if (no_wait) {
      ids = repeated(global("STATUS_ALLOC_CPU"), self.attr("num_request_gpu"));
    } else {
      glue::raise(PyExc_RuntimeError, kAllocFailed);
    }
  } else {
    ids = repeated(global("STATUS_ALLOC_CPU"), self.attr("num_request_gpu"));
  }
  py::object id = ids[py::int_(0)];
  self.attr("available_gpu_ids") = ids;

  if (truthy(self.attr("use_restart"))) {
    py::object last = self.attr("last_gpu_id");
    if (glue::ne(last, id)) {
      py::object logger = global("logger");
      glue::log_format(logger, glue::INFO, kLogDeviceChange);
      glue::log_format(logger, glue::DEBUG, kLogJobId, self.attr("job_id"));
      glue::log_format(logger, glue::DEBUG, kLogLastId, last);
      glue::log_format(logger, glue::DEBUG, kLogGpuId, id);
      restart(self, id, kExitDeviceChange);
      return py::none();
    }
  }
  self.attr("last_gpu_id") = id;
  return py::none();
}

py::object on_device_end(Call& a) {
  auto [self, policy] = a.params<2>();
  if (!truthy(self.attr("on_device"))) glue::raise(PyExc_RuntimeError, kEndFirst);
  py::object last = self.attr("last_gpu_id");
  bool on_gpu = truthy(global("is_gpu")(last));
  if (on_gpu) {
    py::object pid = global("os").attr("getpid")();
    py::object used = global("get_gpu_memory_used_by_process_nvml")(last, pid);
    if (!used.is_none()) self.attr("last_memory_usage") = used;
  }
  if (on_gpu && glue::eq(policy, global("ReleasePolicy").attr("ALWAYS"))) {
    if (truthy(self.attr("use_restart"))) {
      glue::log_format(global("logger"), glue::INFO, kLogRelease);
      restart(self, global("STATUS_ALLOC_CPU"), kExitRelease);
      return py::none();
    }
    self.attr("cleanup_device_resource")();
    if (truthy(self.attr("is_primary"))) self.attr("client").attr("Release")();
  }
  self.attr("on_device") = py::bool_(false);
  return py::none();
}

py::object finalize(Call& a) {
  auto [self] = a.params<1>();
  // With the CPU status as the last device nothing is done: no checkpoint, no message and no exit,
  // so the caller carries on.
  if (!truthy(global("is_gpu")(self.attr("last_gpu_id")))) return py::none();
  if (truthy(self.attr("use_restart"))) {
    restart(self, global("STATUS_JOB_EXIT"), kExitJobEnd);
    return py::none();
  }
  if (truthy(self.attr("is_primary"))) self.attr("client").attr("Release")();
  return py::none();
}

py::object cleanup_device_resource(Call& a) {
  auto [self] = a.params<1>();
  // The end of the process frees the memory in restart mode. The method is not abstract, so an
  // adapter that works by restart alone, such as TensorflowTovik, can leave it out.
  if (truthy(self.attr("use_restart"))) return py::none();
  glue::raise(PyExc_NotImplementedError, kNoCleanup);
}

// ---------------------------------------------------------------- the class

void build_tovik(py::module_& m) {
  py::object typing = py::module_::import("typing");
  py::object builtins = py::module_::import("builtins");
  py::object any_list = builtins.attr("list")[typing.attr("Any")];
  py::object optional_int = typing.attr("Optional")[builtins.attr("int")];
  ClassBuilder c(m, "Tovik", py::make_tuple(m.attr("ABC")), m.attr("ABCMeta"));
  c.doc(kTovikDoc);
  c.annotation("last_gpu_id", builtins.attr("str"));
  c.annotation("use_restart", builtins.attr("bool"));
  c.annotation("last_memory_usage", optional_int);
  for (const char* field : {"models", "optimizers", "schedulers"}) {
    c.annotation(field, any_list);
    // These class-level lists are shared by the instances that got None, so code must not append
    // to them in place; construct assigns a list on the instance instead.
    c.set(field, py::list());
  }

  py::object device_type = m.attr("DeviceType");
  py::object t = m.attr("T");
  py::object policy = m.attr("ReleasePolicy");
  auto nothing = [](Call&) { return py::none(); };
  // An abstract hook, recorded in the job history over its declaration.
  auto hook = [&](const char* name, glue::Params params, const char* doc) {
    // The method is put in the class namespace first, because the next line marks that very entry.
    // Both happen before c.build(), when ABCMeta collects the abstract names and so blocks
    // instances of a subclass that lacks one.
    c.recorded_method(name, std::move(params), nothing, doc);
    glue::abstract(c.ns()[name]);
  };

  c.recorded_method("__init__",
                    {"self", Param("model", py::none()), Param("optimizer", py::none()),
                     Param("scheduler", py::none()), Param("device", py::str("any")),
                     Param("num_request_gpu", py::int_(1)), Param("is_primary", py::bool_(true))},
                    construct,
                    "Read the settings and, in the primary process, connect to the Halvex server.\n\n"
                    "`model`, `optimizer` and `scheduler` are None, one object or a list of them;\n"
                    "`device` names the acceptable devices; `num_request_gpu` GPUs are asked for\n"
                    "in each request; only the primary process talks to the server.");
  c.annotate("__init__", glue::kwargs({{"device", device_type},
                                       {"num_request_gpu", builtins.attr("int")},
                                       {"is_primary", builtins.attr("bool")}}));
  c.recorded_method("update_state_dict", {"self", Param::starstar("kwargs")}, update_state_dict,
                    "Merge the keyword arguments into `state_dict`.");
  c.recorded_method("on_device_begin",
                    {"self", Param("device", py::str("any")), Param("memory_usage_hint", py::none())},
                    on_device_begin,
                    "Start a unit of work: ask the server for this unit's device(s).\n\n"
                    "On return `last_gpu_id` names the device to use and `available_gpu_ids` every\n"
                    "device of the unit (primary process).");
  c.annotate("on_device_begin",
             glue::kwargs({{"device", device_type}, {"memory_usage_hint", optional_int}}));
  // ALWAYS is the default, so a bare on_device_end() gives the GPU back, which in restart mode
  // means a process exit after a GPU unit.
  c.recorded_method("on_device_end", {"self", Param("release_policy", policy.attr("ALWAYS"))},
                    on_device_end,
                    "End a unit of work: measure the process's GPU memory and, with\n"
                    "`ReleasePolicy.ALWAYS`, give the GPU back.");
  c.annotate("on_device_end", glue::kwargs({{"release_policy", policy}}));
  c.recorded_method("finalize", {"self"}, finalize, "End of the job: give back a GPU still held.");
  hook("save_checkpoint", {"self"}, "Save the registered state (restart mode calls it).");
  hook("load_checkpoint", {"self"}, "Restore the registered state.");
  hook("move_models_to_device", {"self"},
       "Move the registered models, optimizers and schedulers to the current device.");
  hook("move_tensor_to_device", {"self", "tensor_data"},
       "Move one tensor to the current device and return it.");
  c.annotate("move_tensor_to_device", glue::kwargs({{"tensor_data", t}, {"return", t}}));
  c.recorded_method("cleanup_device_resource", {"self"}, cleanup_device_resource,
                    "Free the framework's device memory before a release (in-process mode).");
  c.build();
}

}  // namespace

PYBIND11_MODULE(tovik, m) {
  global.bind(m);
  std::string name = py::str(m.attr("__name__"));

  py::module_ abc = py::module_::import("abc");
  py::module_ typing = py::module_::import("typing");
  m.attr("os") = py::module_::import("os");
  m.attr("sys") = py::module_::import("sys");
  m.attr("ABC") = abc.attr("ABC");
  m.attr("ABCMeta") = abc.attr("ABCMeta");
  m.attr("abstractmethod") = abc.attr("abstractmethod");

  m.attr("new_client") = py::module_::import("halvex").attr("new_client");
  m.attr("MemoryUsageHint") = py::module_::import("halvex.types").attr("MemoryUsageHint");
  m.attr("record_history") = py::module_::import("tovik.history").attr("record_history");
  py::module_ env = py::module_::import("tovik.env");
  for (const char* n :
       {"get_config_use_restart", "get_inherited_pipeno", "get_config_server_addr_port",
        "get_inherited_job_id", "get_config_checkpoints_topdir", "get_inherited_gpu_id",
        "get_config_switching_granularity", "get_inherited_job_status", "is_gpu",
        "STATUS_ALLOC_CPU", "STATUS_JOB_EXIT"})
    m.attr(n) = env.attr(n);
  m.attr("get_gpu_memory_used_by_process_nvml") =
      py::module_::import("tovik.metrics").attr("get_gpu_memory_used_by_process_nvml");
  m.attr("logger") = glue::get_logger(name);

  m.attr("DeviceType") =
      typing.attr("Literal")[py::make_tuple("any", "cpu", "gpu", "cuda")];
  py::object t = typing.attr("TypeVar")("T");
  // TypeVar takes its module from the calling Python frame, which here is the importer's.
  if (PyObject_SetAttrString(t.ptr(), "__module__", py::str(name).ptr()) < 0) {
    // An AttributeError means that the attribute cannot be set, which is tolerated; the pending
    // error must then be cleared or it would surface in a later Python call. Other errors are
    // passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  m.attr("T") = t;

  py::list members;
  members.append(py::make_tuple("ALWAYS", 0));
  members.append(py::make_tuple("NO_RELEASE", 1));
  // `module` and `qualname` are given by hand since there is no Python frame of this module to
  // take them from; pickling a member needs them to find the class again.
  py::object policy = py::module_::import("enum").attr("Enum")(
      "ReleasePolicy", members, py::arg("module") = name, py::arg("qualname") = "ReleasePolicy");
  policy.attr("__doc__") = kReleasePolicyDoc;
  m.attr("ReleasePolicy") = policy;

  m.attr("get_device_set") = glue::function(
      name, "get_device_set", {"kind"},
      [](Call& a) {
        auto [kind] = a.params<1>();
        return get_device_set(kind);
      },
      "The set of device kinds (\"cpu\", \"cuda\") that a DeviceType text accepts, or None.");

  // Comes last because the class needs `ABC`, `DeviceType`, `T` and `ReleasePolicy` from the
  // module while it is built.
  build_tovik(m);
}
