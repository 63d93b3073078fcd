// The assessment command: runs the user's program once under `tamber` without
// a Halvex server and in automatic mode, its job history recorded into
// ~/.zorm/job_history_sim.log, then runs `run_zorm_vis_sim` on that log in the
// same run directory and prints the analyser's result.
#include "glue/glue.hpp"
#include "zorm_tools/tool_support.hpp"

#include <string>

namespace py = pybind11;
using glue::Call;

namespace {

// ---------------------------------------------------------------- texts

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
constexpr const char* kEnableAuto = "TVK_ENABLE_AUTO";
constexpr const char* kNoProgram = "File '%s' is not exist.";
constexpr const char* kExecute = "execute %s";
constexpr const char* kTamberFailed = "An error occurred on mordel at tamber: %s";
constexpr const char* kPipelineFailed =
    "An error occurred on zorm_run_assessment at run_zorm_vis_sim: %s";
constexpr const char* kReadFailed = "Error reading zorm_sim_result_analyzer.log: %s";
constexpr const char* kFinish = "finish run_zorm_assessment";

glue::Globals global;

py::object parse_cmdline() {
  py::object parser = tools::make_parser(global, kDescription);
  tools::add_counts(global, parser);
  parser.attr("add_argument")("path_to_user_program",
                              py::arg("type") = glue::attr(global("builtins"), "str"),
                              py::arg("help") = kHelpProgram);
  parser.attr("add_argument")("options_to_user_program", py::arg("nargs") = "*",
                              py::arg("help") = kHelpOptions);
  return parser.attr("parse_args")();
}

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
  if (glue::truthy(os_path.attr("lexists")(history))) os.attr("remove")(history);

  py::list tamber = tools::words({py::str("tamber"), py::str("--without-tvk"),
                                  py::str("--history-path"), history, py::str("--"),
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
  m.attr("mordel") = glue::function(name, "mordel", {}, mordel, kDoc);
}
