// The simulation result analyser `zorm_sim_result_analyzer`: reads a simulator
// log (the standard output of `zorm_simulator`) and prints the number of jobs,
// epochs and simulations and the mean, median and standard deviation of the
// simulations' total time, GPU time and GPU utilisation rate.
#include "glue/glue.hpp"
#include "zorm_tools/tool_support.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;
using glue::Call;
using glue::ClassBuilder;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kCommand = "zorm_sim_result_analyzer";
constexpr const char* kRecordDoc =
    "One simulation of the log: its number, the earliest START and latest END times, and per\n"
    "GPU UUID the summed main-processing and overhead times of its MAIN_PROCESSING events.";
constexpr const char* kMainDoc =
    "main() -> None\n\nAnalyze a simulator log and print the result lines.";
constexpr const char* kDescription = "analyze simulation result.";
constexpr const char* kHelpLog = "log file obtained by simulator";
// These are looked for anywhere in a line, while kSkippedPrefixes count only at its start. A line
// that is not skipped and is neither a config nor a simulation line must be JSON, so new kinds of
// simulator output need an entry in one of the two lists.
constexpr const char* kSkippedTexts[] = {"RuntimeWarning", "warnings.warn", "UserWarning"};
constexpr const char* kSkippedPrefixes[] = {"WARNING", "INFO", "csvfile"};
constexpr const char* kConfigPrefix = "config";
constexpr const char* kSimulationPrefix = "simulation";
// Matches only when '_nepoch' directly follows '_njob': "'_njob': 4, '_nepoch': 10" yields the
// groups 4 and 10.
constexpr const char* kCountsPattern = "'_njob': (\\d+), '_nepoch': (\\d+)";
constexpr const char* kNoNumber = "simulation line without '#'";
constexpr const char* kNotAList = "gpu_device must be null or a list of objects";
constexpr const char* kResult =
    "num_job: %s\n"
    "num_epoch: %s\n"
    "num_simulation: %s\n"
    "total_time: mean: %.2f, median: %.2f, std: %.2f\n"
    "gpu_time: mean: %.2f, median: %.2f, std: %.2f\n"
    "gpu_util_rate: mean: %.2f, median: %.2f, std: %.2f";

glue::Globals global;

// `prefixes` may be one string or a tuple of strings, as str.startswith accepts both; a list would
// raise TypeError.
bool starts_with(py::handle line, py::handle prefixes) {
  return glue::truthy(glue::call_method(line, GLUE_NAME("startswith"), prefixes));
}

// float(value): numbers and text holding a decimal number.
double number(py::handle value) {
  // PyNumber_Float returns a new reference, which steal takes over. PyFloat_AS_DOUBLE does no type
  // check and relies on this being a float object.
  py::object f = glue::steal(PyNumber_Float(value.ptr()));
  return PyFloat_AS_DOUBLE(f.ptr());
}

// mapping[key] += value, starting at value.
void add_to(py::dict mapping, py::handle key, double value) {
  // A borrowed reference, so it is not released here. Null means either a missing key or an error
  // such as an unhashable key, and PyErr_Occurred tells the two apart.
  PyObject* old = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
  if (!old && PyErr_Occurred()) throw py::error_already_set();
  double sum = old ? PyFloat_AsDouble(old) + value : value;
  mapping[key] = py::float_(sum);
}

// One event line of the open record.
void take_event(py::handle record, py::handle event, double time) {
  // An event without a "state" key raises KeyError; a state other than the three tested below
  // changes nothing.
  py::object state = event[py::str("state")];
  if (glue::eq(state, py::str("START"))) {
    py::object start = glue::attr(record, "start_time");
    // Keeps the minimum whatever the order of the events: START at 5.0 and then at 3.0 leaves 3.0.
    // END keeps the maximum in the same way.
    if (start.is_none() || time < number(start)) record.attr("start_time") = py::float_(time);
  } else if (glue::eq(state, py::str("END"))) {
    py::object end = glue::attr(record, "end_time");
    if (end.is_none() || time > number(end)) record.attr("end_time") = py::float_(time);
  } else if (glue::eq(state, py::str("MAIN_PROCESSING"))) {
    py::object devices = event[py::str("gpu_device")];
    // A null device list means that no GPU time is added, and the event's two time fields are not
    // even read.
    if (devices.is_none()) return;
    double main_time = number(event[py::str("main_processing_time")]);
    double overhead = number(event[py::str("overhead_time")]);
    if (!PyList_Check(devices.ptr())) glue::raise(PyExc_TypeError, kNotAList);
    py::dict gpu_time = glue::attr(record, "gpu_time");
    py::dict overhead_time = glue::attr(record, "overhead_time");
    for (py::handle device : devices) {
      if (!PyDict_Check(device.ptr())) glue::raise(PyExc_TypeError, kNotAList);
      py::object uuid = device[py::str("uuid")];
      if (uuid.is_none()) continue;
      // The full time is added for each device, not shared out: an event of 10 on two GPUs adds 10
      // to both, which makes 20 in the simulation's GPU time. The utilisation rate can therefore
      // exceed 1.
      add_to(gpu_time, uuid, main_time);
      add_to(overhead_time, uuid, overhead);
    }
  }
}

// A time that was never set counts as 0, so a simulation with neither START nor END events has a
// total of 0 and a NaN rate.
double optional_number(py::handle value) { return value.is_none() ? 0.0 : number(value); }

// (mean, median, sample standard deviation) of the values.
std::array<py::object, 3> statistics(const std::vector<double>& values) {
  py::list list;
  for (double v : values) list.append(py::float_(v));
  // The explicit dtype keeps the series numeric even when the list is empty. pandas leaves NaN out
  // of all three figures and divides by n - 1 for the deviation: 1 and 3 give mean 2, median 2 and
  // deviation about 1.41, while a single value gives a NaN deviation.
  py::object series = glue::attr(global("pd"), "Series")(list, py::arg("dtype") = "float64");
  return {glue::call_method(series, GLUE_NAME("mean")), glue::call_method(series, GLUE_NAME("median")),
          glue::call_method(series, GLUE_NAME("std"))};
}

// Reads the log in one pass with at most one open record, `current`. A simulation line closes the
// open record and starts the next, and the events in between go into it; the figures are computed
// once the file is closed.
py::object analyze(Call&) {
  py::object parser =
      glue::attr(global("argparse"), "ArgumentParser")(py::arg("description") = kDescription);
  parser.attr("add_argument")("log_file", py::arg("help") = kHelpLog);
  glue::add_version_option(parser, global("_VersionAction"), kCommand);
  py::object args = parser.attr("parse_args")();

  py::object record_type = global("SimulationData");
  py::object counts = glue::attr(global("re"), "compile")(kCountsPattern);
  py::object loads = glue::attr(global("json"), "loads");
  py::object to_int = glue::attr(global("builtins"), "int");
  py::object num_job = py::int_(0), num_epoch = py::int_(0);
  py::list skipped_texts;
  for (const char* text : kSkippedTexts) skipped_texts.append(py::str(text));
  py::tuple skipped_prefixes = py::make_tuple(py::str(kSkippedPrefixes[0]), py::str(kSkippedPrefixes[1]),
                                              py::str(kSkippedPrefixes[2]));
  py::str config_prefix(kConfigPrefix), simulation_prefix(kSimulationPrefix), hash("#");
  py::list records;
  py::object current = py::none();

  py::object file = glue::call(glue::attr(global("builtins"), "open"), glue::attr(args, "log_file"));
  glue::within(file, [&] {
    for (py::handle line : file) {
      // Tested before anything else, so a line holding one of the skipped texts is dropped even if
      // it begins like a config or simulation line.
      bool skipped = starts_with(line, skipped_prefixes);
      for (py::handle text : skipped_texts) skipped = skipped || glue::contains(line, text);
      if (skipped) continue;
      if (starts_with(line, config_prefix)) {
        py::object match = counts.attr("search")(line);
        // A config line without the pattern leaves the counts as they are, initially 0; a later
        // matching line replaces earlier counts.
        if (!match.is_none()) {
          num_job = glue::call(to_int, match.attr("group")(1));
          num_epoch = glue::call(to_int, match.attr("group")(2));
        }
        continue;
      }
      if (starts_with(line, simulation_prefix)) {
        if (!current.is_none()) records.append(current);
        // "simulation #3" splits into "simulation " and "3"; int ignores the line end after the
        // number. Text after a second "#" is not looked at.
        py::list fields = glue::call_method(line, GLUE_NAME("split"), hash);
        if (glue::size(fields) < 2) glue::raise(PyExc_ValueError, kNoNumber);
        current = glue::call(record_type, glue::call(to_int, fields[1]));
        continue;
      }
      // A line that is not valid JSON raises here and ends the analysis.
      py::object event = glue::call(loads, line);
      double time = number(event[py::str("current_time")]);
      // Events ahead of the first simulation line belong to no record and are dropped, though they
      // must still parse and hold a current_time.
      if (!current.is_none()) take_event(current, event, time);
    }
    return py::none();
  });
  // The last simulation has no following simulation line to close it, so it would be lost without
  // this.
  if (!current.is_none()) records.append(current);

  std::vector<double> total_times, gpu_times, rates;
  for (py::handle record : records) {
    double total = optional_number(glue::attr(record, "end_time")) -
                   optional_number(glue::attr(record, "start_time"));
    double gpu = 0.0;
    // Sums over the GPUs: with START 2, END 12 and GPU times 6 and 2, the total is 10, the GPU
    // time 8 and the rate 0.8.
    for (auto kv : py::dict(glue::attr(record, "gpu_time"))) gpu += number(kv.second);
    total_times.push_back(total);
    gpu_times.push_back(gpu);
    // A simulation without duration has no utilisation: NaN, which the
    // statistics leave out.
    rates.push_back(total != 0.0 ? gpu / total : std::numeric_limits<double>::quiet_NaN());
  }
  auto [total_mean, total_median, total_std] = statistics(total_times);
  auto [gpu_mean, gpu_median, gpu_std] = statistics(gpu_times);
  auto [rate_mean, rate_median, rate_std] = statistics(rates);
  // The simulation count is the number of records read, whereas the job and epoch counts come from
  // the config line.
  tools::print(global, glue::format(kResult, num_job, num_epoch, py::int_(glue::size(records)),
                                    total_mean, total_median, total_std, gpu_mean, gpu_median,
                                    gpu_std, rate_mean, rate_median, rate_std));
  return py::none();
}

// Needs builtins, typing and dataclasses as attributes of the module already. The annotation order
// fixes the constructor's order: simulation_number has no default and must stay first, and analyze
// creates records from that number alone.
void build_simulation_data(py::module_& m) {
  py::object builtins = m.attr("builtins");
  py::object optional_float = m.attr("typing").attr("Optional")[builtins.attr("float")];
  py::object mapping =
      builtins.attr("dict")[py::make_tuple(builtins.attr("str"), builtins.attr("float"))];
  py::object field = m.attr("dataclasses").attr("field");
  ClassBuilder c(m, "SimulationData");
  c.doc(kRecordDoc);
  c.annotation("simulation_number", builtins.attr("int"));
  c.annotation("start_time", optional_float);
  c.annotation("end_time", optional_float);
  c.annotation("gpu_time", mapping);
  c.annotation("overhead_time", mapping);
  c.set("start_time", py::none());
  c.set("end_time", py::none());
  // A factory gives each record its own dict. dataclass refuses a plain dict as a default, since
  // all records would share it.
  c.set("gpu_time", field(py::arg("default_factory") = builtins.attr("dict")));
  c.set("overhead_time", field(py::arg("default_factory") = builtins.attr("dict")));
  m.attr("SimulationData") = m.attr("dataclasses").attr("dataclass")(c.build());
}

}  // namespace

PYBIND11_MODULE(faldin, m) {
  // Binding comes before any call that looks names up through `global`, and the imports below come
  // before build_simulation_data, which reads them from the module.
  global.bind(m);
  std::string name = glue::str(m.attr("__name__"));
  m.doc() = "The simulation result analyser.";
  tools::import_into(m, {"argparse", "builtins", "dataclasses", "json", "re", "typing"});
  glue::build_version_action(m);
  // Bound under the short name because statistics looks it up as "pd".
  m.attr("pd") = py::module_::import("pandas");
  build_simulation_data(m);
  m.attr("main") = glue::function(name, "main", {}, analyze, kMainDoc);
}
