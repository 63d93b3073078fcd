// What the framework adapters (tovik.pytorch, tovik.quenby, tovik.lightning,
// tovik.tensorflow) share: the names they bind from the library's other
// modules, subclasses made by their base's metaclass, the class swap of runs
// without the Halvex server, and the trainer wrappers' handling of a caller's
// `callbacks`.
#pragma once

#include "glue/glue.hpp"

#include <initializer_list>

namespace py = pybind11;
using glue::Call;
using glue::ClassBuilder;
using glue::Param;

namespace adapter {

constexpr const char* kLogUserCallbacks = "user calbaks is registered";
constexpr const char* kLogNoUserCallbacks = "user calbaks is not registered";

// Binds `names` of the module `from` as globals of `m`, as `from <from> import ...` does.
inline void import_names(py::module_& m, const char* from, std::initializer_list<const char*> names) {
  py::module_ source = py::module_::import(from);
  for (const char* name : names) m.attr(name) = source.attr(name);
}

// A class of `m` with the one base `base`, made by the base's own metaclass.
inline ClassBuilder subclass(py::module_& m, const char* name, py::handle base) {
  return ClassBuilder(m, name, py::make_tuple(base), py::type::of(base));
}

// A class object kept for the process's life: it names the class itself,
// whatever the module's name is bound to later.
inline PyObject* keep(py::object cls) { return cls.release().ptr(); }

// Binds the adapter class `cls` under its name on `m`, or NoopTovik in its place
// when the system runs without the server (`get_config_without_tvk()`, asked now).
inline void bind_swapped(py::module_& m, const char* name, py::handle cls) {
  py::object swap = m.attr("replace_to_target_class_if")(m.attr("get_config_without_tvk")(),
                                                         m.attr("NoopTovik"));
  m.attr(name) = swap(cls);
}

// The `callbacks` keyword of a framework call with `ours` after the caller's own
// callbacks: a caller's list grows in place, a single callback goes first in a
// new list, and None stands for no callbacks of the caller's.
inline void add_callbacks(py::dict& kwargs, std::initializer_list<py::handle> ours,
                          py::handle logger) {
  py::list added;
  for (py::handle callback : ours) added.append(callback);
  if (!kwargs.contains("callbacks")) {
    glue::log_format(logger, glue::DEBUG, kLogNoUserCallbacks);
    kwargs["callbacks"] = added;
    return;
  }
  glue::log_format(logger, glue::DEBUG, kLogUserCallbacks);
  py::object given = kwargs["callbacks"];
  if (PyList_Check(given.ptr())) {
    for (py::handle callback : added) given.attr("append")(callback);
    return;
  }
  py::list wrapped;
  if (!given.is_none()) wrapped.append(given);
  for (py::handle callback : added) wrapped.append(callback);
  kwargs["callbacks"] = wrapped;
}

}  // namespace adapter
