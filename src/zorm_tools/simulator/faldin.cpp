// The simulation result analyser `zorm_sim_result_analyzer`: reads a simulator
// log (the standard output of `zorm_simulator`) and prints the number of jobs,
// epochs and simulations and the mean, median and standard deviation of the
// simulations' total time, GPU time and GPU utilisation rate.
#include "glue/glue.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;
using glue::Call;
using glue::ClassBuilder;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kRecordDoc =
    "One simulation of the log: its number, the earliest START and latest END times, and per\n"
    "GPU UUID the summed main-processing and overhead times of its MAIN_PROCESSING events.";
constexpr const char* kMainDoc =
    "main() -> None\n\nAnalyze a simulator log and print the result lines.";
constexpr const char* kDescription = "analyze simulation result.";
constexpr const char* kHelpLog = "log file obtained by simulator";
constexpr const char* kSkippedTexts[] = {"RuntimeWarning", "warnings.warn", "UserWarning"};
constexpr const char* kSkippedPrefixes[] = {"WARNING", "INFO", "csvfile"};
constexpr const char* kConfigPrefix = "config";
constexpr const char* kSimulationPrefix = "simulation";
constexpr const char* kCountsPattern = "'_njob': (\\d+), '_nepoch': (\\d+)";
constexpr const char* kNotAList = "gpu_device must be null or a list of objects";
constexpr const char* kStatsFormat = "mean: {:.2f}, median: {:.2f}, std: {:.2f}";

PyObject* g_module = nullptr;

py::object global(const char* name) { return py::handle(g_module).attr(name); }

py::object steal(PyObject* p) {
  if (!p) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

bool starts_with(py::handle line, const char* prefix) {
  py::str p(prefix);
  Py_ssize_t r = PyUnicode_Tailmatch(line.ptr(), p.ptr(), 0, PY_SSIZE_T_MAX, -1);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool contains(py::handle line, const char* text) {
  py::str t(text);
  int r = PySequence_Contains(line.ptr(), t.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// event[key], with Python's errors for a missing key or a value that is not a mapping.
py::object item(py::handle event, const char* key) {
  py::str k(key);
  return steal(PyObject_GetItem(event.ptr(), k.ptr()));
}

// float(value): numbers and text holding a decimal number.
double number(py::handle value) {
  py::object f = steal(PyNumber_Float(value.ptr()));
  return PyFloat_AS_DOUBLE(f.ptr());
}

// mapping[key] += value, starting at value.
void add_to(py::dict mapping, py::handle key, double value) {
  PyObject* old = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
  if (!old && PyErr_Occurred()) throw py::error_already_set();
  double sum = old ? PyFloat_AsDouble(old) + value : value;
  mapping[key] = py::float_(sum);
}

// One event line of the open record.
void take_event(py::handle record, py::handle event, double time) {
  py::object state = item(event, "state");
  if (glue::eq(state, py::str("START"))) {
    py::object start = record.attr("start_time");
    if (start.is_none() || time < number(start)) record.attr("start_time") = py::float_(time);
  } else if (glue::eq(state, py::str("END"))) {
    py::object end = record.attr("end_time");
    if (end.is_none() || time > number(end)) record.attr("end_time") = py::float_(time);
  } else if (glue::eq(state, py::str("MAIN_PROCESSING"))) {
    py::object devices = item(event, "gpu_device");
    if (devices.is_none()) return;
    double main_time = number(item(event, "main_processing_time"));
    double overhead = number(item(event, "overhead_time"));
    if (!PyList_Check(devices.ptr())) glue::raise(PyExc_TypeError, kNotAList);
    py::dict gpu_time = record.attr("gpu_time");
    py::dict overhead_time = record.attr("overhead_time");
    for (py::handle device : devices) {
      if (!PyDict_Check(device.ptr())) glue::raise(PyExc_TypeError, kNotAList);
      py::object uuid = item(device, "uuid");
      if (uuid.is_none()) continue;
      add_to(gpu_time, uuid, main_time);
      add_to(overhead_time, uuid, overhead);
    }
  }
}

double optional_number(py::handle value) { return value.is_none() ? 0.0 : number(value); }

py::str statistics(const std::vector<double>& values) {
  py::list list;
  for (double v : values) list.append(py::float_(v));
  py::object series = global("pd").attr("Series")(list, py::arg("dtype") = "float64");
  return py::str(kStatsFormat)
      .format(series.attr("mean")(), series.attr("median")(), series.attr("std")());
}

py::object analyze(Call&) {
  py::object parser =
      global("argparse").attr("ArgumentParser")(py::arg("description") = kDescription);
  parser.attr("add_argument")("log_file", py::arg("help") = kHelpLog);
  py::object args = parser.attr("parse_args")();

  py::object record_type = global("SimulationData");
  py::object counts = global("re").attr("compile")(kCountsPattern);
  py::object loads = global("json").attr("loads");
  py::object to_int = global("builtins").attr("int");
  py::object num_job = py::int_(0), num_epoch = py::int_(0);
  py::list records;
  py::object current = py::none();

  py::object file = global("builtins").attr("open")(args.attr("log_file"));
  try {
    for (py::handle line : file) {
      bool skipped = false;
      for (const char* t : kSkippedTexts) skipped = skipped || contains(line, t);
      for (const char* p : kSkippedPrefixes) skipped = skipped || starts_with(line, p);
      if (skipped) continue;
      if (starts_with(line, kConfigPrefix)) {
        py::object match = counts.attr("search")(line);
        if (!match.is_none()) {
          num_job = to_int(match.attr("group")(1));
          num_epoch = to_int(match.attr("group")(2));
        }
        continue;
      }
      if (starts_with(line, kSimulationPrefix)) {
        if (!current.is_none()) records.append(current);
        py::list fields = line.attr("split")("#");
        if (py::len(fields) < 2) glue::raise(PyExc_ValueError, "simulation line without '#'");
        current = record_type(to_int(fields[1]));
        continue;
      }
      py::object event = loads(line);
      double time = number(item(event, "current_time"));
      if (!current.is_none()) take_event(current, event, time);
    }
  } catch (py::error_already_set&) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
  if (!current.is_none()) records.append(current);

  std::vector<double> total_times, gpu_times, rates;
  for (py::handle record : records) {
    double total =
        optional_number(record.attr("end_time")) - optional_number(record.attr("start_time"));
    double gpu = 0.0;
    for (auto kv : py::dict(record.attr("gpu_time"))) gpu += number(kv.second);
    total_times.push_back(total);
    gpu_times.push_back(gpu);
    // A simulation without duration has no utilisation: NaN, which the
    // statistics leave out.
    rates.push_back(total != 0.0 ? gpu / total : std::numeric_limits<double>::quiet_NaN());
  }
  py::str total_text = statistics(total_times);
  py::str gpu_text = statistics(gpu_times);
  py::str rate_text = statistics(rates);

  py::object print = global("builtins").attr("print");
  print("num_job:", num_job);
  print("num_epoch:", num_epoch);
  print("num_simulation:", py::len(records));
  print("total_time:", total_text);
  print("gpu_time:", gpu_text);
  print("gpu_util_rate:", rate_text);
  return py::none();
}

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
  c.set("gpu_time", field(py::arg("default_factory") = builtins.attr("dict")));
  c.set("overhead_time", field(py::arg("default_factory") = builtins.attr("dict")));
  m.attr("SimulationData") = m.attr("dataclasses").attr("dataclass")(c.build());
}

}  // namespace

PYBIND11_MODULE(faldin, m) {
  g_module = m.ptr();
  Py_INCREF(g_module);
  std::string name = py::str(m.attr("__name__"));
  m.doc() = "The simulation result analyser.";
  for (const char* mod : {"argparse", "builtins", "dataclasses", "json", "re", "typing"})
    m.attr(mod) = py::module_::import(mod);
  m.attr("pd") = py::module_::import("pandas");
  build_simulation_data(m);
  m.attr("main") = glue::function(name, "main", {}, analyze, kMainDoc);
}
