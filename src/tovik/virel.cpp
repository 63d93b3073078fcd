// Tensor tracer of the automatic mode: remembers the program's CUDA tensors
// with the device the program believes they are on, and moves them between a
// GPU and host memory in place (same tensor objects, one copy per shared
// storage, views rebuilt over the copy).
#include "tovik/automatic.hpp"

#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace py = pybind11;
using automatic::is_tensor;
using glue::Call;
using glue::ClassBuilder;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kNeedIndex = "cuda device index must be specified";
constexpr const char* kUnsupported = "Device type (%s) is not supported";
constexpr const char* kStray =
    "A tensor is on %s. This device is neither source(%s) nor destination(%s).";
constexpr const char* kLeftover =
    "There may be untracked tensors and some views may be broken. (%d storage refs. remain) ";
constexpr const char* kRegister = "register %d tensors";
constexpr const char* kSeparator = "------------------";
constexpr const char* kTensorLine =
    "tensor(id=%s, device=%s, dtype=%s, numel=%s,use_count=%s, storage_id=%s,evacuated=%s)";
constexpr const char* kMapType = "device_map_r must be a dict";
constexpr const char* kStorageKeyVersion = "2.2.0";

// ---------------------------------------------------------------- module state

glue::Globals global;
bool g_storage_as_key = true;  // installed torch >= 2.2; fixed at load

py::object torch() { return global(GLUE_NAME("torch")); }
py::object logger() { return global(GLUE_NAME("logger")); }
py::object new_weak_dict() { return glue::call(global(GLUE_NAME("WeakIdKeyDictionary"))); }
py::object cpu() { return glue::call(glue::attr(torch(), GLUE_NAME("device")), py::str("cpu")); }

// ---------------------------------------------------------------- storage keys

py::object make_storage_dict() { return g_storage_as_key ? new_weak_dict() : py::dict(); }

py::object get_storage_key(py::handle storage) {
  return g_storage_as_key ? glue::borrow(storage.ptr())
                          : glue::call_method(storage, GLUE_NAME("data_ptr"));
}

// ---------------------------------------------------------------- moves

py::object canonicalize_device(py::handle device) {
  py::object d = automatic::is_device(device)
                     ? glue::borrow(device.ptr())
                     : glue::call(glue::attr(torch(), GLUE_NAME("device")), device);
  if (automatic::is_cuda_type(d) && glue::attr(d, GLUE_NAME("index")).is_none())
    glue::raise(PyExc_RuntimeError, kNeedIndex);
  return d;
}

// Where a move copies to: `storage.cpu()` or `storage.cuda(index)`.
class Destination {
 public:
  explicit Destination(py::handle dst) {
    py::object type = glue::attr(dst, GLUE_NAME("type"));
    if (PyUnicode_CompareWithASCIIString(type.ptr(), "cuda") == 0) {
      cuda_ = true;
      index_ = glue::attr(dst, GLUE_NAME("index"));
    } else if (PyUnicode_CompareWithASCIIString(type.ptr(), "cpu") != 0) {
      glue::raise_format(PyExc_RuntimeError, kUnsupported, dst);
    }
  }
  py::object copy(py::handle storage) const {
    return cuda_ ? glue::call_method(storage, GLUE_NAME("cuda"), index_)
                 : glue::call_method(storage, GLUE_NAME("cpu"));
  }

 private:
  bool cuda_ = false;
  py::object index_;
};

// The storage map of one move: each source storage met to its one copy. In the
// identity-key form a source storage is held weakly, so an entry whose storage
// nothing else holds any more no longer counts, and a storage made later at
// the same address is another storage.
class StorageCopies {
 public:
  py::object of(py::handle storage, const Destination& to) {
    if (!g_storage_as_key) {
      py::object key = get_storage_key(storage);
      PyObject* found = PyDict_GetItemWithError(by_key_.ptr(), key.ptr());
      if (found) return glue::borrow(found);
      if (PyErr_Occurred()) throw py::error_already_set();
      py::object made = to.copy(storage);
      if (PyDict_SetItem(by_key_.ptr(), key.ptr(), made.ptr()) < 0) throw py::error_already_set();
      return made;
    }
    auto it = by_identity_.find(storage.ptr());
    if (it != by_identity_.end() && PyWeakref_GetObject(it->second.source.ptr()) == storage.ptr())
      return it->second.copy;
    Entry entry{glue::steal(PyWeakref_NewRef(storage.ptr(), nullptr)), to.copy(storage)};
    py::object made = entry.copy;
    by_identity_[storage.ptr()] = std::move(entry);
    return made;
  }

  // Source storages that something besides the moved tensors still holds.
  size_t left() const {
    size_t n = 0;
    for (auto& [ptr, entry] : by_identity_) n += PyWeakref_GetObject(entry.source.ptr()) == ptr;
    return n;
  }

 private:
  struct Entry {
    py::object source;  // weak reference to the source storage
    py::object copy;
  };
  std::unordered_map<PyObject*, Entry> by_identity_;
  py::dict by_key_;  // integer-key form: data address to copy
};

// Tensors over destination storages, one per element type, reused for every
// tensor of a move: `t.data = r` copies r's storage and geometry into t and
// keeps nothing of r, so r can then be pointed at the next storage.
class Rebuilder {
 public:
  // A tensor of `like`'s element type, size, strides and storage offset over `storage`.
  py::handle over(py::handle storage, py::handle like) {
    py::object dtype = glue::attr(like, GLUE_NAME("dtype"));
    py::object* scratch = nullptr;
    for (auto& [type, tensor] : by_dtype_)
      if (type.ptr() == dtype.ptr()) scratch = &tensor;
    if (!scratch) {
      py::object device = glue::attr(storage, GLUE_NAME("device"));
      py::object empty = glue::attr(torch(), GLUE_NAME("empty"));
      by_dtype_.emplace_back(dtype, empty(0, py::arg("dtype") = dtype, py::arg("device") = device));
      scratch = &by_dtype_.back().second;
    }
    glue::call_method(*scratch, GLUE_NAME("set_"), storage,
                      glue::call_method(like, GLUE_NAME("storage_offset")),
                      glue::call_method(like, GLUE_NAME("size")),
                      glue::call_method(like, GLUE_NAME("stride")));
    return *scratch;
  }

 private:
  std::vector<std::pair<py::object, py::object>> by_dtype_;
};

// Moves each tensor that `next()` yields (an empty object ends) from `src` to
// `dst` in place; returns the moved set, filled only when `keep_moved`.
template <class Next>
py::object move(Next&& next, py::handle src, py::handle dst, bool keep_moved) {
  StorageCopies copies;
  py::object moved = new_weak_dict();
  Destination to(dst);
  Rebuilder rebuild;
  while (py::object t = next()) {
    py::object device = glue::attr(t, GLUE_NAME("device"));
    if (glue::eq(device, dst)) continue;
    if (glue::ne(device, src))
      glue::raise_format(PyExc_RuntimeError, kStray, device, src, dst);
    py::object target;
    {
      py::object storage = glue::call_method(t, GLUE_NAME("untyped_storage"));
      target = copies.of(storage, to);
    }  // the source storage is no longer held by this call
    automatic::set_attr(t, GLUE_NAME("data"), rebuild.over(target, t));
    if (keep_moved) automatic::weak_set(moved, t, py::none());
  }
  size_t left = copies.left();
  if (g_storage_as_key && left > 0) glue::log_format(logger(), glue::WARNING, kLeftover, left);
  return moved;
}

// A `next()` over tensors taken in advance.
auto from(const std::vector<py::object>& tensors) {
  return [&tensors, i = size_t(0)]() mutable {
    return i < tensors.size() ? tensors[i++] : py::object();
  };
}

// An unsupported destination fails in `move` before a tensor is taken.
py::object move_tensors(py::handle tensor_iter, py::handle src, py::handle dst) {
  py::object it = glue::steal(PyObject_GetIter(tensor_iter.ptr()));
  return move(
      [&it]() {
        PyObject* t = PyIter_Next(it.ptr());
        if (!t && PyErr_Occurred()) throw py::error_already_set();
        return t ? glue::steal(t) : py::object();
      },
      src, dst, true);
}

// ---------------------------------------------------------------- gradient index
//
// add_grads must find the traced leaves whose gradient is set and not traced.
// Looking at every traced tensor after each backward pass costs as much as
// there are traced tensors; so `tensors.data` is a dict that notes what is
// written to it, and add_grads looks only at
//   * the tensors traced (written) since the last add_grads,
//   * the traced leaves that required a gradient or had one when add_grads
//     last looked at them (a pass may give them a new one at any time),
//   * the leaves that the backward pass just run accumulated into, noted by
//     the backward hook through `_note_backward` (a leaf whose requires_grad
//     was switched on since it was last looked at).
// Any other traced tensor has neither required nor had a gradient when last
// looked at and was not reached by the pass. A gradient that such a tensor
// gets another way (assigned to its `.grad`, or from a pass no hook saw) is
// traced once the tensor is written again or reached by a hooked pass.
// A tracer whose `tensors` was replaced by another map is scanned whole.

// Notes of dead or untraced tensors tolerated beyond twice the traced ones
// before the notes are cleaned, so that a program that traces without backward
// passes keeps them bounded.
constexpr Py_ssize_t kWrittenSlack = 1024;

// `tensors.data` when it is the noting dict, else nullptr.
PyObject* traced_data(py::handle tensors) {
  PyObject* data = automatic::weak_data(tensors);
  py::object type = global(GLUE_NAME("_TracedTensors"));
  return data && Py_TYPE(data) == reinterpret_cast<PyTypeObject*>(type.ptr()) ? data : nullptr;
}

py::object field(PyObject* data, PyObject* name) {
  py::dict fields = glue::dict_of(data);
  PyObject* value = PyDict_GetItemWithError(fields.ptr(), name);
  if (!value) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name);
    throw py::error_already_set();
  }
  return glue::borrow(value);
}
py::object written_of(PyObject* data) { return field(data, GLUE_NAME("_written")); }
py::object leaves_of(PyObject* data) { return field(data, GLUE_NAME("_leaves")); }

// The items of a dict, taken before any of them is used.
std::vector<std::pair<py::object, py::object>> take_items(py::handle dict) {
  std::vector<std::pair<py::object, py::object>> items;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict.ptr(), &pos, &key, &value))
    items.emplace_back(glue::borrow(key), glue::borrow(value));
  return items;
}

// Keeps only the notes of live tensors that are still traced.
void clean_written(PyObject* data, py::handle written) {
  for (auto& [id, ref] : take_items(written)) {
    py::object t = automatic::referent(ref.ptr());
    if ((!t || !automatic::weak_find(data, t)) && PyDict_DelItem(written.ptr(), id.ptr()) < 0)
      throw py::error_already_set();
  }
}

// Notes `target` (the object of weak reference `ref`) as written.
void note(PyObject* data, py::handle written, PyObject* target, py::handle ref) {
  py::object id = glue::steal(PyLong_FromVoidPtr(target));
  if (PyDict_SetItem(written.ptr(), id.ptr(), ref.ptr()) < 0) throw py::error_already_set();
  if (PyDict_GET_SIZE(written.ptr()) > 2 * PyDict_GET_SIZE(data) + kWrittenSlack)
    clean_written(data, written);
}

void note_key(PyObject* data, py::handle key) {
  if (!PyWeakref_Check(key.ptr())) return;
  PyObject* target = PyWeakref_GetObject(key.ptr());
  if (target && target != Py_None) note(data, written_of(data), target, key);
}

bool leaf(py::handle t) { return glue::truthy(glue::attr(t, GLUE_NAME("is_leaf"))); }

// The gradient of a traced leaf `t` to trace, or an empty object.
py::object untraced_grad(py::handle tensors, py::handle t) {
  if (!leaf(t)) return py::object();
  py::object grad = glue::attr(t, GLUE_NAME("grad"));
  if (grad.is_none() || automatic::weak_contains(tensors, grad)) return py::object();
  return grad;
}

void add_grads(py::handle self) {
  py::object tensors = glue::attr(self, GLUE_NAME("tensors"));
  std::vector<py::object> grads;  // gathered first, traced after the scan
  auto trace = [&](py::handle t) {
    if (py::object grad = untraced_grad(tensors, t)) grads.push_back(std::move(grad));
  };
  if (PyObject* data = traced_data(tensors)) {
    py::object written = written_of(data), leaves = leaves_of(data);
    auto fresh = take_items(written);
    PyDict_Clear(written.ptr());
    for (auto& [id, ref] : fresh) {
      py::object t = automatic::referent(ref.ptr());
      if (!t || !automatic::weak_find(data, t) || !leaf(t)) continue;
      bool may_get_grad = glue::truthy(glue::attr(t, GLUE_NAME("requires_grad"))) ||
                          !glue::attr(t, GLUE_NAME("grad")).is_none();
      if (may_get_grad && PyDict_SetItem(leaves.ptr(), id.ptr(), ref.ptr()) < 0)
        throw py::error_already_set();
    }
    for (auto& [id, ref] : take_items(leaves)) {
      py::object t = automatic::referent(ref.ptr());
      if (t && automatic::weak_find(data, t)) {
        trace(t);
      } else if (PyDict_DelItem(leaves.ptr(), id.ptr()) < 0) {
        throw py::error_already_set();
      }
    }
  } else {
    for (auto& t : automatic::weak_keys(tensors)) trace(t);
  }
  for (auto& grad : grads) automatic::weak_set(tensors, grad, glue::attr(grad, GLUE_NAME("device")));
}

// Notes the traced leaves that a backward pass from `root` accumulates into.
void note_backward(py::handle tracer, py::handle root) {
  if (!is_tensor(root)) return;
  PyObject* raw = PyObject_GetAttr(tracer.ptr(), GLUE_NAME("tensors"));
  if (!raw) {  // a tracer of another kind
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return;
  }
  py::object tensors = glue::steal(raw);
  PyObject* data = traced_data(tensors);
  if (!data) return;
  py::object written = written_of(data);
  auto note_leaf = [&](py::handle t) {
    if (!automatic::weak_find(data, t)) return;
    note(data, written, t.ptr(), glue::steal(PyWeakref_NewRef(t.ptr(), nullptr)));
  };
  py::object grad_fn = glue::attr(root, GLUE_NAME("grad_fn"));
  if (grad_fn.is_none()) return note_leaf(root);
  auto* accumulate = reinterpret_cast<PyTypeObject*>(
      GLUE_ONCE(glue::import("torch").attr("_C").attr("_functions").attr("AccumulateGrad"))
          .ptr());
  std::vector<py::object> pending{grad_fn}, seen_nodes;
  std::unordered_set<PyObject*> seen;
  while (!pending.empty()) {
    py::object node = std::move(pending.back());
    pending.pop_back();
    if (node.is_none() || !seen.insert(node.ptr()).second) continue;
    seen_nodes.push_back(node);  // keeps the address in `seen` taken
    if (Py_TYPE(node.ptr()) == accumulate) {
      note_leaf(glue::attr(node, GLUE_NAME("variable")));
      continue;
    }
    for (py::handle edge : glue::attr(node, GLUE_NAME("next_functions")))
      pending.push_back(glue::borrow(PyTuple_GET_ITEM(edge.ptr(), 0)));
  }
}

void build_traced_tensors(py::module_& m) {
  ClassBuilder c(m, "_TracedTensors", py::make_tuple(glue::borrow((PyObject*)&PyDict_Type)));
  c.doc("The entries of a tracer's `tensors`, noting each tensor written for add_grads.");
  c.method("__setitem__", {"self", "key", "value"}, [](Call& a) {
    auto [self, key, value] = a.params<3>();
    if (PyDict_SetItem(self.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    note_key(self.ptr(), key);
    return py::none();
  });
  c.method("setdefault", {"self", "key", glue::Param("default", py::none())}, [](Call& a) {
    auto [self, key, dflt] = a.params<3>();
    PyObject* value = PyDict_SetDefault(self.ptr(), key.ptr(), dflt.ptr());
    if (!value) throw py::error_already_set();
    py::object out = glue::borrow(value);
    note_key(self.ptr(), key);
    return out;
  });
  c.build();
}

// ---------------------------------------------------------------- tracer

py::object evacuated_index(py::handle self, py::handle tensor) {
  return automatic::evacuated_index(glue::attr(self, GLUE_NAME("evacuated_tensors_map")), tensor);
}

void register_untraced_tensors(py::handle self, py::handle device_map_r) {
  if (!PyDict_CheckExact(device_map_r.ptr())) glue::raise(PyExc_TypeError, kMapType);
  py::object tensors = glue::attr(self, GLUE_NAME("tensors"));
  py::dict to_add;
  for (auto& t : automatic::weak_keys(tensors)) {
    py::object base = glue::attr(t, GLUE_NAME("_base"));
    if (base.is_none()) continue;
    py::object device = glue::attr(base, GLUE_NAME("device"));
    if (!automatic::is_cuda_type(device) || automatic::weak_contains(tensors, base)) continue;
    py::object label =
        glue::steal(PyObject_GetItem(device_map_r.ptr(), glue::attr(device, GLUE_NAME("index")).ptr()));
    to_add[base] = label;
  }
  glue::call_method(tensors, GLUE_NAME("update"), to_add);
  glue::log_format(logger(), glue::DEBUG, kRegister, py::len(to_add));
}

void evacuate_tensors(py::handle self, py::handle usr_device_index, py::handle device_arg) {
  py::int_ index = glue::to_int(usr_device_index, "usr_device_index");
  py::object device = canonicalize_device(device_arg);
  auto traced = automatic::weak_keys(glue::attr(self, GLUE_NAME("tensors")));
  py::object moved = move(from(traced), device, cpu(), true);
  py::object groups = glue::attr(self, GLUE_NAME("evacuated_tensors_map"));
  if (glue::contains(groups, index))
    glue::call_method(glue::steal(PyObject_GetItem(groups.ptr(), index.ptr())), GLUE_NAME("update"),
                      moved);
  else
    automatic::set_item(groups, index, moved);
}

void restore_tensors(py::handle self, py::handle usr_device_index, py::handle dst_device) {
  py::int_ index = glue::to_int(usr_device_index, "usr_device_index");
  py::object dst = canonicalize_device(dst_device);
  py::object group = glue::call_method(glue::attr(self, GLUE_NAME("evacuated_tensors_map")),
                                       GLUE_NAME("pop"), index);
  move(from(automatic::weak_keys(group)), cpu(), dst, false);
}

void print_tensors(py::handle self) {
  py::handle builtins = GLUE_ONCE(glue::import("builtins"));
  py::object print = glue::attr(builtins, GLUE_NAME("print"));
  py::object id = glue::attr(builtins, GLUE_NAME("id"));
  py::object disabled = glue::call(glue::attr(glue::attr(torch(), GLUE_NAME("_C")),
                                              GLUE_NAME("DisableTorchFunction")));
  glue::within(disabled, [&] {
    glue::call(print, py::str(kSeparator));
    for (auto& t : automatic::weak_keys(glue::attr(self, GLUE_NAME("tensors")))) {
      py::object storage = glue::call_method(t, GLUE_NAME("untyped_storage"));
      glue::call(print, glue::format(kTensorLine, glue::call(id, t),
                                     glue::attr(t, GLUE_NAME("device")),
                                     glue::attr(t, GLUE_NAME("dtype")),
                                     glue::call_method(t, GLUE_NAME("numel")),
                                     glue::call_method(t, GLUE_NAME("_use_count")),
                                     glue::call(id, storage),
                                     py::bool_(!evacuated_index(self, t).is_none())));
    }
    glue::call(print, py::str(kSeparator));
    return py::none();
  });
}

void build_tracer(py::module_& m) {
  ClassBuilder c(m, "PyTorchTensorTracer");
  c.doc("Traces CUDA tensors with their user device and moves them in place.");
  c.method("__init__", {"self"}, [](Call& a) {
    auto [self] = a.params<1>();
    py::object tensors = new_weak_dict();
    py::object data = glue::call(global(GLUE_NAME("_TracedTensors")));
    py::dict fields = glue::dict_of(data);
    if (PyDict_SetItem(fields.ptr(), GLUE_NAME("_written"), py::dict().ptr()) < 0 ||
        PyDict_SetItem(fields.ptr(), GLUE_NAME("_leaves"), py::dict().ptr()) < 0)
      throw py::error_already_set();
    automatic::set_attr(tensors, GLUE_NAME("data"), data);
    automatic::set_attr(self, GLUE_NAME("tensors"), tensors);
    automatic::set_attr(self, GLUE_NAME("evacuated_tensors_map"), py::dict());
    return py::none();
  });
  c.method("canonicalize_device", {"self", "device"},
           [](Call& a) {
             auto [self, device] = a.params<2>();
             return canonicalize_device(device);
           },
           "The torch.device for a device text or device; a CUDA device needs an index.");
  c.method("move_tensors", {"self", "tensor_iter", "src_device", "dst_device"},
           [](Call& a) {
             auto [self, tensor_iter, src_device, dst_device] = a.params<4>();
             return move_tensors(tensor_iter, src_device, dst_device);
           },
           "Move every given tensor on `src_device` to `dst_device` in place; return the\n"
           "moved tensors as a weak identity set.");
  c.method("register_untraced_tensors", {"self", "device_map_r"},
           [](Call& a) {
             auto [self, device_map_r] = a.params<2>();
             register_untraced_tensors(self, device_map_r);
             return py::none();
           },
           "Trace the CUDA base tensors of traced views with their user device.");
  c.method("evacuate_tensors", {"self", "usr_device_index", "device"},
           [](Call& a) {
             auto [self, usr_device_index, device] = a.params<3>();
             evacuate_tensors(self, usr_device_index, device);
             return py::none();
           },
           "Move every traced tensor on `device` to host memory, recorded under the user index.");
  c.method("restore_tensors", {"self", "usr_device_index", "dst_device"},
           [](Call& a) {
             auto [self, usr_device_index, dst_device] = a.params<3>();
             restore_tensors(self, usr_device_index, dst_device);
             return py::none();
           },
           "Move the tensors evacuated under the user index back to `dst_device`.");
  c.method("is_traced", {"self", "tensor"}, [](Call& a) {
    auto [self, tensor] = a.params<2>();
    return py::bool_(automatic::weak_contains(glue::attr(self, GLUE_NAME("tensors")), tensor));
  });
  c.method("get_evacuated_device", {"self", "tensor"},
           [](Call& a) {
             auto [self, tensor] = a.params<2>();
             return evacuated_index(self, tensor);
           },
           "The first user index whose evacuated group holds the tensor, or None.");
  c.method("is_evacuated", {"self", "tensor"}, [](Call& a) {
    auto [self, tensor] = a.params<2>();
    return py::bool_(!evacuated_index(self, tensor).is_none());
  });
  c.method("print_tensors", {"self"},
           [](Call& a) {
             auto [self] = a.params<1>();
             print_tensors(self);
             return py::none();
           },
           "Print one line per traced tensor (real devices) between two separators.");
  c.method("add_grads", {"self"},
           [](Call& a) {
             auto [self] = a.params<1>();
             add_grads(self);
             return py::none();
           },
           "Trace the new gradients of traced leaf tensors with their own device.");
  c.build();
}

}  // namespace

PYBIND11_MODULE(virel, m) {
  global.bind(m);
  std::string name = py::str(m.attr("__name__"));

  py::module_ torch_mod = py::module_::import("torch");
  m.attr("torch") = torch_mod;
  m.attr("WeakIdKeyDictionary") = automatic::weak_dict_type();
  m.attr("logger") = glue::get_logger(name);
  py::object version = py::module_::import("torch.torch_version").attr("TorchVersion");
  py::object installed = torch_mod.attr("__version__");
  g_storage_as_key = glue::ge(installed, glue::call(version, py::str(kStorageKeyVersion)));
  m.attr("use_storage_as_key") = py::bool_(g_storage_as_key);
  py::object typing = py::module_::import("typing");
  m.attr("StorageKeyType") = typing.attr("Union")[py::make_tuple(
      py::module_::import("builtins").attr("int"), torch_mod.attr("storage").attr("UntypedStorage"))];
  m.attr("make_storage_dict") =
      glue::function(name, "make_storage_dict", {}, [](Call&) { return make_storage_dict(); },
                     "A new, empty map from storage key to the storage's copy.");
  m.attr("get_storage_key") = glue::function(
      name, "get_storage_key", {"storage"},
      [](Call& a) {
        auto [storage] = a.params<1>();
        return get_storage_key(storage);
      },
      "The key of a storage in the storage map.");
  build_traced_tensors(m);
  build_tracer(m);
  m.attr("_note_backward") = glue::function(
      name, "_note_backward", {"tracer", "root"},
      [](Call& a) {
        auto [tracer, root] = a.params<2>();
        note_backward(tracer, root);
        return py::none();
      },
      "Note the traced leaves that a backward pass from `root` accumulates into.");
}
