// The CSV simulation pipeline: simulates a job-history summary CSV with
// `zorm_simulator` and analyses the simulations with
// `zorm_sim_result_analyzer`, both as steps of the command runner in a new
// dated run directory.
#include "glue/glue.hpp"
#include "zorm_tools/tool_support.hpp"

#include <string>

namespace py = pybind11;
using glue::Call;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kDoc =
    "dovel() -> None\n\nSimulate a job-history summary CSV and analyse the result.";
constexpr const char* kDescription = "Process an ZORM simulation and analyze the result.";
constexpr const char* kHelpCsv = "Path to the result of zorm_visualizer (job_history.csv)";
constexpr const char* kNotFoundHead = "Error: input to zorm_simulator(";
constexpr const char* kNotFoundTail = ") is not found.";
constexpr const char* kSimulatorFailed = "An error occurred on zorm_run_sim at zorm_simulator.";
constexpr const char* kAnalyzerFailed =
    "An error occurred on run_zorm_sim at zorm_sim_result_analyzer.";
constexpr const char* kSimulatorLog = "zorm_simulator.log";
constexpr const char* kFinish = "finish dovel";

PyObject* g_module = nullptr;

py::object global(const char* name) { return py::handle(g_module).attr(name); }

py::object parse_cmdline() {
  py::object parser = tools::make_parser(g_module, kDescription);
  parser.attr("add_argument")("path_to_csvfile", py::arg("type") = global("builtins").attr("str"),
                              py::arg("help") = kHelpCsv);
  tools::add_counts(g_module, parser);
  return parser.attr("parse_args")();
}

py::object dovel(Call&) {
  py::object args = parse_cmdline();
  py::object log_dir = tools::make_run_directory(g_module);
  py::object logger = global("logger");
  py::object os_path = global("os").attr("path");
  py::object csv = args.attr("path_to_csvfile");

  // Only a missing input is reported here; any other failure to open it propagates.
  try {
    global("builtins").attr("open")(csv, "r").attr("close")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
    tools::log_record(logger, glue::ERROR,
                      glue::concat({py::str(kNotFoundHead), csv, py::str(kNotFoundTail)}));
    tools::exit_with(g_module, py::int_(1));
    throw;
  }
  py::object base = os_path.attr("basename")(csv);
  global("shutil").attr("copy2")(csv, os_path.attr("join")(log_dir, base));

  py::str njob = tools::count_text(args, "num_job");
  py::str nepoch = tools::count_text(args, "num_epoch");
  py::str nsim = tools::count_text(args, "num_simulation");
  py::list simulate = tools::words({py::str("zorm_simulator"), py::str("--csvfile"), base,
                                     py::str("--njob"), njob, py::str("--nepoch"), nepoch,
                                     py::str("--nsim"), nsim});
  tools::run_step(g_module, logger, simulate, log_dir, "zorm_simulator", kSimulatorFailed);

  py::list analyse = tools::words({py::str("zorm_sim_result_analyzer"),
                                   os_path.attr("join")(log_dir, kSimulatorLog)});
  tools::run_step(g_module, logger, analyse, log_dir, "zorm_sim_result_analyzer", kAnalyzerFailed);

  tools::print(g_module, glue::concat({py::str("num_job: "), njob}));
  tools::print(g_module, glue::concat({py::str("num_epoch: "), nepoch}));
  tools::print(g_module, glue::concat({py::str("num_simulation: "), nsim}));
  tools::print(g_module, glue::concat({py::str("path_csv_file: "), csv}));
  tools::print(g_module, glue::concat({py::str("log_dir: "), log_dir}));
  tools::print(g_module, glue::concat({py::str("logfile is put to "), log_dir}));
  tools::print(g_module, py::str(kFinish));
  return py::none();
}

}  // namespace

PYBIND11_MODULE(dovel, m) {
  g_module = m.ptr();
  Py_INCREF(g_module);
  m.doc() = "The CSV simulation pipeline.";
  std::string name = tools::set_up_tool(m);
  m.attr("dovel") = glue::function(name, "dovel", {}, dovel, kDoc);
}
