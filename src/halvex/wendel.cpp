// Proxy settings helper: which proxy variables are in force, and an advice
// text for a Halvex address that cannot be reached.
//
// Only the lower-case variable names are consulted, with exact names. A
// ProxySetting reads the environment once, when it is built.
#include "glue/glue.hpp"

#include <string>

namespace py = pybind11;
using glue::Call;
using glue::ClassBuilder;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kModuleDoc = "Proxy settings of the process and advice for an unreachable Halvex address.";
constexpr const char* kHttpProxy = "http_proxy";
constexpr const char* kHttpsProxy = "https_proxy";
constexpr const char* kGrpcProxy = "grpc_proxy";
constexpr const char* kNoProxy = "no_proxy";
constexpr const char* kNoGrpcProxy = "no_grpc_proxy";

constexpr const char* kNone = "None";
constexpr const char* kHeading = "        Current proxy settings:\n";
constexpr const char* kProxyLine = "          [Proxy]   ";
constexpr const char* kNoProxyLine = "          [NoProxy] ";
constexpr const char* kIndent = "        ";
constexpr const char* kAddHead = "Please add '";
constexpr const char* kAddMid = "' to the `";
constexpr const char* kAddTail = "` environment variable.";
constexpr const char* kCheckHead = "Please check the halvex address ('";
constexpr const char* kCheckTail = "') and your network settings including proxy.";
constexpr const char* kPasswordMask = "***";

constexpr const char* kClassDoc =
    "The proxy settings of the process as they were when the object was built.";
constexpr const char* kInitDoc = "Read the proxy and no-proxy variables in force.";
constexpr const char* kSuggestionDoc =
    "Advice text for a failed connection to the Halvex server at `address`.";
constexpr const char* kEffectiveDoc =
    "The first of `envkey_candidates` present in the environment, or None.";

// ---------------------------------------------------------------- module state

PyObject* g_module = nullptr;  // halvex.wendel, kept for the process's life

py::object global(const char* name) { return py::handle(g_module).attr(name); }
py::object environ() { return global("os").attr("environ"); }

bool contains(py::handle container, py::handle key) {
  int r = PySequence_Contains(container.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool nonempty_text(py::handle v) { return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0; }

py::str text(const char* s) { return py::str(s); }

// ---------------------------------------------------------------- operations

py::object get_effective_envkey(Call& a) {
  py::object env = environ();
  for (py::handle key : py::iter(a[0]))
    if (contains(env, key)) return py::reinterpret_borrow<py::object>(key);
  return py::none();
}

// The value of `key` in the environment when `key` is a non-empty text, else None.
py::object value_of(py::handle key) {
  if (!nonempty_text(key)) return py::none();
  return environ()[key];
}

py::object init(Call& a) {
  py::dict d = glue::dict_of(a[0]);
  py::object effective = global("get_effective_envkey");
  py::object proxy_key = effective(global("PROXY_ENVKEYS"));
  d["proxy_envkey"] = proxy_key;
  d["proxy_envval"] = value_of(proxy_key);
  py::object no_proxy_key = effective(global("NO_PROXY_ENVKEYS"));
  d["no_proxy_envkey"] = no_proxy_key;
  d["no_proxy_envval"] = value_of(no_proxy_key);
  return py::none();
}

// A proxy URL may carry a password ("scheme://user:password@host:port"); the
// advice text shows it masked. Everything else stands as it was given.
py::str shown_value(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) return py::str(value);
  py::str v = py::reinterpret_borrow<py::str>(value);
  Py_ssize_t len = PyUnicode_GET_LENGTH(v.ptr());
  auto find = [&](const char* what, Py_ssize_t from, Py_ssize_t to, int direction) {
    Py_ssize_t r = PyUnicode_Find(v.ptr(), py::str(what).ptr(), from, to, direction);
    if (r == -2) throw py::error_already_set();
    return r;
  };
  Py_ssize_t scheme = find("://", 0, len, 1);
  Py_ssize_t start = scheme < 0 ? 0 : scheme + 3;
  Py_ssize_t at = find("@", start, len, -1);
  if (at < 0) return v;
  Py_ssize_t colon = find(":", start, at, 1);
  if (colon < 0) return v;
  return glue::concat({py::object(v[py::slice(0, colon + 1, 1)]), text(kPasswordMask),
                       py::object(v[py::slice(at, len, 1)])});
}

// `name="value"`, or "None" without a variable.
py::str setting_text(py::handle key, py::handle value) {
  if (!nonempty_text(key)) return text(kNone);
  return glue::concat({key, text("=\""), shown_value(value), text("\"")});
}

bool listed(py::handle address, py::handle no_proxy_value) {
  if (!nonempty_text(no_proxy_value)) return false;
  py::list entries = py::reinterpret_borrow<py::str>(no_proxy_value).attr("split")(",");
  for (py::handle entry : entries)
    if (glue::eq(entry, address)) return true;
  return false;
}

py::object make_suggestion(Call& a) {
  py::handle address = a[1];
  if (!PyUnicode_CheckExact(address.ptr()))
    glue::raise(PyExc_TypeError, std::string("address must be a str, not ") + Py_TYPE(address.ptr())->tp_name);
  py::dict d = glue::dict_of(a[0]);
  py::object proxy_key = d["proxy_envkey"], no_proxy_key = d["no_proxy_envkey"];
  py::object no_proxy_value = d["no_proxy_envval"];
  py::str suggestion;
  if (nonempty_text(proxy_key) && !listed(address, no_proxy_value)) {
    py::object named = nonempty_text(no_proxy_key) ? no_proxy_key : global("ENVKEY_NO_PROXY");
    suggestion = glue::concat({text(kAddHead), address, text(kAddMid), named, text(kAddTail)});
  } else {
    suggestion = glue::concat({text(kCheckHead), address, text(kCheckTail)});
  }
  py::str proxy_line = setting_text(proxy_key, py::object(d["proxy_envval"]));
  py::str no_proxy_line = setting_text(no_proxy_key, no_proxy_value);
  py::str assembled = glue::concat({text(kHeading), text(kProxyLine), proxy_line, text("\n"), text(kNoProxyLine),
                                    no_proxy_line, text("\n"), text(kIndent), suggestion, text(kIndent)});
  return global("textwrap").attr("dedent")(assembled);
}

}  // namespace

PYBIND11_MODULE(wendel, m) {
  g_module = m.ptr();
  Py_INCREF(g_module);
  std::string name = py::str(m.attr("__name__"));
  m.doc() = kModuleDoc;
  m.attr("os") = py::module_::import("os");
  m.attr("textwrap") = py::module_::import("textwrap");

  m.attr("ENVKEY_HTTP_PROXY") = kHttpProxy;
  m.attr("ENVKEY_HTTPS_PROXY") = kHttpsProxy;
  m.attr("ENVKEY_GRPC_PROXY") = kGrpcProxy;
  m.attr("ENVKEY_NO_PROXY") = kNoProxy;
  m.attr("ENVKEY_NO_GRPC_PROXY") = kNoGrpcProxy;
  m.attr("PROXY_ENVKEYS") = py::make_tuple(m.attr("ENVKEY_GRPC_PROXY"), m.attr("ENVKEY_HTTPS_PROXY"),
                                           m.attr("ENVKEY_HTTP_PROXY"));
  m.attr("NO_PROXY_ENVKEYS") = py::make_tuple(m.attr("ENVKEY_NO_GRPC_PROXY"), m.attr("ENVKEY_NO_PROXY"));

  m.attr("get_effective_envkey") =
      glue::function(name, "get_effective_envkey", {"envkey_candidates"}, get_effective_envkey, kEffectiveDoc);

  ClassBuilder c(m, "ProxySetting");
  c.doc(kClassDoc);
  c.method("__init__", {"self"}, init, kInitDoc);
  c.method("make_suggestion", {"self", "address"}, make_suggestion, kSuggestionDoc);
  c.build();
}
