#include "glue/glue.hpp"

#include <structmember.h>

#include <cstddef>
#include <new>

namespace glue {

namespace {

// What a call needs to know about one function. The counts and flags are worked out once in
// function() so that bind need not scan the list to size its slots; they must agree with params.
struct Definition {
  Params params;
  Impl impl;
  // Positional argument i goes straight to slot i and is looked up as params[i], so Normal
  // parameters have to be declared ahead of the other kinds.
  size_t n_positional = 0;  // Normal parameters
  // Also the number of slots in a bound Call, and so the N that a body passes to params<N>().
  size_t n_named = 0;       // Normal + KeywordOnly
  bool has_varargs = false;
  bool has_varkw = false;
  // Null until __signature__ is first read. An owned raw reference, released by hand in
  // function_dealloc or function_clear.
  PyObject* signature = nullptr;  // cached inspect.Signature
};

// Allocated by the C API, which runs no C++ constructors. That is why the Python fields are raw
// owned pointers and the members that do need construction sit behind def on the heap.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  // Holds attributes set from Python, such as the mark that abc.abstractmethod leaves. Null until
  // one is needed.
  PyObject* dict;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* weaklist;
  // Owned: created with new in function() and deleted in function_dealloc.
  Definition* def;
};

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames);

void function_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // Untracking comes first, so that a collection started by one of the releases below cannot
  // traverse a half-cleared object.
  PyObject_GC_UnTrack(self);
  // Weak references are cleared while the fields are still intact, since their callbacks can run
  // Python code.
  if (f->weaklist) PyObject_ClearWeakRefs(self);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  if (f->def) {
    // Deleting the Definition drops the default values and the body through their destructors, but
    // the raw signature pointer has no destructor and must be released here.
    Py_CLEAR(f->def->signature);
    delete f->def;
    f->def = nullptr;
  }
  Py_TYPE(self)->tp_free(self);
}

// Reports the owned references that can be part of a cycle. A reference added to FunctionObject
// that can point back to the function belongs both here and in function_clear.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(f->dict);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  if (f->def) {
    Py_VISIT(f->def->signature);
    // Py_VISIT skips null, so parameters without a default need no test.
    for (auto& p : f->def->params) Py_VISIT(p.default_value.ptr());
  }
  return 0;
}

// Clears everything that function_traverse visits, so that a cycle through
// a default value or the cached signature can be collected.
int function_clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  if (f->def) {
    Py_CLEAR(f->def->signature);
    // The default becomes None, not an empty object, because has_default stays true: a call made
    // during collection would otherwise put a null pointer into a slot.
    for (auto& p : f->def->params)
      if (p.has_default) p.default_value = py::none();
  }
  return 0;
}

// Makes the object bind as a method. Access through the class arrives with a null obj and gives
// the function itself; access through an instance gives a bound method that passes obj as the
// first argument.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return PyUnicode_FromFormat("<native function %U at %p>", f->qualname, self);
}

PyObject* get_name(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_INCREF(f->name);
  return f->name;
}
int set_name(PyObject* self, PyObject* value, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // Deleting the attribute arrives as a null value. Refusing it, and anything that is not a str,
  // keeps get_name from meeting a null pointer.
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
    return -1;
  }
  Py_INCREF(value);
  // Py_SETREF stores the new pointer before it releases the old one, so code run by that release
  // sees a valid field.
  Py_SETREF(f->name, value);
  return 0;
}
PyObject* get_qualname(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_INCREF(f->qualname);
  return f->qualname;
}
int set_qualname(PyObject* self, PyObject* value, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // The str check also matters to function_repr, whose %U format needs a str object, and to the
  // error texts in Binder.
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
    return -1;
  }
  Py_INCREF(value);
  Py_SETREF(f->qualname, value);
  return 0;
}
PyObject* get_module(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  PyObject* v = f->module ? f->module : Py_None;
  Py_INCREF(v);
  return v;
}
int set_module(PyObject* self, PyObject* value, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // A null value means deletion. It is stored as null, which get_module reads back as None;
  // set_doc and get_doc work the same way.
  Py_XINCREF(value);
  Py_XSETREF(f->module, value);
  return 0;
}
PyObject* get_doc(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  PyObject* v = f->doc ? f->doc : Py_None;
  Py_INCREF(v);
  return v;
}
int set_doc(PyObject* self, PyObject* value, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_XINCREF(value);
  Py_XSETREF(f->doc, value);
  return 0;
}

PyObject* get_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (f->def->signature) {
    Py_INCREF(f->def->signature);
    return f->def->signature;
  }
  try {
    py::object inspect = import("inspect");
    py::object Parameter = attr(inspect, "Parameter");
    py::list params;
    for (auto& p : f->def->params) {
      const char* kind = "POSITIONAL_OR_KEYWORD";
      switch (p.kind) {
        case Kind::Normal: break;
        case Kind::KeywordOnly: kind = "KEYWORD_ONLY"; break;
        case Kind::VarPositional: kind = "VAR_POSITIONAL"; break;
        case Kind::VarKeyword: kind = "VAR_KEYWORD"; break;
      }
      if (p.has_default)
        params.append(Parameter(p.name, attr(Parameter, kind), py::arg("default") = p.default_value));
      else
        params.append(Parameter(p.name, attr(Parameter, kind)));
    }
    py::object sig = call(attr(inspect, "Signature"), params);
    f->def->signature = sig.release().ptr();
    Py_INCREF(f->def->signature);
    return f->def->signature;
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
}

// A null setter makes __signature__ read-only. The row of nulls ends the table.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Makes the type on first use and returns the same one afterwards. If PyType_Ready fails, the
// throw leaves the outer static unset, so the next call tries again.
PyTypeObject* function_type() {
  static PyTypeObject* type = [] {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop
    t.tp_name = "native_function";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_dealloc = function_dealloc;
    // The interpreter finds the function pointer at this offset in the instance, which is why
    // function() must fill the vectorcall field of each object.
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = PyVectorcall_Call;
    // The method-descriptor flag lets the interpreter call obj.f(x) as f(obj, x) without making a
    // bound method. It holds only as long as function_descr_get does nothing but prepend obj.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                 Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_weaklistoffset = offsetof(FunctionObject, weaklist);
    t.tp_getset = function_getset;
    t.tp_descr_get = function_descr_get;
    // Gives instances a __dict__, without which the generic __dict__ getter and attribute
    // assignment would have nowhere to store values.
    t.tp_dictoffset = offsetof(FunctionObject, dict);
    if (PyType_Ready(&t) < 0) throw py::error_already_set();
    return &t;
  }();
  return type;
}

// Adds an s unless n is 1: "1 positional argument", "0 positional arguments".
std::string plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Joins quoted names as Python does: 'a'; 'a' and 'b'; 'a', 'b', and 'c'. The comma before "and"
// appears only from three names on.
std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace

// Binds vectorcall arguments to a parameter list, with Python's error texts.
struct Binder {
  // Fills the slots in a fixed order: positional arguments, keywords, then defaults. Returns false
  // with a Python exception pending when the arguments do not fit. args holds nargs positional
  // values followed by one value for each name in kwnames, and the slots borrow these pointers for
  // the length of the call.
  static bool bind(FunctionObject* f, PyObject* const* args, size_t nargs, PyObject* kwnames,
                   Call& call) {
    Definition& s = *f->def;
    // A fresh dictionary, so that the body may keep or change it without touching the shared empty
    // one.
    if (s.has_varkw) call.kwargs = py::dict();
    // Fast path: every parameter given by position, nothing more.
    if (!kwnames && nargs == s.n_named && nargs == s.n_positional) {
      // The two equalities mean that there are no keyword-only parameters and that no default is
      // needed, so the slots are a plain copy. The args tuple stays empty even if *args is
      // declared.
      call.slots_.assign(args, args + nargs);
      return true;
    }
    // The function's name for error texts, made only when one is raised.
    struct Name {
      FunctionObject* f;
      // Keeps the text alive while PyErr_Format reads the pointer that c_str() returned.
      std::string text;
      const char* c_str() {
        if (text.empty()) text = py::str(py::handle(f->qualname)).cast<std::string>() + "()";
        return text.c_str();
      }
    } fname{f, {}};
    // A null slot means "not given yet". The duplicate check and the filling of defaults both
    // depend on it.
    call.slots_.assign(s.n_named, nullptr);
    size_t npos = nargs < s.n_positional ? nargs : s.n_positional;
    for (size_t i = 0; i < npos; ++i) call.slots_[i] = args[i];
    if (nargs > s.n_positional) {
      if (!s.has_varargs) {
        size_t required = 0;
        for (size_t i = 0; i < s.n_positional; ++i)
          if (!s.params[i].has_default) ++required;
        // With three positional parameters, one of them with a default, four arguments give "takes
        // from 2 to 3 positional arguments but 4 were given". With no defaults it reads "takes 3
        // positional arguments".
        std::string takes = required == s.n_positional
                                ? plural(s.n_positional, "positional argument")
                                : "from " + std::to_string(required) + " to " +
                                      plural(s.n_positional, "positional argument");
        PyErr_Format(PyExc_TypeError, "%s takes %s but %zd %s given", fname.c_str(),
                     takes.c_str(), static_cast<Py_ssize_t>(nargs), nargs == 1 ? "was" : "were");
        return false;
      }
      // With two positional parameters and five arguments, the tuple has length 3 and takes
      // args[2] to args[4].
      py::tuple rest(nargs - s.n_positional);
      for (size_t i = s.n_positional; i < nargs; ++i)
        rest[i - s.n_positional] = py::reinterpret_borrow<py::object>(args[i]);
      call.args = std::move(rest);
    }
    if (kwnames) {
      Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
      for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // Keyword values follow the positional ones: for f(1, b=2), nargs is 1 and the value of b
        // is args[1].
        PyObject* value = args[nargs + k];
        const char* kname = PyUnicode_AsUTF8(key);
        if (!kname) return false;
        // named counts only the parameters that own a slot. For (self, *args, flag), flag is
        // params[2] but has slot 1.
        size_t slot = 0, named = 0;
        bool found = false;
        for (auto& p : s.params) {
          if (p.kind == Kind::Normal || p.kind == Kind::KeywordOnly) {
            if (p.name == kname) { slot = named; found = true; break; }
            ++named;
          }
        }
        if (found) {
          // Filled by position or by an earlier keyword. Defaults must not be in place yet, or a
          // legitimate keyword would be reported as a duplicate.
          if (call.slots_[slot]) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                         fname.c_str(), kname);
            return false;
          }
          call.slots_[slot] = value;
        } else if (s.has_varkw) {
          if (PyDict_SetItem(call.kwargs.ptr(), key, value) < 0) return false;
        } else {
          PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%s'",
                       fname.c_str(), kname);
          return false;
        }
      }
    }
    // Names are gathered first, so that one error can list them together.
    std::vector<std::string> missing_pos, missing_kw;
    size_t named = 0;
    for (auto& p : s.params) {
      if (p.kind != Kind::Normal && p.kind != Kind::KeywordOnly) continue;
      // Still null after both passes, so the caller gave no value. A default is borrowed from the
      // Definition, which the function object keeps alive.
      if (!call.slots_[named]) {
        if (p.has_default)
          call.slots_[named] = p.default_value.ptr();
        else
          (p.kind == Kind::Normal ? missing_pos : missing_kw).push_back(p.name);
      }
      ++named;
    }
    if (!missing_pos.empty() || !missing_kw.empty()) {
      // If both sorts are missing, only the positional ones are reported.
      bool positional = !missing_pos.empty();
      auto& names = positional ? missing_pos : missing_kw;
      PyErr_Format(PyExc_TypeError, "%s missing %zd required %s: %s", fname.c_str(),
                   static_cast<Py_ssize_t>(names.size()),
                   (positional ? (names.size() == 1 ? "positional argument" : "positional arguments")
                               : (names.size() == 1 ? "keyword-only argument"
                                                    : "keyword-only arguments")),
                   name_list(names).c_str());
      return false;
    }
    return true;
  }
};

namespace {

// The entry point of each call. No C++ exception may leave it, because the caller is the
// interpreter's C code; each one becomes a pending Python exception and a null result.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // Strips the flag bit that a caller may set in nargsf to say that the slot before args may be
  // overwritten.
  size_t nargs = PyVectorcall_NARGS(nargsf);
  try {
    Call call;
    // The shared empty kwargs leave every call as empty as they came.
    struct KeepEmpty {
      // Null for a function with **kwargs, since bind replaces the shared dictionary there.
      // Otherwise the destructor empties it on each way out, a failed bind or a throwing body
      // included, and runs before call is destroyed.
      PyObject* d;
      ~KeepEmpty() {
        if (d && PyDict_GET_SIZE(d) != 0) PyDict_Clear(d);
      }
    } keep{f->def->has_varkw ? nullptr : call.kwargs.ptr()};
    if (!Binder::bind(f, args, nargs, kwnames, call)) return nullptr;
    py::object result = f->def->impl(call);
    // A body may return an empty object to mean None. Returning null instead would claim an error
    // with no exception set.
    if (!result) Py_RETURN_NONE;
    return result.release().ptr();
  } catch (py::error_already_set& e) {
    // The handlers go from specific to general: the three types before the last also derive from
    // std::exception, and would come out as RuntimeError if that one stood first.
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

}  // namespace

// The static holds its own reference and each caller takes another, so a Call that ends cannot
// free the dictionary.
py::dict shared_empty_kwargs() {
  static PyObject* shared = [] {
    PyObject* d = PyDict_New();
    if (!d) throw py::error_already_set();
    return d;  // kept for the process's life
  }();
  return py::reinterpret_borrow<py::dict>(shared);
}

// Creates the function object and returns its only reference. The allocation leaves the fields
// after the object header unset, so each must be assigned before the object is tracked.
py::object function(const std::string& module, const std::string& qualname, Params params,
                    Impl impl, const char* doc) {
  PyTypeObject* type = function_type();
  auto* f = PyObject_GC_New(FunctionObject, type);
  if (!f) throw py::error_already_set();
  f->vectorcall = function_vectorcall;
  f->dict = nullptr;
  f->weaklist = nullptr;
  // __name__ is the part after the last dot: "Job.run" gives "run", and "run" stays as it is.
  auto dot = qualname.rfind('.');
  std::string name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
  f->name = PyUnicode_FromString(name.c_str());
  f->qualname = PyUnicode_FromString(qualname.c_str());
  f->module = PyUnicode_FromString(module.c_str());
  if (doc) {
    f->doc = PyUnicode_FromString(doc);
  } else {
    Py_INCREF(Py_None);
    f->doc = Py_None;
  }
  f->def = new Definition();
  for (auto& p : params) {
    // Fills the counts that Binder relies on. *args and **kwargs own no slot, so they only set
    // flags.
    switch (p.kind) {
      case Kind::Normal: ++f->def->n_positional; ++f->def->n_named; break;
      case Kind::KeywordOnly: ++f->def->n_named; break;
      case Kind::VarPositional: f->def->has_varargs = true; break;
      case Kind::VarKeyword: f->def->has_varkw = true; break;
    }
  }
  f->def->params = std::move(params);
  f->def->impl = std::move(impl);
  // Tracking comes last, because from here on a collection may call function_traverse, which reads
  // these fields.
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

// ---------------------------------------------------------------- classes

ClassBuilder::ClassBuilder(py::handle module, const char* name, py::tuple bases,
                           py::object metaclass)
    : module_(py::reinterpret_borrow<py::object>(module)),
      name_(name),
      bases_(std::move(bases)),
      metaclass_(std::move(metaclass)) {
  module_name_ = str(attr(module, "__name__"));
  if (!metaclass_) metaclass_ = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type);
  ns_["__module__"] = module_name_;
  ns_["__qualname__"] = name_;
}

// The class name goes into the qualified name, so errors read "Job.run() missing ..." and __name__
// is still "run".
py::object ClassBuilder::fn(const char* name, Params params, Impl impl, const char* doc) const {
  return function(module_name_, name_ + "." + name, std::move(params), std::move(impl), doc);
}

ClassBuilder& ClassBuilder::doc(const char* text) {
  ns_["__doc__"] = text;
  return *this;
}

ClassBuilder& ClassBuilder::set(const char* name, py::object value) {
  ns_[name] = std::move(value);
  return *this;
}

ClassBuilder& ClassBuilder::method(const char* name, Params params, Impl impl, const char* doc) {
  return set(name, fn(name, std::move(params), std::move(impl), doc));
}

ClassBuilder& ClassBuilder::recorded_method(const char* name, Params params, Impl impl,
                                            const char* doc) {
  py::object record = attr(module_, "record_history");
  return set(name, call(record, fn(name, std::move(params), std::move(impl), doc)));
}

ClassBuilder& ClassBuilder::abstract_method(const char* name, Params params, Impl impl,
                                            const char* doc) {
  return set(name, abstract(fn(name, std::move(params), std::move(impl), doc)));
}

ClassBuilder& ClassBuilder::static_method(const char* name, Params params, Impl impl,
                                          const char* doc) {
  // The wrapper keeps the native function's own descriptor from binding, so no instance is passed
  // in.
  py::object sm = py::reinterpret_borrow<py::object>((PyObject*)&PyStaticMethod_Type);
  return set(name, sm(fn(name, std::move(params), std::move(impl), doc)));
}

ClassBuilder& ClassBuilder::class_method(const char* name, Params params, Impl impl,
                                         const char* doc) {
  py::object cm = py::reinterpret_borrow<py::object>((PyObject*)&PyClassMethod_Type);
  return set(name, cm(fn(name, std::move(params), std::move(impl), doc)));
}

ClassBuilder& ClassBuilder::property(const char* name, Impl getter, const char* doc,
                                     Impl setter) {
  py::object prop = py::reinterpret_borrow<py::object>((PyObject*)&PyProperty_Type);
  py::object fget = fn(name, {"self"}, std::move(getter), doc);
  // An empty Impl tests false and gives None, which makes the property read-only.
  py::object fset = setter ? fn(name, {"self", "value"}, std::move(setter)) : py::none();
  return set(name, prop(fget, fset, py::none(), doc ? py::object(py::str(doc)) : py::none()));
}

ClassBuilder& ClassBuilder::abstract_property(const char* name, Impl getter, const char* doc) {
  py::object prop = py::reinterpret_borrow<py::object>((PyObject*)&PyProperty_Type);
  // A property reports itself as abstract when its getter is, so marking the getter is what makes
  // ABCMeta refuse to instantiate the class.
  py::object fget = abstract(fn(name, {"self"}, std::move(getter), doc));
  return set(name, prop(fget, py::none(), py::none(), doc ? py::object(py::str(doc)) : py::none()));
}

ClassBuilder& ClassBuilder::annotation(const char* name, py::object type) {
  annotations_[name] = std::move(type);
  return *this;
}

ClassBuilder& ClassBuilder::annotate(const char* name, py::dict annotations) {
  py::object entry = ns_[name];
  set_attr(entry, "__annotations__", annotations);
  if (PyObject* wrapped = PyObject_GetAttrString(entry.ptr(), "__wrapped__"))
    set_attr(steal(wrapped), "__annotations__", annotations);
  else if (PyErr_ExceptionMatches(PyExc_AttributeError))
    PyErr_Clear();
  else
    throw py::error_already_set();
  return *this;
}

py::object ClassBuilder::build() {
  if (py::len(annotations_) > 0) ns_["__annotations__"] = annotations_;
  py::object cls = metaclass_(name_, bases_, ns_);
  set_attr(module_, name_.c_str(), cls);
  return cls;
}

py::object abstract(py::object obj) {
  return call(attr(import("abc"), "abstractmethod"), obj);
}

py::object super_attr(py::handle cls, py::handle self, const char* name) {
  py::object super = py::reinterpret_borrow<py::object>((PyObject*)&PySuper_Type);
  return attr(super(cls, self), name);
}

// ---------------------------------------------------------------- command lines

namespace {
constexpr const char* kDistribution = "halvex-tovik";
// Ends with a newline because the text goes to sys.stdout.write, which adds none.
constexpr const char* kVersion = "%s %s\n";
constexpr const char* kHelpVersion = "show program's version number and exit";
}  // namespace

void build_version_action(py::module_& m) {
  ClassBuilder c(m, "_VersionAction", py::make_tuple(attr(import("argparse"), "Action")));
  c.method("__call__", {"self", "parser", "namespace", "values", Param("option_string", py::none())},
           [](Call& a) {
             auto [self, parser, namespace_, values, option_string] = a.params<5>();
             py::object version = call(attr(import("importlib.metadata"), "version"), py::str(kDistribution));
             call_method(attr(import("sys"), "stdout"), GLUE_NAME("write"),
                         format(kVersion, attr(self, "const"), version));
             return call_method(parser, GLUE_NAME("exit"));
           });
  c.build();
}

void add_version_option(py::handle parser, py::handle action, const char* command) {
  py::object suppress = attr(import("argparse"), "SUPPRESS");
  attr(parser, "add_argument")("--version", py::arg("action") = action, py::arg("nargs") = 0,
                              py::arg("const") = command, py::arg("dest") = suppress,
                              py::arg("default") = suppress, py::arg("help") = kHelpVersion);
}

// ---------------------------------------------------------------- conversions

namespace {

std::string type_name(py::handle v) { return Py_TYPE(v.ptr())->tp_name; }

[[noreturn]] void type_error(const char* what, const char* expected, py::handle v) {
  raise(PyExc_TypeError, std::string(what) + " must be " + expected + ", not " + type_name(v));
}

// Decides what to_int and to_float accept. The concrete checks settle the common types without the
// slower abstract-class tests.
bool is_real_number(py::handle v) {
  if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return true;
  if (PyComplex_Check(v.ptr()) || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr())) return false;
  // Kept for the process's life, so the import happens once.
  py::handle numbers = GLUE_ONCE(glue::import("numbers"));
  auto is_a = [&](const char* abc) {
    int r = PyObject_IsInstance(v.ptr(), attr(numbers, abc).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
  };
  // numbers.Number that is not complex (Decimal, for instance).
  return is_a("Real") || (is_a("Number") && !is_a("Complex"));
}

}  // namespace

py::int_ to_int(py::handle value, const char* what) {
  // The exact check lets bool and other subclasses fall through to the conversion: True becomes 1,
  // 2.9 becomes 2 and -2.9 becomes -2.
  if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::int_>(value);
  if (!is_real_number(value)) type_error(what, "an integer", value);
  PyObject* r = PyNumber_Long(value.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::int_>(r);
}

py::float_ to_float(py::handle value, const char* what) {
  if (PyFloat_CheckExact(value.ptr())) return py::reinterpret_borrow<py::float_>(value);
  if (!is_real_number(value)) type_error(what, "a real number", value);
  // Conversion can still fail for an accepted number: an int too large for a double raises
  // OverflowError.
  PyObject* r = PyNumber_Float(value.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::float_>(r);
}

py::object to_int_or_none(py::handle value, const char* what) {
  if (value.is_none()) return py::none();
  return to_int(value, what);
}

py::str to_text(py::handle value, const char* what) {
  if (!PyUnicode_Check(value.ptr())) type_error(what, "a str", value);
  return py::reinterpret_borrow<py::str>(value);
}

py::list to_list(py::handle value, const char* what) {
  if (!PyList_Check(value.ptr())) type_error(what, "a list", value);
  return py::reinterpret_borrow<py::list>(value);
}

py::object to_list_or_none(py::handle value, const char* what) {
  if (value.is_none()) return py::none();
  return to_list(value, what);
}

// ---------------------------------------------------------------- errors

void raise(PyObject* type, const std::string& message) {
  // The exception must be set first, since constructing error_already_set takes over the pending
  // one.
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

void raise(PyObject* type) {
  PyErr_SetNone(type);
  throw py::error_already_set();
}

// ---------------------------------------------------------------- logging

py::object get_logger(const std::string& name) {
  return call(attr(import("logging"), "getLogger"), py::str(name));
}

bool enabled(py::handle logger, int level) {
  return truthy(call_method(logger, GLUE_NAME("isEnabledFor"), steal(PyLong_FromLong(level))));
}

void log_text(py::handle logger, int level, const std::string& text) {
  // A message without arguments is never %-formatted by logging.
  call_method(logger, GLUE_NAME("log"), steal(PyLong_FromLong(level)), py::str(text));
}

// ---------------------------------------------------------------- Python operations

py::dict kwargs(std::initializer_list<std::pair<const char*, py::object>> items) {
  py::dict out;
  for (auto& [key, value] : items) out[key] = value;
  return out;
}

std::pair<py::object, py::object> unpack_pair(py::handle value) {
  PyObject* it = PyObject_GetIter(value.ptr());
  if (!it) {
    // Swaps the "not iterable" message for the one that Python gives when unpacking. Other
    // exceptions from __iter__ pass through.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise(PyExc_TypeError,
            std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name + " object");
    }
    throw py::error_already_set();
  }
  py::object iter = steal(it);
  // Reading stops at a third item, which is enough to know that there are too many and ends even
  // on an endless iterator.
  py::object items[3];
  int n = 0;
  for (; n < 3; ++n) {
    PyObject* item = PyIter_Next(iter.ptr());
    if (!item) {
      // PyIter_Next returns null both at the end and on failure; only the pending exception tells
      // them apart.
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    items[n] = steal(item);
  }
  if (n < 2)
    raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
  if (n > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  return {items[0], items[1]};
}

py::object import(const char* name) {
  py::str key(name);
  if (PyObject* module = PyImport_GetModule(key.ptr())) return steal(module);
  // A null result without an exception just means that the module is not loaded yet, and the
  // import follows.
  if (PyErr_Occurred()) throw py::error_already_set();
  return steal(PyImport_Import(key.ptr()));
}

std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }

py::dict dict_of(py::handle obj) {
  // Creates the dictionary if the object has none yet. An object whose type has no __dict__ raises
  // AttributeError.
  PyObject* d = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (!d) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(d);
}

}  // namespace glue
