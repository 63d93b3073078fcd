// SimpleScheduler: first come, first served; one job per GPU; a head that does
// not fit holds back every request behind it.
//
// The free pool is used as a stack (grants take from the back, releases append
// at the back). Both queues are collections.deque objects in the instance
// __dict__; the operations read them from there on every call, as Python code
// would, and call the deque's own methods directly when the field still holds
// a deque.
#include "glue/glue.hpp"

namespace py = pybind11;
using glue::Call;
using glue::ClassBuilder;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kClassDoc =
    "First-come, first-served scheduling policy: requests are granted strictly in\n"
    "arrival order, each GPU serves one job at a time, and a request that cannot be\n"
    "met holds back every request behind it.";
constexpr const char* kInitDoc = "Start with every record of `all_gpu_devices` free and no request queued.";
constexpr const char* kAllocateDoc = "Queue `request` at the back; always True.";
constexpr const char* kCancelDoc =
    "Withdraw the first queued entry equal to `request`; ValueError when none is.";
constexpr const char* kReleaseDoc =
    "Put the request's records back at the back of the free pool, then complete it.";
constexpr const char* kScheduleDoc = "Grant queued requests in arrival order while the head fits.";

// ---------------------------------------------------------------- module state

PyObject* g_module = nullptr;  // halvex.schedulers.simple, kept for the process's life
py::object g_cls;

PyObject* intern(const char* s) {
  PyObject* o = PyUnicode_InternFromString(s);
  if (!o) throw py::error_already_set();
  return o;  // kept for the process's life
}

// Interned names, made at module load.
struct Names {
  PyObject *free_devices, *requests, *clock, *time, *all_gpu_devices, *required_gpu_count,
      *allocated_gpu_devices, *complete, *append, *appendleft, *pop, *popleft, *remove;
};
Names n;

py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

py::object getattr(py::handle obj, PyObject* name) { return steal(PyObject_GetAttr(obj.ptr(), name)); }

void setattr(py::handle obj, PyObject* name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// obj.<name>(args...) without making a bound method.
template <class... A>
py::object call_method(py::handle obj, PyObject* name, A... args) {
  PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
  return steal(PyObject_VectorcallMethod(
      name, argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// A deque held in a field. Its C methods are called straight when the field
// holds a collections.deque; any other object is served by attribute lookup.
class Deque {
 public:
  struct Methods {
    PyObject *append, *pop, *popleft, *appendleft;
  };
  static PyTypeObject* type;
  static Methods methods;

  explicit Deque(py::object obj) : obj_(std::move(obj)), exact_(Py_TYPE(obj_.ptr()) == type) {}

  Py_ssize_t size() const {
    Py_ssize_t len = PyObject_Length(obj_.ptr());
    if (len < 0) throw py::error_already_set();
    return len;
  }
  py::object front() const { return steal(PySequence_GetItem(obj_.ptr(), 0)); }
  void append(py::handle x) const { invoke(methods.append, n.append, x); }
  void appendleft(py::handle x) const { invoke(methods.appendleft, n.appendleft, x); }
  py::object pop() const { return invoke(methods.pop, n.pop); }
  py::object popleft() const { return invoke(methods.popleft, n.popleft); }
  py::handle object() const { return obj_; }

 private:
  template <class... A>
  py::object invoke(PyObject* method, PyObject* name, A... args) const {
    if (!exact_) return call_method(obj_, name, args...);
    PyObject* argv[] = {obj_.ptr(), py::handle(args).ptr()...};
    return steal(PyObject_Vectorcall(method, argv, 1 + sizeof...(A), nullptr));
  }

  py::object obj_;
  bool exact_;
};
PyTypeObject* Deque::type = nullptr;
Deque::Methods Deque::methods{};

// A field of the instance, read from the instance __dict__ (attribute lookup
// for an instance without one, or a name that is not there).
py::object field(py::handle self, PyObject* name) {
  PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (!dict) {
    PyErr_Clear();
    return getattr(self, name);
  }
  PyObject* v = PyDict_GetItemWithError(dict, name);
  Py_DECREF(dict);  // the instance keeps it alive, and with it `v`
  if (v) return py::reinterpret_borrow<py::object>(v);
  if (PyErr_Occurred()) throw py::error_already_set();
  return getattr(self, name);
}

Deque deque_field(py::handle self, PyObject* name) { return Deque(field(self, name)); }

py::object now(py::handle self) { return getattr(field(self, n.clock), n.time); }

// head.required_gpu_count > free, with Python's comparison for any number.
bool exceeds(py::handle count, Py_ssize_t free) {
  if (PyLong_CheckExact(count.ptr())) {
    int overflow = 0;
    long long c = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
    if (overflow) return overflow > 0;
    if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
    return c > free;
  }
  py::object free_obj = steal(PyLong_FromSsize_t(free));
  int r = PyObject_RichCompareBool(count.ptr(), free_obj.ptr(), Py_GT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// ---------------------------------------------------------------- operations

py::object init(Call& a) {
  py::handle self = a[0];
  py::list devices = glue::to_list(a[2], "all_gpu_devices");
  glue::super_attr(g_cls, self, "__init__")(a[1], devices, a[3]);
  py::object deque = py::handle(g_module).attr("deque");
  setattr(self, n.free_devices, deque(getattr(self, n.all_gpu_devices)));
  setattr(self, n.requests, deque());
  return py::none();
}

py::object handle_allocate_request(Call& a) {
  deque_field(a[0], n.requests).append(a[1]);
  return py::reinterpret_borrow<py::object>(Py_True);
}

py::object cancel_allocate_request(Call& a) {
  call_method(field(a[0], n.requests), n.remove, a[1]);
  return py::none();
}

py::object handle_release_request(Call& a) {
  py::handle self = a[0], request = a[1];
  Deque free = deque_field(self, n.free_devices);
  py::object devices = getattr(request, n.allocated_gpu_devices);
  if (PyList_CheckExact(devices.ptr())) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(devices.ptr()); ++i)
      free.append(PyList_GET_ITEM(devices.ptr(), i));
  } else {
    py::object it = steal(PyObject_GetIter(devices.ptr()));
    while (PyObject* d = PyIter_Next(it.ptr())) free.append(steal(d));
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  call_method(request, n.complete, now(self));
  return py::none();
}

py::object do_schedule(Call& a) {
  py::handle self = a[0];
  Deque requests = deque_field(self, n.requests);
  Deque free = deque_field(self, n.free_devices);
  while (requests.size() > 0) {
    py::object head = requests.front();
    py::object count_obj = getattr(head, n.required_gpu_count);
    if (exceeds(count_obj, free.size())) return py::none();
    Py_ssize_t count = PyNumber_AsSsize_t(count_obj.ptr(), PyExc_OverflowError);
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    requests.popleft();
    py::list taken;
    try {
      for (Py_ssize_t i = 0; i < count; ++i) taken.append(free.pop());
      call_method(head, n.complete, taken, now(self));
    } catch (py::error_already_set&) {
      // A grant that failed is no grant: the records and the head return to
      // where they were, and the error goes on to the caller.
      for (Py_ssize_t i = PyList_GET_SIZE(taken.ptr()) - 1; i >= 0; --i)
        free.append(PyList_GET_ITEM(taken.ptr(), i));
      requests.appendleft(head);
      throw;
    }
  }
  return py::none();
}

}  // namespace

PYBIND11_MODULE(simple, m) {
  g_module = m.ptr();
  Py_INCREF(g_module);
  n = Names{intern("_free_gpu_devices"), intern("_requests"), intern("_clock"), intern("time"),
            intern("all_gpu_devices"), intern("required_gpu_count"), intern("allocated_gpu_devices"),
            intern("complete"), intern("append"), intern("appendleft"), intern("pop"),
            intern("popleft"), intern("remove")};
  py::object deque = py::module_::import("collections").attr("deque");
  m.attr("deque") = deque;
  Deque::type = reinterpret_cast<PyTypeObject*>(deque.ptr());
  auto method = [&](const char* name) { return py::object(deque.attr(name)).release().ptr(); };
  Deque::methods = {method("append"), method("pop"), method("popleft"), method("appendleft")};
  m.attr("ABCMeta") = py::module_::import("abc").attr("ABCMeta");
  py::module_::import("halvex.drevan");
  m.attr("Config") = py::module_::import("halvex.config").attr("Config");
  m.attr("Scheduler") = py::module_::import("halvex.scheduler").attr("Scheduler");

  ClassBuilder c(m, "SimpleScheduler", py::make_tuple(m.attr("Scheduler")), m.attr("ABCMeta"));
  c.doc(kClassDoc);
  c.method("__init__", {"self", "config", "all_gpu_devices", "clock"}, init, kInitDoc);
  c.method("handle_allocate_request", {"self", "request"}, handle_allocate_request, kAllocateDoc);
  c.method("cancel_allocate_request", {"self", "request"}, cancel_allocate_request, kCancelDoc);
  c.method("handle_release_request", {"self", "request"}, handle_release_request, kReleaseDoc);
  c.method("do_schedule", {"self"}, do_schedule, kScheduleDoc);
  g_cls = c.build();
}
