// PyTorch adapter: maps the assigned GPU to a local CUDA device, moves models,
// optimizer and scheduler state there and back, empties the CUDA cache before
// each release, and writes and reads the checkpoint file.
#include "glue/glue.hpp"

namespace py = pybind11;
using glue::Call;
using glue::ClassBuilder;
using glue::Param;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kRunningOnGpu = "Running on the GPU ";
constexpr const char* kRunningOnCpu = "Running on the CPU";
constexpr const char* kStateDictKeys = "state_dict: ";
constexpr const char* kCheckpointFile = "/checkpoint.bin";
constexpr const char* kEmptyCheckpointDir =
    "The checkpoint directory setting is empty: refusing to write checkpoint files at the "
    "filesystem root";
constexpr const char* kLoaderResults = "load_checkpoint() must return 5 values";
constexpr const char* kReservedKeyHead = "state_dict key '";
constexpr const char* kReservedKeyTail = "' is reserved by the checkpoint record";
constexpr const char* kClassDoc =
    "Allocator of a PyTorch training program: moves its models, optimizer and scheduler\n"
    "state to the assigned device and back, and saves and restores its checkpoint.";

// Keys the checkpoint record keeps for itself, in record order.
const char* const kReservedKeys[] = {"models", "random", "np_random", "torch", "torch_random",
                                     "cuda_random", "cuda_random_all", "optimizers", "schedulers"};

// ---------------------------------------------------------------- module state

PyObject* g_module = nullptr;  // tovik.pytorch, kept for the process's life
PyObject* g_class = nullptr;   // the adapter class itself, whatever the name is bound to
bool g_assertions = true;      // false under `python -O`

py::object global(const char* name) { return py::handle(g_module).attr(name); }
py::object torch() { return global("torch"); }
py::object os_attr(const char* name) { return global("os").attr(name); }
py::object logger() { return global("logger"); }

using glue::truthy;

py::object super_of(py::handle self, const char* name) {
  return glue::super_attr(g_class, self, name);
}

// ---------------------------------------------------------------- moves

// The tensor keeps its identity: its data (and its gradient's data) move.
void move_tensor_in_place(py::handle tensor, py::handle device) {
  tensor.attr("data") = tensor.attr("data").attr("to")(device);
  py::object grad = tensor.attr("_grad");
  if (!grad.is_none()) grad.attr("data") = grad.attr("data").attr("to")(device);
}

py::object optimizer_to(Call& a) {
  py::handle device = a[1];
  py::object tensor_type = torch().attr("Tensor");
  py::object state = a[0].attr("state");
  for (py::handle value : state.attr("values")()) {
    if (py::isinstance(value, tensor_type)) {
      move_tensor_in_place(value, device);
    } else if (PyDict_Check(value.ptr())) {
      for (py::handle inner : py::reinterpret_borrow<py::dict>(value).attr("values")())
        if (py::isinstance(inner, tensor_type)) move_tensor_in_place(inner, device);
    }
  }
  return py::none();
}

py::object scheduler_to(Call& a) {
  py::handle device = a[1];
  py::object tensor_type = torch().attr("Tensor");
  for (auto item : glue::dict_of(a[0]))
    if (py::isinstance(item.second, tensor_type)) move_tensor_in_place(item.second, device);
  return py::none();
}

// ---------------------------------------------------------------- device mapping

py::object get_gpu_idx(Call& a) {
  py::str uuid = glue::to_text(a[0], "gpu_uuid");
  py::list ids = global("get_inherited_gpu_id")().attr("split")(",");
  if (g_assertions && !ids.contains(uuid)) glue::raise(PyExc_AssertionError);
  return ids.attr("index")(uuid);
}

// ---------------------------------------------------------------- checkpoint record

py::object inner_module(py::handle model) {
  return py::hasattr(model, "module") ? py::object(model.attr("module"))
                                      : py::reinterpret_borrow<py::object>(model);
}

py::list state_dicts(const py::list& objects, bool unwrap) {
  py::list out;
  for (py::handle obj : objects)
    out.append((unwrap ? inner_module(obj) : py::reinterpret_borrow<py::object>(obj))
                   .attr("state_dict")());
  return out;
}

void load_pairwise(const py::list& objects, py::object saved, bool unwrap) {
  py::list states = py::list(saved);
  size_t n = std::min(py::len(objects), py::len(states));
  for (size_t i = 0; i < n; ++i) {
    py::object target = unwrap ? inner_module(objects[i]) : py::object(objects[i]);
    target.attr("load_state_dict")(states[i]);
  }
}

bool is_reserved(py::handle key) {
  for (const char* k : kReservedKeys)
    if (glue::eq(key, py::str(k))) return true;
  return false;
}

// Tests the checkpoint functions' arguments before anything is read or written.
struct CheckpointArgs {
  py::str fname;
  py::list models, optimizers, schedulers;
};

CheckpointArgs checked_args(Call& a) {
  return {glue::to_text(a[0], "fname"), glue::to_list(a[1], "models"),
          glue::to_list(a[2], "optimizers"), glue::to_list(a[3], "schedulers")};
}

// Removes a file when it exists; used to drop an unfinished temporary file.
void remove_quietly(py::handle path) {
  try {
    os_attr("unlink")(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
  }
}

// Makes the rename durable; a directory that cannot be synced is left as it is.
void sync_directory(py::handle dir) {
  py::object fd;
  try {
    fd = os_attr("open")(dir, os_attr("O_RDONLY"));
    os_attr("fsync")(fd);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
  if (fd) os_attr("close")(fd);
}

// torch.save into a fresh file beside `fname`, synced, then renamed over it:
// a process killed during a save leaves the earlier checkpoint whole.
void write_atomically(py::handle record, const py::str& fname) {
  py::object path = global("os").attr("path");
  py::object dir = path.attr("dirname")(fname);
  if (!truthy(dir)) dir = py::str(".");
  py::str prefix = py::str("." + glue::str(path.attr("basename")(fname)) + ".");
  py::tuple made = global("tempfile").attr("mkstemp")(py::arg("prefix") = prefix,
                                                      py::arg("suffix") = ".tmp",
                                                      py::arg("dir") = dir);
  py::object fd = made[0], tmp = made[1];
  try {
    try {
      torch().attr("save")(record, tmp);
      os_attr("fsync")(fd);
    } catch (py::error_already_set&) {
      os_attr("close")(fd);
      throw;
    }
    os_attr("close")(fd);
    os_attr("replace")(tmp, fname);
  } catch (py::error_already_set&) {
    remove_quietly(tmp);
    throw;
  }
  sync_directory(dir);
}

py::object save_checkpoint_fn(Call& a) {
  CheckpointArgs args = checked_args(a);
  py::handle user = a[4];
  if (!user.is_none() && !py::isinstance(user, global("Mapping")))
    glue::raise(PyExc_TypeError, "state_dict must be a mapping or None, not " +
                                     std::string(Py_TYPE(user.ptr())->tp_name));
  py::list user_keys;
  if (!user.is_none()) {
    user_keys = py::list(user.attr("keys")());
    for (py::handle key : user_keys)
      if (is_reserved(key))
        glue::raise(PyExc_ValueError,
                    std::string(kReservedKeyHead) + glue::str(key) + kReservedKeyTail);
  }

  py::object t = torch();
  py::dict record;
  record["models"] = state_dicts(args.models, true);
  record["random"] = global("random").attr("getstate")();
  record["np_random"] = global("np").attr("random").attr("get_state")();
  record["torch"] = t.attr("get_rng_state")();
  record["torch_random"] = t.attr("random").attr("get_rng_state")();
  py::object cuda = t.attr("cuda");
  if (cuda.attr("device_count")().cast<long long>() > 0)
    record["cuda_random"] = cuda.attr("get_rng_state")();
  if (cuda.attr("device_count")().cast<long long>() > 1)
    record["cuda_random_all"] = cuda.attr("get_rng_state_all")();
  record["optimizers"] = state_dicts(args.optimizers, false);
  record["schedulers"] = state_dicts(args.schedulers, false);
  for (py::handle key : user_keys) record[key] = user[key];

  write_atomically(record, args.fname);
  return py::none();
}

// The globals beyond tensors and plain containers that the generator states
// need: NumPy's state is a tuple holding a uint32 array.
py::list generator_state_globals() {
  py::object np = global("np");
  py::object array = np.attr("zeros")(1, py::arg("dtype") = np.attr("uint32"));
  py::list allowed;
  allowed.append(array.attr("__reduce__")()[py::int_(0)]);  // the array rebuilder
  allowed.append(np.attr("ndarray"));
  allowed.append(np.attr("dtype"));
  allowed.append(py::type::of(array.attr("dtype")));
  return allowed;
}

// torch.load with the safe unpickler, allowing the generator states' globals.
py::object read_record(const py::str& fname) {
  py::object t = torch();
  py::object guard = t.attr("serialization").attr("safe_globals")(generator_state_globals());
  guard.attr("__enter__")();
  py::object record;
  try {
    if (truthy(t.attr("cuda").attr("is_available")()))
      record = t.attr("load")(fname, py::arg("weights_only") = true);
    else
      record = t.attr("load")(fname, py::arg("map_location") = t.attr("device")("cpu"),
                              py::arg("weights_only") = true);
  } catch (py::error_already_set& e) {
    guard.attr("__exit__")(e.type(), e.value(), e.trace());
    throw;
  }
  guard.attr("__exit__")(py::none(), py::none(), py::none());
  return record;
}

py::object load_checkpoint_fn(Call& a) {
  CheckpointArgs args = checked_args(a);
  py::object record = read_record(args.fname);

  load_pairwise(args.models, record["models"], true);
  load_pairwise(args.optimizers, record["optimizers"], false);
  load_pairwise(args.schedulers, record["schedulers"], false);

  py::object t = torch();
  global("random").attr("setstate")(record["random"]);
  global("np").attr("random").attr("set_state")(record["np_random"]);
  t.attr("set_rng_state")(record["torch"]);
  t.attr("random").attr("set_rng_state")(record["torch_random"]);
  if (record.contains("cuda_random")) t.attr("cuda").attr("set_rng_state")(record["cuda_random"]);
  if (record.contains("cuda_random_all"))
    t.attr("cuda").attr("set_rng_state_all")(record["cuda_random_all"]);

  py::dict user;
  for (py::handle key : record)
    if (!is_reserved(key)) user[key] = record[key];
  glue::log(logger(), glue::DEBUG,
            [&] { return std::string(kStateDictKeys) + glue::str(user.attr("keys")()); });
  return py::make_tuple(args.models, args.optimizers, args.schedulers, user, record);
}

// The job's checkpoint directory; an empty setting would mean the filesystem root.
py::object checkpoint_dir(py::handle self) {
  py::object dir = self.attr("tmp_dir");
  if (!truthy(dir)) glue::raise(PyExc_ValueError, kEmptyCheckpointDir);
  return dir;
}

// Creates the checkpoint directory (private to the job) with missing parents.
py::object ensure_checkpoint_dir(Call& a) {
  py::object dir = checkpoint_dir(a[0]);
  os_attr("makedirs")(dir, py::arg("mode") = 0700, py::arg("exist_ok") = true);
  return dir;
}

// ---------------------------------------------------------------- PyTorchTovik

py::object one_or_list(py::handle list) {
  py::list l = py::reinterpret_borrow<py::list>(list);
  return py::len(l) == 1 ? py::object(l[0]) : py::object(l);
}

py::object get_device(Call& a) {
  py::object last = a[0].attr("last_gpu_id");
  if (g_assertions && last.is_none()) glue::raise(PyExc_AssertionError);
  py::object device_type = torch().attr("device");
  if (truthy(global("is_gpu")(last))) {
    std::string idx = glue::str(global("get_gpu_idx")(last));
    glue::log(logger(), glue::DEBUG, [&] { return kRunningOnGpu + idx; });
    return device_type("cuda:" + idx);
  }
  glue::log(logger(), glue::DEBUG, [] { return std::string(kRunningOnCpu); });
  return device_type("cpu");
}

void build_pytorch_tovik(py::module_& m) {
  py::object base = m.attr("Tovik");
  py::object metaclass = py::type::of(base);
  ClassBuilder c(m, "PyTorchTovik", py::make_tuple(base), metaclass);
  c.doc(kClassDoc);
  py::object list_of = py::module_::import("builtins").attr("list").attr("__class_getitem__");
  c.annotation("models", list_of(m.attr("Module")));
  c.annotation("optimizers", list_of(m.attr("Optimizer")));
  c.annotation("schedulers", list_of(m.attr("LRScheduler")));
  py::object record_history = m.attr("record_history");
  auto recorded = [&](const char* name, glue::Params params, glue::Impl impl, const char* doc) {
    c.set(name, record_history(c.fn(name, std::move(params), std::move(impl), doc)));
  };

  c.method(
      "__init__",
      {"self", Param("model", py::none()), Param("optimizer", py::none()),
       Param("scheduler", py::none()), Param("device", py::str("any")),
       Param("num_request_gpu", py::int_(1)), Param("is_primary", py::bool_(true))},
      [](Call& a) {
        py::int_ n = glue::to_int(a[5], "num_request_gpu");
        py::bool_ primary(truthy(a[6]));
        super_of(a[0], "__init__")(a[1], a[2], a[3], a[4], n, primary);
        a[0].attr("checkpoint_fname") = glue::add(a[0].attr("tmp_dir"), py::str(kCheckpointFile));
        return py::none();
      });
  c.method("get_device", {"self"}, get_device, "Return the torch device of `last_gpu_id`.");
  recorded(
      "save_checkpoint", {"self"},
      [](Call& a) {
        py::handle self = a[0];
        global("_ensure_checkpoint_dir")(self);
        global("save_checkpoint")(self.attr("checkpoint_fname"), self.attr("models"),
                                  self.attr("optimizers"), self.attr("schedulers"),
                                  self.attr("state_dict"));
        return py::none();
      },
      "Write the checkpoint file of the registered models, optimizers, schedulers and "
      "state_dict.");
  recorded(
      "load_checkpoint", {"self"},
      [](Call& a) {
        py::handle self = a[0];
        py::object fname = self.attr("checkpoint_fname");
        if (!truthy(os_attr("path").attr("exists")(fname)))
          return py::object(py::make_tuple(one_or_list(self.attr("models")),
                                           one_or_list(self.attr("optimizers")),
                                           one_or_list(self.attr("schedulers")), py::none()));
        py::tuple r = global("load_checkpoint")(fname, self.attr("models"),
                                                self.attr("optimizers"), self.attr("schedulers"));
        if (py::len(r) != 5) glue::raise(PyExc_ValueError, kLoaderResults);
        self.attr("models") = r[0];
        self.attr("optimizers") = r[1];
        self.attr("schedulers") = r[2];
        self.attr("state_dict") = r[3];
        return py::object(py::make_tuple(one_or_list(r[0]), one_or_list(r[1]), one_or_list(r[2]), r[4]));
      },
      "Restore the checkpoint file, when there is one.\n\n"
      "Returns (models, optimizers, schedulers, checkpoint record or None); each of the\n"
      "first three is the one registered object, or the list when there are not exactly one.");
  c.method(
      "_move_models_to_device", {"self", "device"},
      [](Call& a) {
        py::handle self = a[0], device = a[1];
        for (py::handle model : self.attr("models")) model.attr("to")(device);
        py::object to_opt = global("optimizer_to"), to_sched = global("scheduler_to");
        for (py::handle opt : self.attr("optimizers")) to_opt(opt, device);
        for (py::handle sched : self.attr("schedulers")) to_sched(sched, device);
        return py::none();
      },
      "Move every model, optimizer state and scheduler state to `device`.");
  recorded(
      "move_models_to_device", {"self"},
      [](Call& a) {
        py::object device = a[0].attr("get_device")();
        a[0].attr("_move_models_to_device")(device);
        return py::none();
      },
      "Move models, optimizer state and scheduler state to `get_device()`.");
  recorded(
      "move_tensor_to_device", {"self", "tensor_data"},
      [](Call& a) { return a[1].attr("to")(a[0].attr("get_device")()); },
      "Return the tensor on `get_device()`.");
  recorded(
      "on_device_begin", {"self", Param::starstar("kwargs")},
      [](Call& a) {
        super_of(a[0], "on_device_begin")(**a.kwargs);
        a[0].attr("move_models_to_device")();
        return py::none();
      },
      "Begin a unit of work and move everything to its device (keyword arguments only).");
  recorded(
      "on_device_end", {"self", Param("release_policy", m.attr("ReleasePolicy").attr("ALWAYS"))},
      [](Call& a) {
        py::handle self = a[0], policy = a[1];
        bool need_clean_up = !truthy(self.attr("use_restart")) &&
                             glue::eq(policy, global("ReleasePolicy").attr("ALWAYS")) &&
                             truthy(global("is_gpu")(self.attr("last_gpu_id")));
        if (need_clean_up) self.attr("_move_models_to_device")(torch().attr("device")("cpu"));
        super_of(self, "on_device_end")(py::arg("release_policy") = policy);
        return py::none();
      },
      "End a unit of work; before a release in in-process mode everything moves to the CPU.");
  recorded(
      "cleanup_device_resource", {"self"},
      [](Call&) {
        torch().attr("cuda").attr("empty_cache")();
        return py::none();
      },
      "Empty PyTorch's cache of CUDA memory.");

  py::object cls = c.build();
  g_class = cls.inc_ref().ptr();
  py::object swap = m.attr("replace_to_target_class_if")(m.attr("get_config_without_tvk")(),
                                                         m.attr("NoopTovik"));
  m.attr("PyTorchTovik") = swap(cls);
}

}  // namespace

PYBIND11_MODULE(pytorch, m) {
  g_module = m.ptr();
  Py_INCREF(g_module);
  std::string name = py::str(m.attr("__name__"));
  g_assertions = py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;

  py::module_ torch_mod = py::module_::import("torch");
  m.attr("torch") = torch_mod;
  m.attr("np") = py::module_::import("numpy");
  m.attr("os") = py::module_::import("os");
  m.attr("random") = py::module_::import("random");
  m.attr("tempfile") = py::module_::import("tempfile");
  m.attr("Mapping") = py::module_::import("collections.abc").attr("Mapping");
  m.attr("Module") = torch_mod.attr("nn").attr("Module");
  m.attr("Optimizer") = torch_mod.attr("optim").attr("Optimizer");
  m.attr("LRScheduler") = py::module_::import("torch.optim.lr_scheduler").attr("LRScheduler");

  py::module_ core = py::module_::import("tovik.tovik");
  for (const char* n : {"Tovik", "DeviceType", "ReleasePolicy"}) m.attr(n) = core.attr(n);
  py::module_ noop = py::module_::import("tovik.noop");
  for (const char* n : {"NoopTovik", "replace_to_target_class_if"}) m.attr(n) = noop.attr(n);
  py::module_ env = py::module_::import("tovik.env");
  for (const char* n : {"get_config_without_tvk", "get_inherited_gpu_id", "is_gpu"})
    m.attr(n) = env.attr(n);
  m.attr("record_history") = py::module_::import("tovik.history").attr("record_history");
  m.attr("logger") = glue::get_logger(name);

  auto def = [&](const char* fname, glue::Params params, glue::Impl impl, const char* doc) {
    m.attr(fname) = glue::function(name, fname, std::move(params), std::move(impl), doc);
  };
  def("get_gpu_idx", {"gpu_uuid"}, get_gpu_idx,
      "CUDA index of the GPU with this UUID: its position in the inherited GPU list.");
  def("optimizer_to", {"optim", "device"}, optimizer_to,
      "Move the tensors of an optimizer's state to `device`, in place.");
  def("scheduler_to", {"sched", "device"}, scheduler_to,
      "Move the tensor attributes of a learning-rate scheduler to `device`, in place.");
  def("save_checkpoint",
      {"fname", "models", Param("optimizers", py::list()), Param("schedulers", py::list()),
       Param("state_dict", py::none())},
      save_checkpoint_fn,
      "Write the checkpoint record (model, optimizer and scheduler states, generator states\n"
      "and the caller's entries) to `fname`, replacing an earlier file whole.");
  def("load_checkpoint", {"fname", "models", "optimizers", "schedulers"}, load_checkpoint_fn,
      "Restore models, optimizers, schedulers and generator states from `fname`.\n\n"
      "Returns (models, optimizers, schedulers, user entries, whole record).");
  def("_checkpoint_dir", {"tovik"}, [](Call& a) { return checkpoint_dir(a[0]); },
      "The allocator's checkpoint directory; an empty setting is refused.");
  def("_ensure_checkpoint_dir", {"tovik"}, ensure_checkpoint_dir,
      "Create the allocator's checkpoint directory (mode 0700) and return its path.");

  build_pytorch_tovik(m);
}
