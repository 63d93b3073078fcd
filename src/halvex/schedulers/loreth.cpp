// GPU-affinity scheduling: first come, first served, with a memory fit, each
// rank sent back to the device its history names (a single-GPU job may also
// move to a lightly resident device), and backfill while the head waits.
#include "halvex/schedulers/policy_support.hpp"

namespace py = pybind11;
using glue::Call;
using glue::Param;
using policy::Fields;
using policy::k_candidates;
using policy::k_free;
using policy::k_requests;

namespace {

// ---------------------------------------------------------------- module state

policy::Module mod;

PyObject* k_times() { return GLUE_NAME("_gpu_device_estimated_end_times"); }

// Whether rank `index` of `request` may run on `device`: never a denied one;
// any one its history names, or any when it has no history; otherwise only a
// single-GPU job, on a device whose resident memory is below the threshold.
bool allocatable(py::handle self, const policy::RequestView& request, py::handle device,
                 py::handle index, py::handle denied) {
  py::object in_history = request.contained(index, device);
  if (policy::contains_identity(denied, device)) return false;
  if (in_history.is_none() || glue::truthy(in_history)) return true;
  if (!policy::is_one(glue::attr(request.request(), GLUE_NAME("required_gpu_count")))) return false;
  py::object threshold = glue::attr(glue::attr(self, GLUE_NAME("_config")),
                                    GLUE_NAME("resident_memory_manager_resident_memory_threshold"));
  py::object limit = glue::mul(POLICY_FIGURE("total_memory")(device), threshold);
  return glue::lt(POLICY_FIGURE("resident_memory")(device), limit);
}

// The first device of `devices` that rank `index` may take, or none.
py::object first_allocatable(py::handle self, const policy::RequestView& request,
                             const std::vector<py::object>& devices, py::handle index,
                             py::handle denied) {
  for (auto& d : devices)
    if (allocatable(self, request, d, index, denied)) return d;
  return py::object();
}

// The largest resident memory that `request` keeps on any device, or 0.
py::object max_resident(py::handle self, const policy::RequestView& request) {
  py::object largest = policy::zero();
  if (request.holds_no_resident()) return largest;
  for (auto& d : policy::items(glue::attr(self, GLUE_NAME("_all_gpu_devices")))) {
    py::object r = request.resident_of(d);
    if (glue::truthy(r) && glue::gt(r, largest)) largest = r;
  }
  return largest;
}

// The memory-fit test of one request: the need (peak, else the largest
// resident amount anywhere) less what the request keeps resident on the
// device fits its free memory.
class MemoryFit {
 public:
  MemoryFit(py::handle self, const policy::RequestView& request) : self_(self), request_(request) {
    py::object peak = glue::attr(request.request(), GLUE_NAME("peak_memory_usage"));
    if (glue::truthy(peak)) need_ = peak;
  }
  bool operator()(py::handle device) {
    py::object r = request_.resident_of(device);
    if (!need_) need_ = max_resident(self_, request_);
    py::object rest = glue::sub(need_, glue::truthy(r) ? r : policy::zero());
    return glue::le(rest, POLICY_FIGURE("free_memory")(device));
  }

 private:
  py::handle self_;
  const policy::RequestView& request_;
  py::object need_;
};

// One device per rank, in rank order, taken out of the free list; empty (and
// nothing taken) when some rank finds no device. The free devices that fit
// are taken by least resident memory; they are put in that order first and
// tested for the fit as the ranks reach them, so that a rank that finds its
// device among the first ones does not test the whole pool.
py::list try_allocate(py::handle self, py::handle request) {
  py::object free = Fields(self)[k_free()];
  policy::LeastFirst by_resident(free, POLICY_FIGURE("resident_memory"));
  policy::RequestView view(request);
  MemoryFit fits(self, view);
  py::list fitting;  // the devices that fit, found so far, in that order
  auto grow = [&](Py_ssize_t n) {
    while (PyList_GET_SIZE(fitting.ptr()) < n && !by_resident.done()) {
      py::handle d = by_resident.next();
      if (d && fits(d)) policy::list_append(fitting, d);
    }
    return std::make_pair(fitting, by_resident.done());
  };

  py::list chosen;
  py::object per_node = glue::attr(request, GLUE_NAME("required_gpu_count_on_node"));
  long long node_num = 0;
  for (auto& node : policy::items(glue::attr(request, GLUE_NAME("nodes_requiring_gpus")))) {
    py::object local_world_size = glue::steal(PyNumber_Index(glue::call(per_node, node).ptr()));
    long long ranks = policy::repeat_count(local_world_size);
    auto on_node =
        policy::node_scan(self, node, py::handle(), static_cast<Py_ssize_t>(ranks), grow);
    py::object first_index = glue::mul(policy::int_(node_num), local_world_size);
    for (long long local_rank = 0; local_rank < ranks; ++local_rank) {
      py::object index = glue::add(first_index, policy::int_(local_rank));
      py::handle d;
      for (size_t i = 0; (d = on_node[i]); ++i)
        if (allocatable(self, view, d, index, chosen)) break;
      if (!d) return py::list();
      policy::list_append(chosen, d);
    }
    ++node_num;
  }
  policy::take_out(free, chosen);
  return chosen;
}

void do_backfill(py::handle self) {
  Fields f(self);
  py::object free = f[k_free()], requests = f[k_requests()], candidates = f[k_candidates()];
  // Without a free device the pass can grant nothing, whatever the end times
  // say: it ends at once.
  if (glue::size(free) == 0) return;
  py::object times = f[k_times()];
  py::object head = policy::item(requests, 0);

  // Every device by estimated end time, stably (ties in constructor order).
  std::vector<py::object> devices, ends;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(times.ptr(), &pos, &key, &value)) {
    devices.push_back(glue::borrow(key));
    ends.push_back(glue::borrow(value));
  }
  std::vector<py::object> by_end;
  for (uint32_t i : policy::stable_order(ends)) by_end.push_back(devices[i]);

  // Plan the head rank by rank; a rank without an admissible device ends the
  // plan, and the ranks planned so far give the start estimate.
  py::list planned;
  policy::RequestView view(head);
  long long k = policy::repeat_count(glue::attr(head, GLUE_NAME("required_gpu_count")));
  for (long long index = 0; index < k; ++index) {
    py::object d = first_allocatable(self, view, by_end, policy::int_(index), planned);
    if (!d) break;
    policy::list_append(planned, d);
  }
  py::object start;
  for (auto& d : policy::items(planned)) {
    py::object end = glue::steal(PyObject_GetItem(times.ptr(), d.ptr()));
    if (glue::eq(end, policy::sentinel())) continue;
    if (!start || glue::gt(end, start)) start = end;
  }
  if (!start) start = policy::zero();

  py::object now_time = policy::now(self);
  policy::Candidates c =
      policy::eligible_candidates(candidates, now_time, start, glue::size(free));
  for (size_t i = 0; i < c.requests.size(); ++i) {
    if (policy::count_greater(c.gpus[i], glue::size(free))) continue;
    py::list granted = try_allocate(self, c.requests[i]);
    if (PyList_GET_SIZE(granted.ptr()) == 0) continue;
    policy::grant_candidate(self, requests, candidates, c.requests[i], granted);
    if (glue::size(free) == 0) return;
  }
}

void do_schedule(py::handle self) {
  Fields f(self);
  py::object free = f[k_free()], requests = f[k_requests()], candidates = f[k_candidates()];
  py::object times = f[k_times()];
  // Heads moved to the back since the last grant; once every queued request
  // has had that turn, none can be placed and the pass ends.
  Py_ssize_t rotations = 0;
  while (glue::size(requests) > 0) {
    py::object head = policy::item(requests, 0);
    py::object count = glue::attr(head, GLUE_NAME("required_gpu_count"));
    if (policy::count_greater(count, glue::size(free))) {
      do_backfill(self);
      return;
    }
    py::list granted = try_allocate(self, head);
    if (PyList_GET_SIZE(granted.ptr()) == 0) {
      if (glue::size(glue::attr(self, GLUE_NAME("_all_gpu_devices"))) != glue::size(free)) {
        do_backfill(self);
        return;
      }
      policy::deque_append(requests, policy::deque_popleft(requests));
      if (++rotations >= glue::size(requests)) return;
      continue;
    }
    policy::deque_popleft(requests);
    policy::list_discard(candidates, head);
    glue::call_method(head, GLUE_NAME("complete"), granted, policy::now(self));
    policy::record_end_times(times, head, granted);
    rotations = 0;
  }
}

void build(py::module_& m) {
  glue::ClassBuilder c = policy::policy_class(
      m, "GPUAffinityScheduler",
      "First come, first served with memory fit, GPU affinity by history, and backfill.");
  policy::add_constructor(
      c, mod, true,
      [](Fields& f, py::handle devices) {
        f.set(k_free(), glue::steal(PySequence_List(devices.ptr())));
        f.set(k_requests(), policy::new_deque(mod));
        f.set(k_candidates(), py::list());
        f.set(k_times(), policy::idle_times(devices));
      },
      "Every device starts free with estimated end time 0; the queues start empty.");
  policy::add_estimate_queue_methods(c, k_times());
  policy::add_procedure(
      c, "do_schedule", do_schedule,
      "Grant queued requests in order; an unplaceable head on an idle pool goes to the back.");
  policy::add_procedure(
      c, "do_backfill", do_backfill,
      "Grant candidates that fit now and end before the head is expected to start.");
  policy::add_request_query(
      c, "try_allocate_gpu_devices", try_allocate,
      "One free device per rank, in rank order, taken from the free list; empty when it cannot be "
      "placed.");
  c.method(
      "is_allocatable_gpu_device",
      {"self", "request", "gpu_device", Param("index", policy::zero()),
       Param("denied_gpu_devices", py::list())},
      [](Call& a) {
        auto [self, request, gpu_device, index, denied_gpu_devices] = a.params<5>();
        return py::object(py::bool_(
            allocatable(self, policy::RequestView(request), gpu_device, index, denied_gpu_devices)));
      },
      "Whether rank `index` of the request may take the device, leaving out the denied ones.");
  policy::finish(mod, c);
}

}  // namespace

PYBIND11_MODULE(loreth, m) {
  policy::load_platform(mod, m);
  build(m);
}
