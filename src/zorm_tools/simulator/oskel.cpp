// Simulator configuration: the phase-duration record, the configuration with
// the command line of `zorm_simulator`, and the job-history summary CSV reader.
//
// A job passes through ten phases; each has a mean and a standard deviation
// of its duration. The summary CSV (two header lines: metric, function; one
// data line) is melted into one row per column, relabelled by column position,
// filtered, and read for the "average" and "std_deviation" of each phase.
#include "glue/glue.hpp"
#include "zorm_tools/tool_support.hpp"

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
// The option text must match the record fields: argparse drops the leading dashes and turns inner
// ones into underscores, so "--before-init-mean" is read back as before_init_mean, which is the
// name that parse asks for.
constexpr const char* kMeanOption = "--%s-mean";
constexpr const char* kStddevOption = "--%s-stddev";
constexpr const char* kHelpMean = "Mean of %s time distribution";
constexpr const char* kHelpStddev = "Standard deviation of %s time distribution";

constexpr const char* kCsvfileLine = "csvfile:%s";
constexpr const char* kNonNumeric =
    "Non-numeric value found at index %s (metric: %s, function: %s): %s.                     "
    "Replacing with 0.";
constexpr const char* kBadLabel = "unexpected metric label in the summary at row %s: %r (expected %r)";
constexpr const char* kShortLine =
    "summary CSV %s: data line %s has %s of the header's %s fields; missing columns: %s";
// Filled with position, metric and function, for example "57 average/init".
constexpr const char* kMissingColumn = "%s %s/%s";
constexpr const char* kRecordRepr = "%s(%s)";
constexpr const char* kFieldRepr = "%s=%r";
constexpr const char* kRowKey = "%s_%s";
// The function label and metric are pasted between double quotes in a pandas expression, so a
// label added to the phase table must not contain a double quote.
constexpr const char* kQuery = "function == \"%s\" and metric == \"%s\"";
constexpr const char* kTypeError = "%s must be %s, not %s";

constexpr const char* kSchedulerDefault = "simple";
// The LL suffix is needed because a shift by 37 does not fit a 32-bit int.
constexpr long long kDummyGpuMemoryCapacity = 1LL << 37;  // 128 GiB

// ---------------------------------------------------------------- phases

struct Phase {
  const char* name;      // phase name, as in option help texts
  const char* option;    // option stem
  const char* property;  // property giving (mean, stddev)
  // The label can differ from the phase name: "main" is looked up as "gpu_learning_predict" and
  // "post_and_pre" as "prepostproc".
  const char* label;     // function label in the summary CSV
  double mean;           // default mean
};

// The order is tied to the field list below: phase i owns fields 2i and 2i + 1. Adding or moving a
// phase here means doing the same there, or durations end up under the wrong phase.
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

// The twenty record fields, in order: each phase's mean, then its standard deviation.
constexpr size_t kFieldCount = 2 * kPhases.size();
// These names serve as record attributes, constructor parameters in this order, and the attribute
// names of parsed options, so renaming one also means changing the matching option stem.
constexpr std::array<const char*, kFieldCount> kFields{
    "init_mean",            "init_stddev",            "before_init_mean",     "before_init_stddev",
    "preproc_mean",         "preproc_stddev",         "main_mean",            "main_stddev",
    "on_device_begin_mean", "on_device_begin_stddev", "on_device_end_mean",   "on_device_end_stddev",
    "post_and_pre_mean",    "post_and_pre_stddev",    "postproc_mean",        "postproc_stddev",
    "finalize_mean",        "finalize_stddev",        "after_finalize_mean",  "after_finalize_stddev"};
// For phase 3, "main", this gives field 6, main_mean, and the function below gives field 7,
// main_stddev. The index is not checked and must be below the number of phases.
const char* mean_field(size_t phase) { return kFields[2 * phase]; }
const char* stddev_field(size_t phase) { return kFields[2 * phase + 1]; }

// Summary layout: a metric group, the row whose label is tested, and the rows
// relabelled with it (both ends included). The time group's relabelling starts
// after its tested row.
struct Group {
  const char* metric;
  // Positions are zero-based column positions in the CSV, which equal the row labels of the melted
  // table when there is one data line.
  long tested, first, last;
};
// Each range spans 27 columns, for example 57 to 83 for "average". The ranges must not overlap,
// since a later group would overwrite the label of an earlier one. Positions 0 and 2 belong to no
// group and keep the label from the header.
constexpr std::array<Group, 4> kGroups{{{"time", 1, 3, 29},
                                        {"call_num", 30, 30, 56},
                                        {"average", 57, 57, 83},
                                        {"std_deviation", 84, 84, 110}}};
constexpr const char* kDroppedMetrics[] = {"overhead_ratio", "accelaration_ratio"};
constexpr const char* kDroppedFunctions[] = {"job_uuid", "proc", "overhead"};
constexpr const char* kMeanMetric = "average";
constexpr const char* kStddevMetric = "std_deviation";

// ---------------------------------------------------------------- module state

glue::Globals global;
// SimulatorConfig itself (for its `super()`), kept for the process's life.
py::handle config_class;

py::object builtin(const char* name) { return glue::attr(global("builtins"), name); }

[[noreturn]] void type_error(const char* what, const char* expected, py::handle v) {
  glue::raise_format(PyExc_TypeError, kTypeError, py::str(what), py::str(expected),
                     py::str(Py_TYPE(v.ptr())->tp_name));
}

bool is_real_number(py::handle v) {
  // Ints and floats, including bool as a subclass of int, are accepted without the slower
  // abstract-class test, which is there for other numeric types.
  if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return true;
  int r = PyObject_IsInstance(v.ptr(), glue::attr(global("numbers"), "Real").ptr());
  // A negative result means that the instance test itself raised, so the pending Python exception
  // is passed on instead of being read as "no".
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// An instance attribute, read from the instance dictionary.
py::object field(py::handle self, const char* name) { return glue::dict_of(self)[name]; }

// ---------------------------------------------------------------- JobStateTimeData

py::tuple record_values(py::handle self) {
  py::tuple t(kFieldCount);
  // Both sides of a comparison are read in the same field order, so tuple equality compares like
  // with like.
  for (size_t i = 0; i < kFieldCount; ++i) t[i] = glue::attr(self, kFields[i]);
  return t;
}

void build_record(py::module_& m) {
  ClassBuilder c(m, "JobStateTimeData");
  c.doc(kRecordDoc);
  Params params{"self"};
  // The fields have no defaults, so a caller must give all twenty. Positional arguments follow the
  // field order.
  for (const char* f : kFields) params.emplace_back(f);
  c.method("__init__", params, [](Call& a) {
    // self, then the twenty fields in field order
    auto values = a.params<1 + kFieldCount>();
    // Values are written straight into the instance dictionary and are not converted, so an int
    // stays an int in spite of the float annotation.
    py::dict d = glue::dict_of(values[0]);
    for (size_t i = 0; i < kFieldCount; ++i) d[kFields[i]] = values[i + 1];
    return py::none();
  });
  c.method("__eq__", {"self", "other"}, [](Call& a) -> py::object {
    auto [self, other] = a.params<2>();
    // Equality needs exactly the same type. For a subclass or a foreign object, NotImplemented
    // lets Python try the other operand before it falls back to identity.
    if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr())) return glue::borrow(Py_NotImplemented);
    return py::bool_(glue::eq(record_values(self), record_values(other)));
  });
  c.method("__repr__", {"self"}, [](Call& a) -> py::object {
    auto [self] = a.params<1>();
    py::list parts;
    for (const char* f : kFields) parts.append(glue::format(kFieldRepr, py::str(f), glue::attr(self, f)));
    // The name is taken from the instance's own type, so a subclass shows its own name. A default
    // record starts "JobStateTimeData(init_mean=1.0, init_stddev=0.0".
    return glue::format(kRecordRepr, glue::attr(py::type::handle_of(self), "__qualname__"),
                        py::str(", ").attr("join")(parts));
  });
  // Records compare by value and can be changed, so they are made unhashable: a hash taken from
  // the fields would go stale inside a dict or set.
  c.set("__hash__", py::none());
  // Lets positional patterns in a Python match statement bind the fields in field order.
  py::tuple match(kFieldCount);
  for (size_t i = 0; i < kFieldCount; ++i) match[i] = py::str(kFields[i]);
  c.set("__match_args__", match);
  for (const char* f : kFields) c.annotation(f, builtin("float"));
  c.build();
}

// Pairs each phase's default mean with a deviation of 0.0. It looks the record class up in the
// module, so the record must have been built first.
py::object default_record() {
  py::dict kw;
  for (size_t i = 0; i < kPhases.size(); ++i) {
    kw[mean_field(i)] = py::float_(kPhases[i].mean);
    kw[stddev_field(i)] = py::float_(0.0);
  }
  return global("JobStateTimeData")(**kw);
}

// ---------------------------------------------------------------- SimulatorConfig

py::tuple start_time_pair(py::handle v) {
  const char* what = "job_start_time_range";
  const char* expected = "a sequence of two numbers";
  // Text and byte strings are sequences too, so they are refused explicitly. Without this, the
  // bytes b"ab" have length 2 and integer items and would pass as (97.0, 98.0).
  if (!PySequence_Check(v.ptr()) || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) ||
      PyByteArray_Check(v.ptr()))
    type_error(what, expected, v);
  if (glue::size(v) != 2) type_error(what, expected, v);
  py::tuple pair(2);
  for (Py_ssize_t i = 0; i < 2; ++i) {
    // The call returns a new reference, which the wrapper takes over.
    py::object item = glue::steal(PySequence_GetItem(v.ptr(), i));
    if (!is_real_number(item)) type_error(what, expected, v);
    // Items are normalised to floats in a new tuple, so (0, 5) becomes (0.0, 5.0) and later
    // changes to the caller's list have no effect.
    pair[i] = glue::steal(PyNumber_Float(item.ptr()));
  }
  return pair;
}

void add_option(py::handle group, py::handle option, const py::dict& options) {
  group.attr("add_argument")(option, **options);
}

py::object config_init(Call& a) {
  auto [self, csvfile, job_start_time_range, time_param, scheduler_type] = a.params<5>();
  // Both checks come before the base initialiser and the first attribute, so a bad argument raises
  // before the instance is touched.
  if (!csvfile.is_none() && !PyUnicode_Check(csvfile.ptr())) type_error("csvfile", "a str or None", csvfile);
  py::tuple range = start_time_pair(job_start_time_range);
  // There is no Python class body here to supply the implicit class of super(), so the class is
  // passed from the handle that build_config fills.
  glue::super_attr(config_class, self, "__init__")();

  // The underscored names are what the property getters and parse read and write, so they must
  // stay spelled the same in all these places.
  auto set = [&](const char* name, py::handle value) { py::setattr(self, name, value); };
  set("_dummy_gpu_device_count", py::int_(1));
  set("_dummy_gpu_device_memory_capacity", py::int_(kDummyGpuMemoryCapacity));
  set("_njob", py::int_(1));
  set("_nepoch", py::int_(1));
  set("_csvfile", csvfile);
  set("_job_start_time_range", range);
  set("_time_param", time_param);
  set("_scheduler_type", scheduler_type);

  py::object argparse = global("argparse");
  // This formatter adds the default value to each option's help text, so the defaults given below
  // are visible to the user.
  py::object parser = glue::attr(argparse, "ArgumentParser")(
      py::arg("formatter_class") = glue::attr(argparse, "ArgumentDefaultsHelpFormatter"));
  set("_parser", parser);
  // The group only gives these options their own section in the help. Their values still land in
  // the parser's one result.
  py::object group = parser.attr("add_argument_group")(kGroupTitle);
  set("_simulator_parser", group);

  py::object int_t = builtin("int"), float_t = builtin("float"), str_t = builtin("str");
  // The default is taken from the attribute just stored, so the parser and a configuration that
  // was never parsed agree.
  add_option(group, py::str("--njob"),
             glue::kwargs({{"type", int_t}, {"default", field(self, "_njob")}, {"help", py::str(kHelpNjob)}}));
  add_option(group, py::str("--nepoch"),
             glue::kwargs({{"type", int_t}, {"default", field(self, "_nepoch")}, {"help", py::str(kHelpNepoch)}}));
  add_option(group, py::str("--csvfile"),
             glue::kwargs({{"type", str_t}, {"default", py::none()}, {"help", py::str(kHelpCsvfile)}}));
  // With the option given, argparse yields a list: "0 10" becomes [0.0, 10.0]. Without it, the
  // stored tuple comes back as it is, so after parsing the range may be either kind.
  add_option(group, py::str("--job-start-time-range"),
             glue::kwargs({{"type", float_t}, {"nargs", py::int_(2)},
                           {"default", field(self, "_job_start_time_range")},
                           {"help", py::str(kHelpStartRange)}}));
  // The defaults are read from the record at construction time. Assigning other phase durations
  // later does not change them, and a parse after that assignment replaces it with the parser's
  // values.
  for (size_t i = 0; i < kPhases.size(); ++i) {
    const Phase& p = kPhases[i];
    py::str name(p.name), stem(p.option);
    add_option(group, glue::format(kMeanOption, stem),
               glue::kwargs({{"type", float_t}, {"default", glue::attr(time_param, mean_field(i))},
                             {"help", glue::format(kHelpMean, name)}}));
    add_option(group, glue::format(kStddevOption, stem),
               glue::kwargs({{"type", float_t}, {"default", glue::attr(time_param, stddev_field(i))},
                             {"help", glue::format(kHelpStddev, name)}}));
  }
  return py::none();
}

py::object config_parse(Call& a) {
  auto [self, given] = a.params<2>();
  // An owned reference is taken because the variable is reassigned when the process's command line
  // has to be parsed.
  py::object arguments = glue::borrow(given.ptr());
  if (arguments.is_none()) {
    py::object argv = glue::attr(global("sys"), "argv");
    // The slice drops the program name. On invalid options argparse ends the process through
    // SystemExit instead of returning.
    arguments = field(self, "_parser").attr("parse_args")(argv[py::slice(1, PY_SSIZE_T_MAX, 1)]);
  }
  // The values go straight to the underlying attributes and bypass the property setters, so their
  // types are whatever the given arguments hold. That is why several getters convert or check on
  // reading.
  for (auto [option, attribute] : {std::pair{"njob", "_njob"}, {"nepoch", "_nepoch"},
                                   {"csvfile", "_csvfile"},
                                   {"job_start_time_range", "_job_start_time_range"}})
    py::setattr(self, attribute, glue::attr(arguments, option));
  py::dict kw;
  // The arguments must carry all twenty fields, since each is read as an attribute.
  for (const char* f : kFields) kw[f] = glue::attr(arguments, f);
  // A new record replaces the old one instead of being changed in place, because configurations
  // built without their own durations share one default record.
  py::setattr(self, "_time_param", global("JobStateTimeData")(**kw));
  return py::none();
}

// A property that reads one instance attribute as it is stored.
Impl stored(const char* attribute) {
  // The lambda keeps only the pointer, so the name must outlive the property. The callers pass
  // string literals, which do.
  return [attribute](Call& a) {
    auto [self] = a.params<1>();
    return field(self, attribute);
  };
}

// An integer property: a stored int unchanged, another number truncated, None passed through.
Impl int_getter(const char* attribute) {
  return [attribute](Call& a) {
    auto [self] = a.params<1>();
    return glue::to_int_or_none(field(self, attribute), attribute);
  };
}
Impl int_setter(const char* attribute, const char* what) {
  return [attribute, what](Call& a) {
    auto [self, value] = a.params<2>();
    // Conversion happens before the assignment, so a value that fails to convert leaves the old
    // one in place.
    py::setattr(self, attribute, glue::to_int(value, what));
    return py::none();
  };
}

void build_config(py::module_& m) {
  py::object base = m.attr("Config");
  ClassBuilder c(m, "SimulatorConfig", py::make_tuple(base));
  c.doc(kConfigDoc);
  // Made once, when the class is built, and used as the parameter default, so instances created
  // without durations refer to this same object.
  py::object record = default_record();
  c.method("__init__",
           {"self", Param("csvfile", py::none()),
            Param("job_start_time_range", py::make_tuple(py::float_(0.0), py::float_(0.0))),
            Param("time_param", record), Param("scheduler_type", py::str(kSchedulerDefault))},
           config_init, kInitDoc);
  c.method("parse", {"self", Param("arguments", py::none())}, config_parse, kParseDoc);
  py::object typing = m.attr("typing");
  py::object optional = glue::attr(typing, "Optional");
  // The annotations are attached to the finished functions, so this must come after both methods
  // have been added to the class namespace.
  c.ns()["__init__"].attr("__annotations__") = glue::kwargs({
      {"csvfile", optional[builtin("str")]},
      {"job_start_time_range", glue::attr(typing, "Sequence")[builtin("float")]},
      {"time_param", m.attr("JobStateTimeData")},
      {"scheduler_type", base.attr("SchedulerType")},
  });
  c.ns()["parse"].attr("__annotations__") = glue::kwargs({{"return", optional[base.attr("Command")]}});

  c.property("parser", stored("_parser"),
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
        auto [self] = a.params<1>();
        py::object v = field(self, "_csvfile");
        // Checked on reading because parse stores the value without looking at its type.
        if (!v.is_none() && !PyUnicode_Check(v.ptr())) type_error("csvfile", "a str or None", v);
        return v;
      },
      "Path of the job-history summary CSV, or None.");
  c.property("job_start_time_range", stored("_job_start_time_range"),
             "Range (min, max) of possible job start times.");
  c.property("time_param", stored("_time_param"), "The phase durations.", [](Call& a) {
    auto [self, value] = a.params<2>();
    // Stored without a check. The object needs the twenty record fields, since the phase
    // properties below read them from it.
    py::setattr(self, "_time_param", value);
    return py::none();
  });
  for (size_t i = 0; i < kPhases.size(); ++i) {
    const char* mean = mean_field(i);
    const char* stddev = stddev_field(i);
    // Each property looks at the current durations on every read, so it follows a replacement made
    // by parse or by create_time_config. The captured name pointers refer to string literals,
    // which last as long as the program.
    c.property(
        kPhases[i].property,
        [mean, stddev](Call& a) -> py::object {
          auto [self] = a.params<1>();
          py::object tp = field(self, "_time_param");
          return py::make_tuple(glue::attr(tp, mean), glue::attr(tp, stddev));
        },
        "(mean, standard deviation) of the phase's duration.");
  }
  // Releasing the reference without ever dropping it keeps the class alive and avoids a destructor
  // that would touch Python objects after the interpreter has shut down.
  config_class = c.build().release();
}

// ---------------------------------------------------------------- summary reader

py::list texts(std::initializer_list<const char*> items) {
  py::list out;
  for (const char* t : items) out.append(py::str(t));
  return out;
}

// The metric label that the reader gives the column at `position`: its
// group's, or the header's own outside the groups.
py::object metric_at(long position, py::handle header) {
  // Position 1 lies outside the relabelled range of its group, so it is matched separately after
  // the loop. For example, 1 and 3 give "time", 2 gives the header's own text and 60 gives
  // "average".
  for (const Group& g : kGroups)
    if (position >= g.first && position <= g.last) return py::str(g.metric);
  if (position == kGroups[0].tested) return py::str(kGroups[0].metric);
  return glue::borrow(header.ptr());
}

// A data line with fewer fields than the header would read as NaN cells:
// refuse it, naming the columns that it lacks.
void check_line_lengths(py::handle input_file, py::handle content) {
  py::object text = content.attr("decode")("utf-8", "replace");
  py::object lines = glue::attr(global("io"), "StringIO")(text);
  py::list rows = builtin("list")(glue::attr(global("csv"), "reader")(lines));
  py::list kept;
  for (py::handle row : rows)
    if (glue::size(row) > 0) kept.append(row);
  if (glue::size(kept) < 3) return;
  py::list metrics = kept[0], functions = kept[1];
  Py_ssize_t width = glue::size(metrics);
  for (Py_ssize_t line = 2; line < glue::size(kept); ++line) {
    Py_ssize_t have = glue::size(kept[line]);
    if (have >= width) continue;
    py::list missing;
    for (Py_ssize_t pos = have; pos < width; ++pos) {
      py::object function = pos < glue::size(functions) ? py::object(functions[pos]) : py::str("");
      missing.append(glue::format(kMissingColumn, py::int_(pos), metric_at(pos, metrics[pos]), function));
    }
    glue::raise_format(PyExc_ValueError, kShortLine, input_file, py::int_(line + 1),
                       py::int_(have), py::int_(width), py::str(", ").attr("join")(missing));
  }
}

py::object read_file(Call& a) {
  auto [input_file] = a.params<1>();
  if (!PyUnicode_CheckExact(input_file.ptr())) type_error("input_file", "a str", input_file);
  // The file is read once: the CSV reader and the length check see the same bytes.
  py::object file = glue::call(builtin("open"), input_file, py::str("rb"));
  py::object content = glue::within(file, [&] { return glue::call_method(file, GLUE_NAME("read")); });
  check_line_lengths(input_file, content);
  py::list header;
  header.append(0);
  header.append(1);
  py::object table = global("pd").attr("read_csv")(
      glue::call(glue::attr(global("io"), "BytesIO"), content), py::arg("header") = header);
  py::object df = glue::call_method(table, GLUE_NAME("melt"));
  py::list old_names = df.attr("columns").attr("tolist")();
  py::dict renames;
  renames[old_names[0]] = "metric";
  renames[old_names[1]] = "function";
  df = df.attr("rename")(py::arg("columns") = renames);

  for (const Group& g : kGroups) {
    py::object found = df.attr("loc")[py::make_tuple(g.tested, "metric")];
    py::str expected(g.metric);
    if (!(PyUnicode_Check(found.ptr()) && glue::eq(found, expected)))
      glue::raise_format(PyExc_ValueError, kBadLabel, py::int_(g.tested), found, expected);
  }
  py::object slice = builtin("slice");
  for (const Group& g : kGroups)
    df.attr("loc")[py::make_tuple(glue::call(slice, py::int_(g.first), py::int_(g.last)), "metric")] =
        py::str(g.metric);

  auto drop = [&](const char* column, const py::list& values) {
    py::object keep = df[py::str(column)].attr("isin")(values).attr("__invert__")();
    df = df[keep];
  };
  drop("metric", texts({kDroppedMetrics[0], kDroppedMetrics[1]}));
  drop("function", texts({kDroppedFunctions[0], kDroppedFunctions[1], kDroppedFunctions[2]}));

  // Each value as a Python float; a malformed one becomes 0.0 with a warning.
  py::list labels = df.attr("index").attr("tolist")();
  py::list values = df[py::str("value")].attr("tolist")();
  py::list metric_of = df[py::str("metric")].attr("tolist")();
  py::list function_of = df[py::str("function")].attr("tolist")();
  py::list coerced;
  py::object logger = global("logger");
  py::handle float_type(reinterpret_cast<PyObject*>(&PyFloat_Type));
  for (Py_ssize_t i = 0; i < glue::size(values); ++i) {
    py::object value = values[i];
    try {
      coerced.append(glue::call(float_type, value));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      glue::log_format(logger, glue::WARNING, kNonNumeric, labels[i], metric_of[i], function_of[i], value);
      coerced.append(py::float_(0.0));
    }
  }
  df[py::str("value")] = global("pd").attr("Series")(coerced, py::arg("index") = df.attr("index"),
                                                     py::arg("dtype") = builtin("object"));
  return df;
}

py::object create_time_config(Call& a) {
  auto [input_df, given] = a.params<2>();
  py::object config = glue::borrow(given.ptr());
  // A given configuration is changed in place and returned. A new one is made for None or any
  // other false value.
  if (!glue::truthy(config)) config = glue::call(global("SimulatorConfig"));

  py::dict kw;
  for (size_t i = 0; i < kPhases.size(); ++i) {
    py::str label(kPhases[i].label);
    for (auto [metric, field_name] : {std::pair{kMeanMetric, mean_field(i)}, {kStddevMetric, stddev_field(i)}}) {
      // For the mean of "main" the query reads: function == "gpu_learning_predict" and metric ==
      // "average".
      py::object selected = input_df.attr("query")(glue::format(kQuery, label, py::str(metric)))[py::str("value")];
      // The first match is used if a label occurs twice. With no match the access raises
      // IndexError, and since the configuration is assigned only after the loop, it then keeps its
      // old durations.
      kw[field_name] = selected.attr("iloc")[py::int_(0)];
    }
  }
  config.attr("time_param") = global("JobStateTimeData")(**kw);

  py::list functions = input_df[py::str("function")].attr("tolist")();
  py::list metrics = input_df[py::str("metric")].attr("tolist")();
  py::list values = input_df[py::str("value")].attr("tolist")();
  py::dict rows;
  // All remaining rows are printed, including the "time" and "call_num" groups that the durations
  // do not use. Keys look like "init_average", and a repeated key keeps its last value.
  for (Py_ssize_t i = 0; i < glue::size(functions); ++i)
    rows[glue::format(kRowKey, functions[i], metrics[i])] = values[i];
  py::object text = glue::call(glue::attr(global("json"), "dumps"), rows);
  glue::call(builtin("print"), glue::format(kCsvfileLine, text));
  return config;
}

}  // namespace

PYBIND11_MODULE(oskel, m) {
  // Binding comes first because the builders below already look names up through it.
  global.bind(m);
  std::string name = glue::str(m.attr("__name__"));
  m.doc() = kModuleDoc;
  // These names must be in the module before the classes are built: the builders take types from
  // builtins and annotations from typing.
  tools::import_into(m, {"argparse", "builtins", "csv", "io", "json", "logging", "numbers", "sys",
                         "typing"});
  m.attr("pd") = py::module_::import("pandas");
  m.attr("Config") = py::module_::import("halvex.config").attr("Config");

  tools::configure_root_logging(global);
  m.attr("logger") = glue::get_logger(name);

  // The record comes before the configuration, whose default argument is an instance of it. The
  // base class must already have been set above for the same step.
  build_record(m);
  build_config(m);
  m.attr("read_file") = glue::function(name, "read_file", {"input_file"}, read_file, kReadFileDoc);
  m.attr("create_time_config") =
      glue::function(name, "create_time_config", {"input_df", Param("config", py::none())}, create_time_config,
                     kCreateTimeConfigDoc);
}
