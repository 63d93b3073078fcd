// Shared support for extension modules whose classes are ordinary Python classes.
//
// Every class of the system is made at module load by calling its metaclass
// (`type` or `abc.ABCMeta`) on a namespace of native functions; instance state
// lives in the instance `__dict__`. This header offers:
//
//   * `Param` / `Call` / `Impl`: a declared parameter list, the arguments of
//     one call bound to it (Python's own rules and error texts), and the C++
//     body that receives them.
//   * `function(...)`: a native function object. It binds as a method (it is a
//     non-data descriptor and a method descriptor for the fast call path), has
//     `__name__`, `__qualname__`, `__module__`, `__doc__`, a writable
//     `__dict__` (so `abc.abstractmethod` and `functools.wraps` work) and an
//     `inspect` signature, and is called through vectorcall.
//   * `ClassBuilder`: namespace, methods, properties (abstract ones too),
//     static and class methods, annotations, then the class itself.
//   * argument conversions: `to_int` (any real number truncated toward zero,
//     a truth value as 0 or 1), `to_text` (str only, never bytes), `to_list`.
//   * `log(...)`: a logging call that formats its text only when the level is
//     enabled.
//   * `raise(...)`: raise a Python exception from C++. Python exceptions,
//     `SystemExit` included, cross C++ frames unchanged as
//     `py::error_already_set`; never catch-all them.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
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

// True for native function objects made by this library.
bool is_function(py::handle obj);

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
  if (enabled(logger, level)) logger.attr("log")(level, format, std::forward<Args>(args)...);
}

// ---------------------------------------------------------------- arithmetic

// Python's a + b, a - b and a == b on any objects (exact int semantics).
py::object add(py::handle a, py::handle b);
py::object sub(py::handle a, py::handle b);
bool eq(py::handle a, py::handle b);

// ---------------------------------------------------------------- misc

// Runs `body` (returning py::object) inside the context manager `cm`, as a
// `with` block would; an error of the body goes out through `__exit__` first.
template <class F>
inline py::object within(py::handle cm, F&& body) {
  cm.attr("__enter__")();
  py::object result;
  try {
    result = body();
  } catch (py::error_already_set&) {
    cm.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  cm.attr("__exit__")(py::none(), py::none(), py::none());
  return result;
}

// str(obj) as std::string.
std::string str(py::handle obj);
// Python's truth test of `obj`.
bool truthy(py::handle obj);
// The str() of each part, joined.
py::str concat(std::initializer_list<py::handle> parts);
// Instance dictionary of an object (its `__dict__`).
py::dict dict_of(py::handle obj);

}  // namespace glue
