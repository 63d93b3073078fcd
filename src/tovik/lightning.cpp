// Lightning adapter: a Lightning run never changes device in place. The
// communication callback asks the Halvex server for a device at each epoch or
// batch; when the device differs from the one this run started on, the
// checkpoint callback saves a Lightning checkpoint, gives the GPU back and asks
// the launcher to start the program again, and the trainer resumes from it.
#include "glue/glue.hpp"

namespace py = pybind11;
using glue::Call;
using glue::ClassBuilder;
using glue::Param;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kTovikDoc = "PyTorch-specific Tovik.";
constexpr const char* kCommDoc =
    "Callback that communicates with the Halvex server.\n\n"
    "Attributes:\n"
    "    tvk: the Tovik allocator that communicates with Halvex.";
constexpr const char* kCkptDoc =
    "Callback function to save checkpoint for restart process.\n\n"
    "Attributes:\n"
    "    tvk: the Tovik that communicates with Halvex.";
constexpr const char* kTrainerDoc =
    "Lightning trainer that shares GPUs through the Halvex server.\n\n"
    "It runs on the accelerator that CUDA availability gives, brackets each epoch or batch\n"
    "with the allocator, restarts the program when the device changes and resumes from\n"
    "the job's checkpoint.";
constexpr const char* kBeginTwice = "on_device_begin() is called again before calling on_device_end()";
constexpr const char* kEndFirst = "on_device_end() is called before calling on_device_begin()";
constexpr const char* kLogCudaAvailable = "torch.cuda.is_available(): %s";
constexpr const char* kLogOnGpu = "Running on the GPU";
constexpr const char* kLogOnCpu = "Running on the CPU";
constexpr const char* kLogIds = "last_gpu_id=%s, gpu_id=%s";
constexpr const char* kLogEpoch = "Epoch %s/%s";
constexpr const char* kLogBatch = "Batch index: %s";
constexpr const char* kLogDevices = "devices %s";
constexpr const char* kLogModuleDevice = "pl_module.device %s";
constexpr const char* kLogCurrentEpoch = "trainer.current_epoch %s";
constexpr const char* kLogGlobalStep = "trainer.global_step %s";
constexpr const char* kLogChange = "change device";
constexpr const char* kLogNoChange = "not change device";
constexpr const char* kLogTrainEnd = "Train end. communicate with Halvex.";
constexpr const char* kLogDevice = "device is %s";
constexpr const char* kLogByBatch = "Switch at granularity of batch";
constexpr const char* kLogByEpoch = "Switch at granularity of epoch";
constexpr const char* kLogUserCallbacks = "user calbaks is registered";
constexpr const char* kLogNoUserCallbacks = "user calbaks is not registered";
constexpr const char* kLogFromCheckpoint = "start train from the check_point";
constexpr const char* kLogFromStart = "start train from the beginning";
constexpr const char* kCheckpointFile = "/checkpoint.ckpt";
constexpr const char* kCheckpointName = "checkpoint";
constexpr const char* kAcceleratorTwice =
    "Trainer.__init__() got multiple values for keyword argument 'accelerator'";

// ---------------------------------------------------------------- module state

PyObject* g_module = nullptr;      // tovik.lightning, kept for the process's life
PyObject* g_tovik = nullptr;       // LightningTovik itself
PyObject* g_communicate = nullptr; // TVKComunicate itself
PyObject* g_checkpoint = nullptr;  // TVKCheckpoint itself
PyObject* g_trainer = nullptr;     // Trainer itself

py::object global(const char* name) { return py::handle(g_module).attr(name); }
py::object logger() { return global("logger"); }

bool differ(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool granularity_is(py::handle tvk, const char* name) {
  return glue::eq(tvk.attr("switch_granularity"), global(name));
}

// ---------------------------------------------------------------- get_device_str

py::object get_device_str(Call&) {
  py::object is_available = global("torch").attr("cuda").attr("is_available");
  glue::log_format(logger(), glue::DEBUG, kLogCudaAvailable, is_available());
  if (glue::truthy(is_available())) {
    glue::log(logger(), glue::DEBUG, [] { return std::string(kLogOnGpu); });
    return py::str("gpu");
  }
  glue::log(logger(), glue::DEBUG, [] { return std::string(kLogOnCpu); });
  return py::str("cpu");
}

// ---------------------------------------------------------------- LightningTovik

// Outside restart mode the base starts every run "on the CPU", so a run that the
// launcher started on the GPU it asked for would see that GPU as a new device
// at every unit and restart for ever. The run's own device is the inherited one
// whenever that names a single GPU.
py::object start_device(py::handle self) {
  py::object last = self.attr("last_gpu_id");
  if (glue::truthy(self.attr("use_restart"))) return last;
  py::object inherited = global("get_inherited_gpu_id")();
  if (glue::truthy(global("is_gpu")(inherited)) &&
      !glue::truthy(inherited.attr("__contains__")(",")))
    return inherited;
  return last;
}

py::object tovik_init(Call& a) {
  py::handle self = a[0];
  glue::super_attr(g_tovik, self, "__init__")(a[1], a[2], a[3]);
  self.attr("last_gpu_id") = start_device(self);
  self.attr("changed_device") = py::bool_(false);
  self.attr("gpu_id") = self.attr("last_gpu_id");
  return py::none();
}

py::object tovik_begin(Call& a) {
  py::handle self = a[0];
  if (glue::truthy(self.attr("on_device"))) glue::raise(PyExc_RuntimeError, kBeginTwice);
  self.attr("on_device") = py::bool_(true);
  py::object reply = self.attr("client").attr("AllocRequest")(py::arg("memory_usage_hint") = py::none(),
                                                              py::arg("no_wait") = true);
  py::object id = glue::truthy(reply.attr("assigned"))
                      ? py::object(reply.attr("gpu_info_list")[py::int_(0)].attr("gpu_uuid"))
                      : global("STATUS_ALLOC_CPU");
  self.attr("gpu_id") = id;
  py::object last = self.attr("last_gpu_id");
  glue::log_format(logger(), glue::DEBUG, kLogIds, last, id);
  if (differ(last, id)) self.attr("changed_device") = py::bool_(true);
  return py::none();
}

py::object tovik_end(Call& a) {
  py::handle self = a[0];
  if (!glue::truthy(self.attr("on_device"))) glue::raise(PyExc_RuntimeError, kEndFirst);
  py::object id = global("STATUS_ALLOC_CPU");
  self.attr("gpu_id") = id;
  if (differ(self.attr("last_gpu_id"), id)) self.attr("changed_device") = py::bool_(true);
  self.attr("on_device") = py::bool_(false);
  return py::none();
}

// One write of `text` in UTF-8 to the launcher pipe, then the process exit.
void tell_launcher(py::handle self, py::handle text) {
  PyObject* data = PyUnicode_AsUTF8String(py::str(text).ptr());
  if (!data) throw py::error_already_set();
  py::object message = py::reinterpret_steal<py::object>(data);
  global("os").attr("write")(self.attr("pipeno"), message);
  global("sys").attr("exit")(0);
}

py::object tovik_ask_restart(Call& a) {
  tell_launcher(a[0], a[0].attr("gpu_id"));
  return py::none();
}

// The trainer's checkpoint is this allocator's only state, and the checkpoint
// callback has written it right before training end calls this. So a run that
// ends on a GPU in restart mode hands the job's end to the launcher without the
// base's save hook, which refuses to run here.
py::object tovik_finalize(Call& a) {
  py::handle self = a[0];
  if (glue::truthy(self.attr("use_restart")) &&
      glue::truthy(global("is_gpu")(self.attr("last_gpu_id")))) {
    tell_launcher(self, global("STATUS_JOB_EXIT"));
    return py::none();
  }
  return glue::super_attr(g_tovik, self, "finalize")();
}

py::object refuse(Call&) { glue::raise(PyExc_Exception); }

void build_tovik(py::module_& m) {
  py::object base = m.attr("Tovik");
  ClassBuilder c(m, "LightningTovik", py::make_tuple(base), py::type::of(base));
  c.doc(kTovikDoc);
  py::object record_history = m.attr("record_history");
  auto recorded = [&](const char* name, glue::Params params, glue::Impl impl, const char* doc) {
    c.set(name, record_history(c.fn(name, std::move(params), std::move(impl), doc)));
  };
  recorded("__init__",
           {"self", "model", Param("optimizer", py::none()), Param("scheduler", py::none())},
           tovik_init, "Read the settings and connect to the Halvex server; no device change yet.");
  recorded("on_device_begin", {"self"}, tovik_begin,
           "Start a unit of work: ask the server, without waiting, for this unit's device.");
  recorded("on_device_end", {"self"}, tovik_end,
           "End a unit of work; the device stays assigned to the job.");
  recorded("ask_restart", {"self"}, tovik_ask_restart,
           "Ask the launcher to start the program again on `gpu_id`, and end the process.");
  recorded("save_checkpoint", {"self", Param::starstar("kwargs")}, refuse,
           "Not used: the trainer saves the checkpoint.");
  recorded("load_checkpoint", {"self"}, refuse, "Not used: the trainer resumes from the checkpoint.");
  recorded("move_models_to_device", {"self"}, refuse, "Not used: the trainer places the model.");
  recorded("move_tensor_to_device", {"self", "tensor_data"}, refuse,
           "Not used: the trainer places the tensors.");
  recorded("finalize", {"self"}, tovik_finalize,
           "End of the job: on a GPU in restart mode, tell the launcher and end the process.");
  g_tovik = c.build().inc_ref().ptr();
}

// ---------------------------------------------------------------- callbacks

// The hook's parameter names, the trainer and the module first.
glue::Params hook_params(std::initializer_list<const char*> more) {
  glue::Params p{"self", "trainer", "pl_module"};
  for (const char* name : more) p.emplace_back(name);
  return p;
}

// Annotations of the hooks; `trainer` and `module` are the classes or their names.
py::dict hook_notes(py::handle trainer, py::handle module, std::initializer_list<const char*> more) {
  py::dict notes;
  notes["trainer"] = trainer;
  notes["pl_module"] = module;
  for (const char* name : more) {
    std::string n = name;
    if (n == "outputs") notes[name] = global("STEP_OUTPUT");
    if (n == "batch") notes[name] = global("Any");
    if (n == "batch_idx") notes[name] = py::module_::import("builtins").attr("int");
  }
  notes["return"] = py::none();
  return notes;
}

struct HookMaker {
  ClassBuilder& c;
  py::object record_history;
  py::object trainer_note, module_note;

  void hook(const char* name, std::initializer_list<const char*> more, glue::Impl impl,
            const char* doc, bool recorded = true) {
    py::object fn = c.fn(name, hook_params(more), std::move(impl), doc);
    fn.attr("__annotations__") = hook_notes(trainer_note, module_note, more);
    c.set(name, recorded ? record_history(fn) : fn);
  }
};


// `__init__(self, tvk, *args, **kwargs)` of a callback: the allocator first (and,
// for the checkpoint callback, no step recorded yet), then the base's constructor.
void set_callback_init(ClassBuilder& c, py::handle record_history, PyObject** cls, bool counts_steps) {
  c.set("__init__",
        record_history(c.fn("__init__", {"self", "tvk", Param::star("args"), Param::starstar("kwargs")},
                            [cls, counts_steps](Call& a) {
                              py::handle self = a[0];
                              self.attr("tvk") = a[1];
                              if (counts_steps) self.attr("last_global_step") = py::int_(0);
                              glue::super_attr(*cls, self, "__init__")(*a.args, **py::dict(a.kwargs));
                              return py::none();
                            },
                            "Set attribute.")));
}

void build_communicate(py::module_& m) {
  py::object base = m.attr("lightning").attr("Callback");
  ClassBuilder c(m, "TVKComunicate", py::make_tuple(base), py::type::of(base));
  c.doc(kCommDoc);
  py::object record_history = m.attr("record_history");
  set_callback_init(c, record_history, &g_communicate, false);
  HookMaker h{c, record_history, m.attr("lightning").attr("Trainer"),
              m.attr("lightning").attr("LightningModule")};
  auto call_if = [](const char* granularity, const char* operation) {
    return [granularity, operation](Call& a) {
      py::object tvk = a[0].attr("tvk");
      if (granularity_is(tvk, granularity)) tvk.attr(operation)();
      return py::none();
    };
  };
  auto with_index = [](glue::Impl body, size_t index_slot) {
    return [body, index_slot](Call& a) {
      glue::to_int(a[index_slot], "batch_idx");
      return body(a);
    };
  };
  h.hook("on_train_epoch_start", {}, call_if("GRANULARITY_EPOCH", "on_device_begin"),
         "Begin the unit of work at epoch granularity.");
  h.hook("on_train_epoch_end", {}, call_if("GRANULARITY_EPOCH", "on_device_end"),
         "End the unit of work at epoch granularity.");
  h.hook("on_train_batch_start", {"batch", "batch_idx"},
         with_index(call_if("GRANULARITY_BATCH", "on_device_begin"), 4),
         "Begin the unit of work at batch granularity.");
  h.hook("on_train_batch_end", {"outputs", "batch", "batch_idx"},
         with_index(call_if("GRANULARITY_BATCH", "on_device_end"), 5),
         "End the unit of work at batch granularity.");
  g_communicate = c.build().inc_ref().ptr();
}

// The restart test: a changed device, outside the job's final run.
bool should_restart(py::handle tvk) {
  return glue::truthy(tvk.attr("changed_device")) &&
         differ(tvk.attr("job_status"), global("STATUS_JOB_EXIT"));
}

// Saves through the base's handler when this run has trained, gives the GPU
// back, then asks the launcher for the restart (the process ends there).
void save_and_restart(py::handle self, const std::function<void()>& save) {
  py::object tvk = self.attr("tvk");
  int trained = PyObject_RichCompareBool(self.attr("last_global_step").ptr(), py::int_(0).ptr(), Py_GT);
  if (trained < 0) throw py::error_already_set();
  if (trained) {
    save();
    tvk.attr("client").attr("Release")();
  }
  tvk.attr("ask_restart")();
}

py::object restart_on_epoch(Call& a) {
  py::handle self = a[0], trainer = a[1], module = a[2];
  save_and_restart(self, [&] {
    glue::super_attr(g_checkpoint, self, "on_train_epoch_end")(trainer, module);
  });
  return py::none();
}

py::object restart_on_batch(Call& a) {
  py::handle self = a[0], trainer = a[1], module = a[2], batch = a[3];
  py::int_ index = glue::to_int(a[4], "batch_idx");
  save_and_restart(self, [&] {
    glue::super_attr(g_checkpoint, self, "on_train_batch_end")(trainer, module, py::none(), batch,
                                                               index);
  });
  return py::none();
}

void log_debug(const char* text) {
  glue::log(logger(), glue::DEBUG, [text] { return std::string(text); });
}

py::object ckpt_epoch_start(Call& a) {
  py::handle self = a[0], trainer = a[1], module = a[2];
  py::object tvk = self.attr("tvk");
  if (!granularity_is(tvk, "GRANULARITY_EPOCH")) return py::none();
  py::object lg = logger();
  if (glue::enabled(lg, glue::INFO))
    glue::log_format(lg, glue::INFO, kLogEpoch, glue::add(trainer.attr("current_epoch"), py::int_(1)),
                     trainer.attr("max_epochs"));
  if (glue::enabled(lg, glue::DEBUG)) {
    glue::log_format(lg, glue::DEBUG, kLogDevices, trainer.attr("device_ids"));
    glue::log_format(lg, glue::DEBUG, kLogModuleDevice, module.attr("device"));
    glue::log_format(lg, glue::DEBUG, kLogCurrentEpoch, trainer.attr("current_epoch"));
    glue::log_format(lg, glue::DEBUG, kLogGlobalStep, trainer.attr("global_step"));
  }
  if (should_restart(tvk)) {
    log_debug(kLogChange);
    // The trainer counts the new epoch's batches from zero right after this
    // hook; the checkpoint written here must say so, or the next run would
    // take the last epoch's count for this one's and cut it short.
    trainer.attr("fit_loop").attr("epoch_loop").attr("batch_progress").attr("reset_on_run")();
    self.attr("save_and_restart_on_epoch")(trainer, module);
    return py::none();
  }
  log_debug(kLogNoChange);
  return py::none();
}

py::object ckpt_batch_start(Call& a) {
  py::handle self = a[0], trainer = a[1], module = a[2], batch = a[3];
  py::int_ index = glue::to_int(a[4], "batch_idx");
  py::object tvk = self.attr("tvk");
  if (!granularity_is(tvk, "GRANULARITY_BATCH")) return py::none();
  py::object lg = logger();
  glue::log_format(lg, glue::INFO, kLogBatch, index);
  if (glue::enabled(lg, glue::DEBUG)) {
    glue::log_format(lg, glue::DEBUG, kLogDevices, trainer.attr("device_ids"));
    glue::log_format(lg, glue::DEBUG, kLogModuleDevice, module.attr("device"));
  }
  if (should_restart(tvk)) {
    log_debug(kLogChange);
    self.attr("save_and_restart_on_batch")(trainer, module, batch, index);
    return py::none();
  }
  log_debug(kLogNoChange);
  return py::none();
}

py::object ckpt_epoch_end(Call& a) {
  py::handle self = a[0], trainer = a[1], module = a[2];
  py::object tvk = self.attr("tvk");
  if (!granularity_is(tvk, "GRANULARITY_EPOCH")) return py::none();
  self.attr("last_global_step") = trainer.attr("global_step");
  if (should_restart(tvk)) {
    log_debug(kLogChange);
    self.attr("save_and_restart_on_epoch")(trainer, module);
  }
  return py::none();
}

py::object ckpt_batch_end(Call& a) {
  py::handle self = a[0], trainer = a[1];
  glue::to_int(a[5], "batch_idx");
  if (!granularity_is(self.attr("tvk"), "GRANULARITY_BATCH")) return py::none();
  self.attr("last_global_step") = trainer.attr("global_step");
  return py::none();
}

py::object ckpt_train_end(Call& a) {
  py::handle self = a[0], trainer = a[1];
  py::object candidates = self.attr("_monitor_candidates")(trainer);
  py::object path = self.attr("_get_metric_interpolated_filepath_name")(candidates, trainer,
                                                                        self.attr("best_model_path"));
  self.attr("_save_checkpoint")(trainer, path);
  log_debug(kLogTrainEnd);
  self.attr("tvk").attr("finalize")();
  return py::none();
}

void build_checkpoint(py::module_& m) {
  py::object base = py::module_::import("lightning.pytorch.callbacks").attr("ModelCheckpoint");
  ClassBuilder c(m, "TVKCheckpoint", py::make_tuple(base), py::type::of(base));
  c.doc(kCkptDoc);
  py::object record_history = m.attr("record_history");
  set_callback_init(c, record_history, &g_checkpoint, true);
  HookMaker h{c, record_history, py::str("pl.Trainer"), py::str("pl.LightningModule")};
  constexpr const char* kRestartDoc = "Save checkpoint and restart to change device.";
  h.hook("save_and_restart_on_epoch", {}, restart_on_epoch, kRestartDoc, false);
  h.hook("save_and_restart_on_batch", {"batch", "batch_idx"}, restart_on_batch, kRestartDoc, false);
  h.hook("on_train_epoch_start", {}, ckpt_epoch_start,
         "Save checkpoint at epoch start if assigned device changes.");
  h.hook("on_train_batch_start", {"batch", "batch_idx"}, ckpt_batch_start,
         "Save checkpoint at batch start if assigned device changes.");
  h.hook("on_train_epoch_end", {}, ckpt_epoch_end, "Save status for restart from checkpoint.");
  h.hook("on_train_batch_end", {"outputs", "batch", "batch_idx"}, ckpt_batch_end,
         "Save status for restart from checkpoint.");
  h.hook("on_train_end", {}, ckpt_train_end,
         "Finalize process.\n\n"
         "Save a checkpoint after training, then end after informing Halvex: the base\n"
         "class saves none at training end.");
  g_checkpoint = c.build().inc_ref().ptr();
}

// ---------------------------------------------------------------- Trainer

py::object trainer_init(Call& a) {
  py::handle self = a[0];
  py::object device = global("get_device_str")();
  glue::log_format(logger(), glue::DEBUG, kLogDevice, device);
  py::object tvk = global("LightningTovik")(py::none());
  self.attr("tvk") = tvk;
  py::object dir = tvk.attr("tmp_dir");
  self.attr("tmp_dir") = dir;
  py::object ckpt;
  py::object make_ckpt = global("TVKCheckpoint");
  if (glue::eq(tvk.attr("switch_granularity"), global("GRANULARITY_BATCH"))) {
    log_debug(kLogByBatch);
    ckpt = make_ckpt(tvk, py::arg("dirpath") = dir, py::arg("filename") = kCheckpointName,
                     py::arg("every_n_train_steps") = 1, py::arg("save_on_train_epoch_end") = true);
  } else {
    log_debug(kLogByEpoch);
    ckpt = make_ckpt(tvk, py::arg("dirpath") = dir, py::arg("filename") = kCheckpointName,
                     py::arg("every_n_epochs") = 1, py::arg("save_on_train_epoch_end") = true);
  }
  self.attr("checkpoint_fname") = glue::add(dir, py::str(kCheckpointFile));
  py::object comm = global("TVKComunicate")(tvk);

  py::dict kwargs(a.kwargs);  // a new mapping; a caller's list is extended in place
  if (kwargs.contains("callbacks")) {
    log_debug(kLogUserCallbacks);
    py::object given = kwargs["callbacks"];
    if (PyList_Check(given.ptr())) {
      given.attr("append")(comm);
      given.attr("append")(ckpt);
    } else {
      // None stands for no callbacks of the caller's own.
      py::list wrapped;
      if (!given.is_none()) wrapped.append(given);
      wrapped.append(comm);
      wrapped.append(ckpt);
      kwargs["callbacks"] = wrapped;
    }
  } else {
    log_debug(kLogNoUserCallbacks);
    py::list both;
    both.append(comm);
    both.append(ckpt);
    kwargs["callbacks"] = both;
  }
  if (kwargs.contains("accelerator")) glue::raise(PyExc_TypeError, kAcceleratorTwice);
  kwargs["accelerator"] = device;
  glue::super_attr(g_trainer, self, "__init__")(*a.args, **kwargs);
  return py::none();
}

py::object trainer_fit(Call& a) {
  py::handle self = a[0];
  py::object fname = self.attr("checkpoint_fname");
  py::object base_fit = glue::super_attr(g_trainer, self, "fit");
  if (glue::truthy(global("os").attr("path").attr("exists")(fname))) {
    log_debug(kLogFromCheckpoint);
    py::dict kwargs(a.kwargs);
    kwargs["ckpt_path"] = fname;
    base_fit(*a.args, **kwargs);
  } else {
    log_debug(kLogFromStart);
    base_fit(*a.args, **a.kwargs);
  }
  return py::none();
}

void build_trainer(py::module_& m) {
  py::object base = m.attr("lightning").attr("Trainer");
  ClassBuilder c(m, "Trainer", py::make_tuple(base), py::type::of(base));
  c.doc(kTrainerDoc);
  c.method("__init__", {"self", Param::star("args"), Param::starstar("kwargs")}, trainer_init,
           "Take lightning.Trainer's arguments; the accelerator is chosen here.");
  c.method("fit", {"self", Param::star("args"), Param::starstar("kwargs")}, trainer_fit,
           "lightning.Trainer.fit, resumed from the job's checkpoint when there is one.");
  g_trainer = c.build().inc_ref().ptr();
}

}  // namespace

PYBIND11_MODULE(lightning, m) {
  g_module = m.ptr();
  Py_INCREF(g_module);
  std::string name = py::str(m.attr("__name__"));

  m.attr("lightning") = py::module_::import("lightning");
  m.attr("STEP_OUTPUT") = py::module_::import("lightning.pytorch.utilities.types").attr("STEP_OUTPUT");
  m.attr("torch") = py::module_::import("torch");
  m.attr("os") = py::module_::import("os");
  m.attr("Tovik") = py::module_::import("tovik.tovik").attr("Tovik");
  py::module_ env = py::module_::import("tovik.env");
  for (const char* n : {"GRANULARITY_EPOCH", "GRANULARITY_BATCH", "STATUS_JOB_EXIT", "STATUS_ALLOC_CPU",
                        "get_inherited_gpu_id", "is_gpu"})
    m.attr(n) = env.attr(n);
  m.attr("sys") = py::module_::import("sys");
  m.attr("Any") = py::module_::import("typing").attr("Any");
  m.attr("record_history") = py::module_::import("tovik.history").attr("record_history");
  m.attr("logging") = py::module_::import("logging");
  m.attr("logger") = glue::get_logger(name);

  m.attr("get_device_str") = glue::function(name, "get_device_str", {}, get_device_str,
                                            "The accelerator for the trainer: \"gpu\" or \"cpu\".");
  build_tovik(m);
  build_communicate(m);
  build_checkpoint(m);
  build_trainer(m);
}
