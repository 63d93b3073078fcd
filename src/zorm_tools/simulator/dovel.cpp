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

constexpr const char* kCommand = "run_zorm_sim";
constexpr const char* kDoc =
    "dovel() -> None\n\nSimulate a job-history summary CSV and analyse the result.";
constexpr const char* kDescription = "Process an ZORM simulation and analyze the result.";
constexpr const char* kHelpCsv = "Path to the result of zorm_visualizer (job_history.csv)";
constexpr const char* kNotFound = "Error: input to zorm_simulator(%s) is not found.";
constexpr const char* kSimulatorFailed = "An error occurred on zorm_run_sim at zorm_simulator.";
constexpr const char* kAnalyzerFailed =
    "An error occurred on run_zorm_sim at zorm_sim_result_analyzer.";
// The CSV as one word when its name begins with a hyphen, so that the
// simulator's parser cannot take it for an option.
constexpr const char* kCsvfileWord = "--csvfile=%s";
// The six %s marks take the three counts, the CSV path and then the run directory twice, so the
// argument list in dovel must keep that order.
constexpr const char* kReport =
    "num_job: %s\n"
    "num_epoch: %s\n"
    "num_simulation: %s\n"
    "path_csv_file: %s\n"
    "log_dir: %s\n"
    "logfile is put to %s\n"
    "finish dovel";

glue::Globals global;

// The CSV is declared ahead of the counts, so it is the first positional word on the command line.
py::object parse_cmdline() {
  py::object parser = tools::make_parser(global, kDescription, kCommand);
  parser.attr("add_argument")("path_to_csvfile",
                              py::arg("type") = glue::attr(global("builtins"), "str"),
                              py::arg("help") = kHelpCsv);
  tools::add_counts(global, parser);
  py::object parsed = parser.attr("parse_args")();
  tools::refuse_negative_counts(parser, parsed);
  return parsed;
}

py::object dovel(Call&) {
  py::object args = parse_cmdline();
  // Made only after the command line has been accepted, so a usage error leaves no new directory
  // behind.
  py::object log_dir = tools::make_run_directory(global);
  py::object logger = global("logger");
  py::object os_path = glue::attr(global("os"), "path");
  py::object csv = glue::attr(args, "path_to_csvfile");

  // Only a missing input is reported here; any other failure to open it propagates.
  try {
    // Probes the path as the user gave it, relative to this command's own working directory, and
    // closes the file at once.
    glue::call_method(glue::call(glue::attr(global("builtins"), "open"), csv, py::str("r")),
                      GLUE_NAME("close"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
    glue::log_format(logger, glue::ERROR, kNotFound, csv);
    tools::exit_with(global, 1);
    // Rethrows the open error so that the copy and the steps are not reached even if exit_with
    // returns.
    throw;
  }
  // The steps run inside the run directory, where the copy lies, so its bare name is enough for
  // the simulator: data/job_history.csv becomes job_history.csv.
  py::str base = os_path.attr("basename")(csv);
  // Has to precede the simulator step, which is given only the name of this copy. An error from
  // copy2 propagates.
  glue::attr(global("shutil"), "copy2")(csv, os_path.attr("join")(log_dir, base));

  py::str njob = tools::count_text(args, "num_job");
  py::str nepoch = tools::count_text(args, "num_epoch");
  py::str nsim = tools::count_text(args, "num_simulation");
  // A bare name can begin with a hyphen, which a path joined to a directory would hide: -a.csv
  // gives the one word --csvfile=-a.csv, while job.csv gives the two words --csvfile and job.csv.
  py::object csv_words = glue::truthy(base.attr("startswith")("-"))
                             ? tools::words({glue::format(kCsvfileWord, base)})
                             : tools::words({py::str("--csvfile"), base});
  // For job.csv with counts 4, 10 and 100 the words are zorm_simulator --csvfile job.csv --njob 4
  // --nepoch 10 --nsim 100.
  py::object simulate = glue::add(
      glue::add(tools::words({py::str("zorm_simulator")}), csv_words),
      tools::words({py::str("--njob"), njob, py::str("--nepoch"), nepoch, py::str("--nsim"), nsim}));
  tools::run_step(global, logger, simulate, log_dir, "zorm_simulator", kSimulatorFailed);

  // Reads the log that the simulator step leaves in the run directory, so the two steps cannot be
  // swapped.
  py::list analyse = tools::words({py::str("zorm_sim_result_analyzer"),
                                   os_path.attr("join")(log_dir, tools::kSimulatorLog)});
  tools::run_step(global, logger, analyse, log_dir, "zorm_sim_result_analyzer", kAnalyzerFailed);

  // Names the CSV as the user gave it, not the copy. Unlike brelt, this command prints no analysis
  // figures, only where the logs are.
  tools::print(global, glue::format(kReport, njob, nepoch, nsim, csv, log_dir, log_dir));
  return py::none();
}

}  // namespace

PYBIND11_MODULE(dovel, m) {
  m.doc() = "The CSV simulation pipeline.";
  // Gives the module name that the published function carries, and receives `global`, through
  // which dovel finds its modules and logger.
  std::string name = tools::set_up_tool(m, global);
  m.attr("dovel") = glue::function(name, "dovel", {}, dovel, kDoc);
}
