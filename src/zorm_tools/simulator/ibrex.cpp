// The `zorm_simulator` command: simulations of jobs sharing simulated GPUs
// over the simple scheduling policy.
//
// Its standard output is the simulator log: the "csvfile:" line when a summary
// CSV was read, one "config:" line, then per simulation a "simulation # <i>"
// line followed by the engine's event lines.
#include "glue/glue.hpp"
#include "zorm_tools/tool_support.hpp"

#include <string>

namespace py = pybind11;
using glue::Call;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kCommand = "zorm_simulator";
constexpr const char* kModuleDoc = "Run simulations of GPU sharing over the simple scheduling policy.";
constexpr const char* kIbrexDoc = "Run the Simulator.";
constexpr const char* kHelpNsim = "Number of simulation";
constexpr const char* kDeviceDescription = "Vantrope ZORM Dummy GPU device for Simulator";
constexpr const char* kUuid = "GPU-%s";
constexpr const char* kConfigLine = "config:%r";
constexpr const char* kSimulationLine = "simulation # %s";
constexpr const char* kSimpleScheduler = "simple";

// The module init binds this before anything else, and the run finds its collaborators through it
// by name, so each name looked up below must have been set as a module attribute there.
glue::Globals global;

// ---------------------------------------------------------------- the run

py::object ibrex(Call&) {
  py::object config = glue::call(global("SimulatorConfig"));
  py::object parser = glue::attr(config, "parser");
  // The option goes onto the configuration's own parser, so one parse covers both it and the
  // configuration's options.
  parser.attr("add_argument")("-s", "--nsim", py::arg("type") = glue::attr(global("builtins"), "int"),
                              py::arg("default") = py::int_(1), py::arg("help") = kHelpNsim);
  glue::add_version_option(parser, global("_VersionAction"), kCommand);
  py::object argv = glue::attr(global("sys"), "argv");
  py::object args = parser.attr("parse_args")(argv[py::slice(1, PY_SSIZE_T_MAX, 1)]);
  tools::refuse_negative(parser, args, {{"njob", "--njob"}, {"nepoch", "--nepoch"}, {"nsim", "-s/--nsim"}});
  // The configuration copies its own options but not nsim, which is therefore read from the parsed
  // arguments on the next line.
  config.attr("parse")(args);
  py::object nsim = glue::attr(args, "nsim");

  py::object csvfile = glue::attr(config, "csvfile");
  // An empty path counts as no CSV, just like None.
  if (!csvfile.is_none() && glue::truthy(csvfile)) {
    py::object frame = glue::call(global("read_file"), csvfile);
    // This must follow the parse, which builds fresh phase durations from the options. The
    // durations from the CSV then replace them, so they win over the mean and stddev options.
    config = glue::call(global("create_time_config"), frame, config);
  }

  // The devices and the clock are made once and shared by all simulations, while each simulation
  // gets its own scheduler and simulator.
  py::list devices;
  py::object count = glue::attr(config, "dummy_gpu_device_count");
  py::object capacity = glue::attr(config, "dummy_gpu_device_memory_capacity");
  py::object device_cls = global("DummyGPUDevice");
  py::object range = glue::attr(global("builtins"), "range");
  py::str description(kDeviceDescription);
  for (py::handle index : glue::call(range, count)) {
    py::str uuid = glue::format(kUuid, glue::call(global("uuid4")));
    devices.append(glue::call(device_cls, description, uuid, index, capacity));
  }
  py::object clock = glue::call(global("RealTimeClock"));

  // Printed after the CSV step, so the line shows the phase durations that the simulations will
  // use.
  tools::print(global, glue::format(kConfigLine, glue::dict_of(config)));

  for (py::handle i : glue::call(range, nsim)) {
    // The policy is tested inside the loop, so a run of zero simulations ends without raising,
    // whatever the policy.
    if (!glue::eq(glue::attr(config, "scheduler_type"), py::str(kSimpleScheduler)))
      glue::raise(PyExc_NotImplementedError);
    py::object scheduler = glue::call(global("SimpleScheduler"), config, devices, clock);
    py::object simulator = glue::call(global("Simulator"), config, scheduler);
    // The line comes before the engine starts, so it heads that simulation's events. Numbering
    // starts at 0: two simulations print 0 and 1.
    tools::print(global, glue::format(kSimulationLine, i));
    glue::call_method(simulator, GLUE_NAME("ibrex"));
  }
  return py::none();
}

}  // namespace

PYBIND11_MODULE(ibrex, m) {
  global.bind(m);
  std::string name = glue::str(m.attr("__name__"));
  m.doc() = kModuleDoc;
  tools::import_into(m, {"argparse", "builtins", "sys"});
  glue::build_version_action(m);
  // These classes and functions become module attributes because the run looks them up by these
  // names each time it is called.
  m.attr("uuid4") = py::module_::import("uuid").attr("uuid4");
  m.attr("RealTimeClock") = py::module_::import("halvex.scheduler").attr("RealTimeClock");
  m.attr("SimpleScheduler") = py::module_::import("halvex.schedulers.simple").attr("SimpleScheduler");
  py::module_ oskel = py::module_::import("zorm_tools.simulator.oskel");
  for (const char* n : {"SimulatorConfig", "read_file", "create_time_config"}) m.attr(n) = oskel.attr(n);
  py::module_ engine = py::module_::import("zorm_tools.simulator.simulator");
  m.attr("Simulator") = engine.attr("Simulator");
  m.attr("DummyGPUDevice") = engine.attr("DummyGPUDevice");

  m.attr("ibrex") = glue::function(name, "ibrex", {}, ibrex, kIbrexDoc);
}
