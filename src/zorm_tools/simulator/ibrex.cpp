// The `zorm_simulator` command: simulations of jobs sharing simulated GPUs
// over the simple scheduling policy.
//
// Its standard output is the simulator log: the "csvfile:" line when a summary
// CSV was read, one "config:" line, then per simulation a "simulation # <i>"
// line followed by the engine's event lines.
#include "glue/glue.hpp"

#include <string>

namespace py = pybind11;
using glue::Call;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kModuleDoc = "Run simulations of GPU sharing over the simple scheduling policy.";
constexpr const char* kIbrexDoc = "Run the Simulator.";
constexpr const char* kHelpNsim = "Number of simulation";
constexpr const char* kDeviceDescription = "Vantrope ZORM Dummy GPU device for Simulator";
constexpr const char* kUuidPrefix = "GPU-";
constexpr const char* kConfigLine = "config:";
constexpr const char* kSimulationLine = "simulation # ";
constexpr const char* kSimpleScheduler = "simple";

// ---------------------------------------------------------------- module state

PyObject* g_module = nullptr;  // zorm_tools.simulator.ibrex, kept for the process's life

py::object global(const char* name) { return py::handle(g_module).attr(name); }

void print(py::handle text) { global("builtins").attr("print")(text); }

// ---------------------------------------------------------------- the run

py::object ibrex(Call&) {
  py::object config = global("SimulatorConfig")();
  py::object parser = config.attr("parser");
  parser.attr("add_argument")("-s", "--nsim", py::arg("type") = global("builtins").attr("int"),
                              py::arg("default") = py::int_(1), py::arg("help") = kHelpNsim);
  py::object argv = global("sys").attr("argv");
  py::object args = parser.attr("parse_args")(argv[py::slice(1, PY_SSIZE_T_MAX, 1)]);
  config.attr("parse")(args);
  py::object nsim = args.attr("nsim");

  py::object csvfile = config.attr("csvfile");
  if (!csvfile.is_none() && glue::truthy(csvfile)) {
    py::object frame = global("read_file")(csvfile);
    config = global("create_time_config")(frame, config);
  }

  py::list devices;
  py::object count = config.attr("dummy_gpu_device_count");
  py::object capacity = config.attr("dummy_gpu_device_memory_capacity");
  py::object device_cls = global("DummyGPUDevice");
  for (py::handle index : global("builtins").attr("range")(count)) {
    py::str uuid = glue::concat({py::str(kUuidPrefix), global("uuid4")()});
    devices.append(device_cls(kDeviceDescription, uuid, index, capacity));
  }
  py::object clock = global("RealTimeClock")();

  print(glue::concat({py::str(kConfigLine), py::repr(glue::dict_of(config))}));

  for (py::handle i : global("builtins").attr("range")(nsim)) {
    if (!glue::eq(config.attr("scheduler_type"), py::str(kSimpleScheduler))) glue::raise(PyExc_NotImplementedError);
    py::object scheduler = global("SimpleScheduler")(config, devices, clock);
    py::object simulator = global("Simulator")(config, scheduler);
    print(glue::concat({py::str(kSimulationLine), i}));
    simulator.attr("ibrex")();
  }
  return py::none();
}

}  // namespace

PYBIND11_MODULE(ibrex, m) {
  g_module = m.ptr();
  Py_INCREF(g_module);
  std::string name = py::str(m.attr("__name__"));
  m.doc() = kModuleDoc;
  m.attr("builtins") = py::module_::import("builtins");
  m.attr("sys") = py::module_::import("sys");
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
