// First-come, first-served scheduling with backfill: while the head of the
// queue is blocked, requests with a run-time estimate that end before the
// head is expected to start may take free devices ahead of it.
#include "halvex/schedulers/policy_support.hpp"

#include <unordered_map>

namespace py = pybind11;
using glue::Call;
using policy::Fields;
using policy::k_candidates;
using policy::k_free;
using policy::k_requests;

namespace {

// ---------------------------------------------------------------- module state

policy::Module mod;

PyObject* k_times() { return GLUE_NAME("_gpu_device_times"); }

// ---------------------------------------------------------------- the sorted pool
//
// Every pass starts by sorting the free pool by index, stably. A record's
// index is part of its identity and never changes, so the order that the last
// pass left holds for as long as the pool still starts with those records in
// that order: only the records after them (a release appends) need their
// index read, and a pass over a large idle pool reads a few indexes instead
// of all of them. Each pool has its own memory, for as long as the pool
// lives (it is a field of its policy); the memory follows the records that
// passes take out of it.
struct SortedPool {
  py::object watch;                       // a weak reference to the pool, which forgets it
  std::vector<py::object> devices, keys;  // its order after the last pass, and their indexes
};
// Pool -> its memory; made at module load, kept for the process's life.
std::unordered_map<PyObject*, SortedPool>* g_sorted = nullptr;
constexpr size_t kFew = 8;  // records that are put in place one by one

// The callback of a pool's weak reference: the pool is gone, and its memory with it.
py::object forget_pool(Call& a) {
  auto [ref] = a.params<1>();
  for (auto it = g_sorted->begin(); it != g_sorted->end(); ++it) {
    if (it->second.watch.ptr() == ref.ptr()) {
      SortedPool gone = std::move(it->second);
      g_sorted->erase(it);
      break;  // `gone` lets its records go only now, out of the table
    }
  }
  return py::none();
}

// The memory of `free`, or null for a pool that cannot be watched (it is
// then sorted anew at each pass).
SortedPool* memo_of(py::handle free) {
  auto it = g_sorted->find(free.ptr());
  if (it != g_sorted->end()) return &it->second;
  py::object forget = mod.global(GLUE_NAME("_forget_pool"));
  PyObject* ref = PyWeakref_NewRef(free.ptr(), forget.ptr());
  if (!ref) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return nullptr;
  }
  SortedPool& memo = (*g_sorted)[free.ptr()];
  memo.watch = glue::steal(ref);
  return &memo;
}

void sort_pool(py::handle free) {
  SortedPool unwatched;
  SortedPool* remembered = memo_of(free);
  SortedPool& memo = remembered ? *remembered : unwatched;
  // The pool's records after those it still shares with the remembered order.
  std::vector<py::object> rest;
  size_t known = 0;
  py::object it = glue::steal(PyObject_GetIter(free.ptr()));
  while (PyObject* d = PyIter_Next(it.ptr())) {
    if (rest.empty() && known < memo.devices.size() && d == memo.devices[known].ptr()) {
      ++known;
      Py_DECREF(d);
    } else {
      rest.push_back(glue::steal(d));
    }
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  memo.devices.resize(known);
  memo.keys.resize(known);
  if (rest.empty()) return;

  // The rest, sorted stably, goes in after the keys equal to its own: a few
  // records are put in place, many merged in.
  std::vector<py::object> rest_keys;
  for (auto& d : rest) rest_keys.push_back(glue::attr(d, GLUE_NAME("index")));
  std::vector<size_t> places;  // where the rest lands, in the order of the rest sorted
  std::vector<py::object> devices, keys;
  bool few = rest.size() <= kFew;
  size_t from = 0;
  for (uint32_t r : policy::stable_order(rest_keys)) {
    auto at = std::upper_bound(
        memo.keys.begin() + from, memo.keys.end(), rest_keys[r],
        [](const py::object& k, const py::object& e) { return policy::less(k, e); });
    size_t place = at - memo.keys.begin();
    if (few) {
      memo.keys.insert(at, rest_keys[r]);
      memo.devices.insert(memo.devices.begin() + place, rest[r]);
      from = place + 1;
    } else {
      for (; from < place; ++from) {
        devices.push_back(std::move(memo.devices[from]));
        keys.push_back(std::move(memo.keys[from]));
      }
      place = devices.size();
      devices.push_back(rest[r]);
      keys.push_back(rest_keys[r]);
    }
    places.push_back(place);
  }
  if (!few) {
    for (; from < known; ++from) {
      devices.push_back(std::move(memo.devices[from]));
      keys.push_back(std::move(memo.keys[from]));
    }
    memo.devices.swap(devices);
    memo.keys.swap(keys);
  }

  // The deque in that order: unchanged when the rest already stands sorted
  // at its end; a few records out from the back and in at their places; or
  // all of it anew.
  bool in_place = true;
  for (size_t i = 0; i < places.size(); ++i)
    if (places[i] != known + i || memo.devices[places[i]].ptr() != rest[i].ptr()) in_place = false;
  if (in_place) return;
  if (few) {
    for (size_t i = 0; i < rest.size(); ++i) policy::deque_pop(free);
    for (size_t place : places)
      glue::call_method(free, GLUE_NAME("insert"), policy::int_(static_cast<long long>(place)),
                        memo.devices[place]);
  } else {
    policy::deque_assign(free, memo.devices);
  }
}

// Takes the chosen devices out of the pool (and out of the remembered order).
void take(py::handle free, py::handle chosen) {
  policy::take_out(free, chosen);
  auto found = g_sorted->find(free.ptr());
  if (found == g_sorted->end()) return;
  SortedPool& memo = found->second;
  for (auto& d : policy::items(chosen)) {
    auto at = std::find_if(memo.devices.begin(), memo.devices.end(),
                           [&](const py::object& e) { return e.ptr() == d.ptr(); });
    if (at == memo.devices.end()) continue;
    memo.keys.erase(memo.keys.begin() + (at - memo.devices.begin()));
    memo.devices.erase(at);
  }
}

// ---------------------------------------------------------------- device choice

// The free pool as a list, taken from its front as far as it is asked for.
class PoolPrefix {
 public:
  explicit PoolPrefix(py::handle free)
      : it_(glue::steal(PyObject_GetIter(free.ptr()))), size_(glue::size(free)) {}
  std::pair<py::list, bool> operator()(Py_ssize_t n) {
    while (PyList_GET_SIZE(items_.ptr()) < std::min(n, size_)) {
      PyObject* d = PyIter_Next(it_.ptr());
      if (!d) {
        if (PyErr_Occurred()) throw py::error_already_set();
        break;
      }
      policy::list_append(items_, glue::steal(d));
    }
    return {items_, PyList_GET_SIZE(items_.ptr()) >= size_};
  }

 private:
  py::object it_;
  Py_ssize_t size_;
  py::list items_;
};

// The devices that `request` would receive from the free pool as it stands:
// for each node, in order, its first free devices that are not chosen yet;
// empty when it does not fit. The rank-by-rank choice takes, for each rank,
// the first device that the base's filter finds in the pool less the devices
// chosen so far: for one node these are the first `count` devices that the
// filter finds less those chosen for earlier nodes.
py::list choose(py::handle self, py::handle free, py::handle request) {
  Py_ssize_t pool_size = glue::size(free);
  py::object wanted = glue::attr(request, GLUE_NAME("required_gpu_count"));
  if (policy::count_greater(wanted, pool_size)) return py::list();
  py::list chosen;
  PoolPrefix pool(free);
  py::object per_node = glue::attr(request, GLUE_NAME("required_gpu_count_on_node"));
  for (auto& node : policy::items(glue::attr(request, GLUE_NAME("nodes_requiring_gpus")))) {
    long long count = policy::repeat_count(glue::call(per_node, node));
    if (count == 0) continue;
    if (count > pool_size - PyList_GET_SIZE(chosen.ptr())) return py::list();
    py::list earlier = glue::steal(PyList_GetSlice(chosen.ptr(), 0, PyList_GET_SIZE(chosen.ptr())));
    auto on_node = policy::node_scan(self, node, earlier, static_cast<Py_ssize_t>(count),
                                     [&](Py_ssize_t n) { return pool(n); });
    for (long long i = 0; i < count; ++i) {
      py::handle d = on_node[static_cast<size_t>(i)];
      if (!d) return py::list();
      policy::list_append(chosen, d);
    }
  }
  Py_ssize_t n = PyList_GET_SIZE(chosen.ptr());
  if (n == 0 || policy::count_greater(wanted, n)) return py::list();
  return chosen;
}

// ---------------------------------------------------------------- passes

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
    take(free, chosen);
    policy::grant_candidate(self, requests, candidates, request, chosen);
  }
}

void do_schedule(py::handle self) {
  Fields f(self);
  py::object free = f[k_free()], requests = f[k_requests()], candidates = f[k_candidates()];
  py::object times = f[k_times()];
  while (glue::size(requests) > 0) {
    if (glue::size(free) > 1) sort_pool(free);

    py::object head = policy::item(requests, 0);
    py::list chosen = choose(self, free, head);
    if (PyList_GET_SIZE(chosen.ptr()) == 0) {
      if (glue::size(free) > 0 && policy::any_busy(times)) do_backfill(self);
      return;
    }
    policy::deque_popleft(requests);
    policy::list_discard(candidates, head);
    take(free, chosen);
    glue::call_method(head, GLUE_NAME("complete"), chosen, policy::now(self));
    policy::record_end_times(times, head, chosen);
  }
}

void build(py::module_& m) {
  glue::ClassBuilder c = policy::policy_class(
      m, "BackfillScheduler",
      "First come, first served; requests with an estimate are backfilled while the head waits.");
  policy::add_constructor(
      c, mod, true,
      [](Fields& f, py::handle devices) {
        f.set(k_free(), policy::new_deque(mod, devices));
        f.set(k_times(), policy::idle_times(devices));
        f.set(k_requests(), policy::new_deque(mod));
        f.set(k_candidates(), py::list());
      },
      "Every device starts free with busy-until value 0; the queues start empty.");
  policy::add_estimate_queue_methods(c, k_times());
  policy::add_request_query(
      c, "_available_gpu_devices_for_request",
      [](py::handle self, py::handle request) {
        return choose(self, Fields(self)[k_free()], request);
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
  g_sorted = new std::unordered_map<PyObject*, SortedPool>();
  m.attr("_forget_pool") =
      glue::function(py::str(m.attr("__name__")), "_forget_pool", {"ref"}, forget_pool);
  build(m);
}
