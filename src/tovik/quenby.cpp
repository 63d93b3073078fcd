// Distributed data-parallel adapter: one allocation for the whole job, GPU i
// handed to rank i through a file-backed store in the checkpoint directory,
// barriers of the default process group around every unit of work.
#include "glue/glue.hpp"

#include <optional>

namespace py = pybind11;
using glue::Call;
using glue::ClassBuilder;
using glue::Param;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kStoreFile = "/kvstore_gpuuuid";
// Present in the store only when rank 0 failed before handing out the ids:
// its error and its device id.
constexpr const char* kErrorKey = "error";
constexpr const char* kErrorDeviceKey = "error_device";
constexpr const char* kRank0Failed = "on_device_begin() failed on rank 0: ";
constexpr const char* kNoDirectory = "the checkpoint directory was not created: ";
constexpr const char* kRestartRefused =
    "PyTorchDDPTovik does not support restart mode with world_size >= 2 (the ranks cannot "
    "restart on their devices independently); run the job in in-process mode";
constexpr const char* kClassDoc =
    "Allocator of a distributed data-parallel PyTorch job: rank 0 asks for one GPU per\n"
    "rank and hands GPU i to rank i; every rank calls the operations in the same order.";

// ---------------------------------------------------------------- module state

PyObject* g_module = nullptr;  // tovik.quenby, kept for the process's life
PyObject* g_class = nullptr;   // the adapter class itself, whatever the name is bound to
PyObject* g_base = nullptr;    // the class named PyTorchTovik when this module was loaded

py::object global(const char* name) { return py::handle(g_module).attr(name); }
py::object torch() { return global("torch"); }
py::object pytorch(const char* name) { return global("pytorch").attr(name); }

using glue::truthy;

py::object super_of(py::handle cls, py::handle self, const char* name) {
  return glue::super_attr(cls, self, name);
}

bool is_rank0(py::handle self) { return glue::eq(self.attr("rank"), py::int_(0)); }
bool several_ranks(py::handle self) {
  int r = PyObject_RichCompareBool(self.attr("world_size").ptr(), py::int_(2).ptr(), Py_GE);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

void barrier() { torch().attr("distributed").attr("barrier")(); }

using Failure = std::optional<py::error_already_set>;

// Runs `body`; an Exception-family error is kept in `failure` instead of raised.
template <class F>
void keep_failure(Failure& failure, F&& body) {
  try {
    body();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    if (!failure) failure = e;
  }
}

std::string describe(py::error_already_set& e) {
  return glue::str(py::type::of(e.value()).attr("__name__")) + ": " + glue::str(e.value());
}

// Hands rank i entry i of rank 0's assignment. A failure of rank 0 before the
// ids are handed out (its server request included) reaches the other ranks
// through the store, so that every rank passes every barrier and then raises.
void distribute(py::handle self, Failure failure) {
  bool rank0 = is_rank0(self);
  py::object world_size = self.attr("world_size");
  py::object path = glue::add(pytorch("_checkpoint_dir")(self), py::str(kStoreFile));
  py::object os = global("os");
  if (rank0) {
    // Also after a failure: the store is how the other ranks learn of it.
    keep_failure(failure, [&] {
      pytorch("_ensure_checkpoint_dir")(self);
      if (truthy(os.attr("path").attr("exists")(path))) os.attr("remove")(path);  // stale
    });
  }
  barrier();

  // Opening a store in a missing directory waits for the store's whole time-out.
  if (!truthy(os.attr("path").attr("isdir")(self.attr("tmp_dir")))) {
    if (failure) throw *failure;
    glue::raise(PyExc_RuntimeError, kRank0Failed + std::string(kNoDirectory) +
                                        glue::str(self.attr("tmp_dir")));
  }
  py::object store;
  try {
    store = torch().attr("distributed").attr("FileStore")(path, world_size);
  } catch (py::error_already_set&) {
    if (failure) throw *failure;
    throw;
  }
  if (rank0) {
    if (!failure) {
      keep_failure(failure, [&] {
        py::object ids = self.attr("available_gpu_ids");
        long long n = world_size.cast<long long>();
        for (long long i = 0; i < n; ++i)
          store.attr("set")(py::str(std::to_string(i)), ids[py::int_(i)]);
      });
    }
    if (failure) {
      store.attr("set")(kErrorKey, describe(*failure));
      store.attr("set")(kErrorDeviceKey, self.attr("last_gpu_id"));
    }
  }
  barrier();

  py::object device_id;
  std::string handed;
  if (!failure) {
    py::list error_key;
    error_key.append(kErrorKey);
    if (!rank0 && truthy(store.attr("check")(error_key))) {
      handed = glue::str(store.attr("get")(kErrorKey).attr("decode")("utf-8"));
      device_id = store.attr("get")(kErrorDeviceKey).attr("decode")("utf-8");
    } else {
      device_id = store.attr("get")(glue::str(self.attr("rank"))).attr("decode")("utf-8");
    }
  }
  barrier();

  if (rank0) keep_failure(failure, [&] { os.attr("remove")(path); });
  barrier();

  if (failure) throw *failure;
  // After a failure every rank holds rank 0's id, so that the on_device_end()
  // that must follow meets the same barriers on every rank.
  self.attr("last_gpu_id") = device_id;
  if (!handed.empty()) glue::raise(PyExc_RuntimeError, kRank0Failed + handed);
}

void build_ddp_tovik(py::module_& m) {
  py::object base = m.attr("PyTorchTovik");
  g_base = base.inc_ref().ptr();
  ClassBuilder c(m, "PyTorchDDPTovik", py::make_tuple(base), py::type::of(base));
  c.doc(kClassDoc);
  py::object record_history = m.attr("record_history");
  auto recorded = [&](const char* name, glue::Params params, glue::Impl impl, const char* doc) {
    c.set(name, record_history(c.fn(name, std::move(params), std::move(impl), doc)));
  };

  c.method(
      "__init__",
      {"self", Param("model", py::none()), Param("optimizer", py::none()),
       Param("scheduler", py::none()), Param("device", py::str("any")),
       Param("world_size", py::int_(1)), Param("rank", py::int_(0))},
      [](Call& a) {
        py::handle self = a[0];
        py::int_ world_size = glue::to_int(a[5], "world_size");
        py::int_ rank = glue::to_int(a[6], "rank");
        self.attr("world_size") = world_size;
        self.attr("rank") = rank;
        if (several_ranks(self) && truthy(global("get_config_use_restart")()))
          glue::raise(PyExc_RuntimeError, kRestartRefused);
        super_of(g_class, self, "__init__")(a[1], a[2], a[3], a[4], world_size,
                                            py::bool_(is_rank0(self)));
        return py::none();
      });
  c.method(
      "distribute_gpu_ids", {"self"},
      [](Call& a) {
        distribute(a[0], std::nullopt);
        return py::none();
      },
      "Hand entry i of rank 0's assigned ids to rank i through the GPU-id store.\n\n"
      "Contains barriers: every rank must call it.");
  c.method(
      "_move_models_to_device", {"self", "device"},
      [](Call& a) {
        py::handle self = a[0];
        py::object wrapper = torch().attr("nn").attr("parallel").attr("DistributedDataParallel");
        py::list models = self.attr("models");
        std::vector<size_t> wrapped;
        for (size_t i = 0; i < py::len(models); ++i) {
          if (py::isinstance(models[i], wrapper)) {
            models[i] = models[i].attr("module");
            wrapped.push_back(i);
          }
        }
        super_of(g_class, self, "_move_models_to_device")(a[1]);
        for (size_t i : wrapped) models[i] = wrapper(models[i]);
        return py::none();
      },
      "Move everything to `device`; data-parallel wrappers are rebuilt around the moved modules.");
  recorded(
      "on_device_begin", {"self", Param::starstar("kwargs")},
      [](Call& a) {
        py::handle self = a[0];
        if (!several_ranks(self)) {
          super_of(g_base, self, "on_device_begin")(**a.kwargs);
        } else {
          pytorch("_checkpoint_dir")(self);
          barrier();
          bool was_open = truthy(self.attr("on_device"));
          Failure failure;
          try {
            super_of(g_base, self, "on_device_begin")(**a.kwargs);
          } catch (py::error_already_set& e) {
            // A unit left open fails alike on every rank: nothing to hand over.
            if (was_open || !e.matches(PyExc_Exception)) throw;
            failure = e;
          }
          distribute(self, failure);
        }
        py::object cpu = torch().attr("device")("cpu");
        if (!glue::eq(self.attr("get_device")(), cpu))
          torch().attr("cuda").attr("set_device")(self.attr("get_device")());
        self.attr("move_models_to_device")();
        return py::none();
      },
      "Begin a unit of work on every rank (keyword arguments only): rank 0 asks for one\n"
      "GPU per rank, rank i gets GPU i, and everything moves to the rank's device.");
  recorded(
      "on_device_end", {"self", Param("release_policy", m.attr("ReleasePolicy").attr("ALWAYS"))},
      [](Call& a) {
        if (several_ranks(a[0])) barrier();
        super_of(g_class, a[0], "on_device_end")(py::arg("release_policy") = a[1]);
        return py::none();
      },
      "End a unit of work on every rank.");
  recorded(
      "finalize", {"self"},
      [](Call& a) {
        if (several_ranks(a[0])) barrier();
        if (is_rank0(a[0])) super_of(g_class, a[0], "finalize")();
        return py::none();
      },
      "End the job; only rank 0 talks to the server.");
  recorded(
      "cleanup_device_resource", {"self"},
      [](Call& a) {
        super_of(g_class, a[0], "cleanup_device_resource")();
        if (several_ranks(a[0])) barrier();
        return py::none();
      },
      "Empty the CUDA cache, then wait for every rank, so that rank 0 releases last.");

  py::object cls = c.build();
  g_class = cls.inc_ref().ptr();
  py::object swap = m.attr("replace_to_target_class_if")(m.attr("get_config_without_tvk")(),
                                                         m.attr("NoopTovik"));
  m.attr("PyTorchDDPTovik") = swap(cls);
}

}  // namespace

PYBIND11_MODULE(quenby, m) {
  g_module = m.ptr();
  Py_INCREF(g_module);
  m.attr("torch") = py::module_::import("torch");
  py::module_::import("torch.distributed");
  m.attr("os") = py::module_::import("os");
  py::module_ core = py::module_::import("tovik.tovik");
  for (const char* n : {"DeviceType", "ReleasePolicy"}) m.attr(n) = core.attr(n);
  py::module_ adapter = py::module_::import("tovik.pytorch");
  m.attr("pytorch") = adapter;
  m.attr("PyTorchTovik") = adapter.attr("PyTorchTovik");
  py::module_ noop = py::module_::import("tovik.noop");
  for (const char* n : {"NoopTovik", "replace_to_target_class_if"}) m.attr(n) = noop.attr(n);
  py::module_ env = py::module_::import("tovik.env");
  for (const char* n : {"get_config_without_tvk", "get_config_use_restart"})
    m.attr(n) = env.attr(n);
  m.attr("record_history") = py::module_::import("tovik.history").attr("record_history");

  build_ddp_tovik(m);
}
