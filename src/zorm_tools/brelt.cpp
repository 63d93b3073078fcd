// The log simulation pipeline `run_zorm_vis_sim`: copies a job-history log
// into the run directory, summarises it with `zorm_visualizer`, simulates the
// summary with `zorm_simulator` and analyses the simulations with
// `zorm_sim_result_analyzer`, each as a step of the command runner.
#include "glue/glue.hpp"
#include "zorm_tools/tool_support.hpp"

#include <string>

namespace py = pybind11;
using glue::Call;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kCommand = "run_zorm_vis_sim";
constexpr const char* kDoc =
    "brelt() -> None\n"
    "\n"
    "This function extracts the basic parameters from a user program's log files,\n"
    "performs the simulation of ZORM using the acquired parameters\n"
    "and calculates the ZORM computation time reduction effect through\n"
    "the aggregation of results from multiple simulations.";
constexpr const char* kDescription = "Process a log file.";
constexpr const char* kHelpLog = "Path to the result of ZORM --without-tvk option (job_history.log)";
constexpr const char* kHelpLogDir = "Log directory (optional)";
// The %s marks are filled in order from the arguments given to fail: this text takes the path,
// kNoCsv takes the path and then the exception.
constexpr const char* kNoLogDir = "Cannot be accessed --log_dir: %s";
constexpr const char* kNoHistory = "Cannot be accessed path_to_log_of_without_tvk: %s";
constexpr const char* kVisualizerFailed = "An error occurred on run_zorm_vis_sim at zorm_visualizer.";
constexpr const char* kNoCsv = "Input to zorm_simulator(%s) is not found.: %s";
constexpr const char* kSimulatorFailed = "An error occurred on run_zorm_vis_sim at zorm_simulator";
constexpr const char* kAnalyzerFailed =
    "An error occurred on run_zorm_vis_sim at zorm_sim_result_analyzer";
constexpr const char* kReadFailed = "An error occurred in reading zorm_sim_result_analyzer.log";
constexpr const char* kCsvName = "%s.csv";
constexpr const char* kFinish = "finish run_zorm_vis_sim";

// Handed to set_up_tool when the module is imported. The functions below look up modules and the
// logger through it at call time.
glue::Globals global;

// The log path is declared before the counts because positional words are matched in declaration
// order, and mordel passes the log, then the job, epoch and simulation counts, then --log_dir.
py::object parse_cmdline() {
  py::object str_type = glue::attr(global("builtins"), "str");
  py::object parser = tools::make_parser(global, kDescription, kCommand);
  parser.attr("add_argument")("path_to_log_of_without_tvk", py::arg("type") = str_type,
                              py::arg("help") = kHelpLog);
  tools::add_counts(global, parser);
  parser.attr("add_argument")("--log_dir", py::arg("type") = str_type, py::arg("help") = kHelpLogDir);
  py::object parsed = parser.attr("parse_args")();
  tools::refuse_negative_counts(parser, parsed);
  return parsed;
}

// `mode` is the name of a constant in Python's os module, looked up here: "F_OK" asks only whether
// the path exists, "R_OK" whether it may be read.
bool accessible(py::handle path, const char* mode) {
  py::object os = global("os");
  return glue::truthy(os.attr("access")(path, glue::attr(os, mode)));
}

// An ERROR record of `format % args`, then exit status 1.
template <class... Args>
void fail(py::handle logger, const char* format, const Args&... args) {
  // Callers leave brelt right after this call, by return or rethrow, so no later step runs even if
  // exit_with returns.
  glue::log_format(logger, glue::ERROR, format, args...);
  tools::exit_with(global, 1);
}

py::object brelt(Call&) {
  py::object args = parse_cmdline();
  py::object logger = global("logger");
  py::object os_path = glue::attr(global("os"), "path");
  py::object join = glue::attr(os_path, "join");

  py::object given = glue::attr(args, "log_dir");
  py::object run_dir;
  // This choice also decides the end of the run: the analyser's result is printed only when the
  // directory was made here.
  if (given.is_none()) {
    run_dir = tools::make_run_directory(global);
  } else {
    if (!accessible(given, "F_OK")) {
      fail(logger, kNoLogDir, given);
      return py::none();
    }
    // The steps run inside the run directory: the paths handed to them must
    // not depend on this command's own working directory.
    run_dir = os_path.attr("abspath")(given);
  }

  py::object history = glue::attr(args, "path_to_log_of_without_tvk");
  // Checked before the copy, so that an unreadable log gets its own message instead of an
  // exception from copy2.
  if (!accessible(history, "R_OK")) {
    fail(logger, kNoHistory, history);
    return py::none();
  }
  // Only the file name is kept, so a log given as logs/job_history.log is copied to
  // job_history.log directly under the run directory. The copy, not the original, is what the
  // visualizer reads.
  py::object base = os_path.attr("basename")(history);
  py::object copy = glue::call(join, run_dir, base);
  glue::attr(global("shutil"), "copy2")(history, copy);

  // Must come first: the CSV looked for below is expected in the run directory under the copied
  // log's name.
  tools::run_step(global, logger, tools::words({py::str("zorm_visualizer"), copy, py::str("-a")}),
                  run_dir, "zorm_visualizer", kVisualizerFailed);

  // splitext drops only the last extension: job_history.log gives the stem job_history and the CSV
  // job_history.csv, while a.b.log gives a.b.csv.
  auto [stem, extension] = glue::unpack_pair(os_path.attr("splitext")(base));
  py::object csv = glue::call(join, run_dir, glue::format(kCsvName, stem));
  // Opens the CSV and closes it at once, only to find out before the simulator starts whether it
  // is there. A missing file is reported with its path and the exception; other errors, such as a
  // refused permission, propagate unchanged.
  try {
    glue::call_method(glue::call(glue::attr(global("builtins"), "open"), csv, py::str("r")),
                      GLUE_NAME("close"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
    fail(logger, kNoCsv, csv, e.value());
    throw;
  }

  // Command words are text, so the parsed counts go through count_text. The CSV is given by its
  // path under the run directory.
  py::list simulate = tools::words(
      {py::str("zorm_simulator"), py::str("--csvfile"), csv, py::str("--njob"),
       tools::count_text(args, "num_job"), py::str("--nepoch"), tools::count_text(args, "num_epoch"),
       py::str("--nsim"), tools::count_text(args, "num_simulation")});
  tools::run_step(global, logger, simulate, run_dir, "zorm_simulator", kSimulatorFailed);

  // The analyser's input is the simulator's log in the run directory, so this step depends on the
  // simulator step having finished.
  py::list analyse = tools::words(
      {py::str("zorm_sim_result_analyzer"), glue::call(join, run_dir, py::str(tools::kSimulatorLog))});
  tools::run_step(global, logger, analyse, run_dir, "zorm_sim_result_analyzer", kAnalyzerFailed);

  // With --log_dir the caller prints the result itself: mordel passes its own run directory and
  // reads the same result log from it afterwards. The callback logs a failure to read that log.
  if (given.is_none())
    tools::print_result(global, logger, glue::call(join, run_dir, py::str(tools::kResultLog)),
                        [&](py::error_already_set& e) { tools::log_trace(logger, e, kReadFailed); });
  tools::print(global, py::str(kFinish));
  return py::none();
}

}  // namespace

PYBIND11_MODULE(brelt, m) {
  m.doc() = "The log simulation pipeline run_zorm_vis_sim.";
  // Set up before the function is published, since brelt needs os, shutil, builtins and logger
  // through `global` as soon as it is called.
  std::string name = tools::set_up_tool(m, global, kCommand);
  m.attr("brelt") = glue::function(name, "brelt", {}, brelt, kDoc);
}
