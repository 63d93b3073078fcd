// Support shared by the assessment tools' commands: root logging, log records
// with Python text, printing, exits, the dated run directory, steps through the
// command runner and the printing of the analyser's stored result.
//
// Every tool module keeps its imports as module attributes (`os`, `sys`,
// `time`, `builtins`, `logging`, `kebrin`, ...), so the helpers look them up
// there at call time, as the module's own Python code would.
#pragma once

#include "glue/glue.hpp"

#include <functional>
#include <initializer_list>
#include <string>

namespace tools {

namespace py = pybind11;

inline py::object attr(py::handle module, const char* name) { return module.attr(name); }

// A command's argument list.
inline py::list words(std::initializer_list<py::object> items) {
  py::list out;
  for (auto& w : items) out.append(w);
  return out;
}

// The one-time basic set-up of the process's root logging at WARNING
// ("LEVEL:logger:message" on standard error); nothing when it has a handler.
inline void configure_root_logging(py::handle module) {
  py::object logging = attr(module, "logging");
  logging.attr("basicConfig")(py::arg("level") = logging.attr("WARNING"));
}

// Module set-up of a tool that runs steps: its imports, the command runner,
// root logging at WARNING and the tool's logger. Returns the module's name.
inline std::string set_up_tool(py::module_& m, const char* logger_name = nullptr) {
  for (const char* mod : {"argparse", "builtins", "os", "shutil", "sys", "time", "logging"})
    m.attr(mod) = py::module_::import(mod);
  m.attr("kebrin") = py::module_::import("zorm_tools.kebrin").attr("kebrin");
  std::string name = py::str(m.attr("__name__"));
  configure_root_logging(m);
  m.attr("logger") = glue::get_logger(logger_name ? logger_name : name);
  return name;
}

// A record whose text may hold outside text; `exc_info` attaches an error's trace.
inline void log_record(py::handle logger, int level, py::handle message,
                       py::handle exc_info = py::handle()) {
  if (!glue::enabled(logger, level)) return;
  if (exc_info)
    logger.attr("log")(level, message, py::arg("exc_info") = exc_info);
  else
    logger.attr("log")(level, message);
}

// An ERROR record with the trace of a caught error.
inline void log_error_trace(py::handle logger, py::handle message, const py::error_already_set& e) {
  py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
  log_record(logger, glue::ERROR, message, py::make_tuple(e.type(), e.value(), trace));
}

// print(*parts) through the module's builtins (so through sys.stdout).
template <class... Parts>
inline void print(py::handle module, Parts&&... parts) {
  attr(module, "builtins").attr("print")(std::forward<Parts>(parts)...);
}

// sys.exit(status); returns only when sys.exit was replaced by something that does not raise.
inline void exit_with(py::handle module, py::handle status) {
  attr(module, "sys").attr("exit")(status);
}

// <current directory>/log/<local time as %y%m%d%H%M%S>, created with its
// missing parents; an existing directory is used again.
inline py::object make_run_directory(py::handle module) {
  py::object os = attr(module, "os");
  py::object stamp = attr(module, "time").attr("strftime")("%y%m%d%H%M%S");
  py::object dir = os.attr("path").attr("join")(os.attr("getcwd")(), "log", stamp);
  os.attr("makedirs")(dir, py::arg("exist_ok") = true);
  return dir;
}

// Runs `step`; an ordinary error that it raises (never an exit request or an
// interrupt) goes to `on_error`, which reports it and ends the process.
inline void guarded(const std::function<void()>& step,
                    const std::function<void(py::error_already_set&)>& on_error) {
  try {
    step();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    on_error(e);
    throw;  // on_error did not end the process
  }
}

// One step through the command runner: `kebrin(command, log_dir, prefix[, env])`.
// An error that the runner raises is logged at ERROR as `message` with the
// error's trace (or, with `with_text`, as `message` followed by the error's
// text) and ends the process with status 1.
inline void run_step(py::handle module, py::handle logger, py::handle command, py::handle log_dir,
                     const char* prefix, const char* message, bool with_text = false,
                     py::handle env = py::handle()) {
  guarded(
      [&] {
        py::object kebrin = attr(module, "kebrin");
        if (env)
          kebrin(command, log_dir, prefix, env);
        else
          kebrin(command, log_dir, prefix);
      },
      [&](py::error_already_set& e) {
        if (with_text)
          log_record(logger, glue::ERROR, glue::concat({py::str(message), e.value()}));
        else
          log_error_trace(logger, py::str(message), e);
        exit_with(module, py::int_(1));
      });
}

// Prints "\nAnalyze Sim Result:\n", a blank and the whole analyser result file.
// A missing file is a WARNING; any other failure to read or print it goes to
// `on_error`. Neither ends the command.
inline void print_result(py::handle module, py::handle logger, py::handle path,
                         const std::function<void(py::error_already_set&)>& on_error) {
  try {
    py::object file = attr(module, "builtins").attr("open")(path);
    try {
      py::object text = file.attr("read")();
      print(module, py::str("\nAnalyze Sim Result:\n"), text);
    } catch (py::error_already_set&) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_FileNotFoundError))
      log_record(logger, glue::WARNING,
                 glue::concat({py::str("zorm_sim_result_analyzer.log not found at "), path}));
    else if (e.matches(PyExc_Exception))
      on_error(e);
    else
      throw;
  }
}

// A command-line parser with this description (the program name from sys.argv).
inline py::object make_parser(py::handle module, const char* description) {
  return attr(module, "argparse").attr("ArgumentParser")(py::arg("description") = description);
}

// The three integer positionals of the pipelines and the assessment command.
constexpr const char* kCounts[][2] = {{"num_job", "Number of jobs"},
                                      {"num_epoch", "Number of epochs"},
                                      {"num_simulation", "Number of simulations"}};

inline void add_counts(py::handle module, py::handle parser) {
  py::object int_type = attr(module, "builtins").attr("int");
  for (auto& c : kCounts)
    parser.attr("add_argument")(c[0], py::arg("type") = int_type, py::arg("help") = c[1]);
}

// The parsed counts as the decimal text of the integers (so 007 and +7 become 7).
inline py::str count_text(py::handle parsed, const char* name) { return py::str(parsed.attr(name)); }

}  // namespace tools
