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
constexpr const char* kHistoryLog = "/.zorm/job_history_sim.log";
constexpr const char* kEnableAuto = "TVK_ENABLE_AUTO";
constexpr const char* kNoProgramHead = "File '";
constexpr const char* kNoProgramTail = "' is not exist.";
constexpr const char* kExecute = "execute ";
constexpr const char* kTamberFailed = "An error occurred on mordel at tamber: ";
constexpr const char* kPipelineFailed =
    "An error occurred on zorm_run_assessment at run_zorm_vis_sim: ";
constexpr const char* kReadFailed = "Error reading zorm_sim_result_analyzer.log: ";
constexpr const char* kResultLog = "zorm_sim_result_analyzer.log";
constexpr const char* kFinish = "finish run_zorm_assessment";

PyObject* g_module = nullptr;

py::object global(const char* name) { return py::handle(g_module).attr(name); }

py::object parse_cmdline() {
  py::object str_type = global("builtins").attr("str");
  py::object parser = tools::make_parser(g_module, kDescription);
  tools::add_counts(g_module, parser);
  parser.attr("add_argument")("path_to_user_program", py::arg("type") = str_type,
                              py::arg("help") = kHelpProgram);
  parser.attr("add_argument")("options_to_user_program", py::arg("nargs") = "*",
                              py::arg("help") = kHelpOptions);
  return parser.attr("parse_args")();
}

py::object mordel(Call&) {
  py::object args = parse_cmdline();
  py::object log_dir = tools::make_run_directory(g_module);
  py::object logger = global("logger");
  py::object os = global("os");
  py::object os_path = os.attr("path");

  py::object program = args.attr("path_to_user_program");
  if (!os_path.attr("exists")(program).cast<bool>()) {
    tools::log_record(logger, glue::ERROR,
               glue::concat({py::str(kNoProgramHead), program, py::str(kNoProgramTail)}));
    tools::exit_with(g_module, py::int_(1));
    return py::none();
  }

  py::object history = glue::concat({os_path.attr("expanduser")("~"), py::str(kHistoryLog)});
  if (os_path.attr("lexists")(history).cast<bool>()) os.attr("remove")(history);

  py::list tamber = tools::words({py::str("tamber"), py::str("--without-tvk"),
                                  py::str("--history-path"), history, py::str("--"),
                                  py::str("python3"), os_path.attr("abspath")(program)});
  for (py::handle option : args.attr("options_to_user_program")) tamber.append(option);
  tools::print(g_module, glue::concat({py::str(kExecute), tamber}));

  py::object env = global("builtins").attr("dict")(os.attr("environ"));
  env[kEnableAuto] = py::str("1");

  tools::run_step(g_module, logger, tamber, log_dir, "tamber_user_program", kTamberFailed, true,
                  env);
  py::list pipeline = tools::words(
      {py::str("run_zorm_vis_sim"), history, tools::count_text(args, "num_job"),
       tools::count_text(args, "num_epoch"), tools::count_text(args, "num_simulation"),
       py::str("--log_dir"), log_dir});
  tools::run_step(g_module, logger, pipeline, log_dir, "run_zorm_vis_sim", kPipelineFailed, true,
                  env);

  tools::print_result(g_module, logger, os_path.attr("join")(log_dir, kResultLog),
                      [&](py::error_already_set& e) {
                        tools::log_record(logger, glue::ERROR,
                                          glue::concat({py::str(kReadFailed), e.value()}));
                      });
  tools::print(g_module, py::str(kFinish));
  return py::none();
}

}  // namespace

PYBIND11_MODULE(mordel, m) {
  g_module = m.ptr();
  Py_INCREF(g_module);
  m.doc() = "The assessment command.";
  std::string name = tools::set_up_tool(m);
  m.attr("mordel") = glue::function(name, "mordel", {}, mordel, kDoc);
}
