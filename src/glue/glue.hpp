// Shared support for extension modules whose classes are ordinary Python classes.
//
// Why not `py::class_`: the classes of this system are Python classes in every
// respect that callers rely on. They are abstract bases that user code and
// other modules subclass, they take class decorators that swap them for other
// classes, their instances carry fields that callers read and assign, and some
// derive from classes of other frameworks (torch's `TorchFunctionMode`,
// Lightning's and Keras's `Callback`). A pybind11-bound C++ class can do none of
// this, so every class is made at module load by calling its metaclass (`type`
// or `abc.ABCMeta`) on a namespace of native functions, and instance state
// lives in the instance `__dict__`.
//
// This header is the one dialect that the modules speak to Python in:
//
//   * `Param` / `Call` / `Impl`: a declared parameter list, the arguments of
//     one call bound to it (Python's own rules and error texts), and the C++
//     body that receives them. A body names its arguments on its first line:
//     `auto [self, device] = a.params<2>();`.
//   * `function(...)`: a native function object. It binds as a method (it is a
//     non-data descriptor and a method descriptor for the fast call path), has
//     `__name__`, `__qualname__`, `__module__`, `__doc__`, a writable
//     `__dict__` (so `abc.abstractmethod` and `functools.wraps` work) and an
//     `inspect` signature, and is called through vectorcall.
//   * `ClassBuilder`: namespace, methods (plain and recorded in the job
//     history), properties (abstract ones too), static and class methods,
//     annotations, then the class itself.
//   * `Globals`: a module's own namespace, where names from other modules are
//     looked up at call time, as Python code would (so tests can replace them).
//   * Python operations: `steal` / `borrow`, `attr`, `call`, `call_method`,
//     comparisons, arithmetic, `contains`, `size`, `unpack_pair`, `format`,
//     `kwargs`; `GLUE_NAME` for interned names and `GLUE_ONCE` for objects
//     made once per process. Attributes are read with `attr` and written with
//     `set_attr`, and nothing else.
//   * argument conversions: `to_int` (any real number truncated toward zero,
//     a truth value as 0 or 1), `to_text` (str only, never bytes), `to_list`.
//   * `log(...)` / `log_format(...)`: logging calls that format their text only
//     when the level is enabled.
//   * `raise(...)`: raise a Python exception from C++; `raise_format(...)`
//     one whose message is made by `format`. Python exceptions,
//     `SystemExit` included, cross C++ frames unchanged as
//     `py::error_already_set`; never catch-all them.
//   * `within(cm, body)`: a `with` block.
//   * `build_version_action` / `add_version_option`: a command's --version.
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <array>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace glue {

namespace py = pybind11;

// ---------------------------------------------------------------- parameters

enum class Kind { Normal, KeywordOnly, VarPositional, VarKeyword };

struct Param {
  std::string name;
  Kind kind = Kind::Normal;
  bool has_default = false;
  py::object default_value;

  Param(const char* n) : name(n) {}  // NOLINT: required parameter
  Param(const char* n, py::object dflt)
      : name(n), has_default(true), default_value(std::move(dflt)) {}

  static Param star(const char* n) { Param p(n); p.kind = Kind::VarPositional; return p; }
  static Param starstar(const char* n) { Param p(n); p.kind = Kind::VarKeyword; return p; }
  static Param kwonly(const char* n) { Param p(n); p.kind = Kind::KeywordOnly; return p; }
  static Param kwonly(const char* n, py::object dflt) {
    Param p(n, std::move(dflt)); p.kind = Kind::KeywordOnly; return p;
  }
};

using Params = std::vector<Param>;

// One empty dictionary shared by the calls of functions without `**kwargs`
// (emptied again after each such call), so that a call allocates no dictionary.
py::dict shared_empty_kwargs();

// Arguments of one call. `operator[]` gives the named parameters (Normal and
// KeywordOnly) in declaration order as borrowed handles; `args` and `kwargs`
// hold what `*args` / `**kwargs` collected (empty when not declared).
class Call {
 public:
  py::handle operator[](size_t i) const { return slots_[i]; }
  size_t size() const { return slots_.size(); }
  // The named parameters as borrowed handles, for a structured binding that
  // names them: `auto [self, device] = a.params<2>();`. `N` must be their count.
  template <size_t N>
  std::array<py::handle, N> params() const {
    if (slots_.size() != N) throw std::logic_error("params<N>(): N differs from the parameter count");
    std::array<py::handle, N> out;
    for (size_t i = 0; i < N; ++i) out[i] = slots_[i];
    return out;
  }
  py::tuple args;
  py::dict kwargs = shared_empty_kwargs();

 private:
  friend struct Binder;
  // Borrowed argument pointers; a few live inline so that a call allocates nothing.
  class Slots {
   public:
    void assign(size_t n, PyObject* value) {
      resize(n);
      for (size_t i = 0; i < n; ++i) data_[i] = value;
    }
    void assign(PyObject* const* first, PyObject* const* last) {
      resize(static_cast<size_t>(last - first));
      for (size_t i = 0; i < size_; ++i) data_[i] = first[i];
    }
    PyObject*& operator[](size_t i) { return data_[i]; }
    PyObject* operator[](size_t i) const { return data_[i]; }
    size_t size() const { return size_; }

   private:
    void resize(size_t n) {
      if (n > kInline) {
        heap_.resize(n);
        data_ = heap_.data();
      } else {
        data_ = inline_;
      }
      size_ = n;
    }
    static constexpr size_t kInline = 8;
    PyObject* inline_[kInline];
    std::vector<PyObject*> heap_;
    PyObject** data_ = inline_;
    size_t size_ = 0;
  };
  Slots slots_;
};

using Impl = std::function<py::object(Call&)>;

// A native function. `qualname` defaults to `name`.
py::object function(const std::string& module, const std::string& qualname,
                    Params params, Impl impl, const char* doc = nullptr);

// ---------------------------------------------------------------- classes

class ClassBuilder {
 public:
  // `module` gives `__module__`; `metaclass` defaults to `type`.
  ClassBuilder(py::handle module, const char* name, py::tuple bases = py::tuple(),
               py::object metaclass = py::object());

  // Native function with this class's qualified name, not yet in the namespace.
  py::object fn(const char* name, Params params, Impl impl, const char* doc = nullptr) const;

  ClassBuilder& doc(const char* text);
  ClassBuilder& set(const char* name, py::object value);
  ClassBuilder& method(const char* name, Params params, Impl impl, const char* doc = nullptr);
  // A method wrapped by the module's `record_history` (looked up when the class
  // is built), so that each call is noted in the job history.
  ClassBuilder& recorded_method(const char* name, Params params, Impl impl,
                                const char* doc = nullptr);
  ClassBuilder& abstract_method(const char* name, Params params, Impl impl,
                                const char* doc = nullptr);
  ClassBuilder& static_method(const char* name, Params params, Impl impl,
                              const char* doc = nullptr);
  ClassBuilder& class_method(const char* name, Params params, Impl impl,
                             const char* doc = nullptr);
  // Read-only (or, with a setter, read-write) property; the getter receives self.
  ClassBuilder& property(const char* name, Impl getter, const char* doc = nullptr,
                         Impl setter = Impl());
  ClassBuilder& abstract_property(const char* name, Impl getter, const char* doc = nullptr);
  ClassBuilder& annotation(const char* name, py::object type);
  // The `__annotations__` of the method `name` already in the namespace
  // (parameter name -> type, "return" too); for a recorded method also those of
  // the operation that it wraps.
  ClassBuilder& annotate(const char* name, py::dict annotations);

  py::dict& ns() { return ns_; }
  const std::string& name() const { return name_; }

  // Calls the metaclass and stores the class on the module.
  py::object build();

 private:
  py::object module_;
  std::string module_name_;
  std::string name_;
  py::tuple bases_;
  py::object metaclass_;
  py::dict ns_;
  py::dict annotations_;
};

// abc.abstractmethod(obj)
py::object abstract(py::object obj);
// super(cls, self).<name>
py::object super_attr(py::handle cls, py::handle self, const char* name);

// ---------------------------------------------------------------- module globals

// The namespace of one extension module. A module binds it in its init
// function; its code then reads names at call time, as Python code reads its
// globals, so that a test that replaces `module.name` is seen at the next call.
inline py::object attr(py::handle obj, const char* name);

class Globals {
 public:
  // Keeps a reference to the module for the process's life.
  void bind(py::handle module) {
    module_ = module.ptr();
    Py_INCREF(module_);
  }
  py::object operator()(const char* name) const { return attr(module(), name); }
  // The same by an interned name (`GLUE_NAME("x")`), for hot paths: no str is
  // made per lookup.
  py::object operator()(PyObject* name) const {
    PyObject* value = PyObject_GetAttr(module_, name);
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
  }
  py::handle module() const { return module_; }

 private:
  PyObject* module_ = nullptr;
};

// ---------------------------------------------------------------- Python operations
//
// Thin, exception-safe forms of the C API calls that the modules make: a NULL
// result becomes the pending Python exception as `py::error_already_set`.

// A new reference (NULL: the pending exception is thrown).
inline py::object steal(PyObject* p) {
  if (!p) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}
// A borrowed reference.
inline py::object borrow(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }

// An interned str made on first use at this call site. Interning never
// releases the GIL, so a plain function-local static is safe for it.
#define GLUE_NAME(text)                                          \
  ([]() -> PyObject* {                                           \
    static PyObject* interned = PyUnicode_InternFromString(text); \
    return interned;                                             \
  }())

// A Python object made once per process (an import, a class, a constant) and
// kept for the process's life. Not a plain function-local static: making it can
// release the GIL (an import does), and a second thread that holds the GIL
// would then wait for the static's guard for ever; pybind11's
// `gil_safe_call_once_and_store` waits without the GIL (its header says more).
// Names that tests may replace are looked up at call time instead (`Globals`).
#define GLUE_ONCE(expr)                                                              \
  ([]() -> py::handle {                                                              \
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;  \
    return storage.call_once_and_store_result([]() -> py::object { return (expr); }) \
        .get_stored();                                                               \
  }())

// The module `name` at call time: from `sys.modules` when it is there, else
// imported. A plain import asks the running frame's builtins for
// `__import__`, and the frame that a signal handler interrupts may have none
// (a namedtuple's `__new__`, code run by `exec` with empty builtins).
py::object import(const char* name);

inline py::object attr(py::handle obj, PyObject* name) {
  return steal(PyObject_GetAttr(obj.ptr(), name));
}
inline py::object attr(py::handle obj, const char* name) {
  return steal(PyObject_GetAttrString(obj.ptr(), name));
}
// `obj.name = value`
inline void set_attr(py::handle obj, const char* name, py::handle value) {
  if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// An argument as an owned object: a handle as it is, anything else that
// converts to an object (an item or attribute accessor) fetched once.
template <class T>
inline py::object held(const T& x) {
  if constexpr (std::is_base_of_v<py::handle, T>)
    return py::reinterpret_borrow<py::object>(x);
  else
    return py::object(x);
}
template <class... A>
constexpr bool all_handles = (std::is_base_of_v<py::handle, A> && ...);

// `fn(*args)` by vectorcall.
template <class... A>
inline py::object call(py::handle fn, const A&... args) {
  if constexpr (all_handles<A...>) {
    PyObject* argv[] = {nullptr, args.ptr()...};
    return steal(PyObject_Vectorcall(fn.ptr(), argv + 1,
                                     sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  } else {
    return call(fn, held(args)...);
  }
}
// `obj.name(*args)` without making a bound method.
template <class... A>
inline py::object call_method(py::handle obj, PyObject* name, const A&... args) {
  if constexpr (all_handles<A...>) {
    PyObject* argv[] = {obj.ptr(), args.ptr()...};
    return steal(PyObject_VectorcallMethod(
        name, argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  } else {
    return call_method(obj, name, held(args)...);
  }
}
// Keyword arguments, for `**kwargs` passing: `fn(*py::make_tuple(...), **kwargs({...}))`.
py::dict kwargs(std::initializer_list<std::pair<const char*, py::object>> items);

// Python's comparisons (`op` is Py_LT, Py_EQ...).
inline bool compare(py::handle a, py::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
inline bool eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
inline bool ne(py::handle a, py::handle b) { return compare(a, b, Py_NE); }
inline bool lt(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
inline bool le(py::handle a, py::handle b) { return compare(a, b, Py_LE); }
inline bool gt(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
inline bool ge(py::handle a, py::handle b) { return compare(a, b, Py_GE); }

// Python's a + b, a - b and a * b on any objects (exact int semantics).
inline py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object sub(py::handle a, py::handle b) {
  return steal(PyNumber_Subtract(a.ptr(), b.ptr()));
}
inline py::object mul(py::handle a, py::handle b) {
  return steal(PyNumber_Multiply(a.ptr(), b.ptr()));
}

// `item in container`
inline bool contains(py::handle container, py::handle item) {
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
// `len(obj)`
inline Py_ssize_t size(py::handle obj) {
  Py_ssize_t n = PyObject_Size(obj.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

// Python's truth test of `obj`.
inline bool truthy(py::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// `a, b = value`, with the interpreter's errors.
std::pair<py::object, py::object> unpack_pair(py::handle value);

// str(obj) as std::string.
std::string str(py::handle obj);
// `format % (args...)`: the one way a message with values is made. Each
// message is one %-style format string, kept at the top of its module.
template <class... A>
inline py::str format(const char* fmt, const A&... args) {
  py::tuple values = py::make_tuple(held(args)...);
  return py::reinterpret_borrow<py::str>(steal(PyUnicode_Format(py::str(fmt).ptr(), values.ptr())));
}

// ---------------------------------------------------------------- conversions

// Any real number (bool, int, float, numbers.Real / numbers.Number other than
// complex) to an exact Python int, truncating toward zero. Anything else, None
// included, raises TypeError naming `what`.
py::int_ to_int(py::handle value, const char* what);
// Any real number to an exact Python float; anything else raises TypeError.
py::float_ to_float(py::handle value, const char* what);
// As to_int, but None passes as None.
py::object to_int_or_none(py::handle value, const char* what);
// str (or a subclass) only.
py::str to_text(py::handle value, const char* what);
// list (or a subclass) only.
py::list to_list(py::handle value, const char* what);
py::object to_list_or_none(py::handle value, const char* what);

// ---------------------------------------------------------------- errors

[[noreturn]] void raise(PyObject* type, const std::string& message);
// Raise `type()` without arguments.
[[noreturn]] void raise(PyObject* type);
// Raise `type(format % (args...))`, the message made as `format` makes it.
template <class... A>
[[noreturn]] inline void raise_format(PyObject* type, const char* fmt, const A&... args) {
  py::str message = format(fmt, args...);
  PyErr_SetObject(type, message.ptr());
  throw py::error_already_set();
}

// ---------------------------------------------------------------- logging

enum Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

py::object get_logger(const std::string& name);
bool enabled(py::handle logger, int level);
void log_text(py::handle logger, int level, const std::string& text);

// Formats the message (a callable returning std::string) only when enabled.
template <class F>
inline void log(py::handle logger, int level, F&& make_text) {
  if (enabled(logger, level)) log_text(logger, level, make_text());
}

// A record whose %-style text and arguments go to the logger as they are
// (formatted by logging, only when the record is emitted).
template <class... Args>
inline void log_format(py::handle logger, int level, const char* format, Args&&... args) {
  if (enabled(logger, level)) attr(logger, GLUE_NAME("log"))(level, format, std::forward<Args>(args)...);
}

// ---------------------------------------------------------------- command lines

// `<module>._VersionAction`, the argparse action of a command's --version: it
// prints "<command> <version of the installed distribution>" (the command is
// the option's `const`) and ends the process with status 0. The version is
// looked up only then: importlib.metadata takes a tenth of a second to load.
void build_version_action(py::module_& m);

// --version on `parser` through `action` (the module's `_VersionAction`).
void add_version_option(py::handle parser, py::handle action, const char* command);

// ---------------------------------------------------------------- misc

// Runs `body` (returning py::object) inside the context manager `cm`, as a
// `with` block does: `__exit__` receives the body's exception, and a true
// result from it suppresses the exception (the block then yields None).
template <class F>
inline py::object within(py::handle cm, F&& body) {
  py::object type = borrow(reinterpret_cast<PyObject*>(Py_TYPE(cm.ptr())));
  py::object enter_fn = attr(type, "__enter__"), exit_fn = attr(type, "__exit__");
  call(enter_fn, cm);
  py::object result;
  try {
    result = body();
  } catch (py::error_already_set& e) {
    py::handle trace = e.trace() ? py::handle(e.trace()) : py::handle(Py_None);
    if (truthy(call(exit_fn, cm, e.type(), e.value(), trace))) return py::none();
    throw;
  }
  call(exit_fn, cm, py::none(), py::none(), py::none());
  return result;
}

// Instance dictionary of an object (its `__dict__`).
py::dict dict_of(py::handle obj);

}  // namespace glue
