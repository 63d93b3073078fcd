// Support shared by the modules of the automatic mode (pemmet, virel, ulvane):
// type tests for torch objects, fast access to torch's WeakIdKeyDictionary,
// the evacuated-group lookup, and the marker of a running dispatch.
#pragma once

#include "glue/glue.hpp"

#include <string>
#include <vector>

namespace automatic {

namespace py = pybind11;

// ---------------------------------------------------------------- torch types

inline PyTypeObject* tensor_type() {
  return reinterpret_cast<PyTypeObject*>(
      GLUE_ONCE(glue::import("torch").attr("_C").attr("TensorBase")).ptr());
}
inline PyTypeObject* device_type() {
  return reinterpret_cast<PyTypeObject*>(
      GLUE_ONCE(glue::import("torch").attr("device")).ptr());
}
inline bool is_tensor(py::handle v) { return PyObject_TypeCheck(v.ptr(), tensor_type()); }
inline bool is_device(py::handle v) { return PyObject_TypeCheck(v.ptr(), device_type()); }

// `device.type == "cuda"` for a torch.device.
inline bool is_cuda_type(py::handle device) {
  py::object type = glue::attr(device, GLUE_NAME("type"));
  return PyUnicode_CompareWithASCIIString(type.ptr(), "cuda") == 0;
}

// ---------------------------------------------------------------- attributes and items

// `obj.<name> = value`.
inline void set_attr(py::handle obj, PyObject* name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// `mapping.get(key)`: the value, or None.
inline py::object get(py::handle mapping, py::handle key) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return value ? glue::borrow(value) : py::none();
  }
  return glue::call_method(mapping, GLUE_NAME("get"), key);
}

// `mapping[key] = value`.
inline void set_item(py::handle mapping, py::handle key, py::handle value) {
  if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// `func(*args, **kwargs)` with a tuple and a dict as they are.
inline py::object apply(py::handle func, py::handle args, py::handle kwargs) {
  return glue::steal(PyObject_Call(func.ptr(), args.ptr(), kwargs.ptr()));
}

// ---------------------------------------------------------------- weak identity maps
//
// torch's WeakIdKeyDictionary keeps its entries in the plain dict `data`, keyed
// by WeakIdRef objects whose hash is the id of the key (an object's address)
// and which compare equal when they refer to the same live object. Its Python
// methods cost a WeakIdRef (a Python __init__) and Python frames for hashing
// and comparing per lookup; these helpers use `data` directly where the layout
// is that one, and the mapping's own methods for anything else.

inline py::handle weak_dict_type() {
  return GLUE_ONCE(glue::import("torch.utils.weak").attr("WeakIdKeyDictionary"));
}
inline py::handle weak_ref_type() {
  return GLUE_ONCE(glue::import("torch.utils.weak").attr("WeakIdRef"));
}

namespace detail {

// A probe: a weak reference used only to find an object in `data`, never
// stored as a new key. Its type derives from WeakIdRef with its hash (the
// object's address, as WeakIdRef's) and its equality (WeakIdRef's rule: the
// same live object, or the same reference) in C; a dict compares a stored
// WeakIdRef with an object of a subtype through the subtype's comparison
// first, so a lookup runs no Python code.
inline PyObject* probe_compare(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || !PyWeakref_Check(other)) Py_RETURN_NOTIMPLEMENTED;
  PyObject* a = PyWeakref_GetObject(self);
  PyObject* b = PyWeakref_GetObject(other);
  bool same = a != Py_None && b != Py_None ? a == b : self == other;
  return PyBool_FromLong(same == (op == Py_EQ));
}
inline Py_hash_t address_hash(PyObject* object) {
  // id(object) as a hash: an address is a non-negative Py_ssize_t, never -1.
  return static_cast<Py_hash_t>(reinterpret_cast<intptr_t>(object));
}
inline Py_hash_t probe_hash(PyObject* self) { return address_hash(PyWeakref_GetObject(self)); }
inline int probe_init(PyObject*, PyObject*, PyObject*) { return 0; }

inline py::object make_probe_type() {
  static PyType_Slot slots[] = {{Py_tp_richcompare, reinterpret_cast<void*>(probe_compare)},
                                {Py_tp_hash, reinterpret_cast<void*>(probe_hash)},
                                {Py_tp_init, reinterpret_cast<void*>(probe_init)},
                                {0, nullptr}};
  static PyType_Spec type_spec = {"tovik._WeakIdProbe", 0, 0, Py_TPFLAGS_DEFAULT, slots};
  py::tuple bases = py::make_tuple(weak_ref_type());
  return glue::steal(PyType_FromSpecWithBases(&type_spec, bases.ptr()));
}

// True when WeakIdRef is laid out as this code knows it: its __init__ only
// stores id(key) in its one slot `_id` and lets weakref do the rest.
inline bool known_weak_ref_layout() {
  py::object slots = py::getattr(weak_ref_type(), "__slots__", py::none());
  return py::isinstance<py::list>(slots) && py::len(slots) == 1 &&
         glue::eq(py::list(slots)[0], py::str("_id"));
}

}  // namespace detail

// A probe for `key`, or an empty object when `key` takes no weak references
// (it is then in no weak map).
inline py::object probe(py::handle key) {
  PyObject* p = PyObject_CallOneArg(GLUE_ONCE(detail::make_probe_type()).ptr(), key.ptr());
  if (p) return glue::steal(p);
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

// WeakIdRef(key, callback), made as its __init__ makes it but without running
// Python code.
inline py::object weak_id_ref(py::handle key, py::handle callback) {
  if (!glue::truthy(GLUE_ONCE(py::bool_(detail::known_weak_ref_layout()))))
    return glue::call(weak_ref_type(), key, callback);
  auto* type = reinterpret_cast<PyTypeObject*>(weak_ref_type().ptr());
  py::tuple args = py::make_tuple(key, callback);
  py::object ref = glue::steal(type->tp_new(type, args.ptr(), nullptr));
  py::object id = glue::steal(PyLong_FromVoidPtr(key.ptr()));
  if (PyObject_SetAttr(ref.ptr(), GLUE_NAME("_id"), id.ptr()) < 0) throw py::error_already_set();
  return ref;
}

// The `data` dict of a WeakIdKeyDictionary keyed by WeakIdRef (borrowed), or
// nullptr for any other mapping.
inline PyObject* weak_data(py::handle mapping) {
  if (Py_TYPE(mapping.ptr()) != reinterpret_cast<PyTypeObject*>(weak_dict_type().ptr()))
    return nullptr;
  py::dict fields = glue::dict_of(mapping);
  PyObject* data = PyDict_GetItemWithError(fields.ptr(), GLUE_NAME("data"));
  if (!data && PyErr_Occurred()) throw py::error_already_set();
  PyObject* ref_type = PyDict_GetItemWithError(fields.ptr(), GLUE_NAME("ref_type"));
  if (!ref_type && PyErr_Occurred()) throw py::error_already_set();
  if (!data || !PyDict_Check(data) || ref_type != weak_ref_type().ptr()) return nullptr;
  return data;  // borrowed from the instance dict, which the mapping keeps
}

// The object a weak reference points to, or an empty object when it is gone.
// Like WeakIdRef.__call__, a tensor's PyObject is handed back to Python's
// ownership (`_fix_weakref`) when torch had kept it alive on its own.
inline py::object referent(PyObject* ref) {
  PyObject* target = PyWeakref_GetObject(ref);
  if (!target) throw py::error_already_set();
  if (target == Py_None) return py::object();
  py::object out = glue::borrow(target);
  if (is_tensor(out)) glue::call_method(out, GLUE_NAME("_fix_weakref"));
  return out;
}

// False when nothing refers weakly to `key`, which is then in no weak map: the
// head of the object's weak-reference list, found by its type's
// tp_weaklistoffset as the interpreter finds it, is empty.
inline bool has_weak_refs(py::handle key) {
  Py_ssize_t offset = Py_TYPE(key.ptr())->tp_weaklistoffset;
  if (offset == 0) return false;
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(key.ptr()) + offset) != nullptr;
}

// The value stored in `data` for the object `key` (borrowed), or nullptr.
inline PyObject* weak_find(PyObject* data, py::handle key) {
  if (!has_weak_refs(key)) return nullptr;
  py::object p = probe(key);
  if (!p) return nullptr;
  PyObject* value = PyDict_GetItemWithError(data, p.ptr());
  if (!value && PyErr_Occurred()) throw py::error_already_set();
  return value;
}

// `mapping.get(key)` for a weak identity map: the value, or None.
inline py::object weak_get(py::handle mapping, py::handle key) {
  if (PyObject* data = weak_data(mapping)) {
    PyObject* value = weak_find(data, key);
    return value ? glue::borrow(value) : py::none();
  }
  return glue::call_method(mapping, GLUE_NAME("get"), key);
}

// `key in mapping`.
inline bool weak_contains(py::handle mapping, py::handle key) {
  if (PyObject* data = weak_data(mapping)) return weak_find(data, key) != nullptr;
  return glue::contains(mapping, key);
}

// `mapping[key] = value`. An entry that exists keeps its key (a write through
// the probe replaces only the value); a new one gets a WeakIdRef with the
// mapping's callback, which drops it when its key dies.
inline void weak_set(py::handle mapping, py::handle key, py::handle value) {
  if (PyObject* data = weak_data(mapping)) {
    py::object p = probe(key);
    if (p && PyDict_Contains(data, p.ptr()) == 1) return set_item(data, p, value);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object ref = weak_id_ref(key, glue::attr(mapping, GLUE_NAME("_remove")));
    return set_item(data, ref, value);
  }
  set_item(mapping, key, value);
}

// The live keys of a weak identity map, taken before any of them is used, so
// that what the caller does cannot change the map under the iteration.
inline std::vector<py::object> weak_keys(py::handle mapping) {
  std::vector<py::object> keys;
  if (PyObject* data = weak_data(mapping)) {
    std::vector<py::object> refs;
    refs.reserve(static_cast<size_t>(PyDict_GET_SIZE(data)));
    Py_ssize_t pos = 0;
    PyObject *ref, *value;
    while (PyDict_Next(data, &pos, &ref, &value)) refs.push_back(glue::borrow(ref));
    keys.reserve(refs.size());
    for (auto& r : refs)
      if (py::object key = referent(r.ptr())) keys.push_back(std::move(key));
    return keys;
  }
  py::object it = glue::steal(PyObject_GetIter(mapping.ptr()));
  while (PyObject* key = PyIter_Next(it.ptr())) keys.push_back(glue::steal(key));
  if (PyErr_Occurred()) throw py::error_already_set();
  return keys;
}

// ---------------------------------------------------------------- evacuated groups

// The tracer's evacuated groups (`evacuated_tensors_map`, user index to a weak
// identity set) as one call finds them, for asking about many tensors.
class EvacuatedGroups {
 public:
  explicit EvacuatedGroups(py::handle groups) {
    if (PyDict_CheckExact(groups.ptr())) {
      Py_ssize_t pos = 0;
      PyObject *index, *group;
      while (PyDict_Next(groups.ptr(), &pos, &index, &group))
        groups_.push_back({glue::borrow(index), glue::borrow(group), nullptr});
    } else {
      for (py::handle item : glue::call_method(groups, GLUE_NAME("items"))) {
        auto [index, group] = glue::unpack_pair(item);
        groups_.push_back({std::move(index), std::move(group), nullptr});
      }
    }
    for (auto& g : groups_) look_at(g);  // after the walk: this may run Python code
  }

  // True when some group holds an entry; else no tensor is evacuated.
  bool any() const { return any_; }

  // The first user index, in the map's order, whose group holds `tensor`, or None.
  py::object index_of(py::handle tensor) const {
    if (!any_ || !has_weak_refs(tensor)) return py::none();
    py::object p;
    for (auto& g : groups_) {
      if (!g.data) {
        if (glue::contains(g.group, tensor)) return g.index;
        continue;
      }
      if (!p && !(p = probe(tensor))) return py::none();
      if (PyDict_GetItemWithError(g.data, p.ptr())) return g.index;
      if (PyErr_Occurred()) throw py::error_already_set();
    }
    return py::none();
  }

 private:
  struct Group {
    py::object index, group;
    PyObject* data;  // borrowed from `group`, or nullptr for another kind of set
  };

  void look_at(Group& g) {
    g.data = weak_data(g.group);
    if (g.data ? PyDict_GET_SIZE(g.data) > 0 : glue::size(g.group) > 0) any_ = true;
  }

  std::vector<Group> groups_;
  bool any_ = false;
};

inline py::object evacuated_index(py::handle groups, py::handle tensor) {
  return EvacuatedGroups(groups).index_of(tensor);
}

// ---------------------------------------------------------------- dispatch marker

// Counts a module's torch-function dispatch as running while it lives. The
// SIGUSR1 handler asks the module's probe (see `dispatch_probe`), since a
// native dispatch leaves no interpreter frame to find.
class InDispatch {
 public:
  explicit InDispatch(int& depth) : depth_(depth) { ++depth_; }
  ~InDispatch() { --depth_; }
  InDispatch(const InDispatch&) = delete;
  InDispatch& operator=(const InDispatch&) = delete;

 private:
  int& depth_;
};

// The probe of a module: true while its dispatch runs.
inline py::object dispatch_probe(const std::string& module, const int& depth) {
  const int* counter = &depth;
  return glue::function(
      module, "_in_dispatch", {}, [counter](glue::Call&) { return py::bool_(*counter > 0); },
      "True while this module's dispatch runs.");
}

}  // namespace automatic
