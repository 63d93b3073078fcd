// Simulator configuration: the phase-duration record, the configuration with
// the command line of `zorm_simulator`, and the job-history summary CSV reader.
//
// A job passes through ten phases; each has a mean and a standard deviation
// of its duration. The summary CSV (two header lines: metric, function; one
// data line) is melted into one row per column, relabelled by column position,
// filtered, and read for the "average" and "std_deviation" of each phase.
#include "glue/glue.hpp"

#include <array>
#include <string>

namespace py = pybind11;
using glue::Call;
using glue::ClassBuilder;
using glue::Impl;
using glue::Param;
using glue::Params;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kModuleDoc = "Configuration of the simulator and the job-history summary reader.";
constexpr const char* kRecordDoc = "Mean and standard deviation of the duration of each phase of a job.";
constexpr const char* kConfigDoc =
    "Configuration of a simulation run: jobs, epochs, start-time range, simulated GPUs,\n"
    "scheduling policy and phase durations, with the command line of the simulator.";
constexpr const char* kInitDoc = "Build the configuration and its command-line parser.";
constexpr const char* kParseDoc =
    "Copy the command-line values into the configuration; parses the process's command\n"
    "line when `arguments` is None.";
constexpr const char* kReadFileDoc =
    "read log file and create dataframe.\n\n"
    "Args:\n"
    "    input_file: the job-history summary CSV made by the visualizer\n\n"
    "Returns:\n"
    "    DataFrame with the columns metric, function and value";
constexpr const char* kCreateTimeConfigDoc =
    "Set the phase durations of `config` (a new SimulatorConfig when None) from the\n"
    "summary table and print its rows as the \"csvfile:\" line.";

constexpr const char* kGroupTitle = "simulator options";
constexpr const char* kHelpNjob = "Number of jobs";
constexpr const char* kHelpNepoch = "Number of epochs per job";
constexpr const char* kHelpCsvfile = "Path to the CSV file containing job history.csv";
constexpr const char* kHelpStartRange = "Range of possible start times for jobs (min, max)";
constexpr const char* kHelpMeanHead = "Mean of ";
constexpr const char* kHelpStddevHead = "Standard deviation of ";
constexpr const char* kHelpTail = " time distribution";

constexpr const char* kCsvfileLine = "csvfile:";
constexpr const char* kNonNumericHead = "Non-numeric value found at index ";
constexpr const char* kNonNumericTail = ".                     Replacing with 0.";
constexpr const char* kBadLabel = "unexpected metric label in the summary at row ";

constexpr const char* kSchedulerDefault = "simple";
constexpr long long kDummyGpuMemoryCapacity = 1LL << 37;  // 128 GiB

// ---------------------------------------------------------------- phases

struct Phase {
  const char* name;      // phase name, as in option help texts
  const char* option;    // option stem
  const char* property;  // property giving (mean, stddev)
  const char* label;     // function label in the summary CSV
  double mean;           // default mean
};

constexpr std::array<Phase, 10> kPhases{{
    {"init", "init", "initial_processing_time", "init", 1.0},
    {"before_init", "before-init", "before_initial_processing_time", "before_init", 0.0},
    {"preproc", "preproc", "pre_processing_time", "preproc", 0.0},
    {"main", "main", "main_processing_time", "gpu_learning_predict", 5.0},
    {"on_device_begin", "on-device-begin", "on_device_begin_processing_time", "on_device_begin", 1.0},
    {"on_device_end", "on-device-end", "on_device_end_processing_time", "on_device_end", 0.0},
    {"post_and_pre", "post-and-pre", "post_and_pre_processing_time", "prepostproc", 2.0},
    {"postproc", "postproc", "post_processing_time", "postproc", 0.0},
    {"finalize", "finalize", "finalize_processing_time", "finalize", 1.0},
    {"after_finalize", "after-finalize", "after_finalize_processing_time", "after_finalize", 0.0},
}};

std::string mean_field(const Phase& p) { return std::string(p.name) + "_mean"; }
std::string stddev_field(const Phase& p) { return std::string(p.name) + "_stddev"; }

// The twenty record fields, in order.
const std::vector<std::string>& fields() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Phase& p : kPhases) {
      out.push_back(mean_field(p));
      out.push_back(stddev_field(p));
    }
    return out;
  }();
  return names;
}

// Summary layout: a metric group, the row whose label is tested, and the rows
// relabelled with it (both ends included). The time group's relabelling starts
// after its tested row.
struct Group {
  const char* metric;
  long tested, first, last;
};
constexpr std::array<Group, 4> kGroups{{{"time", 1, 3, 29},
                                        {"call_num", 30, 30, 56},
                                        {"average", 57, 57, 83},
                                        {"std_deviation", 84, 84, 110}}};
constexpr const char* kDroppedMetrics[] = {"overhead_ratio", "accelaration_ratio"};
constexpr const char* kDroppedFunctions[] = {"job_uuid", "proc", "overhead"};
constexpr const char* kMeanMetric = "average";
constexpr const char* kStddevMetric = "std_deviation";

// ---------------------------------------------------------------- module state

PyObject* g_module = nullptr;  // zorm_tools.simulator.oskel, kept for the process's life
py::object g_config_cls;

py::object global(const char* name) { return py::handle(g_module).attr(name); }
py::object builtin(const char* name) { return global("builtins").attr(name); }

[[noreturn]] void type_error(const std::string& what, const char* expected, py::handle v) {
  glue::raise(PyExc_TypeError, what + " must be " + expected + ", not " + Py_TYPE(v.ptr())->tp_name);
}

bool is_real_number(py::handle v) {
  if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return true;
  int r = PyObject_IsInstance(v.ptr(), global("numbers").attr("Real").ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object field(py::handle self, const char* name) { return glue::dict_of(self)[name]; }

// ---------------------------------------------------------------- JobStateTimeData

py::tuple record_values(py::handle self) {
  const auto& names = fields();
  py::tuple t(names.size());
  for (size_t i = 0; i < names.size(); ++i) t[i] = self.attr(names[i].c_str());
  return t;
}

void build_record(py::module_& m) {
  ClassBuilder c(m, "JobStateTimeData");
  c.doc(kRecordDoc);
  Params params{"self"};
  for (const auto& f : fields()) params.emplace_back(f.c_str());
  c.method("__init__", params, [](Call& a) {
    py::dict d = glue::dict_of(a[0]);
    const auto& names = fields();
    for (size_t i = 0; i < names.size(); ++i) d[names[i].c_str()] = a[i + 1];
    return py::none();
  });
  c.method("__eq__", {"self", "other"}, [](Call& a) -> py::object {
    if (Py_TYPE(a[0].ptr()) != Py_TYPE(a[1].ptr())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(glue::eq(record_values(a[0]), record_values(a[1])));
  });
  c.method("__repr__", {"self"}, [](Call& a) {
    py::str out = glue::concat({py::object(py::type::handle_of(a[0]).attr("__qualname__")), py::str("(")});
    const auto& names = fields();
    for (size_t i = 0; i < names.size(); ++i)
      out = glue::concat({out, py::str(i ? ", " : ""), py::str(names[i]), py::str("="),
                    py::repr(a[0].attr(names[i].c_str()))});
    return py::object(glue::concat({out, py::str(")")}));
  });
  c.set("__hash__", py::none());
  py::tuple match(fields().size());
  for (size_t i = 0; i < fields().size(); ++i) match[i] = py::str(fields()[i]);
  c.set("__match_args__", match);
  for (const auto& f : fields()) c.annotation(f.c_str(), builtin("float"));
  c.build();
}

py::object default_record() {
  py::object cls = global("JobStateTimeData");
  py::dict kw;
  for (const Phase& p : kPhases) {
    kw[mean_field(p).c_str()] = py::float_(p.mean);
    kw[stddev_field(p).c_str()] = py::float_(0.0);
  }
  return cls(**kw);
}

// ---------------------------------------------------------------- SimulatorConfig

py::dict kwargs(std::initializer_list<std::pair<const char*, py::object>> items) {
  py::dict d;
  for (auto& [k, v] : items) d[k] = v;
  return d;
}

void add_option(py::handle group, const std::string& option, py::dict kw) {
  group.attr("add_argument")(option, **kw);
}

py::tuple start_time_pair(py::handle v) {
  const char* what = "job_start_time_range";
  const char* expected = "a sequence of two numbers";
  if (!PySequence_Check(v.ptr()) || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) ||
      PyByteArray_Check(v.ptr()))
    type_error(what, expected, v);
  Py_ssize_t n = PySequence_Size(v.ptr());
  if (n < 0) throw py::error_already_set();
  if (n != 2) type_error(what, expected, v);
  py::tuple pair(2);
  for (Py_ssize_t i = 0; i < 2; ++i) {
    py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(v.ptr(), i));
    if (!item) throw py::error_already_set();
    if (!is_real_number(item)) type_error(what, expected, v);
    PyObject* f = PyNumber_Float(item.ptr());
    if (!f) throw py::error_already_set();
    pair[i] = py::reinterpret_steal<py::object>(f);
  }
  return pair;
}

py::object config_init(Call& a) {
  py::handle self = a[0], csvfile = a[1];
  if (!csvfile.is_none() && !PyUnicode_Check(csvfile.ptr())) type_error("csvfile", "a str or None", csvfile);
  py::tuple range = start_time_pair(a[2]);
  py::handle time_param = a[3];
  glue::super_attr(g_config_cls, self, "__init__")();

  auto set = [&](const char* name, py::handle value) { py::setattr(self, name, value); };
  set("_dummy_gpu_device_count", py::int_(1));
  set("_dummy_gpu_device_memory_capacity", py::int_(kDummyGpuMemoryCapacity));
  set("_njob", py::int_(1));
  set("_nepoch", py::int_(1));
  set("_csvfile", csvfile);
  set("_job_start_time_range", range);
  set("_time_param", time_param);
  set("_scheduler_type", a[4]);

  py::object argparse = global("argparse");
  py::object parser =
      argparse.attr("ArgumentParser")(py::arg("formatter_class") = argparse.attr("ArgumentDefaultsHelpFormatter"));
  set("_parser", parser);
  py::object group = parser.attr("add_argument_group")(kGroupTitle);
  set("_simulator_parser", group);

  py::object int_t = builtin("int"), float_t = builtin("float"), str_t = builtin("str");
  add_option(group, "--njob",
             kwargs({{"type", int_t}, {"default", field(self, "_njob")}, {"help", py::str(kHelpNjob)}}));
  add_option(group, "--nepoch",
             kwargs({{"type", int_t}, {"default", field(self, "_nepoch")}, {"help", py::str(kHelpNepoch)}}));
  add_option(group, "--csvfile",
             kwargs({{"type", str_t}, {"default", py::none()}, {"help", py::str(kHelpCsvfile)}}));
  add_option(group, "--job-start-time-range",
             kwargs({{"type", float_t}, {"nargs", py::int_(2)}, {"default", field(self, "_job_start_time_range")},
                     {"help", py::str(kHelpStartRange)}}));
  for (const Phase& p : kPhases) {
    std::string stem = std::string("--") + p.option;
    add_option(group, stem + "-mean",
               kwargs({{"type", float_t}, {"default", time_param.attr(mean_field(p).c_str())},
                       {"help", py::str(std::string(kHelpMeanHead) + p.name + kHelpTail)}}));
    add_option(group, stem + "-stddev",
               kwargs({{"type", float_t}, {"default", time_param.attr(stddev_field(p).c_str())},
                       {"help", py::str(std::string(kHelpStddevHead) + p.name + kHelpTail)}}));
  }
  return py::none();
}

py::object config_parse(Call& a) {
  py::handle self = a[0];
  py::object arguments = py::reinterpret_borrow<py::object>(a[1]);
  if (arguments.is_none()) {
    py::object argv = global("sys").attr("argv");
    arguments = field(self, "_parser").attr("parse_args")(argv[py::slice(1, PY_SSIZE_T_MAX, 1)]);
  }
  for (const char* name : {"njob", "nepoch", "csvfile", "job_start_time_range"})
    py::setattr(self, (std::string("_") + name).c_str(), arguments.attr(name));
  py::dict kw;
  for (const auto& f : fields()) kw[f.c_str()] = arguments.attr(f.c_str());
  py::setattr(self, "_time_param", global("JobStateTimeData")(**kw));
  return py::none();
}

// An integer property: a stored int unchanged, another number truncated, None passed through.
Impl int_getter(const char* attr) {
  return [attr](Call& a) { return glue::to_int_or_none(field(a[0], attr), attr); };
}
Impl int_setter(const char* attr, const char* what) {
  return [attr, what](Call& a) {
    py::int_ v = glue::to_int(a[1], what);
    py::setattr(a[0], attr, v);
    return py::none();
  };
}

void build_config(py::module_& m) {
  py::object base = m.attr("Config");
  ClassBuilder c(m, "SimulatorConfig", py::make_tuple(base));
  c.doc(kConfigDoc);
  py::object record = default_record();
  c.method("__init__",
           {"self", Param("csvfile", py::none()),
            Param("job_start_time_range", py::make_tuple(py::float_(0.0), py::float_(0.0))),
            Param("time_param", record), Param("scheduler_type", py::str(kSchedulerDefault))},
           config_init, kInitDoc);
  c.method("parse", {"self", Param("arguments", py::none())}, config_parse, kParseDoc);
  py::object optional = py::module_::import("typing").attr("Optional");
  py::dict init_types;
  init_types["csvfile"] = optional[builtin("str")];
  init_types["job_start_time_range"] = py::module_::import("typing").attr("Sequence")[builtin("float")];
  init_types["time_param"] = m.attr("JobStateTimeData");
  init_types["scheduler_type"] = base.attr("SchedulerType");
  c.ns()["__init__"].attr("__annotations__") = init_types;
  py::dict parse_types;
  parse_types["return"] = optional[base.attr("Command")];
  c.ns()["parse"].attr("__annotations__") = parse_types;

  c.property("parser", [](Call& a) { return field(a[0], "_parser"); },
             "The command-line parser itself; callers may add options before parsing.");
  c.property("dummy_gpu_device_count", int_getter("_dummy_gpu_device_count"), "Number of simulated GPUs.");
  c.property("dummy_gpu_device_memory_capacity", int_getter("_dummy_gpu_device_memory_capacity"),
             "Memory capacity of each simulated GPU, in bytes.");
  c.property("njob", int_getter("_njob"), "Number of jobs to simulate.", int_setter("_njob", "njob"));
  c.property("nepoch", int_getter("_nepoch"), "Number of epochs of each job.",
             int_setter("_nepoch", "nepoch"));
  c.property(
      "csvfile",
      [](Call& a) {
        py::object v = field(a[0], "_csvfile");
        if (!v.is_none() && !PyUnicode_Check(v.ptr())) type_error("csvfile", "a str or None", v);
        return v;
      },
      "Path of the job-history summary CSV, or None.");
  c.property("job_start_time_range", [](Call& a) { return field(a[0], "_job_start_time_range"); },
             "Range (min, max) of possible job start times.");
  c.property("time_param", [](Call& a) { return field(a[0], "_time_param"); }, "The phase durations.",
             [](Call& a) {
               py::setattr(a[0], "_time_param", a[1]);
               return py::none();
             });
  for (const Phase& p : kPhases) {
    std::string mean = mean_field(p), stddev = stddev_field(p);
    c.property(
        p.property,
        [mean, stddev](Call& a) {
          py::object tp = field(a[0], "_time_param");
          return py::object(py::make_tuple(tp.attr(mean.c_str()), tp.attr(stddev.c_str())));
        },
        "(mean, standard deviation) of the phase's duration.");
  }
  g_config_cls = c.build();
}

// ---------------------------------------------------------------- summary reader

py::object loc_item(py::handle df, py::object key) { return df.attr("loc")[key]; }

py::object read_file(Call& a) {
  py::handle input_file = a[0];
  if (!PyUnicode_CheckExact(input_file.ptr())) type_error("input_file", "a str", input_file);
  py::list header;
  header.append(0);
  header.append(1);
  py::object df = global("pd").attr("read_csv")(input_file, py::arg("header") = header).attr("melt")();
  py::list old_names = df.attr("columns").attr("tolist")();
  py::dict renames;
  renames[old_names[0]] = "metric";
  renames[old_names[1]] = "function";
  df = df.attr("rename")(py::arg("columns") = renames);

  for (const Group& g : kGroups) {
    long row = g.tested;
    py::object found = loc_item(df, py::make_tuple(row, "metric"));
    if (!(PyUnicode_Check(found.ptr()) && glue::eq(found, py::str(g.metric))))
      glue::raise(PyExc_ValueError, kBadLabel + std::to_string(row) + ": " + glue::str(py::repr(found)) +
                                        " (expected '" + g.metric + "')");
  }
  py::object slice = builtin("slice");
  for (const Group& g : kGroups)
    df.attr("loc")[py::make_tuple(slice(g.first, g.last), "metric")] = py::str(g.metric);

  auto drop = [&](const char* column, py::list values) {
    py::object keep = df[py::str(column)].attr("isin")(values).attr("__invert__")();
    df = df[keep];
  };
  py::list metrics, functions;
  for (const char* s : kDroppedMetrics) metrics.append(s);
  for (const char* s : kDroppedFunctions) functions.append(s);
  drop("metric", metrics);
  drop("function", functions);

  // Each value as a Python float; a malformed one becomes 0.0 with a warning.
  py::list labels = df.attr("index").attr("tolist")();
  py::list values = df[py::str("value")].attr("tolist")();
  py::list metric_of = df[py::str("metric")].attr("tolist")();
  py::list function_of = df[py::str("function")].attr("tolist")();
  py::list coerced;
  py::object logger = global("logger");
  for (size_t i = 0; i < py::len(values); ++i) {
    py::object value = values[i];
    PyObject* f = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyFloat_Type), value.ptr());
    if (f) {
      coerced.append(py::reinterpret_steal<py::object>(f));
      continue;
    }
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    glue::log(logger, glue::WARNING, [&] {
      return glue::str(glue::concat({py::str(kNonNumericHead), py::object(labels[i]), py::str(" (metric: "),
                                     py::object(metric_of[i]), py::str(", function: "),
                                     py::object(function_of[i]), py::str("): "), value,
                                     py::str(kNonNumericTail)}));
    });
    coerced.append(py::float_(0.0));
  }
  df[py::str("value")] = global("pd").attr("Series")(coerced, py::arg("index") = df.attr("index"),
                                                     py::arg("dtype") = builtin("object"));
  return df;
}

py::object create_time_config(Call& a) {
  py::handle input_df = a[0];
  py::object config = py::reinterpret_borrow<py::object>(a[1]);
  if (!glue::truthy(config)) config = global("SimulatorConfig")();

  py::dict kw;
  for (const Phase& p : kPhases) {
    for (const char* metric : {kMeanMetric, kStddevMetric}) {
      std::string query = std::string("function == \"") + p.label + "\" and metric == \"" + metric + "\"";
      py::object selected = input_df.attr("query")(query)[py::str("value")];
      std::string name = metric == kMeanMetric ? mean_field(p) : stddev_field(p);
      kw[name.c_str()] = selected.attr("iloc")[py::int_(0)];
    }
  }
  config.attr("time_param") = global("JobStateTimeData")(**kw);

  py::list functions = input_df[py::str("function")].attr("tolist")();
  py::list metrics = input_df[py::str("metric")].attr("tolist")();
  py::list values = input_df[py::str("value")].attr("tolist")();
  py::dict rows;
  for (size_t i = 0; i < py::len(functions); ++i)
    rows[glue::concat({py::object(functions[i]), py::str("_"), py::object(metrics[i])})] = values[i];
  py::object text = global("json").attr("dumps")(rows);
  builtin("print")(glue::concat({py::str(kCsvfileLine), text}));
  return config;
}

}  // namespace

PYBIND11_MODULE(oskel, m) {
  g_module = m.ptr();
  Py_INCREF(g_module);
  std::string name = py::str(m.attr("__name__"));
  m.doc() = kModuleDoc;
  for (const char* mod : {"argparse", "builtins", "json", "logging", "numbers", "sys"})
    m.attr(mod) = py::module_::import(mod);
  m.attr("pd") = py::module_::import("pandas");
  m.attr("Config") = py::module_::import("halvex.config").attr("Config");

  m.attr("logging").attr("basicConfig")(py::arg("level") = m.attr("logging").attr("WARNING"));
  m.attr("logger") = glue::get_logger(name);

  build_record(m);
  build_config(m);
  m.attr("read_file") = glue::function(name, "read_file", {"input_file"}, read_file, kReadFileDoc);
  m.attr("create_time_config") =
      glue::function(name, "create_time_config", {"input_df", Param("config", py::none())}, create_time_config,
                     kCreateTimeConfigDoc);
}
