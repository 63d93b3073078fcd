// The command runner of the assessment tools: `kebrin` runs one step (a child
// command, without a shell) in the run directory, appends its standard output
// and standard error to `<prefix>.log` and `<prefix>.err` there, and ends the
// calling tool when the step fails.
#include "glue/glue.hpp"
#include "zorm_tools/tool_support.hpp"

#include <cerrno>
#include <string>

namespace py = pybind11;
using glue::Call;
using glue::Param;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kDoc =
    "Run `command` in `log_dir`, appending its standard output and standard error to\n"
    "`<log_file_prefix>.log` and `<log_file_prefix>.err` there. Returns once the command\n"
    "has exited with status 0; ends the process when it fails or cannot be started.";
constexpr const char* kSuccessful = "' successful.";
constexpr const char* kFailedWithCode = "' failed with return code ";
constexpr const char* kFailedToExecute = "' failed to execute: ";
constexpr const char* kFileNotFound = "File not found: ";
constexpr const char* kCommand = "Command '";
// Start options that the runner sets itself.
constexpr const char* kOwnOptions[] = {"stdout", "stderr", "cwd", "check"};

PyObject* g_module = nullptr;

py::object global(const char* name) { return py::handle(g_module).attr(name); }

int os_errno(const py::error_already_set& e) {
  py::object code = e.value().attr("errno");
  return code.is_none() ? 0 : code.cast<int>();
}

// Opens both step logs for appending; closes the first when the second fails.
std::pair<py::object, py::object> open_logs(py::handle stdout_path, py::handle stderr_path) {
  py::object open = global("builtins").attr("open");
  py::object out = open(stdout_path, "ab");
  try {
    return {out, open(stderr_path, "ab")};
  } catch (py::error_already_set&) {
    out.attr("close")();
    throw;
  }
}

// Refuses every start option but the child's environment: the runner decides
// how the child starts (no shell, its own streams, the run directory).
void refuse_options(py::handle kwargs) {
  for (py::handle key : kwargs) {
    std::string name = py::str(key);
    for (const char* own : kOwnOptions)
      if (name == own)
        glue::raise(PyExc_TypeError,
                    "kebrin() got multiple values for keyword argument '" + name + "'");
    glue::raise(PyExc_TypeError, "kebrin() got an unexpected keyword argument '" + name + "'");
  }
}

void run_child(Call& a, py::handle out, py::handle err) {
  refuse_options(a.kwargs);
  global("subprocess").attr("run")(a[0], py::arg("stdout") = out, py::arg("stderr") = err,
                                   py::arg("cwd") = a[1], py::arg("env") = a[3],
                                   py::arg("check") = true);
}

py::object kebrin(Call& a) {
  py::handle command = a[0];
  py::object join = global("os").attr("path").attr("join");
  py::str prefix = py::str(a[2]);
  py::object stdout_path = join(a[1], glue::concat({prefix, py::str(".log")}));
  py::object stderr_path = join(a[1], glue::concat({prefix, py::str(".err")}));

  py::str text = py::str(command);
  py::object logger = global("logger");
  try {
    auto [out, err] = open_logs(stdout_path, stderr_path);
    try {
      run_child(a, out, err);
    } catch (py::error_already_set&) {
      err.attr("close")();
      out.attr("close")();
      throw;
    }
    err.attr("close")();
    out.attr("close")();
    tools::print(g_module, glue::concat({py::str(kCommand), text, py::str(kSuccessful)}));
  } catch (py::error_already_set& e) {
    if (e.matches(global("subprocess").attr("CalledProcessError"))) {
      py::object code = e.value().attr("returncode");
      tools::log_record(logger, glue::ERROR,
                 glue::concat({py::str(kCommand), text, py::str(kFailedWithCode), code}));
      tools::exit_with(g_module, code);
    } else if (e.matches(PyExc_OSError)) {
      py::object message = os_errno(e) == ENOENT
                               ? glue::concat({py::str(kFileNotFound), e.value()})
                               : glue::concat({py::str(kCommand), text, py::str(kFailedToExecute),
                                                e.value()});
      tools::log_record(logger, glue::ERROR, message);
      tools::exit_with(g_module, py::int_(1));
    }
    throw;
  }
  return py::none();
}

}  // namespace

PYBIND11_MODULE(kebrin, m) {
  g_module = m.ptr();
  Py_INCREF(g_module);
  std::string name = py::str(m.attr("__name__"));
  m.doc() = "The command runner of the assessment tools.";
  for (const char* mod : {"builtins", "os", "subprocess", "sys", "logging"})
    m.attr(mod) = py::module_::import(mod);
  tools::configure_root_logging(m);
  m.attr("logger") = glue::get_logger(name);
  py::object fn = glue::function(
      name, "kebrin",
      {"command", "log_dir", "log_file_prefix", Param("env", py::none()), Param::starstar("kwargs")},
      kebrin, kDoc);
  py::dict notes;
  notes["return"] = py::none();
  fn.attr("__annotations__") = notes;
  m.attr("kebrin") = fn;
}
