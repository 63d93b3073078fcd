// The assessment command: runs the user's program once under `tamber` without
// a Halvex server and in automatic mode, its job history recorded into
// ~/.zorm/job_history_sim.log, then runs `run_zorm_vis_sim` on that log in the
// same run directory and prints the analyser's result.
//
// The job-history log has one path per home directory, so an assessment holds
// an exclusive lock on "<log>.lock" beside it from before it removes the
// earlier log until it ends; a second assessment of the same home waits for it.
#include "glue/glue.hpp"
#include "zorm_tools/tool_support.hpp"

#include <unistd.h>

#include <string>

namespace py = pybind11;
using glue::Call;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kCommand = "run_zorm_assessment";
constexpr const char* kDoc =
    "mordel() -> None\n"
    "\n"
    "This function extracts base parameters from a user program execution,\n"
    "performs the simulation of ZORM using the acquired parameters\n"
    "and the calculation of the ZORM computation time reduction effect through\n"
    "the aggregation of results from multiple simulations.";
constexpr const char* kDescription = "Process a log file.";
constexpr const char* kHelpProgram = "Path to the user program";
constexpr const char* kHelpOptions = "Options to user program";
constexpr const char* kHistoryLog = "%s/.zorm/job_history_sim.log";
constexpr const char* kHistoryLock = "%s.lock";
constexpr const char* kEnableAuto = "TVK_ENABLE_AUTO";
constexpr const char* kNoProgram = "File '%s' is not exist.";
constexpr const char* kHistoryInUse =
    "The job-history log %s is in use by another assessment; waiting for it to finish.";
constexpr const char* kHistoryLockFailed = "Cannot lock the job-history log %s: %s";
constexpr const char* kHistoryRemoveFailed = "Cannot remove the earlier job-history log: %s";
constexpr const char* kExecute = "execute %s";
constexpr const char* kTamberFailed = "An error occurred on mordel at tamber: %s";
constexpr const char* kPipelineFailed =
    "An error occurred on zorm_run_assessment at run_zorm_vis_sim: %s";
constexpr const char* kReadFailed = "Error reading zorm_sim_result_analyzer.log: %s";
constexpr const char* kFinish = "finish run_zorm_assessment";

constexpr const char* kSeparator = "--";

glue::Globals global;

// Every word after the first "--" is the program's. The parser would drop a
// later "--" among them, so each one stands in as "\0--" while parsing (no
// command-line word can hold a NUL).
py::str later_separator() { return py::str(std::string("\0--", 3)); }

py::object restore_word(py::handle word) {
  if (glue::eq(word, later_separator())) return py::str(kSeparator);
  return glue::borrow(word.ptr());
}

// The parsed command line; `options_to_user_program` holds the words after
// the first "--" unchanged.
py::object parse_cmdline() {
  py::object parser = tools::make_parser(global, kDescription, kCommand);
  tools::add_counts(global, parser);
  parser.attr("add_argument")("path_to_user_program",
                              py::arg("type") = glue::attr(global("builtins"), "str"),
                              py::arg("help") = kHelpProgram);
  parser.attr("add_argument")("options_to_user_program", py::arg("nargs") = "*",
                              py::arg("help") = kHelpOptions);

  py::list words;
  bool after_separator = false;
  py::str separator(kSeparator), stand_in = later_separator();
  py::object argv = glue::attr(global("sys"), "argv");
  for (py::handle word : argv[py::slice(1, PY_SSIZE_T_MAX, 1)]) {
    bool is_separator = glue::eq(word, separator);
    words.append(after_separator && is_separator ? stand_in : glue::borrow(word.ptr()));
    after_separator = after_separator || is_separator;
  }
  py::object parsed = parser.attr("parse_args")(words);
  tools::refuse_negative_counts(parser, parsed);

  parsed.attr("path_to_user_program") = restore_word(glue::attr(parsed, "path_to_user_program"));
  py::list options;
  for (py::handle word : glue::attr(parsed, "options_to_user_program"))
    options.append(restore_word(word));
  parsed.attr("options_to_user_program") = options;
  return parsed;
}

// The assessment's hold on the job-history log: an exclusive lock on
// "<log>.lock" (its directory made when missing, as the history module makes
// it). The descriptor is not inherited by the steps; closing it, or the end of
// the process, releases the lock.
class HistoryLock {
 public:
  HistoryLock() = default;
  HistoryLock(const HistoryLock&) = delete;
  HistoryLock& operator=(const HistoryLock&) = delete;
  ~HistoryLock() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Takes the lock, waiting for another assessment that holds it. Returns
  // false after an ERROR record when the lock cannot be taken.
  bool take(py::handle logger, py::handle history) {
    py::object os = global("os"), fcntl = global("fcntl");
    try {
      os.attr("makedirs")(os.attr("path").attr("dirname")(history), py::arg("mode") = 0700,
                          py::arg("exist_ok") = true);
      py::object fd = os.attr("open")(glue::format(kHistoryLock, history),
                                      glue::attr(os, "O_RDWR") | glue::attr(os, "O_CREAT"), 0600);
      fd_ = fd.cast<int>();
      py::object exclusive = glue::attr(fcntl, "LOCK_EX");
      try {
        fcntl.attr("flock")(fd, exclusive | glue::attr(fcntl, "LOCK_NB"));
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_BlockingIOError)) throw;
        glue::log_format(logger, glue::WARNING, kHistoryInUse, history);
        fcntl.attr("flock")(fd, exclusive);
      }
      return true;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      glue::log_format(logger, glue::ERROR, kHistoryLockFailed, history, e.value());
      return false;
    }
  }

 private:
  int fd_ = -1;
};

py::object mordel(Call&) {
  py::object args = parse_cmdline();
  py::object log_dir = tools::make_run_directory(global);
  py::object logger = global("logger");
  py::object os = global("os");
  py::object os_path = glue::attr(os, "path");

  py::object program = glue::attr(args, "path_to_user_program");
  if (!glue::truthy(os_path.attr("exists")(program))) {
    glue::log_format(logger, glue::ERROR, kNoProgram, program);
    tools::exit_with(global, 1);
    return py::none();
  }

  py::object history = glue::format(kHistoryLog, os_path.attr("expanduser")("~"));
  HistoryLock lock;
  if (!lock.take(logger, history)) {
    tools::exit_with(global, 1);
    return py::none();
  }
  try {
    if (glue::truthy(os_path.attr("lexists")(history))) os.attr("remove")(history);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    glue::log_format(logger, glue::ERROR, kHistoryRemoveFailed, e.value());
    tools::exit_with(global, 1);
    return py::none();
  }

  py::list tamber = tools::words({py::str("tamber"), py::str("--without-tvk"),
                                  py::str("--history-path"), history, py::str(kSeparator),
                                  py::str("python3"), os_path.attr("abspath")(program)});
  for (py::handle option : glue::attr(args, "options_to_user_program")) tamber.append(option);
  tools::print(global, glue::format(kExecute, tamber));

  py::object env = glue::call(glue::attr(global("builtins"), "dict"), glue::attr(os, "environ"));
  env[kEnableAuto] = py::str("1");

  tools::run_step(global, logger, tamber, log_dir, "tamber_user_program", kTamberFailed,
                  tools::Report::Text, env);
  py::list pipeline = tools::words(
      {py::str("run_zorm_vis_sim"), history, tools::count_text(args, "num_job"),
       tools::count_text(args, "num_epoch"), tools::count_text(args, "num_simulation"),
       py::str("--log_dir"), log_dir});
  tools::run_step(global, logger, pipeline, log_dir, "run_zorm_vis_sim", kPipelineFailed,
                  tools::Report::Text, env);

  tools::print_result(global, logger, os_path.attr("join")(log_dir, tools::kResultLog),
                      [&](py::error_already_set& e) {
                        glue::log_format(logger, glue::ERROR, kReadFailed, e.value());
                      });
  tools::print(global, py::str(kFinish));
  return py::none();
}

}  // namespace

PYBIND11_MODULE(mordel, m) {
  m.doc() = "The assessment command.";
  std::string name = tools::set_up_tool(m, global);
  tools::import_into(m, {"fcntl"});
  m.attr("mordel") = glue::function(name, "mordel", {}, mordel, kDoc);
}
