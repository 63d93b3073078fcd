// Support shared by the assessment tools' commands: module set-up with root
// logging, printing, exits, the command line (--version, counts that are never
// negative), the dated run
// directory, steps through the command runner and the printing of the
// analyser's stored result.
//
// Every tool module keeps its imports as module attributes (`os`, `sys`,
// `time`, `builtins`, `logging`, `kebrin`, ...) and reads them through its
// `glue::Globals` at call time, as its own Python code would, so that tests can
// replace them.
#pragma once

#include "glue/glue.hpp"

#include <functional>
#include <initializer_list>

namespace tools {

namespace py = pybind11;

// ---------------------------------------------------------------- texts

constexpr const char* kResultBlock = "\nAnalyze Sim Result:\n %s";
constexpr const char* kResultMissing = "zorm_sim_result_analyzer.log not found at %s";
constexpr const char* kNegativeCount = "argument %s: must not be negative: %s";
constexpr const char* kResultLog = "zorm_sim_result_analyzer.log";
constexpr const char* kSimulatorLog = "zorm_simulator.log";

// ---------------------------------------------------------------- module set-up

// `import name` for each name, kept as an attribute of the module.
inline void import_into(py::module_& m, std::initializer_list<const char*> names) {
  for (const char* name : names) m.attr(name) = py::module_::import(name);
}

// The one-time basic set-up of the process's root logging at WARNING
// ("LEVEL:logger:message" on standard error); nothing when it has a handler.
inline void configure_root_logging(const glue::Globals& global) {
  py::object logging = global("logging");
  logging.attr("basicConfig")(py::arg("level") = logging.attr("WARNING"));
}

// Module set-up of a tool that runs steps: binds `global`, its imports, the
// command runner, root logging at WARNING and the tool's logger (named after
// the module unless `logger_name` is given). Returns the module's name.
inline std::string set_up_tool(py::module_& m, glue::Globals& global,
                               const char* logger_name = nullptr) {
  global.bind(m);
  import_into(m, {"argparse", "builtins", "os", "shutil", "sys", "time", "logging"});
  m.attr("kebrin") = py::module_::import("zorm_tools.kebrin").attr("kebrin");
  std::string name = glue::str(m.attr("__name__"));
  configure_root_logging(global);
  m.attr("logger") = glue::get_logger(logger_name ? logger_name : name);
  glue::build_version_action(m);
  return name;
}

// ---------------------------------------------------------------- output and exits

// A command's argument list.
inline py::list words(std::initializer_list<py::object> items) {
  py::list out;
  for (auto& w : items) out.append(w);
  return out;
}

// An ERROR record of `format % args` with the trace of a caught error.
template <class... Args>
inline void log_trace(py::handle logger, const py::error_already_set& e, const char* format,
                      const Args&... args) {
  if (!glue::enabled(logger, glue::ERROR)) return;
  py::object trace = e.trace() ? glue::borrow(e.trace().ptr()) : py::none();
  logger.attr("log")(static_cast<int>(glue::ERROR), format, args...,
                     py::arg("exc_info") = py::make_tuple(e.type(), e.value(), trace));
}

// print(text) through the module's builtins (so through sys.stdout).
inline void print(const glue::Globals& global, py::handle text) {
  glue::call(glue::attr(global("builtins"), "print"), text);
}

// sys.exit(status); returns only when sys.exit was replaced by something that does not raise.
inline void exit_with(const glue::Globals& global, py::handle status) {
  glue::call(glue::attr(global("sys"), "exit"), status);
}
inline void exit_with(const glue::Globals& global, int status) {
  tools::exit_with(global, py::int_(status));
}

// ---------------------------------------------------------------- command line

// A command-line parser with this description (the program name from sys.argv)
// and the command's --version.
inline py::object make_parser(const glue::Globals& global, const char* description,
                              const char* command) {
  py::object parser =
      glue::attr(global("argparse"), "ArgumentParser")(py::arg("description") = description);
  glue::add_version_option(parser, global("_VersionAction"), command);
  return parser;
}

// The three integer positionals of the pipelines and the assessment command.
constexpr const char* kCounts[][2] = {{"num_job", "Number of jobs"},
                                      {"num_epoch", "Number of epochs"},
                                      {"num_simulation", "Number of simulations"}};

inline void add_counts(const glue::Globals& global, py::handle parser) {
  py::object int_type = glue::attr(global("builtins"), "int");
  for (auto& c : kCounts)
    parser.attr("add_argument")(c[0], py::arg("type") = int_type, py::arg("help") = c[1]);
}

// A negative count of jobs, epochs or simulations is a usage error: the
// parser's usage message and status 2. `counts`: (destination, name shown).
inline void refuse_negative(py::handle parser, py::handle parsed,
                            std::initializer_list<std::pair<const char*, const char*>> counts) {
  py::int_ zero(0);
  for (auto& [dest, shown] : counts) {
    py::object value = glue::attr(parsed, dest);
    if (!value.is_none() && glue::lt(value, zero))
      parser.attr("error")(glue::format(kNegativeCount, py::str(shown), value));
  }
}

// The same for the three positionals of add_counts.
inline void refuse_negative_counts(py::handle parser, py::handle parsed) {
  refuse_negative(parser, parsed, {{kCounts[0][0], kCounts[0][0]},
                                   {kCounts[1][0], kCounts[1][0]},
                                   {kCounts[2][0], kCounts[2][0]}});
}

// The parsed counts as the decimal text of the integers (so 007 and +7 become 7).
inline py::str count_text(py::handle parsed, const char* name) {
  return py::str(glue::attr(parsed, name));
}

// ---------------------------------------------------------------- run directory and steps

// <current directory>/log/<local time as %y%m%d%H%M%S>, created with its
// missing parents; an existing directory is used again.
inline py::object make_run_directory(const glue::Globals& global) {
  py::object os = global("os");
  py::object stamp = glue::attr(global("time"), "strftime")("%y%m%d%H%M%S");
  py::object dir = os.attr("path").attr("join")(os.attr("getcwd")(), "log", stamp);
  os.attr("makedirs")(dir, py::arg("exist_ok") = true);
  return dir;
}

// How a step reports an error that the command runner raises.
enum class Report {
  Trace,  // the message, with the error's trace
  Text,   // the message formatted with the error's text, no trace
};

// One step through the command runner: `kebrin(command, log_dir, prefix[, env])`.
// An ordinary error that the runner raises (never an exit request or an
// interrupt) is logged at ERROR as `message` and ends the process with status 1.
inline void run_step(const glue::Globals& global, py::handle logger, py::handle command,
                     py::handle log_dir, const char* prefix, const char* message,
                     Report report = Report::Trace, py::handle env = py::handle()) {
  try {
    py::object kebrin = global("kebrin");
    py::str log_prefix(prefix);
    if (env)
      glue::call(kebrin, command, log_dir, log_prefix, env);
    else
      glue::call(kebrin, command, log_dir, log_prefix);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    if (report == Report::Text)
      glue::log_format(logger, glue::ERROR, message, e.value());
    else
      log_trace(logger, e, message);
    tools::exit_with(global, 1);
    throw;  // sys.exit was replaced by something that returns
  }
}

// Prints "\nAnalyze Sim Result:\n", a blank and the whole analyser result file.
// A missing file is a WARNING; any other failure to read or print it goes to
// `on_error`. Neither ends the command.
inline void print_result(const glue::Globals& global, py::handle logger, py::handle path,
                         const std::function<void(py::error_already_set&)>& on_error) {
  try {
    py::object file = glue::call(glue::attr(global("builtins"), "open"), path);
    glue::within(file, [&] {
      tools::print(global, glue::format(kResultBlock, glue::call_method(file, GLUE_NAME("read"))));
      return py::none();
    });
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_FileNotFoundError))
      glue::log_format(logger, glue::WARNING, kResultMissing, path);
    else if (e.matches(PyExc_Exception))
      on_error(e);
    else
      throw;
  }
}

}  // namespace tools
