// SimpleScheduler: first come, first served; one job per GPU; a head that does
// not fit holds back every request behind it.
//
// The free pool is used as a stack (grants take from the back, releases append
// at the back). Both queues are collections.deque objects in the instance
// __dict__; the operations read them from there on every call, as Python code
// would.
#include "halvex/schedulers/policy_support.hpp"

namespace py = pybind11;
using glue::Call;
using policy::k_free;
using policy::k_requests;

namespace {

// ---------------------------------------------------------------- module state

policy::Module mod;

// ---------------------------------------------------------------- operations

py::object handle_allocate_request(Call& a) {
  auto [self, request] = a.params<2>();
  policy::deque_append(policy::Fields(self)[k_requests()], request);
  return py::reinterpret_borrow<py::object>(Py_True);
}

void handle_release_request(py::handle self, py::handle request) {
  py::object free = policy::Fields(self)[k_free()];
  for (auto& d : policy::items(glue::attr(request, GLUE_NAME("allocated_gpu_devices"))))
    policy::deque_append(free, d);
  glue::call_method(request, GLUE_NAME("complete"), policy::now(self));
}

void do_schedule(py::handle self) {
  policy::Fields f(self);
  py::object requests = f[k_requests()], free = f[k_free()];
  while (glue::size(requests) > 0) {
    py::object head = policy::item(requests, 0);
    py::object count_obj = glue::attr(head, GLUE_NAME("required_gpu_count"));
    if (policy::count_greater(count_obj, glue::size(free))) return;
    Py_ssize_t count = PyNumber_AsSsize_t(count_obj.ptr(), PyExc_OverflowError);
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    policy::deque_popleft(requests);
    py::list taken;
    try {
      for (Py_ssize_t i = 0; i < count; ++i) policy::list_append(taken, policy::deque_pop(free));
      glue::call_method(head, GLUE_NAME("complete"), taken, policy::now(self));
    } catch (py::error_already_set&) {
      // A grant that failed is no grant: the records and the head return to
      // where they were, and the error goes on to the caller.
      for (Py_ssize_t i = PyList_GET_SIZE(taken.ptr()) - 1; i >= 0; --i)
        policy::deque_append(free, PyList_GET_ITEM(taken.ptr(), i));
      policy::deque_appendleft(requests, head);
      throw;
    }
  }
}

}  // namespace

PYBIND11_MODULE(simple, m) {
  policy::load_platform(mod, m);
  glue::ClassBuilder c = policy::policy_class(
      m, "SimpleScheduler",
      "First-come, first-served scheduling policy: requests are granted strictly in\n"
      "arrival order, each GPU serves one job at a time, and a request that cannot be\n"
      "met holds back every request behind it.");
  policy::add_constructor(
      c, mod, true,
      [](policy::Fields& f, py::handle devices) {
        f.set(k_free(), policy::new_deque(mod, devices));
        f.set(k_requests(), policy::new_deque(mod));
      },
      "Start with every record of `all_gpu_devices` free and no request queued.");
  c.method("handle_allocate_request", {"self", "request"}, handle_allocate_request,
           "Queue `request` at the back; always True.");
  policy::add_request_procedure(
      c, "cancel_allocate_request", policy::cancel_queued,
      "Withdraw the first queued entry equal to `request`; ValueError when none is.");
  policy::add_request_procedure(
      c, "handle_release_request", handle_release_request,
      "Put the request's records back at the back of the free pool, then complete it.");
  policy::add_procedure(c, "do_schedule", do_schedule,
                        "Grant queued requests in arrival order while the head fits.");
  policy::finish(mod, c);
}
