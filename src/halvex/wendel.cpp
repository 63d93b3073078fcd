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
constexpr const char* kSetting = "%s=\"%s\"";
constexpr const char* kAdvice =
    "        Current proxy settings:\n"
    "          [Proxy]   %s\n"
    "          [NoProxy] %s\n"
    "        %s        ";
constexpr const char* kAdd = "Please add '%s' to the `%s` environment variable.";
constexpr const char* kCheck =
    "Please check the halvex address ('%s') and your network settings including proxy.";
constexpr const char* kMaskedUrl = "%s***%s";  // the URL around its password
constexpr const char* kAddressType = "address must be a str, not %s";

constexpr const char* kClassDoc =
    "The proxy settings of the process as they were when the object was built.";
constexpr const char* kInitDoc = "Read the proxy and no-proxy variables in force.";
constexpr const char* kSuggestionDoc =
    "Advice text for a failed connection to the Halvex server at `address`.";
constexpr const char* kEffectiveDoc =
    "The first of `envkey_candidates` present in the environment, or None.";

// ---------------------------------------------------------------- module state

glue::Globals global;  // halvex.wendel: names looked up at call time

py::object environ() { return glue::attr(global("os"), "environ"); }

bool nonempty_text(py::handle v) {
  return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0;
}

// ---------------------------------------------------------------- operations

py::object get_effective_envkey(Call& a) {
  auto [envkey_candidates] = a.params<1>();
  py::object env = environ();
  for (py::handle key : py::iter(envkey_candidates))
    if (glue::contains(env, key)) return py::reinterpret_borrow<py::object>(key);
  return py::none();
}

// The value of `key` in the environment when `key` is a non-empty text, else None.
py::object value_of(py::handle key) {
  if (!nonempty_text(key)) return py::none();
  return environ()[key];
}

py::object init(Call& a) {
  auto [self] = a.params<1>();
  py::dict d = glue::dict_of(self);
  py::object effective = global("get_effective_envkey");
  py::object proxy_key = glue::call(effective, global("PROXY_ENVKEYS"));
  d["proxy_envkey"] = proxy_key;
  d["proxy_envval"] = value_of(proxy_key);
  py::object no_proxy_key = glue::call(effective, global("NO_PROXY_ENVKEYS"));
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
  return glue::format(kMaskedUrl, v[py::slice(0, colon + 1, 1)], v[py::slice(at, len, 1)]);
}

// `name="value"`, or "None" without a variable.
py::str setting_text(py::handle key, py::handle value) {
  if (!nonempty_text(key)) return py::str(kNone);
  return glue::format(kSetting, key, shown_value(value));
}

bool listed(py::handle address, py::handle no_proxy_value) {
  if (!nonempty_text(no_proxy_value)) return false;
  for (py::handle entry : glue::call_method(no_proxy_value, GLUE_NAME("split"), py::str(",")))
    if (glue::eq(entry, address)) return true;
  return false;
}

py::object make_suggestion(Call& a) {
  auto [self, address] = a.params<2>();
  if (!PyUnicode_CheckExact(address.ptr()))
    glue::raise_format(PyExc_TypeError, kAddressType, py::str(Py_TYPE(address.ptr())->tp_name));
  py::dict d = glue::dict_of(self);
  py::object proxy_key = d["proxy_envkey"], no_proxy_key = d["no_proxy_envkey"];
  py::object no_proxy_value = d["no_proxy_envval"];
  py::str suggestion;
  if (nonempty_text(proxy_key) && !listed(address, no_proxy_value)) {
    py::object named = nonempty_text(no_proxy_key) ? no_proxy_key : global("ENVKEY_NO_PROXY");
    suggestion = glue::format(kAdd, address, named);
  } else {
    suggestion = glue::format(kCheck, address);
  }
  py::str advice = glue::format(kAdvice, setting_text(proxy_key, py::object(d["proxy_envval"])),
                                setting_text(no_proxy_key, no_proxy_value), suggestion);
  return glue::call(glue::attr(global("textwrap"), "dedent"), advice);
}

}  // namespace

PYBIND11_MODULE(wendel, m) {
  global.bind(m);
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
