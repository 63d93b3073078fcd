// A small module made with the glue, for its tests; built by the tests only.
#include "glue/glue.hpp"

namespace py = pybind11;
using glue::Call;
using glue::Param;

PYBIND11_MODULE(_glue_probe, m) {
  py::module_ abc = py::module_::import("abc");
  py::object record_history = py::module_::import("tovik.history").attr("record_history");
  glue::ClassBuilder c(m, "Base", py::make_tuple(abc.attr("ABC")), abc.attr("ABCMeta"));
  c.doc("Probe base class.");
  c.set("__init__", record_history(c.fn("__init__", {"self", Param("value", py::none())},
                                        [](Call& a) {
                                          glue::dict_of(a[0])["_value"] = a[1];
                                          return py::none();
                                        })));
  c.set("echo", record_history(c.fn(
                    "echo",
                    {"self", "a", Param("b", py::int_(2)), Param::star("rest"), Param::kwonly("c"),
                     Param::kwonly("d", py::int_(4)), Param::starstar("kw")},
                    [](Call& a) {
                      return py::object(py::make_tuple(a[0], a[1], a[2], a.args, a[3], a[4], a.kwargs));
                    },
                    "Return what it was given.")));
  c.set("fail", record_history(c.fn("fail", {"self", "kind"}, [](Call& a) -> py::object {
          std::string kind = glue::str(a[1]);
          if (kind == "exit") py::module_::import("sys").attr("exit")(3);
          if (kind == "interrupt") glue::raise(PyExc_KeyboardInterrupt);
          glue::raise(PyExc_ValueError, "bad " + kind);
        })));
  c.set("hook", record_history(glue::abstract(c.fn("hook", {"self"}, [](Call&) {
          return py::object(py::str("base hook"));
        }))));
  c.property("value", [](Call& a) { return glue::dict_of(a[0])["_value"]; }, "The value.",
             [](Call& a) {
               glue::dict_of(a[0])["_value"] = a[1];
               return py::none();
             });
  c.abstract_property("size", [](Call&) { return py::none(); }, "Abstract size.");
  c.static_method("twice", {"x"}, [](Call& a) { return glue::add(a[0], a[0]); });
  c.class_method("make", {"cls"}, [](Call& a) { return py::reinterpret_borrow<py::object>(a[0]); });
  c.annotation("value", py::module_::import("builtins").attr("int"));
  c.build();

  m.attr("to_int") = glue::function("_glue_probe", "to_int", {"v"},
                                    [](Call& a) { return py::object(glue::to_int(a[0], "v")); });
  m.attr("to_text") = glue::function("_glue_probe", "to_text", {"v"},
                                     [](Call& a) { return py::object(glue::to_text(a[0], "v")); });
  m.attr("to_list") = glue::function("_glue_probe", "to_list", {"v"},
                                     [](Call& a) { return py::object(glue::to_list(a[0], "v")); });
  m.attr("log") = glue::function("_glue_probe", "log", {"logger", "level", "text"}, [](Call& a) {
    int calls = 0;
    glue::log(a[0], a[1].cast<int>(), [&] {
      ++calls;
      return glue::str(a[2]);
    });
    return py::object(py::int_(calls));
  });
  m.attr("log_format") = glue::function("_glue_probe", "log_format", {"logger", "level", "value"},
                                        [](Call& a) {
                                          glue::log_format(a[0], a[1].cast<int>(), "value %s", a[2]);
                                          return py::none();
                                        });
  m.attr("within") = glue::function("_glue_probe", "within", {"cm", "body"}, [](Call& a) {
    auto [cm, body] = a.params<2>();
    return glue::within(cm, [&] { return glue::call(body); });
  });
  m.attr("format") = glue::function("_glue_probe", "format", {"fmt", Param::star("values")},
                                    [](Call& a) -> py::object {
                                      std::string fmt = glue::str(a[0]);
                                      if (py::len(a.args) == 1)
                                        return glue::format(fmt.c_str(), a.args[0]);
                                      return glue::format(fmt.c_str(), a.args[0], a.args[1]);
                                    });
  m.attr("raise_format") = glue::function("_glue_probe", "raise_format", {"value"},
                                          [](Call& a) -> py::object {
                                            glue::raise_format(PyExc_LookupError, "no %r here (%d)",
                                                               a[0], py::int_(7));
                                          });
  // A function whose default value is a tuple that holds the function: a tuple
  // has no tp_clear, so only the function's own can break the cycle.
  m.attr("make_cycle") = glue::function("_glue_probe", "make_cycle", {"name"}, [](Call& a) {
    py::object holder = glue::steal(PyTuple_New(1));
    py::object fn = glue::function("_glue_probe", glue::str(a[0]), {Param("x", holder)},
                                   [](Call& b) { return glue::borrow(b[0].ptr()); });
    PyTuple_SET_ITEM(holder.ptr(), 0, fn.inc_ref().ptr());
    return py::none();
  });
}
