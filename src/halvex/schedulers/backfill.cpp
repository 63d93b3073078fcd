// First-come, first-served scheduling with backfill: while the head of the
// queue is blocked, requests with a run-time estimate that end before the
// head is expected to start may take free devices ahead of it.
#include "halvex/schedulers/policy_support.hpp"

namespace py = pybind11;
using glue::Call;
using policy::Fields;

namespace {

// ---------------------------------------------------------------- module state

policy::Module mod;

PyObject* k_free() { return GLUE_NAME("_free_gpu_devices"); }
PyObject* k_times() { return GLUE_NAME("_gpu_device_times"); }
PyObject* k_requests() { return GLUE_NAME("_requests"); }
PyObject* k_candidates() { return GLUE_NAME("_backfill_requests"); }

// The devices that `request` would receive from the free pool as it stands:
// for each node, in order, its first free devices; empty when it does not
// fit. One lookup per node gives that node's devices in pool order less those
// already chosen, so its first `count` are the rank-by-rank choice; a lookup
// that cannot find enough (more wanted than the pool has left) is not made.
py::list choose(py::handle self, py::handle free, py::handle request) {
  Py_ssize_t pool_size = glue::size(free);
  py::object wanted = glue::attr(request, GLUE_NAME("required_gpu_count"));
  if (policy::count_greater(wanted, pool_size)) return py::list();
  py::list chosen;
  py::object pool;
  py::object per_node = glue::attr(request, GLUE_NAME("required_gpu_count_on_node"));
  for (auto& node : policy::items(glue::attr(request, GLUE_NAME("nodes_requiring_gpus")))) {
    long long count = policy::repeat_count(glue::call(per_node, node));
    if (count == 0) continue;
    if (count > pool_size - PyList_GET_SIZE(chosen.ptr())) return py::list();
    if (!pool) pool = glue::steal(PySequence_List(free.ptr()));
    std::vector<py::object> found = policy::items(
        glue::call_method(self, GLUE_NAME("filter_gpu_devices_by_node"), node, pool, chosen));
    if (static_cast<long long>(found.size()) < count) return py::list();
    for (long long i = 0; i < count; ++i) policy::list_append(chosen, found[i]);
  }
  Py_ssize_t n = PyList_GET_SIZE(chosen.ptr());
  if (n == 0 || policy::count_greater(wanted, n)) return py::list();
  return chosen;
}

void do_backfill(py::handle self) {
  Fields f(self);
  py::object free = f[k_free()], requests = f[k_requests()], candidates = f[k_candidates()];
  py::object head = policy::item(requests, 0);

  // The head's start: the k-th smallest busy-until value below 2**63 - 1, k
  // its device count; the largest of them when fewer lie below (also when
  // the head needs more devices than exist); 0 when it needs none.
  long long k = policy::repeat_count(glue::attr(head, GLUE_NAME("required_gpu_count")));
  std::vector<py::object> values = policy::items(glue::steal(PyDict_Values(f[k_times()].ptr())));
  py::object start = policy::zero();
  long long counted = 0;
  for (uint32_t i : policy::stable_order(values)) {
    if (counted == k || !glue::lt(values[i], policy::sentinel())) break;
    start = values[i];
    ++counted;
  }

  py::object now_time = policy::now(self);
  policy::Candidates c = policy::eligible_candidates(candidates, now_time, start);
  for (auto& request : c.requests) {
    if (glue::size(free) == 0) break;  // no candidate can receive a device
    py::list chosen = choose(self, free, request);
    if (PyList_GET_SIZE(chosen.ptr()) == 0) continue;
    policy::take_out(free, chosen);
    policy::grant_candidate(self, requests, candidates, request, chosen);
  }
}

void do_schedule(py::handle self) {
  Fields f(self);
  py::object free = f[k_free()], requests = f[k_requests()], candidates = f[k_candidates()];
  py::object times = f[k_times()];
  while (glue::size(requests) > 0) {
    if (glue::size(free) > 1) {
      bool changed = false;
      auto pool = policy::sorted_by_attr(policy::items(free), GLUE_NAME("index"), &changed);
      if (changed) policy::deque_assign(free, pool);
    }

    py::object head = policy::item(requests, 0);
    py::list chosen = choose(self, free, head);
    if (PyList_GET_SIZE(chosen.ptr()) == 0) {
      if (glue::size(free) > 0 && policy::any_busy(times)) do_backfill(self);
      return;
    }
    policy::deque_popleft(requests);
    policy::list_discard(candidates, head);
    policy::take_out(free, chosen);
    glue::call_method(head, GLUE_NAME("complete"), chosen, policy::now(self));
    policy::record_end_times(times, head, chosen);
  }
}

void build(py::module_& m) {
  glue::ClassBuilder c = policy::policy_class(
      m, "BackfillScheduler",
      "First come, first served; requests with an estimate are backfilled while the head waits.");
  c.method(
      "__init__", {"self", "config", "all_gpu_devices", "clock"},
      [](Call& a) {
        auto [self, config, all_gpu_devices, clock] = a.params<4>();
        py::object devices = policy::base_init(mod, self, config, all_gpu_devices, clock, true);
        Fields f(self);
        f.set(k_free(), policy::new_deque(mod, devices));
        f.set(k_times(), policy::idle_times(devices));
        f.set(k_requests(), policy::new_deque(mod));
        f.set(k_candidates(), py::list());
        return py::none();
      },
      "Every device starts free with busy-until value 0; the queues start empty.");
  policy::add_estimate_queue_methods(c, k_times());
  c.method(
      "_available_gpu_devices_for_request", {"self", "request"},
      [](Call& a) {
        auto [self, request] = a.params<2>();
        return py::object(choose(self, Fields(self)[k_free()], request));
      },
      "The devices that the request would receive from the free pool now; empty when it does not "
      "fit.");
  policy::add_procedure(c, "do_schedule", do_schedule,
                        "Grant the head while it fits; when it is blocked, backfill.");
  policy::add_procedure(c, "do_backfill", do_backfill,
                        "Grant candidates that fit now and end before the head is expected to start.");
  policy::finish(mod, c);
}

}  // namespace

PYBIND11_MODULE(backfill, m) {
  policy::load_platform(mod, m);
  build(m);
}
