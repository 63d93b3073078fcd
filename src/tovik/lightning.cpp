// Lightning adapter: a Lightning run never changes device in place. The
// communication callback asks the Halvex server for a device at each epoch or
// batch; when the device differs from the one this run started on, the
// checkpoint callback saves a Lightning checkpoint, gives the GPU back and asks
// the launcher to start the program again, and the trainer resumes from it.
#include "tovik/adapter_support.hpp"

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
constexpr const char* kLogFromCheckpoint = "start train from the check_point";
constexpr const char* kLogFromStart = "start train from the beginning";
constexpr const char* kCheckpointFile = "/checkpoint.ckpt";
constexpr const char* kCheckpointName = "checkpoint";
constexpr const char* kAcceleratorTwice =
    "Trainer.__init__() got multiple values for keyword argument 'accelerator'";

constexpr const char* kRestartDoc = "Save checkpoint and restart to change device.";

// ---------------------------------------------------------------- module state

glue::Globals global;               // tovik.lightning's namespace
PyObject* g_tovik = nullptr;        // LightningTovik itself
PyObject* g_communicate = nullptr;  // TVKComunicate itself
PyObject* g_checkpoint = nullptr;   // TVKCheckpoint itself
PyObject* g_trainer = nullptr;      // Trainer itself

py::object logger() { return global("logger"); }

using glue::truthy;

bool granularity_is(py::handle tvk, const char* name) {
  return glue::eq(tvk.attr("switch_granularity"), global(name));
}

// ---------------------------------------------------------------- get_device_str

py::object get_device_str(Call&) {
  py::object is_available = global("torch").attr("cuda").attr("is_available");
  glue::log_format(logger(), glue::DEBUG, kLogCudaAvailable, is_available());
  if (truthy(is_available())) {
    glue::log_format(logger(), glue::DEBUG, kLogOnGpu);
    return py::str("gpu");
  }
  glue::log_format(logger(), glue::DEBUG, kLogOnCpu);
  return py::str("cpu");
}

// ---------------------------------------------------------------- LightningTovik

// Outside restart mode the base starts every run "on the CPU", so a run that the
// launcher started on the GPU it asked for would see that GPU as a new device
// at every unit and restart for ever. The run's own device is the inherited one
// whenever that names a single GPU.
py::object start_device(py::handle self) {
  py::object last = self.attr("last_gpu_id");
  if (truthy(self.attr("use_restart"))) return last;
  py::object inherited = global("get_inherited_gpu_id")();
  if (truthy(global("is_gpu")(inherited)) && !glue::contains(inherited, py::str(",")))
    return inherited;
  return last;
}

py::object tovik_init(Call& a) {
  auto [self, model, optimizer, scheduler] = a.params<4>();
  glue::super_attr(g_tovik, self, "__init__")(model, optimizer, scheduler);
  self.attr("last_gpu_id") = start_device(self);
  self.attr("changed_device") = py::bool_(false);
  self.attr("gpu_id") = self.attr("last_gpu_id");
  return py::none();
}

py::object tovik_begin(Call& a) {
  auto [self] = a.params<1>();
  if (truthy(self.attr("on_device"))) glue::raise(PyExc_RuntimeError, kBeginTwice);
  self.attr("on_device") = py::bool_(true);
  py::object reply = self.attr("client").attr("AllocRequest")(
      **glue::kwargs({{"memory_usage_hint", py::none()}, {"no_wait", py::bool_(true)}}));
  py::object id = truthy(reply.attr("assigned"))
                      ? py::object(reply.attr("gpu_info_list")[py::int_(0)].attr("gpu_uuid"))
                      : global("STATUS_ALLOC_CPU");
  self.attr("gpu_id") = id;
  py::object last = self.attr("last_gpu_id");
  glue::log_format(logger(), glue::DEBUG, kLogIds, last, id);
  if (glue::ne(last, id)) self.attr("changed_device") = py::bool_(true);
  return py::none();
}

py::object tovik_end(Call& a) {
  auto [self] = a.params<1>();
  if (!truthy(self.attr("on_device"))) glue::raise(PyExc_RuntimeError, kEndFirst);
  py::object id = global("STATUS_ALLOC_CPU");
  self.attr("gpu_id") = id;
  if (glue::ne(self.attr("last_gpu_id"), id)) self.attr("changed_device") = py::bool_(true);
  self.attr("on_device") = py::bool_(false);
  return py::none();
}

// One launcher message `text`, then the process exit with status 0.
void tell_launcher(py::handle self, py::handle text) {
  py::handle env = GLUE_ONCE(glue::import("tovik.env"));
  glue::call(glue::attr(env, "write_launcher_message"), self.attr("pipeno"), text);
  global("sys").attr("exit")(0);
}

py::object tovik_ask_restart(Call& a) {
  auto [self] = a.params<1>();
  tell_launcher(self, self.attr("gpu_id"));
  return py::none();
}

// The trainer's checkpoint is this allocator's only state, and the checkpoint
// callback has written it right before training end calls this. So a run that
// ends on a GPU in restart mode hands the job's end to the launcher without the
// base's save hook, which refuses to run here.
py::object tovik_finalize(Call& a) {
  auto [self] = a.params<1>();
  if (truthy(self.attr("use_restart")) && truthy(global("is_gpu")(self.attr("last_gpu_id")))) {
    tell_launcher(self, global("STATUS_JOB_EXIT"));
    return py::none();
  }
  return glue::super_attr(g_tovik, self, "finalize")();
}

py::object refuse(Call&) { glue::raise(PyExc_Exception); }

void build_tovik(py::module_& m) {
  ClassBuilder c = adapter::subclass(m, "LightningTovik", m.attr("Tovik"));
  c.doc(kTovikDoc);
  c.recorded_method("__init__",
                    {"self", "model", Param("optimizer", py::none()), Param("scheduler", py::none())},
                    tovik_init,
                    "Read the settings and connect to the Halvex server; no device change yet.");
  c.recorded_method("on_device_begin", {"self"}, tovik_begin,
                    "Start a unit of work: ask the server, without waiting, for this unit's device.");
  c.recorded_method("on_device_end", {"self"}, tovik_end,
                    "End a unit of work; the device stays assigned to the job.");
  c.recorded_method("ask_restart", {"self"}, tovik_ask_restart,
                    "Ask the launcher to start the program again on `gpu_id`, and end the process.");
  c.recorded_method("save_checkpoint", {"self", Param::starstar("kwargs")}, refuse,
                    "Not used: the trainer saves the checkpoint.");
  c.recorded_method("load_checkpoint", {"self"}, refuse,
                    "Not used: the trainer resumes from the checkpoint.");
  c.recorded_method("move_models_to_device", {"self"}, refuse,
                    "Not used: the trainer places the model.");
  c.recorded_method("move_tensor_to_device", {"self", "tensor_data"}, refuse,
                    "Not used: the trainer places the tensors.");
  c.recorded_method("finalize", {"self"}, tovik_finalize,
                    "End of the job: on a GPU in restart mode, tell the launcher and end the process.");
  g_tovik = adapter::keep(c.build());
}

// ---------------------------------------------------------------- callbacks

// The callback hooks of one class: parameters (the trainer and the module
// first, then `more`) and their annotations.
struct Hooks {
  ClassBuilder& c;
  py::object trainer_note, module_note;

  void add(const char* name, std::initializer_list<const char*> more, glue::Impl impl,
           const char* doc, bool recorded = true) {
    glue::Params params{"self", "trainer", "pl_module"};
    py::dict notes;
    notes["trainer"] = trainer_note;
    notes["pl_module"] = module_note;
    for (const char* extra : more) {
      params.emplace_back(extra);
      std::string n = extra;
      if (n == "outputs") notes[extra] = global("STEP_OUTPUT");
      if (n == "batch") notes[extra] = global("Any");
      if (n == "batch_idx") notes[extra] = py::module_::import("builtins").attr("int");
    }
    notes["return"] = py::none();
    if (recorded)
      c.recorded_method(name, std::move(params), std::move(impl), doc);
    else
      c.method(name, std::move(params), std::move(impl), doc);
    c.annotate(name, notes);
  }
};

// `__init__(self, tvk, *args, **kwargs)` of a callback: the allocator first (and,
// for the checkpoint callback, no step recorded yet), then the base's constructor.
void add_callback_init(ClassBuilder& c, PyObject** cls, bool counts_steps) {
  c.recorded_method("__init__", {"self", "tvk", Param::star("args"), Param::starstar("kwargs")},
                    [cls, counts_steps](Call& a) {
                      auto [self, tvk] = a.params<2>();
                      self.attr("tvk") = tvk;
                      if (counts_steps) self.attr("last_global_step") = py::int_(0);
                      glue::super_attr(*cls, self, "__init__")(*a.args, **py::dict(a.kwargs));
                      return py::none();
                    },
                    "Set attribute.");
}

// The allocator's `operation` when the unit of work is `granularity`.
py::object unit(py::handle self, const char* granularity, const char* operation) {
  py::object tvk = self.attr("tvk");
  if (granularity_is(tvk, granularity)) tvk.attr(operation)();
  return py::none();
}

void build_communicate(py::module_& m) {
  py::object lightning = m.attr("lightning");
  ClassBuilder c = adapter::subclass(m, "TVKComunicate", lightning.attr("Callback"));
  c.doc(kCommDoc);
  add_callback_init(c, &g_communicate, false);
  Hooks h{c, lightning.attr("Trainer"), lightning.attr("LightningModule")};
  h.add("on_train_epoch_start", {},
        [](Call& a) {
          auto [self, trainer, pl_module] = a.params<3>();
          return unit(self, "GRANULARITY_EPOCH", "on_device_begin");
        },
        "Begin the unit of work at epoch granularity.");
  h.add("on_train_epoch_end", {},
        [](Call& a) {
          auto [self, trainer, pl_module] = a.params<3>();
          return unit(self, "GRANULARITY_EPOCH", "on_device_end");
        },
        "End the unit of work at epoch granularity.");
  h.add("on_train_batch_start", {"batch", "batch_idx"},
        [](Call& a) {
          auto [self, trainer, pl_module, batch, batch_idx] = a.params<5>();
          glue::to_int(batch_idx, "batch_idx");
          return unit(self, "GRANULARITY_BATCH", "on_device_begin");
        },
        "Begin the unit of work at batch granularity.");
  h.add("on_train_batch_end", {"outputs", "batch", "batch_idx"},
        [](Call& a) {
          auto [self, trainer, pl_module, outputs, batch, batch_idx] = a.params<6>();
          glue::to_int(batch_idx, "batch_idx");
          return unit(self, "GRANULARITY_BATCH", "on_device_end");
        },
        "End the unit of work at batch granularity.");
  g_communicate = adapter::keep(c.build());
}

// The restart test: a changed device, outside the job's final run.
bool should_restart(py::handle tvk) {
  return truthy(tvk.attr("changed_device")) && glue::ne(tvk.attr("job_status"), global("STATUS_JOB_EXIT"));
}

// The restart test at the start of a unit of work, logged either way.
bool change_at_start(py::handle tvk) {
  bool change = should_restart(tvk);
  glue::log_format(logger(), glue::DEBUG, change ? kLogChange : kLogNoChange);
  return change;
}

// Saves through the base's handler when this run has trained, gives the GPU
// back, then asks the launcher for the restart (the process ends there).
void save_and_restart(py::handle self, const std::function<void()>& save) {
  py::object tvk = self.attr("tvk");
  if (glue::gt(self.attr("last_global_step"), py::int_(0))) {
    save();
    tvk.attr("client").attr("Release")();
  }
  tvk.attr("ask_restart")();
}

py::object restart_on_epoch(Call& a) {
  auto [self, trainer, pl_module] = a.params<3>();
  save_and_restart(self, [&] {
    glue::super_attr(g_checkpoint, self, "on_train_epoch_end")(trainer, pl_module);
  });
  return py::none();
}

py::object restart_on_batch(Call& a) {
  auto [self, trainer, pl_module, batch, batch_idx] = a.params<5>();
  py::int_ index = glue::to_int(batch_idx, "batch_idx");
  save_and_restart(self, [&] {
    glue::super_attr(g_checkpoint, self, "on_train_batch_end")(trainer, pl_module, py::none(),
                                                               batch, index);
  });
  return py::none();
}

// A checkpoint written at an epoch's start must read as the end of the epoch
// before, since nothing of the new one has run: its batches counted from zero
// (the trainer resets them right after this hook) and the epoch not yet counted
// as ready (the trainer counts it before this hook). Otherwise the next run
// resumes "on epoch start", where the trainer resets only the epoch counts of
// the current fit, and the checkpoint of that run's epoch end makes the run
// after it resume "on epoch end": the trainer then replays the end hooks of an
// epoch whose start hooks never ran in that process.
void rewind_to_the_last_epoch_end(py::handle trainer) {
  py::object fit_loop = trainer.attr("fit_loop");
  fit_loop.attr("epoch_loop").attr("batch_progress").attr("reset_on_run")();
  py::object epochs = fit_loop.attr("epoch_progress");
  for (const char* counts : {"total", "current"}) {
    py::object tracker = epochs.attr(counts);
    tracker.attr("ready") = tracker.attr("started");
  }
}

py::object ckpt_epoch_start(Call& a) {
  auto [self, trainer, pl_module] = a.params<3>();
  py::object tvk = self.attr("tvk");
  if (!granularity_is(tvk, "GRANULARITY_EPOCH")) return py::none();
  py::object lg = logger();
  if (glue::enabled(lg, glue::INFO))
    glue::log_format(lg, glue::INFO, kLogEpoch, glue::add(trainer.attr("current_epoch"), py::int_(1)),
                     trainer.attr("max_epochs"));
  if (glue::enabled(lg, glue::DEBUG)) {
    glue::log_format(lg, glue::DEBUG, kLogDevices, trainer.attr("device_ids"));
    glue::log_format(lg, glue::DEBUG, kLogModuleDevice, pl_module.attr("device"));
    glue::log_format(lg, glue::DEBUG, kLogCurrentEpoch, trainer.attr("current_epoch"));
    glue::log_format(lg, glue::DEBUG, kLogGlobalStep, trainer.attr("global_step"));
  }
  if (!change_at_start(tvk)) return py::none();
  rewind_to_the_last_epoch_end(trainer);
  self.attr("save_and_restart_on_epoch")(trainer, pl_module);
  return py::none();
}

py::object ckpt_batch_start(Call& a) {
  auto [self, trainer, pl_module, batch, batch_idx] = a.params<5>();
  py::int_ index = glue::to_int(batch_idx, "batch_idx");
  py::object tvk = self.attr("tvk");
  if (!granularity_is(tvk, "GRANULARITY_BATCH")) return py::none();
  py::object lg = logger();
  glue::log_format(lg, glue::INFO, kLogBatch, index);
  if (glue::enabled(lg, glue::DEBUG)) {
    glue::log_format(lg, glue::DEBUG, kLogDevices, trainer.attr("device_ids"));
    glue::log_format(lg, glue::DEBUG, kLogModuleDevice, pl_module.attr("device"));
  }
  if (!change_at_start(tvk)) return py::none();
  self.attr("save_and_restart_on_batch")(trainer, pl_module, batch, index);
  return py::none();
}

py::object ckpt_epoch_end(Call& a) {
  auto [self, trainer, pl_module] = a.params<3>();
  py::object tvk = self.attr("tvk");
  if (!granularity_is(tvk, "GRANULARITY_EPOCH")) return py::none();
  self.attr("last_global_step") = trainer.attr("global_step");
  if (should_restart(tvk)) {
    glue::log_format(logger(), glue::DEBUG, kLogChange);
    self.attr("save_and_restart_on_epoch")(trainer, pl_module);
  }
  return py::none();
}

py::object ckpt_batch_end(Call& a) {
  auto [self, trainer, pl_module, outputs, batch, batch_idx] = a.params<6>();
  glue::to_int(batch_idx, "batch_idx");
  if (!granularity_is(self.attr("tvk"), "GRANULARITY_BATCH")) return py::none();
  self.attr("last_global_step") = trainer.attr("global_step");
  return py::none();
}

py::object ckpt_train_end(Call& a) {
  auto [self, trainer, pl_module] = a.params<3>();
  py::object candidates = self.attr("_monitor_candidates")(trainer);
  py::object path = self.attr("_get_metric_interpolated_filepath_name")(candidates, trainer,
                                                                        self.attr("best_model_path"));
  self.attr("_save_checkpoint")(trainer, path);
  glue::log_format(logger(), glue::DEBUG, kLogTrainEnd);
  self.attr("tvk").attr("finalize")();
  return py::none();
}

void build_checkpoint(py::module_& m) {
  py::object base = py::module_::import("lightning.pytorch.callbacks").attr("ModelCheckpoint");
  ClassBuilder c = adapter::subclass(m, "TVKCheckpoint", base);
  c.doc(kCkptDoc);
  add_callback_init(c, &g_checkpoint, true);
  Hooks h{c, py::str("pl.Trainer"), py::str("pl.LightningModule")};
  h.add("save_and_restart_on_epoch", {}, restart_on_epoch, kRestartDoc, false);
  h.add("save_and_restart_on_batch", {"batch", "batch_idx"}, restart_on_batch, kRestartDoc, false);
  h.add("on_train_epoch_start", {}, ckpt_epoch_start,
        "Save checkpoint at epoch start if assigned device changes.");
  h.add("on_train_batch_start", {"batch", "batch_idx"}, ckpt_batch_start,
        "Save checkpoint at batch start if assigned device changes.");
  h.add("on_train_epoch_end", {}, ckpt_epoch_end, "Save status for restart from checkpoint.");
  h.add("on_train_batch_end", {"outputs", "batch", "batch_idx"}, ckpt_batch_end,
        "Save status for restart from checkpoint.");
  h.add("on_train_end", {}, ckpt_train_end,
        "Finalize process.\n\n"
        "Save a checkpoint after training, then end after informing Halvex: the base\n"
        "class saves none at training end.");
  g_checkpoint = adapter::keep(c.build());
}

// ---------------------------------------------------------------- Trainer

py::object trainer_init(Call& a) {
  auto [self] = a.params<1>();
  py::object device = global("get_device_str")();
  glue::log_format(logger(), glue::DEBUG, kLogDevice, device);
  py::object tvk = global("LightningTovik")(py::none());
  self.attr("tvk") = tvk;
  py::object dir = tvk.attr("tmp_dir");
  self.attr("tmp_dir") = dir;
  bool by_batch = glue::eq(tvk.attr("switch_granularity"), global("GRANULARITY_BATCH"));
  glue::log_format(logger(), glue::DEBUG, by_batch ? kLogByBatch : kLogByEpoch);
  py::object ckpt = global("TVKCheckpoint")(
      tvk, **glue::kwargs({{"dirpath", dir},
                           {"filename", py::str(kCheckpointName)},
                           {by_batch ? "every_n_train_steps" : "every_n_epochs", py::int_(1)},
                           {"save_on_train_epoch_end", py::bool_(true)}}));
  self.attr("checkpoint_fname") = glue::add(dir, py::str(kCheckpointFile));
  py::object comm = global("TVKComunicate")(tvk);

  py::dict kwargs(a.kwargs);  // a new mapping; a caller's list is extended in place
  adapter::add_callbacks(kwargs, {comm, ckpt}, logger());
  if (kwargs.contains("accelerator")) glue::raise(PyExc_TypeError, kAcceleratorTwice);
  kwargs["accelerator"] = device;
  glue::super_attr(g_trainer, self, "__init__")(*a.args, **kwargs);
  return py::none();
}

py::object trainer_fit(Call& a) {
  auto [self] = a.params<1>();
  py::object fname = self.attr("checkpoint_fname");
  py::object base_fit = glue::super_attr(g_trainer, self, "fit");
  if (!truthy(global("os").attr("path").attr("exists")(fname))) {
    glue::log_format(logger(), glue::DEBUG, kLogFromStart);
    base_fit(*a.args, **a.kwargs);
    return py::none();
  }
  glue::log_format(logger(), glue::DEBUG, kLogFromCheckpoint);
  py::dict kwargs(a.kwargs);
  kwargs["ckpt_path"] = fname;
  base_fit(*a.args, **kwargs);
  return py::none();
}

void build_trainer(py::module_& m) {
  ClassBuilder c = adapter::subclass(m, "Trainer", m.attr("lightning").attr("Trainer"));
  c.doc(kTrainerDoc);
  c.method("__init__", {"self", Param::star("args"), Param::starstar("kwargs")}, trainer_init,
           "Take lightning.Trainer's arguments; the accelerator is chosen here.");
  c.method("fit", {"self", Param::star("args"), Param::starstar("kwargs")}, trainer_fit,
           "lightning.Trainer.fit, resumed from the job's checkpoint when there is one.");
  g_trainer = adapter::keep(c.build());
}

}  // namespace

PYBIND11_MODULE(lightning, m) {
  global.bind(m);
  std::string name = py::str(m.attr("__name__"));

  m.attr("lightning") = py::module_::import("lightning");
  adapter::import_names(m, "lightning.pytorch.utilities.types", {"STEP_OUTPUT"});
  m.attr("torch") = py::module_::import("torch");
  m.attr("os") = py::module_::import("os");
  adapter::import_names(m, "tovik.tovik", {"Tovik"});
  adapter::import_names(m, "tovik.env",
                        {"GRANULARITY_EPOCH", "GRANULARITY_BATCH", "STATUS_JOB_EXIT",
                         "STATUS_ALLOC_CPU", "get_inherited_gpu_id", "is_gpu"});
  m.attr("sys") = py::module_::import("sys");
  adapter::import_names(m, "typing", {"Any"});
  adapter::import_names(m, "tovik.history", {"record_history"});
  m.attr("logging") = py::module_::import("logging");
  m.attr("logger") = glue::get_logger(name);

  m.attr("get_device_str") = glue::function(name, "get_device_str", {}, get_device_str,
                                            "The accelerator for the trainer: \"gpu\" or \"cpu\".");
  build_tovik(m);
  build_communicate(m);
  build_checkpoint(m);
  build_trainer(m);
}
