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

constexpr const char* kLoggerName = "run_zorm_vis_sim";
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
constexpr const char* kNoLogDir = "Cannot be accessed --log_dir: ";
constexpr const char* kNoHistory = "Cannot be accessed path_to_log_of_without_tvk: ";
constexpr const char* kVisualizerFailed = "An error occurred on run_zorm_vis_sim at zorm_visualizer.";
constexpr const char* kNoCsvHead = "Input to zorm_simulator(";
constexpr const char* kNoCsvTail = ") is not found.: ";
constexpr const char* kSimulatorFailed = "An error occurred on run_zorm_vis_sim at zorm_simulator";
constexpr const char* kAnalyzerFailed =
    "An error occurred on run_zorm_vis_sim at zorm_sim_result_analyzer";
constexpr const char* kReadFailed = "An error occurred in reading zorm_sim_result_analyzer.log";
constexpr const char* kSimulatorLog = "zorm_simulator.log";
constexpr const char* kResultLog = "zorm_sim_result_analyzer.log";
constexpr const char* kFinish = "finish run_zorm_vis_sim";

PyObject* g_module = nullptr;

py::object global(const char* name) { return py::handle(g_module).attr(name); }

py::object parse_cmdline() {
  py::object str_type = global("builtins").attr("str");
  py::object parser = tools::make_parser(g_module, kDescription);
  parser.attr("add_argument")("path_to_log_of_without_tvk", py::arg("type") = str_type,
                              py::arg("help") = kHelpLog);
  tools::add_counts(g_module, parser);
  parser.attr("add_argument")("--log_dir", py::arg("type") = str_type, py::arg("help") = kHelpLogDir);
  return parser.attr("parse_args")();
}

bool accessible(py::handle path, const char* mode) {
  py::object os = global("os");
  return os.attr("access")(path, os.attr(mode)).cast<bool>();
}

void fail(py::handle logger, py::str message) {
  tools::log_record(logger, glue::ERROR, message);
  tools::exit_with(g_module, py::int_(1));
}

py::object brelt(Call&) {
  py::object args = parse_cmdline();
  py::object logger = global("logger");
  py::object os_path = global("os").attr("path");
  py::object join = os_path.attr("join");

  py::object given = args.attr("log_dir");
  py::object run_dir;
  if (given.is_none()) {
    run_dir = tools::make_run_directory(g_module);
  } else {
    if (!accessible(given, "F_OK")) {
      fail(logger, glue::concat({py::str(kNoLogDir), given}));
      return py::none();
    }
    // The steps run inside the run directory: the paths handed to them must
    // not depend on this command's own working directory.
    run_dir = os_path.attr("abspath")(given);
  }

  py::object history = args.attr("path_to_log_of_without_tvk");
  if (!accessible(history, "R_OK")) {
    fail(logger, glue::concat({py::str(kNoHistory), history}));
    return py::none();
  }
  py::object base = os_path.attr("basename")(history);
  py::object copy = join(run_dir, base);
  global("shutil").attr("copy2")(history, copy);

  tools::run_step(g_module, logger, tools::words({py::str("zorm_visualizer"), copy, py::str("-a")}),
                  run_dir, "zorm_visualizer", kVisualizerFailed);

  py::object stem = os_path.attr("splitext")(base)[py::int_(0)];
  py::object csv = join(run_dir, glue::concat({stem, py::str(".csv")}));
  try {
    global("builtins").attr("open")(csv, "r").attr("close")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
    fail(logger, glue::concat({py::str(kNoCsvHead), csv, py::str(kNoCsvTail), e.value()}));
    throw;
  }

  py::list simulate = tools::words(
      {py::str("zorm_simulator"), py::str("--csvfile"), csv, py::str("--njob"),
       tools::count_text(args, "num_job"), py::str("--nepoch"), tools::count_text(args, "num_epoch"),
       py::str("--nsim"), tools::count_text(args, "num_simulation")});
  tools::run_step(g_module, logger, simulate, run_dir, "zorm_simulator", kSimulatorFailed);

  tools::run_step(g_module, logger,
                  tools::words({py::str("zorm_sim_result_analyzer"), join(run_dir, kSimulatorLog)}),
                  run_dir, "zorm_sim_result_analyzer", kAnalyzerFailed);

  if (given.is_none())
    tools::print_result(g_module, logger, join(run_dir, kResultLog), [&](py::error_already_set& e) {
      tools::log_error_trace(logger, py::str(kReadFailed), e);
    });
  tools::print(g_module, py::str(kFinish));
  return py::none();
}

}  // namespace

PYBIND11_MODULE(brelt, m) {
  g_module = m.ptr();
  Py_INCREF(g_module);
  m.doc() = "The log simulation pipeline run_zorm_vis_sim.";
  std::string name = tools::set_up_tool(m, kLoggerName);
  m.attr("brelt") = glue::function(name, "brelt", {}, brelt, kDoc);
}
