// Tensor tracer of the automatic mode: remembers the program's CUDA tensors
// with the device the program believes they are on, and moves them between a
// GPU and host memory in place (same tensor objects, one copy per shared
// storage, views rebuilt over the copy).
#include "glue/glue.hpp"

namespace py = pybind11;
using glue::Call;
using glue::ClassBuilder;
using glue::Param;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kNeedIndex = "cuda device index must be specified";
constexpr const char* kUnsupportedHead = "Device type (";
constexpr const char* kUnsupportedTail = ") is not supported";
constexpr const char* kStrayHead = "A tensor is on ";
constexpr const char* kStraySource = ". This device is neither source(";
constexpr const char* kStrayDestination = ") nor destination(";
constexpr const char* kStrayTail = ").";
constexpr const char* kLeftoverHead = "There may be untracked tensors and some views may be broken. (";
constexpr const char* kLeftoverTail = " storage refs. remain) ";
constexpr const char* kRegisterHead = "register ";
constexpr const char* kRegisterTail = " tensors";
constexpr const char* kSeparator = "------------------";
constexpr const char* kMapType = "device_map_r must be a dict";
constexpr const char* kStorageKeyVersion = "2.2.0";

// ---------------------------------------------------------------- module state

PyObject* g_module = nullptr;  // tovik.virel, kept for the process's life
bool g_storage_as_key = true;

py::object global(const char* name) { return py::handle(g_module).attr(name); }
py::object torch() { return global("torch"); }
py::object weak_dict() { return global("WeakIdKeyDictionary")(); }

using glue::truthy;

bool contains(py::handle container, py::handle item) {
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// ---------------------------------------------------------------- storage keys

py::object make_storage_dict() {
  return g_storage_as_key ? weak_dict() : py::object(py::dict());
}

py::object get_storage_key(py::handle storage) {
  return g_storage_as_key ? py::reinterpret_borrow<py::object>(storage)
                          : py::object(storage.attr("data_ptr")());
}

// ---------------------------------------------------------------- moves

py::object canonicalize_device(py::handle device) {
  py::object torch_device = torch().attr("device");
  py::object d = py::isinstance(device, torch_device) ? py::reinterpret_borrow<py::object>(device)
                                                      : torch_device(device);
  if (glue::eq(d.attr("type"), py::str("cuda")) && d.attr("index").is_none())
    glue::raise(PyExc_RuntimeError, kNeedIndex);
  return d;
}

py::object move_tensors(py::handle tensor_iter, py::handle src, py::handle dst) {
  py::object storages = make_storage_dict();
  py::object moved = weak_dict();
  std::string type = glue::str(dst.attr("type"));
  py::object index = dst.attr("index");
  std::function<py::object(py::handle)> copy;
  if (type == "cpu") {
    copy = [](py::handle s) { return s.attr("cpu")(); };
  } else if (type == "cuda") {
    copy = [index](py::handle s) { return s.attr("cuda")(index); };
  } else {
    glue::raise(PyExc_RuntimeError, kUnsupportedHead + glue::str(dst) + kUnsupportedTail);
  }
  py::object t_mod = torch();
  py::object make_tensor = t_mod.attr("tensor"), as_strided = t_mod.attr("as_strided");
  py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(tensor_iter.ptr()));
  if (!iterator) throw py::error_already_set();
  while (PyObject* raw = PyIter_Next(iterator.ptr())) {
    py::object t = py::reinterpret_steal<py::object>(raw);
    py::object device = t.attr("device");
    if (glue::eq(device, dst)) continue;
    if (!glue::eq(device, src))
      glue::raise(PyExc_RuntimeError, kStrayHead + glue::str(device) + kStraySource +
                                          glue::str(src) + kStrayDestination + glue::str(dst) +
                                          kStrayTail);
    py::object target;
    {
      py::object storage = t.attr("untyped_storage")();
      py::object key = get_storage_key(storage);
      target = storages.attr("get")(key);
      if (target.is_none()) {
        target = copy(storage);
        if (PyObject_SetItem(storages.ptr(), key.ptr(), target.ptr()) < 0)
          throw py::error_already_set();
      }
    }  // the source storage is no longer held by this call
    py::object wrapped = make_tensor(target, py::arg("dtype") = t.attr("dtype"),
                                     py::arg("device") = dst);
    py::object replacement = as_strided(wrapped, t.attr("size")(), t.attr("stride")(),
                                        py::arg("storage_offset") = t.attr("storage_offset")());
    t.attr("data") = replacement;
    if (PyObject_SetItem(moved.ptr(), t.ptr(), Py_None) < 0) throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  size_t left = py::len(storages);
  if (g_storage_as_key && left > 0)
    glue::log(global("logger"), glue::WARNING, [&] {
      return kLeftoverHead + std::to_string(left) + kLeftoverTail;
    });
  return moved;
}

// ---------------------------------------------------------------- tracer

py::object cpu() { return torch().attr("device")("cpu"); }

py::object get_evacuated_device(py::handle self, py::handle tensor) {
  py::dict groups = self.attr("evacuated_tensors_map");
  for (auto item : groups)
    if (contains(item.second, tensor)) return py::reinterpret_borrow<py::object>(item.first);
  return py::none();
}

void build_tracer(py::module_& m) {
  ClassBuilder c(m, "PyTorchTensorTracer");
  c.doc("Traces CUDA tensors with their user device and moves them in place.");
  c.method("__init__", {"self"},
           [](Call& a) {
             a[0].attr("tensors") = weak_dict();
             a[0].attr("evacuated_tensors_map") = py::dict();
             return py::none();
           });
  c.method("canonicalize_device", {"self", "device"},
           [](Call& a) { return canonicalize_device(a[1]); },
           "The torch.device for a device text or device; a CUDA device needs an index.");
  c.method("move_tensors", {"self", "tensor_iter", "src_device", "dst_device"},
           [](Call& a) { return move_tensors(a[1], a[2], a[3]); },
           "Move every given tensor on `src_device` to `dst_device` in place; return the\n"
           "moved tensors as a weak identity set.");
  c.method(
      "register_untraced_tensors", {"self", "device_map_r"},
      [](Call& a) {
        py::handle self = a[0], map = a[1];
        if (!PyDict_CheckExact(map.ptr())) glue::raise(PyExc_TypeError, kMapType);
        py::object tensors = self.attr("tensors");
        py::dict to_add;
        py::str cuda("cuda");
        for (py::handle t : tensors) {
          py::object base = t.attr("_base");
          if (base.is_none()) continue;
          py::object device = base.attr("device");
          if (!glue::eq(device.attr("type"), cuda)) continue;
          if (contains(tensors, base)) continue;
          py::object label = py::reinterpret_borrow<py::object>(map)[device.attr("index")];
          to_add[base] = label;
        }
        tensors.attr("update")(to_add);
        size_t n = py::len(to_add);
        glue::log(global("logger"), glue::DEBUG,
                  [n] { return kRegisterHead + std::to_string(n) + kRegisterTail; });
        return py::none();
      },
      "Trace the CUDA base tensors of traced views with their user device.");
  c.method(
      "evacuate_tensors", {"self", "usr_device_index", "device"},
      [](Call& a) {
        py::handle self = a[0];
        py::int_ index = glue::to_int(a[1], "usr_device_index");
        py::object device = canonicalize_device(a[2]);
        py::object moved = move_tensors(self.attr("tensors").attr("keys")(), device, cpu());
        py::dict groups = self.attr("evacuated_tensors_map");
        if (groups.contains(index))
          groups[index].attr("update")(moved);
        else
          groups[index] = moved;
        return py::none();
      },
      "Move every traced tensor on `device` to host memory, recorded under the user index.");
  c.method(
      "restore_tensors", {"self", "usr_device_index", "dst_device"},
      [](Call& a) {
        py::handle self = a[0];
        py::int_ index = glue::to_int(a[1], "usr_device_index");
        py::object dst = canonicalize_device(a[2]);
        py::object group = self.attr("evacuated_tensors_map").attr("pop")(index);
        move_tensors(group.attr("keys")(), cpu(), dst);
        return py::none();
      },
      "Move the tensors evacuated under the user index back to `dst_device`.");
  c.method("is_traced", {"self", "tensor"},
           [](Call& a) { return py::bool_(contains(a[0].attr("tensors"), a[1])); });
  c.method("get_evacuated_device", {"self", "tensor"},
           [](Call& a) { return get_evacuated_device(a[0], a[1]); },
           "The first user index whose evacuated group holds the tensor, or None.");
  c.method("is_evacuated", {"self", "tensor"},
           [](Call& a) { return py::bool_(!get_evacuated_device(a[0], a[1]).is_none()); });
  c.method(
      "print_tensors", {"self"},
      [](Call& a) {
        py::handle self = a[0];
        py::object print = py::module_::import("builtins").attr("print");
        py::object id = py::module_::import("builtins").attr("id");
        return glue::within(torch().attr("_C").attr("DisableTorchFunction")(), [&] {
          print(kSeparator);
          for (py::handle t : self.attr("tensors")) {
            std::string line = "tensor(id=" + glue::str(id(t));
            line += ", device=" + glue::str(t.attr("device"));
            line += ", dtype=" + glue::str(t.attr("dtype"));
            line += ", numel=" + glue::str(t.attr("numel")());
            line += ",use_count=" + glue::str(t.attr("_use_count")());
            line += ", storage_id=" + glue::str(id(t.attr("untyped_storage")()));
            line += ",evacuated=";
            line += get_evacuated_device(self, t).is_none() ? "False" : "True";
            line += ")";
            print(line);
          }
          print(kSeparator);
          return py::none();
        });
      },
      "Print one line per traced tensor (real devices) between two separators.");
  c.method(
      "add_grads", {"self"},
      [](Call& a) {
        py::object tensors = a[0].attr("tensors");
        py::object grads = weak_dict();
        for (py::handle t : tensors) {
          if (!truthy(t.attr("is_leaf"))) continue;
          py::object grad = t.attr("grad");
          if (grad.is_none() || contains(tensors, grad)) continue;
          if (PyObject_SetItem(grads.ptr(), grad.ptr(), grad.attr("device").ptr()) < 0)
            throw py::error_already_set();
        }
        tensors.attr("__ior__")(grads);
        return py::none();
      },
      "Trace the new gradients of traced leaf tensors with their own device.");
  c.build();
}

}  // namespace

PYBIND11_MODULE(virel, m) {
  g_module = m.ptr();
  Py_INCREF(g_module);
  std::string name = py::str(m.attr("__name__"));

  py::module_ torch_mod = py::module_::import("torch");
  m.attr("torch") = torch_mod;
  m.attr("WeakIdKeyDictionary") = py::module_::import("torch.utils.weak").attr("WeakIdKeyDictionary");
  m.attr("logger") = glue::get_logger(name);
  py::object version = py::module_::import("torch.torch_version").attr("TorchVersion");
  py::object installed = torch_mod.attr("__version__");
  int ge = PyObject_RichCompareBool(installed.ptr(), version(kStorageKeyVersion).ptr(), Py_GE);
  if (ge < 0) throw py::error_already_set();
  g_storage_as_key = ge == 1;
  m.attr("use_storage_as_key") = py::bool_(g_storage_as_key);
  py::object typing = py::module_::import("typing");
  m.attr("StorageKeyType") = typing.attr("Union")[py::make_tuple(
      py::module_::import("builtins").attr("int"),
      torch_mod.attr("storage").attr("UntypedStorage"))];
  m.attr("make_storage_dict") =
      glue::function(name, "make_storage_dict", {}, [](Call&) { return make_storage_dict(); },
                     "A new, empty map from storage key to the storage's copy.");
  m.attr("get_storage_key") = glue::function(
      name, "get_storage_key", {"storage"}, [](Call& a) { return get_storage_key(a[0]); },
      "The key of a storage in the storage map.");
  build_tracer(m);
}
