// GPU-sharing scheduling for single-GPU jobs: first come, first served; a job
// that allows sharing may join other sharing jobs on a GPU its peak memory
// fits, a job that does not gets a GPU of its own.
#include "halvex/schedulers/policy_support.hpp"

namespace py = pybind11;
using glue::Call;
using policy::Fields;
using policy::k_free;
using policy::k_requests;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kNotSingleGpu = "%s: two or more GPU devices are currently not supported.";
constexpr const char* kNoPeak = "%s: sharing a GPU device without peak memory usage is not supported.";

// ---------------------------------------------------------------- module state

policy::Module mod;

PyObject* k_sharing() { return GLUE_NAME("_sharing_gpu_devices"); }

// Logs the refusal of `request` at WARNING through the base's logger; false.
py::object refuse(py::handle self, py::handle request, const char* format) {
  glue::call_method(glue::attr(self, GLUE_NAME("_logger")), GLUE_NAME("warning"),
                    glue::format(format, request));
  return py::object(py::bool_(false));
}

// The peak fits the smaller of the measured and the booked free memory.
bool fits(py::handle peak, py::handle device) {
  if (peak.is_none()) glue::raise(PyExc_AssertionError);
  py::object measured = POLICY_FIGURE("actual_free_memory")(device);
  py::object booked = POLICY_FIGURE("free_memory")(device);
  py::handle smaller = glue::lt(booked, measured) ? booked : measured;
  return glue::le(peak, smaller);
}

// A free device (the first; for a sharing request the first it fits, which
// becomes shared), else for a sharing request the fitting shared device with
// the fewest jobs; empty when there is none.
py::list try_allocate(py::handle self, py::handle request) {
  Fields f(self);
  py::object free = f[k_free()], sharing = f[k_sharing()];
  bool allow_sharing = glue::truthy(glue::attr(request, GLUE_NAME("allow_sharing")));
  if (!allow_sharing) {
    if (glue::size(free) == 0) return py::list();
    py::object d = policy::item(free, 0);
    policy::del_item(free, 0);
    return policy::one(d);
  }
  py::object peak = glue::attr(request, GLUE_NAME("peak_memory_usage"));
  Py_ssize_t i = 0;
  for (auto& d : policy::items(free)) {
    if (fits(peak, d)) {
      policy::del_item(free, i);
      policy::list_append(sharing, d);
      return policy::one(d);
    }
    ++i;
  }
  std::vector<py::object> by_jobs =
      policy::sorted_by_figure(policy::items(sharing), POLICY_FIGURE("job_count"));
  policy::list_assign(sharing, by_jobs);
  for (auto& d : by_jobs)
    if (fits(peak, d)) return policy::one(d);
  return py::list();
}

py::object handle_allocate_request(Call& a) {
  auto [self, request] = a.params<2>();
  if (!policy::is_one(glue::attr(request, GLUE_NAME("required_gpu_count"))))
    return refuse(self, request, kNotSingleGpu);
  if (glue::truthy(glue::attr(request, GLUE_NAME("allow_sharing"))) &&
      glue::attr(request, GLUE_NAME("peak_memory_usage")).is_none())
    return refuse(self, request, kNoPeak);
  policy::deque_append(Fields(self)[k_requests()], request);
  return py::object(py::bool_(true));
}

void handle_release_request(py::handle self, py::handle request) {
  Fields f(self);
  py::object free = f[k_free()], sharing = f[k_sharing()];
  for (auto& d : policy::items(glue::attr(request, GLUE_NAME("allocated_gpu_devices")))) {
    // The releasing job still counts: at 1 it was the device's last job.
    if (!policy::is_one(glue::attr(d, GLUE_NAME("job_count")))) continue;
    policy::list_discard(sharing, d);
    policy::deque_append(free, d);
  }
  glue::call_method(request, GLUE_NAME("complete"), policy::now(self));
}

void do_schedule(py::handle self) {
  Fields f(self);
  for (auto& d : policy::items(f[k_free()]))
    glue::call_method(d, GLUE_NAME("update_actual_free_memory"));
  py::object requests = f[k_requests()];
  while (glue::size(requests) > 0) {
    py::object head = policy::item(requests, 0);
    py::list granted = try_allocate(self, head);
    if (PyList_GET_SIZE(granted.ptr()) == 0) return;
    policy::deque_popleft(requests);
    glue::call_method(head, GLUE_NAME("complete"), granted, policy::now(self));
  }
}

void build(py::module_& m) {
  glue::ClassBuilder c = policy::policy_class(
      m, "GPUSharingScheduler",
      "First come, first served for single-GPU jobs; jobs that allow sharing may share a GPU.");
  policy::add_constructor(
      c, mod, false,
      [](Fields& f, py::handle devices) {
        f.set(k_free(), policy::new_deque(mod, devices));
        f.set(k_sharing(), py::list());
        f.set(k_requests(), policy::new_deque(mod));
      },
      "Every device starts free; nothing is shared or queued.");
  c.method("handle_allocate_request", {"self", "request"}, handle_allocate_request,
           "Queue a single-GPU request (a sharing one must carry its peak memory); False, with a "
           "warning, otherwise.");
  policy::add_request_procedure(c, "cancel_allocate_request", policy::cancel_queued,
                                "Withdraw a queued request; ValueError when it is not queued.");
  policy::add_request_procedure(
      c, "handle_release_request", handle_release_request,
      "A device whose last job is released goes back to the end of the free pool; complete the "
      "release.");
  policy::add_procedure(
      c, "do_schedule", do_schedule,
      "Refresh the free devices' measured memory, then grant requests in order while they fit.");
  policy::add_request_query(c, "try_allocate_gpu_device", try_allocate,
                            "A one-device list for the request, or an empty list.");
  policy::finish(mod, c);
}

}  // namespace

PYBIND11_MODULE(pellin, m) {
  policy::load_platform(mod, m);
  build(m);
}
