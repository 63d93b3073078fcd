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
constexpr const char* kSuccessful = "Command '%s' successful.";
// After the return code: where the step's output stays.
constexpr const char* kFailedWithCode =
    "Command '%s' failed with return code %s; its logs are in %s (standard error: %s)";
constexpr const char* kFailedToExecute = "Command '%s' failed to execute: %s";
constexpr const char* kFileNotFound = "File not found: %s";
constexpr const char* kOptionTwice = "kebrin() got multiple values for keyword argument '%s'";
constexpr const char* kUnknownOption = "kebrin() got an unexpected keyword argument '%s'";
constexpr const char* kStdoutLog = "%s.log";
constexpr const char* kStderrLog = "%s.err";
// Start options that the runner sets itself.
constexpr const char* kOwnOptions[] = {"stdout", "stderr", "cwd", "check"};

glue::Globals global;

int os_errno(const py::error_already_set& e) {
  py::object code = glue::attr(e.value(), "errno");
  return code.is_none() ? 0 : code.cast<int>();
}

// Refuses every start option but the child's environment: the runner decides
// how the child starts (no shell, its own streams, the run directory).
void refuse_options(py::handle kwargs) {
  for (py::handle key : kwargs) {
    bool own = false;
    for (const char* name : kOwnOptions) own = own || glue::eq(key, py::str(name));
    glue::raise_format(PyExc_TypeError, own ? kOptionTwice : kUnknownOption, key);
  }
}

// Runs the child with the two open step logs as its output; closes both
// (standard error first) on every way out.
void run_child(py::handle command, py::handle log_dir, py::handle env, py::handle kwargs,
               py::handle stdout_path, py::handle stderr_path) {
  py::object open = glue::attr(global("builtins"), "open");
  py::str append("ab");
  py::object out = glue::call(open, stdout_path, append);
  glue::within(out, [&] {
    py::object err = glue::call(open, stderr_path, append);
    return glue::within(err, [&] {
      refuse_options(kwargs);
      glue::attr(global("subprocess"), "run")(command, py::arg("stdout") = out,
                                              py::arg("stderr") = err, py::arg("cwd") = log_dir,
                                              py::arg("env") = env, py::arg("check") = true);
      return py::none();
    });
  });
}

py::object kebrin(Call& a) {
  auto [command, log_dir, log_file_prefix, env] = a.params<4>();
  py::object join = glue::attr(glue::attr(global("os"), "path"), "join");
  py::str prefix(log_file_prefix);
  py::object stdout_path = glue::call(join, log_dir, glue::format(kStdoutLog, prefix));
  py::object stderr_path = glue::call(join, log_dir, glue::format(kStderrLog, prefix));

  py::object logger = global("logger");
  try {
    run_child(command, log_dir, env, a.kwargs, stdout_path, stderr_path);
    tools::print(global, glue::format(kSuccessful, command));
  } catch (py::error_already_set& e) {
    if (e.matches(global("subprocess").attr("CalledProcessError"))) {
      py::object code = glue::attr(e.value(), "returncode");
      glue::log_format(logger, glue::ERROR, kFailedWithCode, command, code, log_dir, stderr_path);
      tools::exit_with(global, code);
    } else if (e.matches(PyExc_OSError)) {
      if (os_errno(e) == ENOENT)
        glue::log_format(logger, glue::ERROR, kFileNotFound, e.value());
      else
        glue::log_format(logger, glue::ERROR, kFailedToExecute, command, e.value());
      tools::exit_with(global, 1);
    }
    throw;
  }
  return py::none();
}

}  // namespace

PYBIND11_MODULE(kebrin, m) {
  global.bind(m);
  std::string name = glue::str(m.attr("__name__"));
  m.doc() = "The command runner of the assessment tools.";
  tools::import_into(m, {"builtins", "os", "subprocess", "sys", "logging"});
  tools::configure_root_logging(global);
  m.attr("logger") = glue::get_logger(name);
  py::object fn = glue::function(
      name, "kebrin",
      {"command", "log_dir", "log_file_prefix", Param("env", py::none()), Param::starstar("kwargs")},
      kebrin, kDoc);
  fn.attr("__annotations__") = glue::kwargs({{"return", py::none()}});
  m.attr("kebrin") = fn;
}
