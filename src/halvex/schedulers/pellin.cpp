// GPU-sharing scheduling for single-GPU jobs: first come, first served; a job
// that allows sharing may join other sharing jobs on a GPU its peak memory
// fits, a job that does not gets a GPU of its own.
#include "halvex/schedulers/policy_support.hpp"

namespace py = pybind11;
using glue::Call;
using glue::ClassBuilder;
using policy::Fields;

namespace {

#define NAME POLICY_NAME

constexpr const char* kNotSingleGpu = ": two or more GPU devices are currently not supported.";
constexpr const char* kNoPeak = ": sharing a GPU device without peak memory usage is not supported.";

PyObject* g_module = nullptr;
py::object g_cls;

PyObject* k_free() { return NAME("_free_gpu_devices"); }
PyObject* k_sharing() { return NAME("_sharing_gpu_devices"); }
PyObject* k_requests() { return NAME("_requests"); }

// Logs "<request><suffix>" at WARNING through the base's logger; false.
py::object refuse(py::handle self, py::handle request, const char* suffix) {
  py::object text = policy::steal(
      PyUnicode_Concat(policy::steal(PyObject_Str(request.ptr())).ptr(), py::str(suffix).ptr()));
  policy::call_method(policy::getattr(self, NAME("_logger")), NAME("warning"), text);
  return py::object(py::bool_(false));
}

// The peak fits the smaller of the measured and the booked free memory.
bool fits(py::handle peak, py::handle device) {
  if (peak.is_none()) glue::raise(PyExc_AssertionError);
  py::object measured = policy::getattr(device, NAME("actual_free_memory"));
  py::object booked = policy::getattr(device, NAME("free_memory"));
  py::handle smaller = policy::compare(booked, measured, Py_LT) ? booked : measured;
  return policy::compare(peak, smaller, Py_LE);
}

py::list one(py::handle device) {
  py::list out;
  policy::list_append(out, device);
  return out;
}

// A free device (the first; for a sharing request the first it fits, which
// becomes shared), else for a sharing request the fitting shared device with
// the fewest jobs; empty when there is none.
py::list try_allocate(py::handle self, py::handle request) {
  Fields f(self);
  py::object free = f[k_free()], sharing = f[k_sharing()];
  bool allow_sharing = policy::truthy(policy::getattr(request, NAME("allow_sharing")));
  if (!allow_sharing) {
    if (policy::size(free) == 0) return py::list();
    py::object d = policy::item(free, 0);
    policy::del_item(free, 0);
    return one(d);
  }
  py::object peak = policy::getattr(request, NAME("peak_memory_usage"));
  Py_ssize_t i = 0;
  for (auto& d : policy::items(free)) {
    if (fits(peak, d)) {
      policy::del_item(free, i);
      policy::list_append(sharing, d);
      return one(d);
    }
    ++i;
  }
  std::vector<py::object> by_jobs =
      policy::sorted_by_attr(policy::items(sharing), NAME("job_count"));
  policy::list_assign(sharing, by_jobs);
  for (auto& d : by_jobs)
    if (fits(peak, d)) return one(d);
  return py::list();
}

void do_schedule(py::handle self) {
  Fields f(self);
  for (auto& d : policy::items(f[k_free()])) policy::call_method(d, NAME("update_actual_free_memory"));
  py::object requests = f[k_requests()];
  while (policy::size(requests) > 0) {
    py::object head = policy::item(requests, 0);
    py::list granted = try_allocate(self, head);
    if (PyList_GET_SIZE(granted.ptr()) == 0) return;
    policy::deque_popleft(requests);
    policy::call_method(head, NAME("complete"), granted, policy::now(self));
  }
}

void build(py::module_& m) {
  ClassBuilder c = policy::policy_class(m, "GPUSharingScheduler");
  c.doc("First come, first served for single-GPU jobs; jobs that allow sharing may share a GPU.");
  c.method(
      "__init__", {"self", "config", "all_gpu_devices", "clock"},
      [](Call& a) {
        policy::base_init(g_cls, a);
        py::object deque = py::handle(g_module).attr("deque");
        Fields f(a[0]);
        f.set(k_free(), policy::call(deque, policy::getattr(a[0], NAME("all_gpu_devices"))));
        f.set(k_sharing(), py::list());
        f.set(k_requests(), policy::call(deque));
        return py::none();
      },
      "Every device starts free; nothing is shared or queued.");
  c.method(
      "handle_allocate_request", {"self", "request"},
      [](Call& a) {
        if (!policy::is_one(policy::getattr(a[1], NAME("required_gpu_count"))))
          return refuse(a[0], a[1], kNotSingleGpu);
        if (policy::truthy(policy::getattr(a[1], NAME("allow_sharing"))) &&
            policy::getattr(a[1], NAME("peak_memory_usage")).is_none())
          return refuse(a[0], a[1], kNoPeak);
        policy::deque_append(Fields(a[0])[k_requests()], a[1]);
        return py::object(py::bool_(true));
      },
      "Queue a single-GPU request (a sharing one must carry its peak memory); False, with a "
      "warning, otherwise.");
  c.method(
      "cancel_allocate_request", {"self", "request"},
      [](Call& a) {
        policy::deque_remove(Fields(a[0])[k_requests()], a[1]);
        return py::none();
      },
      "Withdraw a queued request; ValueError when it is not queued.");
  c.method(
      "handle_release_request", {"self", "request"},
      [](Call& a) {
        Fields f(a[0]);
        py::object free = f[k_free()], sharing = f[k_sharing()];
        for (auto& d : policy::items(policy::getattr(a[1], NAME("allocated_gpu_devices")))) {
          // The releasing job still counts: at 1 it was the device's last job.
          if (!policy::is_one(policy::getattr(d, NAME("job_count")))) continue;
          policy::list_discard(sharing, d);
          policy::deque_append(free, d);
        }
        policy::call_method(a[1], NAME("complete"), policy::now(a[0]));
        return py::none();
      },
      "A device whose last job is released goes back to the end of the free pool; complete the release.");
  policy::add_procedure(c, "do_schedule", do_schedule,
                        "Refresh the free devices' measured memory, then grant requests in order while they fit.");
  c.method(
      "try_allocate_gpu_device", {"self", "request"},
      [](Call& a) { return py::object(try_allocate(a[0], a[1])); },
      "A one-device list for the request, or an empty list.");
  g_cls = c.build();
}

}  // namespace

PYBIND11_MODULE(pellin, m) {
  g_module = m.ptr();
  Py_INCREF(g_module);
  policy::load_platform(m);
  build(m);
}
