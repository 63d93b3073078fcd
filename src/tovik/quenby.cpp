// Distributed data-parallel adapter: one allocation for the whole job, GPU i
// handed to rank i through a file-backed store in the checkpoint directory,
// barriers of the default process group around every unit of work.
#include "tovik/adapter_support.hpp"

#include <optional>

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kStoreFile = "/kvstore_gpuuuid";
// Present in the store only when rank 0 failed before handing out the ids:
// its error and its device id.
constexpr const char* kErrorKey = "error";
constexpr const char* kErrorDeviceKey = "error_device";
constexpr const char* kRank0Failed = "on_device_begin() failed on rank 0: %s";
constexpr const char* kNoDirectory =
    "on_device_begin() failed on rank 0: the checkpoint directory was not created: %s";
constexpr const char* kFailure = "%s: %s";
constexpr const char* kRestartRefused =
    "PyTorchDDPTovik does not support restart mode with world_size >= 2 (the ranks cannot "
    "restart on their devices independently); run the job in in-process mode";
constexpr const char* kClassDoc =
    "Allocator of a distributed data-parallel PyTorch job: rank 0 asks for one GPU per\n"
    "rank and hands GPU i to rank i; every rank calls the operations in the same order.";

// ---------------------------------------------------------------- module state

glue::Globals global;         // tovik.quenby's namespace
PyObject* g_class = nullptr;  // the adapter class itself, whatever the name is bound to
PyObject* g_base = nullptr;   // the class named PyTorchTovik when this module was loaded

py::object torch() { return global("torch"); }
py::object pytorch(const char* name) { return global("pytorch").attr(name); }

using glue::super_attr;
using glue::truthy;

bool is_rank0(py::handle self) { return glue::eq(self.attr("rank"), py::int_(0)); }
bool several_ranks(py::handle self) { return glue::ge(self.attr("world_size"), py::int_(2)); }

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

py::str describe(py::error_already_set& e) {
  return glue::format(kFailure, py::type::of(e.value()).attr("__name__"), e.value());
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
    glue::raise_format(PyExc_RuntimeError, kNoDirectory, self.attr("tmp_dir"));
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

  py::object device_id, handed;
  if (!failure) {
    py::list error_key;
    error_key.append(kErrorKey);
    if (!rank0 && truthy(store.attr("check")(error_key))) {
      handed = store.attr("get")(kErrorKey).attr("decode")("utf-8");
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
  if (handed) glue::raise_format(PyExc_RuntimeError, kRank0Failed, handed);
}

py::object construct(Call& a) {
  auto [self, model, optimizer, scheduler, device, world_size_given, rank_given] = a.params<7>();
  py::int_ world_size = glue::to_int(world_size_given, "world_size");
  py::int_ rank = glue::to_int(rank_given, "rank");
  self.attr("world_size") = world_size;
  self.attr("rank") = rank;
  if (several_ranks(self) && truthy(global("get_config_use_restart")()))
    glue::raise(PyExc_RuntimeError, kRestartRefused);
  super_attr(g_class, self, "__init__")(model, optimizer, scheduler, device, world_size,
                                        py::bool_(is_rank0(self)));
  return py::none();
}

py::object move_all(Call& a) {
  auto [self, device] = a.params<2>();
  py::object wrapper = torch().attr("nn").attr("parallel").attr("DistributedDataParallel");
  py::list models = self.attr("models");
  std::vector<size_t> wrapped;
  for (size_t i = 0; i < py::len(models); ++i) {
    if (py::isinstance(models[i], wrapper)) {
      models[i] = models[i].attr("module");
      wrapped.push_back(i);
    }
  }
  super_attr(g_class, self, "_move_models_to_device")(device);
  for (size_t i : wrapped) models[i] = wrapper(models[i]);
  return py::none();
}

py::object on_device_begin(Call& a) {
  auto [self] = a.params<1>();
  if (!several_ranks(self)) {
    super_attr(g_base, self, "on_device_begin")(**a.kwargs);
  } else {
    pytorch("_checkpoint_dir")(self);
    barrier();
    bool was_open = truthy(self.attr("on_device"));
    Failure failure;
    try {
      super_attr(g_base, self, "on_device_begin")(**a.kwargs);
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
}

void build_ddp_tovik(py::module_& m) {
  py::object base = m.attr("PyTorchTovik");
  g_base = adapter::keep(base);
  ClassBuilder c = adapter::subclass(m, "PyTorchDDPTovik", base);
  c.doc(kClassDoc);

  c.method("__init__",
           {"self", Param("model", py::none()), Param("optimizer", py::none()),
            Param("scheduler", py::none()), Param("device", py::str("any")),
            Param("world_size", py::int_(1)), Param("rank", py::int_(0))},
           construct);
  c.method("distribute_gpu_ids", {"self"},
           [](Call& a) {
             auto [self] = a.params<1>();
             distribute(self, std::nullopt);
             return py::none();
           },
           "Hand entry i of rank 0's assigned ids to rank i through the GPU-id store.\n\n"
           "Contains barriers: every rank must call it.");
  c.method("_move_models_to_device", {"self", "device"}, move_all,
           "Move everything to `device`; data-parallel wrappers are rebuilt around the moved "
           "modules.");
  c.recorded_method("on_device_begin", {"self", Param::starstar("kwargs")}, on_device_begin,
                    "Begin a unit of work on every rank (keyword arguments only): rank 0 asks for "
                    "one\nGPU per rank, rank i gets GPU i, and everything moves to the rank's "
                    "device.");
  c.recorded_method("on_device_end",
                    {"self", Param("release_policy", m.attr("ReleasePolicy").attr("ALWAYS"))},
                    [](Call& a) {
                      auto [self, release_policy] = a.params<2>();
                      if (several_ranks(self)) barrier();
                      super_attr(g_class, self, "on_device_end")(py::arg("release_policy") =
                                                                     release_policy);
                      return py::none();
                    },
                    "End a unit of work on every rank.");
  c.recorded_method("finalize", {"self"},
                    [](Call& a) {
                      auto [self] = a.params<1>();
                      if (several_ranks(self)) barrier();
                      if (is_rank0(self)) super_attr(g_class, self, "finalize")();
                      return py::none();
                    },
                    "End the job; only rank 0 talks to the server.");
  c.recorded_method("cleanup_device_resource", {"self"},
                    [](Call& a) {
                      auto [self] = a.params<1>();
                      super_attr(g_class, self, "cleanup_device_resource")();
                      if (several_ranks(self)) barrier();
                      return py::none();
                    },
                    "Empty the CUDA cache, then wait for every rank, so that rank 0 releases last.");

  py::object cls = c.build();
  g_class = adapter::keep(cls);
  adapter::bind_swapped(m, "PyTorchDDPTovik", cls);
}

}  // namespace

PYBIND11_MODULE(quenby, m) {
  global.bind(m);
  m.attr("torch") = py::module_::import("torch");
  py::module_::import("torch.distributed");
  m.attr("os") = py::module_::import("os");
  adapter::import_names(m, "tovik.tovik", {"DeviceType", "ReleasePolicy"});
  m.attr("pytorch") = py::module_::import("tovik.pytorch");
  adapter::import_names(m, "tovik.pytorch", {"PyTorchTovik"});
  adapter::import_names(m, "tovik.noop", {"NoopTovik", "replace_to_target_class_if"});
  adapter::import_names(m, "tovik.env", {"get_config_without_tvk", "get_config_use_restart"});
  adapter::import_names(m, "tovik.history", {"record_history"});

  build_ddp_tovik(m);
}
