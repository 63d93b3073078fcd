// TensorFlow adapter: TensorFlow places its operations itself, so a job changes
// device only in restart mode. The allocator keeps the epoch counter and the
// training objects in TensorFlow checkpoints in the job's checkpoint directory
// (the newest three kept) and restores the newest when it is made; the Keras
// callback brackets every epoch with it, and the model wrapper resumes `fit` at
// the first unfinished epoch.
#include "tovik/adapter_support.hpp"

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kTovikDoc =
    "Allocator of a TensorFlow training program.\n\n"
    "It keeps `epoch_count`, `batch_count` and `pstatus` together with the model, optimizer,\n"
    "scheduler and further keyword objects in TensorFlow checkpoints in the job's checkpoint\n"
    "directory, restores the newest one when it is made and saves a new one at every\n"
    "`save_checkpoint()`.";
constexpr const char* kCallbackDoc =
    "Keras callback that brackets every epoch with the allocator `tvk` and ends the job's\n"
    "use of the Halvex server when training ends.";
constexpr const char* kModelDoc =
    "Keras model whose `fit` shares GPUs through the Halvex server and resumes at the first\n"
    "epoch that the job's checkpoint has not finished.";
constexpr const char* kNoLoad = "load_checkpoint() is not implemented";
constexpr const char* kNoMoveModels = "move_models_to_device() is not implemented";
constexpr const char* kNoMoveTensor = "move_tensor_to_device() is not implemented";
constexpr const char* kGivenTwice = "tf.train.Checkpoint() got multiple values for keyword argument '%s'";
constexpr const char* kInitialEpochTwice =
    "TFModel.fit() got multiple values for keyword argument 'initial_epoch'";
constexpr const char* kLogDir = "checkpoint dir: %s";
constexpr const char* kCannotBuild =
    "The model is not built and its training data gives no sample to build it from: its "
    "weights are not restored from the checkpoint. Build the model before fit().";
constexpr int kMaxToKeep = 3;

// The checkpoint's own entries: (state_dict key, attribute, added to the
// recorded value before it is stored, log text).
struct Counter {
  const char* key;
  const char* attribute;
  bool plus_one;
  const char* log;
};
// The key `completed` is stored in the variable `pstatus`. Each attribute must exist on both the
// allocator and the `tf.train.Checkpoint`, because tovik_save assigns through the first and logs
// through the second.
constexpr Counter kCounters[] = {{"epoch_count", "epoch_count", true, "epoch_count = %s"},
                                 {"batch_count", "batch_count", true, "batch_count = %s"},
                                 {"completed", "pstatus", false, "completed = %s"}};

// ---------------------------------------------------------------- module state

glue::Globals global;           // tovik.tensorflow's namespace
PyObject* g_tovik = nullptr;    // the allocator class, whatever the name is bound to
PyObject* g_callback = nullptr;
PyObject* g_model = nullptr;

py::object tf() { return global("tf"); }
py::object logger() { return global("logger"); }

// ---------------------------------------------------------------- TensorflowTovik

py::object tovik_init(Call& a) {
  auto [self, model, optimizer, scheduler, device] = a.params<5>();
  glue::super_attr(g_tovik, self, "__init__")(model, optimizer, scheduler, device);

  py::object variable = tf().attr("Variable");
  self.attr("epoch_count") = variable(0, py::arg("name") = "epoch_count");
  self.attr("batch_count") = variable(0, py::arg("name") = "batch_count");
  self.attr("pstatus") = variable(false, py::arg("name") = "pstatus");

  py::dict objects(a.kwargs);
  const std::pair<const char*, py::handle> given[] = {
      {"models", model}, {"optimizers", optimizer}, {"scheduler", scheduler}};
  for (auto& [name, value] : given)
    if (!value.is_none()) objects[name] = value;
  py::dict entries;
  for (const char* own : {"epoch_count", "batch_count", "pstatus"}) {
    if (objects.contains(own)) glue::raise_format(PyExc_TypeError, kGivenTwice, py::str(own));
    entries[own] = self.attr(own);
  }
  for (auto item : objects) entries[item.first] = item.second;
  py::object train = tf().attr("train");
  py::object ckpt = train.attr("Checkpoint")(**entries);
  self.attr("ckpt") = ckpt;

  py::object dir = self.attr("tmp_dir");
  py::object manager =
      train.attr("CheckpointManager")(ckpt, dir, **glue::kwargs({{"max_to_keep", py::int_(kMaxToKeep)}}));
  self.attr("manager") = manager;
  glue::log_format(logger(), glue::DEBUG, kLogDir, dir);

  ckpt.attr("restore")(manager.attr("latest_checkpoint")).attr("expect_partial")();
  self.attr("start_epoch") = self.attr("epoch_count").attr("numpy")();
  self.attr("start_batch") = self.attr("batch_count").attr("numpy")();
  self.attr("completed") = self.attr("pstatus").attr("numpy")();
  return py::none();
}

py::object tovik_save(Call& a) {
  auto [self] = a.params<1>();
  py::dict state = self.attr("state_dict");
  py::object ckpt = self.attr("ckpt");
  // Keys outside kCounters are skipped, and a counter with no recorded key keeps the value its
  // variable has. A save before the first finished epoch therefore writes back the restored count:
  // resumed at 5 with an empty `state_dict`, it stores 5 again.
  for (auto item : state) {
    for (const Counter& c : kCounters) {
      if (!glue::eq(item.first, py::str(c.key))) continue;
      // The recorded epoch is the index of the last finished one, so 4 is stored as 5, the next to
      // run. The sum goes into the variable and not back into `state_dict`, so two saves after
      // epoch 4 both store 5.
      py::object value = c.plus_one ? glue::add(item.second, py::int_(1)) : glue::borrow(item.second.ptr());
      self.attr(c.attribute).attr("assign")(value);
      py::object lg = logger();
      if (glue::enabled(lg, glue::DEBUG))
        glue::log_format(lg, glue::DEBUG, c.log, ckpt.attr(c.attribute).attr("numpy")());
    }
  }
  self.attr("manager").attr("save")();
  return py::none();
}

// The hooks that TensorFlow's own placement makes pointless.
glue::Impl refuse(const char* text) {
  // The closure keeps the bare pointer, so `text` must outlive the class; the callers pass string
  // constants with static lifetime.
  return [text](Call&) -> py::object { glue::raise(PyExc_NotImplementedError, text); };
}

void build_tovik(py::module_& m) {
  ClassBuilder c = adapter::subclass(m, "TensorflowTovik", m.attr("Tovik"));
  c.doc(kTovikDoc);
  c.recorded_method("__init__",
                    {"self", "model", Param("optimizer", py::none()), Param("scheduler", py::none()),
                     Param("device", py::str("any")), Param::starstar("kwargs")},
                    tovik_init,
                    "Read the settings, connect to the Halvex server and restore the newest "
                    "checkpoint.\n\nFurther keyword arguments are further objects to checkpoint, "
                    "under their names.");
  c.recorded_method("save_checkpoint", {"self"}, tovik_save,
                    "Store the counters recorded in `state_dict` (plus one) and save a new "
                    "checkpoint.");
  // The base class declares this hook and the two below abstract, so they need a definition here
  // for the class to be instantiable, even one that raises.
  c.recorded_method("load_checkpoint", {"self"}, refuse(kNoLoad),
                    "Not used: the constructor restores.");
  c.recorded_method("move_models_to_device", {"self"}, refuse(kNoMoveModels),
                    "Not used: TensorFlow places the model.");
  c.recorded_method("move_tensor_to_device", {"self", "tensor_data"}, refuse(kNoMoveTensor),
                    "Not used: TensorFlow places the tensors.");
  py::object cls = c.build();
  // The built class is kept before the module name is bound, because that name may end up on
  // NoopTovik, and tovik_init has to find its parent from the real class.
  g_tovik = adapter::keep(cls);
  adapter::bind_swapped(m, "TensorflowTovik", cls);
}

// ---------------------------------------------------------------- TVKTFCallback

void build_callback(py::module_& m) {
  ClassBuilder c = adapter::subclass(m, "TVKTFCallback", tf().attr("keras").attr("callbacks").attr("Callback"));
  c.doc(kCallbackDoc);
  c.recorded_method("__init__", {"self", "tvk", Param::star("args"), Param::starstar("kwargs")},
                    [](Call& a) {
                      auto [self, tvk] = a.params<2>();
                      self.attr("tvk") = tvk;
                      glue::super_attr(g_callback, self, "__init__")(*a.args, **py::dict(a.kwargs));
                      return py::none();
                    },
                    "Hold the allocator; further arguments go to the Keras callback.");
  c.recorded_method("on_epoch_begin", {"self", "epoch", Param("logs", py::none())},
                    [](Call& a) {
                      auto [self, epoch, logs] = a.params<3>();
                      // In restart mode this call may not return: if the server gives another
                      // device, the base allocator saves a checkpoint, tells the launcher and
                      // exits. It runs before the epoch's first batch, so no step of this epoch is
                      // lost.
                      self.attr("tvk").attr("on_device_begin")();
                      return py::none();
                    },
                    "Open the epoch's unit of work.");
  c.recorded_method("on_epoch_end", {"self", "epoch", Param("logs", py::none())},
                    [](Call& a) {
                      auto [self, epoch, logs] = a.params<3>();
                      py::object tvk = self.attr("tvk");
                      // Keras counts epochs from zero, and this index is what tovik_save raises by
                      // one. Nothing is written to disk here; the record is used when a later
                      // restart, from on_device_begin or finalize, saves a checkpoint.
                      tvk.attr("update_state_dict")(**glue::kwargs({{"epoch_count", glue::borrow(epoch.ptr())}}));
                      // Without release the base call measures GPU memory, which becomes the hint
                      // of the next request, and closes the unit. The default policy would instead
                      // end the process after an epoch on a GPU in restart mode.
                      tvk.attr("on_device_end")(**glue::kwargs(
                          {{"release_policy", global("ReleasePolicy").attr("NO_RELEASE")}}));
                      return py::none();
                    },
                    "Record the finished epoch and close its unit; the device stays with the job.");
  c.recorded_method("on_train_end", {"self", Param("logs", py::none())},
                    [](Call& a) {
                      auto [self, logs] = a.params<2>();
                      // With a GPU in use in restart mode, finalize saves a checkpoint and exits
                      // the process, so code placed after `fit` is not reached unless SystemExit
                      // is caught.
                      self.attr("tvk").attr("finalize")();
                      return py::none();
                    },
                    "End the job's use of the server.");
  g_callback = adapter::keep(c.build());
}

// ---------------------------------------------------------------- TFModel

// Keras makes a subclassed model's variables at its first training step, and a
// checkpoint restored before they exist leaves them untouched: the run would
// resume at the right epoch with fresh weights. So when there is a checkpoint to
// resume from, the model and its optimizer are built first, from one sample of
// the training data (an array, a tensor or a tf.data.Dataset).
void build_before_restore(py::handle self, Call& a) {
  if (glue::truthy(self.attr("built")) || global("TensorflowTovik").is(global("NoopTovik"))) return;
  py::object train = tf().attr("train");
  if (train.attr("latest_checkpoint")(global("get_config_checkpoints_topdir")()).is_none()) return;
  py::object x = py::len(a.args) > 0 ? py::object(a.args[0])
                                      : (a.kwargs.contains("x") ? py::object(a.kwargs["x"]) : py::none());
  py::object sample;
  if (py::isinstance(x, tf().attr("data").attr("Dataset"))) {
    // `take(1)` limits the reading to one element. A tuple element such as (inputs, labels) is cut
    // to its inputs, because the model is called with these alone.
    py::object first = py::module_::import("builtins").attr("next")(py::iter(x.attr("take")(1)));
    sample = PyTuple_Check(first.ptr()) ? py::object(first[py::int_(0)]) : first;
  } else if (py::hasattr(x, "shape") && py::hasattr(x, "__getitem__")) {
    // The slice [:1] keeps the batch dimension, which indexing with 0 would drop: data of shape
    // (1000, 28, 28) gives a sample of shape (1, 28, 28).
    sample = x[glue::steal(PySlice_New(nullptr, py::int_(1).ptr(), nullptr))];
  } else {
    // This is a warning and not an error: fit goes on, and the epoch count is restored though the
    // weights are not.
    glue::log_format(logger(), glue::WARNING, kCannotBuild);
    return;
  }
  self(sample);
  py::object optimizer = py::getattr(self, "optimizer", py::none());
  // Building needs the list of trainable variables, which the call above has filled. It creates
  // the optimizer's own variables, such as momentum, so that their saved values have a place to
  // go. A model without an optimizer skips this.
  if (!optimizer.is_none() && !glue::truthy(optimizer.attr("built")))
    optimizer.attr("build")(self.attr("trainable_variables"));
}

py::object model_fit(Call& a) {
  auto [self] = a.params<1>();
  // This has to precede the allocator, whose constructor restores the checkpoint.
  build_before_restore(self, a);
  py::object tvk = global("TensorflowTovik")(py::arg("model") = self);
  py::object callback = global("TVKTFCallback")(tvk);
  py::dict kwargs(a.kwargs);
  adapter::add_callbacks(kwargs, {callback}, logger());
  if (kwargs.contains("initial_epoch")) glue::raise(PyExc_TypeError, kInitialEpochTwice);
  // The no-operation allocator restores nothing: training starts at epoch 0.
  kwargs["initial_epoch"] = py::hasattr(tvk, "start_epoch") ? py::object(tvk.attr("start_epoch"))
                                                            : py::object(py::int_(0));
  // Keras reads `epochs` as the index to stop at, not a number of further epochs: with
  // `start_epoch` 5 and epochs=10 it runs 5 to 9.
  return glue::super_attr(g_model, self, "fit")(*a.args, **kwargs);
}

void build_model(py::module_& m) {
  ClassBuilder c = adapter::subclass(m, "TFModel", tf().attr("keras").attr("Model"));
  c.doc(kModelDoc);
  c.method("__init__", {"self"},
           [](Call& a) {
             auto [self] = a.params<1>();
             glue::super_attr(g_model, self, "__init__")();
             return py::none();
           },
           "A Keras model; subclasses define its layers.");
  c.method("fit", {"self", Param::star("args"), Param::starstar("kwargs")}, model_fit,
           "Keras `fit` with a new allocator and its callback, from the first unfinished epoch.");
  g_model = adapter::keep(c.build());
}

}  // namespace

PYBIND11_MODULE(tensorflow, m) {
  global.bind(m);
  std::string name = py::str(m.attr("__name__"));

  m.attr("logging") = py::module_::import("logging");
  adapter::import_names(m, "tovik.tovik", {"Tovik", "ReleasePolicy"});
  adapter::import_names(m, "tovik.noop", {"NoopTovik", "replace_to_target_class_if"});
  adapter::import_names(m, "tovik.history", {"record_history"});
  adapter::import_names(m, "tovik.env", {"get_config_without_tvk", "get_config_checkpoints_topdir"});
  // Needed before build_callback and build_model, which take their Keras base classes from it.
  m.attr("tf") = py::module_::import("tensorflow");
  m.attr("logger") = glue::get_logger(name);

  build_tovik(m);
  build_callback(m);
  build_model(m);
}
