// Support shared by the scheduling policies: their fields, the numbers they
// compare, stable sorts by a key, identity searches in lists and deques, the
// operations on their queues, and the module and class set-up every policy
// module makes. Python operations themselves are the glue's.
//
// Every operation keeps Python's semantics (numbers are compared and added by
// Python itself, so int and float mix exactly); the helpers only keep the
// interpreter out of the loops.
#pragma once

#include "glue/glue.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <vector>

namespace policy {

namespace py = pybind11;
using glue::attr;
using glue::borrow;
using glue::call;
using glue::call_method;
using glue::steal;
using glue::truthy;

// ---------------------------------------------------------------- fields

// The fields that several policies keep: the free pool, the queue and the
// backfill candidates.
inline PyObject* k_free() { return GLUE_NAME("_free_gpu_devices"); }
inline PyObject* k_requests() { return GLUE_NAME("_requests"); }
inline PyObject* k_candidates() { return GLUE_NAME("_backfill_requests"); }

// The instance dictionary of a policy, where its fields live.
class Fields {
 public:
  explicit Fields(py::handle self) : self_(self), dict_(glue::dict_of(self)) {}
  // A field; AttributeError when it is missing, as attribute access would raise.
  py::object operator[](PyObject* name) const {
    PyObject* v = PyDict_GetItemWithError(dict_.ptr(), name);
    if (!v) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return attr(self_, name);
    }
    return borrow(v);
  }
  void set(PyObject* name, py::handle value) {
    if (PyDict_SetItem(dict_.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
  }

 private:
  py::handle self_;
  py::dict dict_;
};

// ---------------------------------------------------------------- numbers

inline py::object int_(long long v) { return steal(PyLong_FromLongLong(v)); }
inline py::object zero() { return int_(0); }
// `value == 1`, as Python compares.
inline bool is_one(py::handle value) { return glue::eq(value, GLUE_ONCE(int_(1))); }
// 2**63 - 1, the busy-without-estimate mark.
inline py::object sentinel() { return borrow(GLUE_ONCE(int_(LLONG_MAX)).ptr()); }
// A count compared with the length of a container, as Python compares them.
inline bool count_greater(py::handle count, Py_ssize_t n) {
  if (PyLong_CheckExact(count.ptr())) {
    int overflow = 0;
    long long c = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
    if (overflow) return overflow > 0;
    if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
    return c > n;
  }
  return glue::gt(count, int_(n));
}
// How often `for _ in range(n)` runs: n by `__index__`, 0 when negative,
// LLONG_MAX when larger than that (a loop that long ends on other grounds).
inline long long repeat_count(py::handle n) {
  py::object i = steal(PyNumber_Index(n.ptr()));
  int overflow = 0;
  long long c = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (overflow) return overflow > 0 ? LLONG_MAX : 0;
  if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
  return c < 0 ? 0 : c;
}

// ---------------------------------------------------------------- sorting

// `a < b` as Python compares, natively for exact ints that fit 64 bits.
inline bool less(py::handle a, py::handle b) {
  if (PyLong_CheckExact(a.ptr()) && PyLong_CheckExact(b.ptr())) {
    int oa = 0, ob = 0;
    long long x = PyLong_AsLongLongAndOverflow(a.ptr(), &oa);
    long long y = PyLong_AsLongLongAndOverflow(b.ptr(), &ob);
    if (!oa && !ob) return x < y;
  }
  return glue::lt(a, b);
}

// Stable ascending order of `keys` by Python's `<`: the positions, in the
// order that `sorted(range(n), key=keys.__getitem__)` gives. Exact ints that
// fit 64 bits compare natively; anything else through Python.
inline std::vector<uint32_t> stable_order(const std::vector<py::object>& keys) {
  std::vector<uint32_t> order(keys.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<long long> native(keys.size());
  bool all_native = true;
  for (size_t i = 0; i < keys.size() && all_native; ++i) {
    PyObject* k = keys[i].ptr();
    int overflow = 0;
    if (!PyLong_CheckExact(k)) {
      all_native = false;
    } else {
      native[i] = PyLong_AsLongLongAndOverflow(k, &overflow);
      if (overflow) all_native = false;
    }
  }
  if (all_native) {
    if (std::is_sorted(native.begin(), native.end())) return order;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return native[a] < native[b]; });
  } else {
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return glue::lt(keys[a], keys[b]); });
  }
  return order;
}

inline bool is_identity(const std::vector<uint32_t>& order) {
  for (uint32_t i = 0; i < order.size(); ++i)
    if (order[i] != i) return false;
  return true;
}

// The items of a sequence as a vector of new references.
inline std::vector<py::object> items(py::handle seq) {
  py::object fast = steal(PySequence_Fast(seq.ptr(), "expected an iterable"));
  Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  PyObject** raw = PySequence_Fast_ITEMS(fast.ptr());
  std::vector<py::object> out;
  out.reserve(n);
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(borrow(raw[i]));
  return out;
}

// ---------------------------------------------------------------- readings
//
// What a pass asks per GPU (a record's figure, the request's history and
// resident memory, the base's node filter) is answered here without a Python
// call where the answer is the platform's own: a method that the object's
// class inherits unchanged (and the instance does not replace) is read as its
// body reads, and a figure that an inventory record keeps in its dictionary
// behind a native property is read from the dictionary. Anything else, a
// subclass's own method or another kind of record, is asked through Python.

// The platform's own callables and the inventory's field properties, bound at
// module load and kept for the process's life.
struct Platform {
  PyObject* filter = nullptr;       // Scheduler.filter_gpu_devices_by_node
  PyObject* node_of = nullptr;      // halvex.scheduler.node_of
  PyObject* scheduler_ns = nullptr; // halvex.scheduler's namespace
  PyObject* contained = nullptr;    // GPUAllocateRequest.is_contained_in_history
  PyObject* resident_of = nullptr;  // GPUAllocateRequest.resident_memory_of
  PyObject* field_properties = nullptr;  // halvex.drevan: property -> field
};
inline Platform& platform() {
  static Platform p;
  return p;
}
inline void bind_platform() {
  Platform& p = platform();
  if (p.filter) return;
  py::module_ scheduler = py::module_::import("halvex.scheduler");
  auto keep = [](py::object o) { return o.release().ptr(); };
  p.scheduler_ns = keep(scheduler.attr("__dict__"));
  p.node_of = keep(scheduler.attr("node_of"));
  p.filter = keep(attr(scheduler.attr("Scheduler"), GLUE_NAME("__dict__"))["filter_gpu_devices_by_node"]);
  py::object request = scheduler.attr("GPUAllocateRequest").attr("__dict__");
  p.contained = keep(request["is_contained_in_history"]);
  p.resident_of = keep(request["resident_memory_of"]);
  p.field_properties = keep(py::module_::import("halvex.drevan").attr("_field_properties"));
}

// The instance dictionary of `obj`, or null when it has none.
inline py::object instance_dict(py::handle obj) {
  PyObject* d = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (!d) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
  }
  return steal(d);
}

// Whether `obj.name` is `fn` bound to `obj`: plain attribute lookup, `fn` found
// on the class, and no instance attribute of that name.
inline bool inherits(py::handle obj, PyObject* name, PyObject* fn) {
  PyTypeObject* t = Py_TYPE(obj.ptr());
  if (t->tp_getattro != PyObject_GenericGetAttr || _PyType_Lookup(t, name) != fn) return false;
  py::object d = instance_dict(obj);
  if (!d) return true;
  if (PyDict_GetItemWithError(d.ptr(), name)) return false;
  if (PyErr_Occurred()) throw py::error_already_set();
  return true;
}

// `record.<name>`; read from the record's dictionary when a field property of
// the inventory answers it. With `missing` given, that is what a record
// without the attribute gives, as `getattr(record, name, missing)` does. The
// last property found is remembered with its field, so that a pass over
// records of one kind looks each up in the class's method cache only.
class Figure {
 public:
  explicit Figure(const char* name) : name_(PyUnicode_InternFromString(name)) {}

  // The figure as the record's dictionary holds it (borrowed), or null when
  // only Python can answer it; runs no Python code of its own (a dictionary
  // that CPython 3.11 makes on first use is an allocation, see CollectorOff).
  PyObject* peek(py::handle record) {
    PyObject* field = field_of(Py_TYPE(record.ptr()));
    return field ? read(record.ptr(), field) : nullptr;
  }

  // `field` of the record's dictionary (borrowed), or null when it has none.
  // Records of one kind keep their fields in one order, so the entry where
  // the field stood last time is looked at first: when its key is the field
  // itself, its value is the field's (a key stands in one entry only). Any
  // other answer costs the usual search, which notes where the field stands.
  PyObject* read(PyObject* record, PyObject* field) {
    PyObject** d = _PyObject_GetDictPtr(record);
    if (!d || !*d) return nullptr;
    PyObject *k, *v;
    Py_ssize_t pos = at_;
    if (pos >= 0 && PyDict_Next(*d, &pos, &k, &v) && k == field) return v;
    PyObject* found = PyDict_GetItemWithError(*d, field);
    if (!found) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return nullptr;
    }
    at_ = -1;
    for (Py_ssize_t next = 0, entry = 0; PyDict_Next(*d, &next, &k, &v); entry = next)
      if (k == field) {
        at_ = entry;
        break;
      }
    return found;
  }

  py::object operator()(py::handle record, py::handle missing = py::handle()) {
    if (PyObject* v = peek(record)) return borrow(v);
    if (!missing) return attr(record, name_);
    PyObject* v = PyObject_GetAttr(record.ptr(), name_);
    if (v) return steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return borrow(missing.ptr());
  }

  // The field behind `name` on records of type `t`, or null. The answer for
  // the last type asked holds while the type keeps its version tag (a type
  // that is changed, or a base of it, gets a new one; tags are never reused).
  PyObject* field_of(PyTypeObject* t) {
    if (t == type_ && tag_ != 0 && t->tp_version_tag == tag_ && valid_tag(t)) return type_field_;
    if (t->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    PyObject* prop = _PyType_Lookup(t, name_);
    PyObject* field = nullptr;
    if (prop == property_) {
      field = field_;
    } else if (prop) {
      field = PyDict_GetItemWithError(platform().field_properties, prop);
      if (!field && PyErr_Occurred()) throw py::error_already_set();
      if (field) {
        // Both kept for the process's life: a remembered property is never
        // freed and then mistaken for another one at the same address.
        Py_INCREF(prop);
        Py_INCREF(field);
        property_ = prop;
        field_ = field;
      }
    }
    if (prop && valid_tag(t)) {
      type_ = t;
      tag_ = t->tp_version_tag;
      type_field_ = field;
    }
    return field;
  }

 private:
  static bool valid_tag(PyTypeObject* t) {
#ifdef Py_TPFLAGS_VALID_VERSION_TAG
    return PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG);
#else
    return t->tp_version_tag != 0;
#endif
  }

  PyObject* name_;
  Py_ssize_t at_ = -1;  // where the field stood in the last dictionary searched
  PyObject* property_ = nullptr;
  PyObject* field_ = nullptr;
  PyTypeObject* type_ = nullptr;  // the last type asked, by its version tag
  unsigned int tag_ = 0;
  PyObject* type_field_ = nullptr;
};

// The readers of the figures that the policies read.
#define POLICY_FIGURE(name)              \
  ([]() -> ::policy::Figure& {           \
    static ::policy::Figure reader(name); \
    return reader;                        \
  }())

// What a pass asks of one request, per GPU. Whether the request's methods are
// the platform's is settled once, when the view is made.
class RequestView {
 public:
  explicit RequestView(py::handle request)
      : request_(request),
        own_contained_(inherits(request, GLUE_NAME("is_contained_in_history"), platform().contained)),
        own_resident_(inherits(request, GLUE_NAME("resident_memory_of"), platform().resident_of)) {}

  py::handle request() const { return request_; }

  // `request.is_contained_in_history(index, device)`.
  py::object contained(py::handle index, py::handle device) const {
    if (own_contained_) {
      py::object last = attr(request_, GLUE_NAME("last_devices"));
      if (PyList_CheckExact(last.ptr()) && PyLong_CheckExact(index.ptr())) {
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow || i < 0 || i >= PyList_GET_SIZE(last.ptr())) return py::none();
        return py::bool_(PyList_GET_ITEM(last.ptr(), i) == device.ptr());
      }
    }
    return call_method(request_, GLUE_NAME("is_contained_in_history"), index, device);
  }

  // `request.resident_memory_of(device)`.
  py::object resident_of(py::handle device) const {
    if (own_resident_) {
      py::object held = attr(request_, GLUE_NAME("resident_memory"));
      if (PyDict_CheckExact(held.ptr())) {
        if (PyObject* v = PyDict_GetItemWithError(held.ptr(), device.ptr())) return borrow(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return int_(0);
      }
    }
    return call_method(request_, GLUE_NAME("resident_memory_of"), device);
  }

  // True when `resident_of` gives 0 for every device: the platform's method
  // over an empty mapping.
  bool holds_no_resident() const {
    if (!own_resident_) return false;
    py::object held = attr(request_, GLUE_NAME("resident_memory"));
    return PyDict_CheckExact(held.ptr()) && PyDict_GET_SIZE(held.ptr()) == 0;
  }

 private:
  py::handle request_;
  bool own_contained_, own_resident_;
};

// `self.filter_gpu_devices_by_node(node, devices[, excluded])`, a new list.
inline py::object filter_by_node(py::handle self, py::handle node, py::handle devices,
                                 py::handle excluded) {
  const Platform& p = platform();
  PyObject* node_of = PyDict_GetItemWithError(p.scheduler_ns, GLUE_NAME("node_of"));
  if (!node_of && PyErr_Occurred()) throw py::error_already_set();
  if (node_of != p.node_of || !PyList_CheckExact(devices.ptr()) ||
      !inherits(self, GLUE_NAME("filter_gpu_devices_by_node"), p.filter)) {
    return excluded ? call_method(self, GLUE_NAME("filter_gpu_devices_by_node"), node, devices, excluded)
                    : call_method(self, GLUE_NAME("filter_gpu_devices_by_node"), node, devices);
  }
  PyObject* any_node = PyDict_GetItemWithError(p.scheduler_ns, GLUE_NAME("ANY_NODE"));
  if (!any_node) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_NameError, GLUE_NAME("ANY_NODE"));
    throw py::error_already_set();
  }
  std::vector<PyObject*> left_out;
  if (excluded && truthy(excluded))
    for (auto& d : items(excluded)) left_out.push_back(d.ptr());
  std::sort(left_out.begin(), left_out.end());
  bool any = node.ptr() == any_node;
  py::handle none = any_node;
  Figure& address = POLICY_FIGURE("address");
  py::list out;
  Py_ssize_t n = PyList_GET_SIZE(devices.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::handle d = PyList_GET_ITEM(devices.ptr(), i);
    if (std::binary_search(left_out.begin(), left_out.end(), d.ptr())) continue;
    if (!any && !glue::eq(address(d, none), node)) continue;
    if (PyList_Append(out.ptr(), d.ptr()) < 0) throw py::error_already_set();
  }
  return std::move(out);
}

// `items` sorted stably by the figure `key` of each, ascending; sets
// `changed` when the order differs from the given one.
inline std::vector<py::object> sorted_by_figure(std::vector<py::object> objs, Figure& key,
                                                bool* changed = nullptr) {
  // Exact ints that fit 64 bits, read from the records' dictionaries, sort
  // natively; anything else through Python, each figure read once.
  std::vector<long long> native;
  native.reserve(objs.size());
  for (auto& o : objs) {
    PyObject* v = key.peek(o);
    if (!v || !PyLong_CheckExact(v)) break;
    int overflow = 0;
    long long k = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow) break;
    native.push_back(k);
  }
  std::vector<uint32_t> order;
  if (native.size() == objs.size()) {
    if (std::is_sorted(native.begin(), native.end())) {
      if (changed) *changed = false;
      return objs;
    }
    order.resize(objs.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return native[a] < native[b]; });
  } else {
    std::vector<py::object> keys;
    keys.reserve(objs.size());
    for (auto& o : objs) keys.push_back(key(o));
    order = stable_order(keys);
  }
  bool same = is_identity(order);
  if (changed) *changed = !same;
  if (same) return objs;
  std::vector<py::object> out;
  out.reserve(objs.size());
  for (uint32_t i : order) out.push_back(objs[i]);
  return out;
}

// Holds the cyclic collector off while it lives: an allocation then cannot
// start a collection, whose finalizers would run Python code.
class CollectorOff {
 public:
  CollectorOff() : was_on_(PyGC_Disable()) {}
  ~CollectorOff() {
    if (was_on_) PyGC_Enable();
  }
  CollectorOff(const CollectorOff&) = delete;
  CollectorOff& operator=(const CollectorOff&) = delete;

 private:
  int was_on_;
};

// The devices of a pool least figure first, as
// `sorted(pool, key=lambda d: d.<figure>)` orders them, handed out one at a
// time and ordered only as far as they are asked for: a pass that takes the
// first few devices of a large pool reads each figure once, sorts none of it
// and holds only what it hands out.
//
// Where the pool is a list and every figure an exact int of 64 bits behind a
// field property, one pass reads them all while no Python code can run (the
// collector is held off), from the list's items as they stand. The order is
// then known at once where the figures ascend, else settled a prefix at a
// time, ties by position. A device is handed out while it still stands where
// its figure was read; once Python code has changed the list under the
// order, the devices not handed out yet are ordered anew as the list then
// stands. Anything else is read through Python and sorted whole, as
// `sorted_by_figure` does.
class LeastFirst {
 public:
  LeastFirst(py::handle pool, Figure& key)
      : key_(key),
        list_(PyList_CheckExact(pool.ptr()) ? borrow(pool.ptr())
                                            : steal(PySequence_List(pool.ptr()))) {
    live_ = scan();
    if (!live_) held_ = sorted_by_figure(items(list_), key_);
  }

  // Whether every device has been handed out.
  bool done() const { return next_ >= (live_ ? seen_.size() : held_.size()); }

  // The next device, held while this lives, or a null handle after the last.
  py::handle next() {
    if (!live_) return next_ < held_.size() ? py::handle(held_[next_++]) : py::handle();
    if (next_ >= seen_.size()) return py::handle();
    if (!ascending_ && next_ >= settled_) settle(std::max({next_ + 1, settled_ * 2, size_t(8)}));
    size_t at = ascending_ ? next_ : order_[next_];
    PyObject* d = seen_[at].device;
    if (PyList_GET_SIZE(list_.ptr()) != static_cast<Py_ssize_t>(seen_.size()) ||
        PyList_GET_ITEM(list_.ptr(), at) != d) {
      reorder();
      return next();
    }
    ++next_;
    given_.push_back(borrow(d));
    return d;
  }

 private:
  // Reads every figure natively; false when one needs Python.
  bool scan() {
    CollectorOff off;
    Py_ssize_t n = PyList_GET_SIZE(list_.ptr());
    PyObject** raw = PySequence_Fast_ITEMS(list_.ptr());
    seen_.reserve(n);
    PyTypeObject* type = nullptr;
    PyObject* field = nullptr;
    PyObject* last = nullptr;
    long long value = 0, previous = LLONG_MIN;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* o = raw[i];
      if (Py_TYPE(o) != type) {
        type = Py_TYPE(o);
        field = key_.field_of(type);
      }
      PyObject* v = field ? key_.read(o, field) : nullptr;
      if (!v) return false;
      if (v != last) {
        int overflow = 0;
        if (!PyLong_CheckExact(v)) return false;
        value = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow) return false;
        last = v;
      }
      if (value < previous) ascending_ = false;
      previous = value;
      seen_.push_back({o, value});
    }
    if (!ascending_) {
      order_.resize(seen_.size());
      for (size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<uint32_t>(i);
    }
    return true;
  }

  // Orders the first `n` positions: the least of the devices not yet placed,
  // by figure and then by position.
  void settle(size_t n) {
    n = std::min(n, order_.size());
    const std::vector<Seen>& s = seen_;
    std::partial_sort(order_.begin() + settled_, order_.begin() + n, order_.end(),
                      [&s](uint32_t a, uint32_t b) {
                        return s[a].figure < s[b].figure || (s[a].figure == s[b].figure && a < b);
                      });
    settled_ = n;
  }

  // The devices of the list as it stands that were not handed out, sorted.
  void reorder() {
    std::vector<py::object> rest;
    for (auto& d : items(list_)) {
      bool given = false;
      for (auto& g : given_) given = given || g.ptr() == d.ptr();
      if (!given) rest.push_back(d);
    }
    live_ = false;
    next_ = 0;
    held_ = sorted_by_figure(std::move(rest), key_);
  }

  Figure& key_;
  py::object list_;
  bool live_ = false, ascending_ = true;
  size_t next_ = 0, settled_ = 0;
  struct Seen {
    PyObject* device;  // the list's item, unheld, when its figure was read
    long long figure;
  };
  std::vector<Seen> seen_;
  std::vector<uint32_t> order_;
  std::vector<py::object> given_, held_;
};

// ---------------------------------------------------------------- containers

inline py::list to_pylist(const std::vector<py::object>& objs) {
  py::list out(objs.size());
  for (size_t i = 0; i < objs.size(); ++i) {
    PyObject* o = objs[i].ptr();
    Py_INCREF(o);
    PyList_SET_ITEM(out.ptr(), i, o);
  }
  return out;
}
inline py::list one(py::handle obj) { return to_pylist({borrow(obj.ptr())}); }

// Position of `obj` (by identity) in a list, or -1.
inline Py_ssize_t list_find(py::handle list, py::handle obj) {
  Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  for (Py_ssize_t i = 0; i < n; ++i)
    if (PyList_GET_ITEM(list.ptr(), i) == obj.ptr()) return i;
  return -1;
}
inline bool contains_identity(py::handle seq, py::handle obj) {
  if (PyList_CheckExact(seq.ptr())) return list_find(seq, obj) >= 0;
  for (auto& o : items(seq))
    if (o.ptr() == obj.ptr()) return true;
  return false;
}
inline void list_append(py::handle list, py::handle obj) {
  if (PyList_Append(list.ptr(), obj.ptr()) < 0) throw py::error_already_set();
}
inline void del_item(py::handle seq, Py_ssize_t i) {
  if (PySequence_DelItem(seq.ptr(), i) < 0) throw py::error_already_set();
}
// Removes `obj` (by identity) from a list; false when it is not there.
inline bool list_discard(py::handle list, py::handle obj) {
  Py_ssize_t i = list_find(list, obj);
  if (i < 0) return false;
  del_item(list, i);
  return true;
}
// Replaces the contents of a list in place.
inline void list_assign(py::handle list, const std::vector<py::object>& objs) {
  py::list fresh = to_pylist(objs);
  if (PyList_SetSlice(list.ptr(), 0, PyList_GET_SIZE(list.ptr()), fresh.ptr()) < 0)
    throw py::error_already_set();
}

inline void deque_append(py::handle dq, py::handle obj) { call_method(dq, GLUE_NAME("append"), obj); }
inline void deque_appendleft(py::handle dq, py::handle obj) {
  call_method(dq, GLUE_NAME("appendleft"), obj);
}
inline py::object deque_pop(py::handle dq) { return call_method(dq, GLUE_NAME("pop")); }
inline py::object deque_popleft(py::handle dq) { return call_method(dq, GLUE_NAME("popleft")); }
inline py::object item(py::handle seq, Py_ssize_t i) {
  return steal(PySequence_GetItem(seq.ptr(), i));
}
// Replaces the contents of a deque in place.
inline void deque_assign(py::handle dq, const std::vector<py::object>& objs) {
  call_method(dq, GLUE_NAME("clear"));
  call_method(dq, GLUE_NAME("extend"), to_pylist(objs));
}
// Position of `obj` (by identity) in any iterable, or -1.
inline Py_ssize_t find_identity(py::handle seq, py::handle obj) {
  py::object it = steal(PyObject_GetIter(seq.ptr()));
  Py_ssize_t i = 0;
  while (PyObject* o = PyIter_Next(it.ptr())) {
    bool hit = o == obj.ptr();
    Py_DECREF(o);
    if (hit) return i;
    ++i;
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return -1;
}
// Whether `a == b` can hold only when `a is b`: neither type has an equality
// of its own, so Python's comparison falls back to identity.
inline bool compares_by_identity(PyObject* a, PyObject* b) {
  richcmpfunc object_compare = PyBaseObject_Type.tp_richcompare;
  return Py_TYPE(a)->tp_richcompare == object_compare &&
         Py_TYPE(b)->tp_richcompare == object_compare;
}
// Removes the first entry of a deque that is or equals `obj`, as
// `deque.remove` does, and returns it; ValueError (deque.remove's own) when
// there is none. Entries that can only equal `obj` by identity are told
// apart without a comparison, so a long queue is a pointer scan.
inline py::object deque_remove(py::handle dq, py::handle obj) {
  py::object it = steal(PyObject_GetIter(dq.ptr()));
  Py_ssize_t i = 0;
  while (PyObject* o = PyIter_Next(it.ptr())) {
    py::object entry = steal(o);
    if (o == obj.ptr() || (!compares_by_identity(o, obj.ptr()) && glue::eq(entry, obj))) {
      it = py::object();
      del_item(dq, i);
      return entry;
    }
    ++i;
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  call_method(dq, GLUE_NAME("remove"), obj);  // raises the ValueError
  return borrow(obj.ptr());
}
// Removes `obj` (by identity) from a deque, wherever it stands.
inline void deque_remove_identity(py::handle dq, py::handle obj) {
  Py_ssize_t i = find_identity(dq, obj);
  if (i < 0) {
    deque_remove(dq, obj);
    return;
  }
  del_item(dq, i);
}

// Takes each device of `taken` (by identity) out of a list or deque; the rest
// keeps its order.
inline void take_out(py::handle pool, py::handle taken) {
  for (auto& d : items(taken)) {
    Py_ssize_t i = PyList_CheckExact(pool.ptr()) ? list_find(pool, d) : find_identity(pool, d);
    if (i >= 0) del_item(pool, i);
  }
}

// The devices of a list that lie on `node`, as the base's
// `filter_gpu_devices_by_node(node, devices[, excluded])` gives them, one at a
// time. The filter keeps the list's order, so what it finds in a prefix of
// the list is the start of what it would find in the whole list: it is asked
// of a prefix long enough for the devices wanted so far (at first `hint`
// beyond the excluded ones), doubled as more are wanted, so that a pass that
// needs the first few devices of a large pool does not filter all of it.
// `grow(n)` returns the list, made at least `n` long where it can be (it may
// be made on demand), and whether it holds every device there is.
template <class Grow>
class NodeScan {
 public:
  NodeScan(py::handle self, py::handle node, py::handle excluded, Py_ssize_t hint, Grow grow)
      : self_(self), node_(node), excluded_(excluded), hint_(hint), grow_(std::move(grow)) {}

  // The `i`-th device on the node (from 0), or a null handle when there is none.
  py::handle operator[](size_t i) {
    while (i >= found_.size() && !whole_) {
      Py_ssize_t extra = excluded_ ? glue::size(excluded_) : 0;
      Py_ssize_t want = std::max({asked_ * 2, static_cast<Py_ssize_t>(i) + 1 + extra, hint_ + extra});
      auto [devices, complete] = grow_(want);
      Py_ssize_t n = PyList_GET_SIZE(devices.ptr());
      whole_ = complete && n <= want;
      asked_ = std::min(n, want);
      py::object prefix =
          asked_ == n ? py::object(devices) : steal(PyList_GetSlice(devices.ptr(), 0, asked_));
      found_ = items(filter_by_node(self_, node_, prefix, excluded_));
    }
    return i < found_.size() ? py::handle(found_[i]) : py::handle();
  }

 private:
  py::handle self_, node_, excluded_;
  Py_ssize_t hint_;
  Grow grow_;
  std::vector<py::object> found_;
  Py_ssize_t asked_ = 0;
  bool whole_ = false;
};
template <class Grow>
NodeScan<Grow> node_scan(py::handle self, py::handle node, py::handle excluded, Py_ssize_t hint,
                         Grow grow) {
  return NodeScan<Grow>(self, node, excluded, hint, std::move(grow));
}

// `self._clock.time`, read anew.
inline py::object now(py::handle self) {
  return attr(attr(self, GLUE_NAME("_clock")), GLUE_NAME("time"));
}

// ---------------------------------------------------------------- module and class

// What a policy module keeps: its namespace (for call-time lookups) and its class.
struct Module {
  glue::Globals global;
  py::handle cls;  // the policy class, kept for the process's life
};

// Binds the module's namespace and loads what a policy module loads: `deque`,
// the GPU inventory `halvex.drevan`, the configuration record `Config` and the
// policy base `Scheduler`.
inline void load_platform(Module& mod, py::module_& m) {
  mod.global.bind(m);
  bind_platform();
  m.attr("deque") = py::module_::import("collections").attr("deque");
  m.attr("GPUDevice") = py::module_::import("halvex.drevan").attr("GPUDevice");
  m.attr("Config") = py::module_::import("halvex.config").attr("Config");
  m.attr("Scheduler") = py::module_::import("halvex.scheduler").attr("Scheduler");
}

// A builder for a policy class over the module's `Scheduler`, with its metaclass.
inline glue::ClassBuilder policy_class(py::module_& m, const char* name, const char* doc) {
  py::object base = m.attr("Scheduler");
  glue::ClassBuilder c(m, name, py::make_tuple(base), borrow((PyObject*)Py_TYPE(base.ptr())));
  c.doc(doc);
  return c;
}

// Builds the class and keeps it for `super()` in the constructor.
inline void finish(Module& mod, glue::ClassBuilder& c) { mod.cls = c.build().release(); }

// The constructor `(config, all_gpu_devices, clock)`: the base constructor
// with the three values first (a device list that is not a list is refused
// when `list_only`), then `fields(f, devices)` sets the policy's own fields,
// in their order, from the base's `all_gpu_devices`.
inline void add_constructor(glue::ClassBuilder& c, const Module& mod, bool list_only,
                            void (*fields)(Fields& f, py::handle devices), const char* doc) {
  const Module* module = &mod;
  c.method(
      "__init__", {"self", "config", "all_gpu_devices", "clock"},
      [module, list_only, fields](glue::Call& a) {
        auto [self, config, all_gpu_devices, clock] = a.params<4>();
        if (list_only) glue::to_list(all_gpu_devices, "all_gpu_devices");
        call(glue::super_attr(module->cls, self, "__init__"), config, all_gpu_devices, clock);
        Fields f(self);
        fields(f, attr(self, GLUE_NAME("all_gpu_devices")));
        return py::none();
      },
      doc);
}

// `deque(items)`, by the module's `deque`.
inline py::object new_deque(const Module& mod, py::handle items = py::handle()) {
  py::object deque = mod.global("deque");
  return items ? call(deque, items) : call(deque);
}

// ---------------------------------------------------------------- estimate queues
//
// The backfill and affinity policies keep every waiting request in a queue and
// those that had a run-time estimate when they were queued also in a list of
// backfill candidates. Which of the two a request joined is settled at queue
// time: grants and cancels take it out of the candidates by membership, never
// by testing its estimate again, so the two stay in step whatever the
// request's estimate does while it waits.

// Appends `obj` to a list or a deque.
inline void append(py::handle seq, py::handle obj) {
  if (PyList_CheckExact(seq.ptr()))
    list_append(seq, obj);
  else
    deque_append(seq, obj);
}

// One entry per device, all 0 (free), in the devices' order.
inline py::dict idle_times(py::handle devices) {
  py::dict times;
  py::object zero_ = zero();
  for (auto& d : items(devices))
    if (PyDict_SetItem(times.ptr(), d.ptr(), zero_.ptr()) < 0) throw py::error_already_set();
  return times;
}

// Queues the request; a candidate when its estimate is present (not None, not 0).
inline void queue_request(py::handle requests, py::handle candidates, py::handle request) {
  deque_append(requests, request);
  if (truthy(attr(request, GLUE_NAME("execution_time")))) list_append(candidates, request);
}

// Withdraws the first queued entry equal to the request from both lists;
// ValueError when none is queued.
inline void cancel_request(py::handle requests, py::handle candidates, py::handle request) {
  py::object removed = deque_remove(requests, request);
  list_discard(candidates, removed);
}

// Puts the released devices back at the end of the pool with end time 0, then
// completes the release at the current time.
inline void release_devices(py::handle self, py::handle free, py::handle times, py::handle request) {
  py::object zero_ = zero();
  for (auto& d : items(attr(request, GLUE_NAME("allocated_gpu_devices")))) {
    append(free, d);
    if (PyObject_SetItem(times.ptr(), d.ptr(), zero_.ptr()) < 0) throw py::error_already_set();
  }
  call_method(request, GLUE_NAME("complete"), now(self));
}

// After a grant as head: each device is busy until estimate + grant time, or
// without an expected end (2**63 - 1) when the request has no estimate.
inline void record_end_times(py::handle times, py::handle request, py::handle devices) {
  py::object et = attr(request, GLUE_NAME("execution_time"));
  py::object until =
      truthy(et) ? glue::add(et, attr(request, GLUE_NAME("last_gpu_allocated_time"))) : sentinel();
  for (auto& d : items(devices))
    if (PyObject_SetItem(times.ptr(), d.ptr(), until.ptr()) < 0) throw py::error_already_set();
}

// True when some device has an end time other than 0.
inline bool any_busy(py::handle times) {
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  py::object zero_ = zero();
  while (PyDict_Next(times.ptr(), &pos, &key, &value))
    if (glue::ne(value, zero_)) return true;
  return false;
}

// The backfill candidates that this pass may grant, in the order they are
// tried: ascending by device time, GPUs x estimate, stably, so equal keys keep
// arrival order. A candidate is left out when it has no estimate, when it
// would end after the head's start (`estimate + now_time > start`), or, with
// `free_count` given, when it needs more GPUs than are free: none of these
// changes during a pass (the free pool only shrinks), so they are the
// candidates a pass over all of them in that order would try.
struct Candidates {
  std::vector<py::object> requests, gpus;
};
inline Candidates eligible_candidates(py::handle candidates, py::handle now_time, py::handle start,
                                      Py_ssize_t free_count = -1) {
  std::vector<py::object> requests, gpus, keys;
  for (auto& r : items(candidates)) {
    py::object et = attr(r, GLUE_NAME("execution_time"));
    if (!truthy(et) || !glue::le(glue::add(et, now_time), start)) continue;
    py::object n = attr(r, GLUE_NAME("required_gpu_count"));
    if (free_count >= 0 && count_greater(n, free_count)) continue;
    keys.push_back(glue::mul(n, et));
    requests.push_back(r);
    gpus.push_back(std::move(n));
  }
  Candidates c;
  for (uint32_t i : stable_order(keys)) {
    c.requests.push_back(std::move(requests[i]));
    c.gpus.push_back(std::move(gpus[i]));
  }
  return c;
}

// Grants a backfilled candidate, whose devices have left the free pool: out of
// both queues first, wherever it stands, then `complete` with the clock read anew.
inline void grant_candidate(py::handle self, py::handle requests, py::handle candidates,
                            py::handle request, py::handle devices) {
  list_discard(candidates, request);
  deque_remove_identity(requests, request);
  call_method(request, GLUE_NAME("complete"), devices, now(self));
}

// ---------------------------------------------------------------- methods

// A method of `self` alone that returns None.
inline void add_procedure(glue::ClassBuilder& c, const char* name, void (*body)(py::handle),
                          const char* doc) {
  c.method(
      name, {"self"},
      [body](glue::Call& a) {
        auto [self] = a.params<1>();
        body(self);
        return py::none();
      },
      doc);
}

// A method of `self` and a request that returns None.
inline void add_request_procedure(glue::ClassBuilder& c, const char* name,
                                  std::function<void(py::handle, py::handle)> body,
                                  const char* doc) {
  c.method(
      name, {"self", "request"},
      [body](glue::Call& a) {
        auto [self, request] = a.params<2>();
        body(self, request);
        return py::none();
      },
      doc);
}

// A method of `self` and a request that returns the list `body` gives.
inline void add_request_query(glue::ClassBuilder& c, const char* name,
                              py::list (*body)(py::handle, py::handle), const char* doc) {
  c.method(
      name, {"self", "request"},
      [body](glue::Call& a) {
        auto [self, request] = a.params<2>();
        return py::object(body(self, request));
      },
      doc);
}

// Withdraws the first queued entry equal to the request; ValueError when none is.
inline void cancel_queued(py::handle self, py::handle request) {
  deque_remove(Fields(self)[k_requests()], request);
}

// The request operations of a policy with estimate queues, over its fields
// `_free_gpu_devices`, `_requests`, `_backfill_requests` and `times_field`.
inline void add_estimate_queue_methods(glue::ClassBuilder& c, PyObject* times_field) {
  c.method(
      "handle_allocate_request", {"self", "request"},
      [](glue::Call& a) {
        auto [self, request] = a.params<2>();
        Fields f(self);
        queue_request(f[k_requests()], f[k_candidates()], request);
        return py::object(py::bool_(true));
      },
      "Queue the request, as a backfill candidate when it has an execution time; True.");
  add_request_procedure(
      c, "cancel_allocate_request",
      [](py::handle self, py::handle request) {
        Fields f(self);
        cancel_request(f[k_requests()], f[k_candidates()], request);
      },
      "Withdraw a queued request; ValueError when it is not queued.");
  add_request_procedure(
      c, "handle_release_request",
      [times_field](py::handle self, py::handle request) {
        Fields f(self);
        release_devices(self, f[k_free()], f[times_field], request);
      },
      "Put the released devices back at the end of the free devices, idle, and complete the "
      "release.");
}

}  // namespace policy
