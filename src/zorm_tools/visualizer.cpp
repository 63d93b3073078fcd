// The `zorm_visualizer` command: a job-history log summarised into phase durations.
//
// The log is what `tovik.history.record_history` writes: one JSON object per
// recorded call, with its name (a qualified name such as
// "NoopTovik.on_device_begin"), the process id and the start and end times in
// seconds. The command reads the calls of one job and derives the durations of
// its phases:
//
// - init, on_device_begin, on_device_end, finalize: the allocator's calls of
//   those names (construction for init);
// - before_init: from the job's start to the first construction;
// - preproc: from the end of construction to the first on_device_begin;
// - gpu_learning_predict: each unit of work, from the end of an on_device_begin
//   to the start of the following on_device_end (a job without units counts its
//   whole run between construction and finalize as one unit);
// - prepostproc: from the end of an on_device_end to the next on_device_begin;
// - postproc: from the last on_device_end to finalize (or the job's end);
// - after_finalize: from the end of finalize to the job's end.
//
// The job's span is its launcher's entry call ("main", the longest one), else
// the span of all calls. A call nested in a call of the same name in the same
// process (an adapter calling its base) counts once.
//
// With "-a" it writes the job-history summary CSV beside the log, named after
// it with ".csv" in place of its last extension: a two-line header (metric,
// function) and one data line, with the column groups "time" (positions 1-29),
// "call_num" (30-56), "average" (57-83) and "std_deviation" (84-110).
//
// A log holds a line per call, millions for a long job, so the lines are read
// and the phases derived here in C++, in time linear in the calls (apart from
// sorting them); a line that the quick reading below does not take is read by
// Python's json module, which also words the errors.
#include "glue/glue.hpp"
#include "zorm_tools/tool_support.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;
using glue::Call;
using glue::Param;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kCommand = "zorm_visualizer";
constexpr const char* kMainDoc =
    "main(argv=None) -> int\n\nSummarise a job-history log; returns the exit status.";
constexpr const char* kDescription = "Summarise a job-history log into phase durations.";
constexpr const char* kHelpLog = "job-history log (one JSON line per recorded call)";
constexpr const char* kHelpAnalyze = "write the summary CSV beside the log";
constexpr const char* kNoCalls = "no recorded calls in %s";
constexpr const char* kBadLine = "%s:%s: not a recorded call: %s";
constexpr const char* kPidRange = "pid out of range";
constexpr const char* kFailed = "zorm_visualizer: %s";
constexpr const char* kPhaseLine = "%s: mean=%.6f std=%.6f calls=%d";
constexpr const char* kProcLine = "proc: %.6f";
constexpr const char* kWrote = "wrote %s";
constexpr const char* kCsvName = "%s.csv";

// Function labels: the phases, the whole job ("proc"), the time spent in the
// allocator's calls ("overhead"), then recorded operations reported by name.
constexpr std::array<const char*, 10> kPhases{
    "init",          "before_init",   "preproc",     "gpu_learning_predict", "on_device_begin",
    "on_device_end", "prepostproc",   "postproc",    "finalize",             "after_finalize"};
constexpr std::array<const char*, 15> kOperations{
    "update_state_dict",   "save_checkpoint",      "load_checkpoint",      "move_models_to_device",
    "move_tensor_to_device", "get_device",         "cleanup_device_resource", "on_train_start",
    "on_train_epoch_start", "on_train_batch_start", "on_train_batch_end",   "on_train_epoch_end",
    "on_epoch_begin",      "on_epoch_end",         "on_train_end"};
constexpr size_t kFunctionCount = kPhases.size() + 2 + kOperations.size();
constexpr const char* kMetrics[] = {"call_num", "average", "std_deviation"};
constexpr const char* kInitNames[] = {"__init__", "init"};
constexpr const char* kEntryName = "main";
// Lines read from the log at a time.
constexpr size_t kReadBytes = 1 << 20;

glue::Globals global;

// ---------------------------------------------------------------- the calls

struct Record {
  uint32_t name;  // index into Calls::names
  int64_t pid;
  double start, end;
  double duration() const { return std::max(0.0, end - start); }
};

// The calls of a log in file order, their names held once each.
struct Calls {
  std::vector<Record> records;
  std::deque<std::string> names;  // a deque: the keys of name_ids point into it
  std::vector<uint32_t> operation_of;  // by name: its operation, the part after its last "."
  std::vector<std::string> operations;
  std::unordered_map<std::string_view, uint32_t> name_ids;
  std::unordered_map<std::string, uint32_t> operation_ids;

  uint32_t name_id(std::string_view name) {
    auto it = name_ids.find(name);
    if (it != name_ids.end()) return it->second;
    uint32_t id = static_cast<uint32_t>(names.size());
    names.emplace_back(name);
    name_ids.emplace(std::string_view(names.back()), id);
    size_t dot = name.rfind('.');
    std::string operation(dot == std::string_view::npos ? name : name.substr(dot + 1));
    auto [op, added] = operation_ids.emplace(operation, static_cast<uint32_t>(operations.size()));
    if (added) operations.push_back(operation);
    operation_of.push_back(op->second);
    return id;
  }
  uint32_t operation(const Record& r) const { return operation_of[r.name]; }
};

// ---------------------------------------------------------------- reading a line

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What Python's str.strip() removes from ASCII text.
bool python_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

// A reading of one JSON object whose members are plain scalars; false sends the
// line to Python's json (escapes, nesting, NaN, other kinds of values, errors).
class QuickLine {
 public:
  explicit QuickLine(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool read(Calls& calls, Record& out) {
    std::string_view name, pid, start, end;
    bool pid_int = false, start_int = false, end_int = false;
    skip_space();
    if (!take('{')) return false;
    skip_space();
    if (take('}')) return false;  // no members: Python names the missing one
    for (;;) {
      std::string_view key;
      if (!string(key)) return false;
      skip_space();
      if (!take(':')) return false;
      skip_space();
      std::string_view value;
      bool is_int = false;
      if (p_ < end_ && *p_ == '"') {
        if (!string(value)) return false;
        if (key == "name") name = value;
        else if (key == "pid" || key == "start" || key == "end") return false;
      } else if (number(value, is_int)) {
        if (key == "name") return false;
        if (key == "pid") pid = value, pid_int = is_int;
        if (key == "start") start = value, start_int = is_int;
        if (key == "end") end = value, end_int = is_int;
      } else if (literal("true") || literal("false") || literal("null")) {
        if (key == "name" || key == "pid" || key == "start" || key == "end") return false;
      } else {
        return false;
      }
      skip_space();
      if (take(',')) {
        skip_space();
        continue;
      }
      if (!take('}')) return false;
      break;
    }
    skip_space();
    if (p_ != end_ || name.data() == nullptr || !pid_int || start.empty() || end.empty())
      return false;
    // Digits beyond these go to Python: its int and float conversions.
    if (pid.size() > 18 || (start_int && start.size() > 15) || (end_int && end.size() > 15))
      return false;
    out.name = calls.name_id(name);
    out.pid = to_int(pid);
    out.start = to_double(start);
    out.end = to_double(end);
    return true;
  }

 private:
  void skip_space() {
    while (p_ < end_ && json_space(*p_)) ++p_;
  }
  bool take(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool literal(const char* word) {
    size_t n = std::strlen(word);
    if (static_cast<size_t>(end_ - p_) >= n && std::memcmp(p_, word, n) == 0) {
      p_ += n;
      return true;
    }
    return false;
  }
  // A string without escapes or control characters.
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const char* first = p_;
    while (p_ < end_ && *p_ != '"') {
      if (*p_ == '\\' || static_cast<unsigned char>(*p_) < 0x20) return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out = std::string_view(first, p_ - first);
    ++p_;
    return true;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  // A JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number(std::string_view& out, bool& is_int) {
    const char* first = p_;
    take('-');
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (p_ < end_ && digit(*p_)) {
      while (p_ < end_ && digit(*p_)) ++p_;
    } else {
      p_ = first;
      return false;
    }
    is_int = true;
    if (take('.')) {
      is_int = false;
      if (!(p_ < end_ && digit(*p_))) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_int = false;
      ++p_;
      if (!take('+')) take('-');
      if (!(p_ < end_ && digit(*p_))) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    out = std::string_view(first, p_ - first);
    return true;
  }
  // The value of an integer's text of at most 18 digits.
  static int64_t to_int(std::string_view text) {
    bool negative = !text.empty() && text[0] == '-';
    int64_t v = 0;
    for (char c : text.substr(negative ? 1 : 0)) v = v * 10 + (c - '0');
    return negative ? -v : v;
  }
  // Python's float() of the number's text.
  static double to_double(std::string_view text) {
    char buffer[64];
    std::string longer;
    const char* s = buffer;
    if (text.size() < sizeof buffer) {
      std::memcpy(buffer, text.data(), text.size());
      buffer[text.size()] = '\0';
    } else {
      longer.assign(text);
      s = longer.c_str();
    }
    double v = PyOS_string_to_double(s, nullptr, nullptr);
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
  }

  const char* p_;
  const char* end_;
};

// One line through Python: json.loads, then str/int/float of the members.
// False for a blank line; a line that is no recorded call raises the ValueError
// that names it.
bool python_line(Calls& calls, Record& out, std::string_view bytes, py::handle path, long lineno) {
  py::object text = glue::steal(PyUnicode_DecodeUTF8(bytes.data(), bytes.size(), nullptr));
  if (!glue::truthy(glue::call_method(text, GLUE_NAME("strip")))) return false;
  try {
    py::object rec = glue::call(glue::attr(global("json"), "loads"), text);
    py::str name = py::str(py::object(rec[py::str("name")]));
    py::object pid = glue::call(glue::attr(global("builtins"), "int"), rec[py::str("pid")]);
    int overflow = 0;
    long long pid_value = PyLong_AsLongLongAndOverflow(pid.ptr(), &overflow);
    if (overflow) glue::raise(PyExc_ValueError, kPidRange);
    py::object start = glue::call(glue::attr(global("builtins"), "float"), rec[py::str("start")]);
    py::object end = glue::call(glue::attr(global("builtins"), "float"), rec[py::str("end")]);
    out.name = calls.name_id(name.cast<std::string>());
    out.pid = pid_value;
    out.start = start.cast<double>();
    out.end = end.cast<double>();
    return true;
  } catch (py::error_already_set& e) {
    if (!(e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_KeyError)))
      throw;
    glue::raise_format(PyExc_ValueError, kBadLine, path, py::int_(lineno), e.value());
  }
}

bool ascii(std::string_view bytes) {
  for (char c : bytes)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// One line of the log (without its line end).
void take_line(Calls& calls, std::string_view line, py::handle path, long lineno) {
  Record r{};
  if (ascii(line)) {
    if (std::all_of(line.begin(), line.end(), python_space)) return;
    if (QuickLine(line).read(calls, r)) {
      calls.records.push_back(r);
      return;
    }
  }
  std::string with_end(line);
  with_end += '\n';
  if (python_line(calls, r, with_end, path, lineno)) calls.records.push_back(r);
}

// The calls of the log, read in text mode's lines ("\n", "\r\n" or "\r" ends one).
Calls read_calls(py::handle path) {
  Calls calls;
  py::object file = glue::call(glue::attr(global("builtins"), "open"), path, py::str("rb"));
  glue::within(file, [&] {
    std::string buffer;
    long lineno = 0;
    size_t used = 0;
    for (;;) {
      py::bytes chunk = glue::call_method(file, GLUE_NAME("read"), py::int_(kReadBytes));
      std::string_view more = chunk;
      bool last = more.empty();
      buffer.erase(0, used);
      buffer.append(more);
      used = 0;
      for (;;) {
        size_t stop = used;
        while (stop < buffer.size() && buffer[stop] != '\n' && buffer[stop] != '\r') ++stop;
        if (stop == buffer.size()) break;
        // A "\r" at the end of what was read may begin a "\r\n".
        if (buffer[stop] == '\r' && stop + 1 == buffer.size() && !last) break;
        take_line(calls, std::string_view(buffer).substr(used, stop - used), path, ++lineno);
        used = stop + 1 + (buffer[stop] == '\r' && stop + 1 < buffer.size() && buffer[stop + 1] == '\n');
      }
      if (last) {
        if (used < buffer.size())
          take_line(calls, std::string_view(buffer).substr(used), path, ++lineno);
        break;
      }
    }
    return py::none();
  });
  return calls;
}

// ---------------------------------------------------------------- phases

double gap(double a, double b) {
  double d = b - a;
  return d > 0.0 ? d : 0.0;
}

// The calls of these operations, ordered by (start, -end), without those nested
// in one of the same name and process.
std::vector<Record> outermost(const Calls& calls, const std::vector<std::vector<uint32_t>>& groups,
                              std::initializer_list<const char*> names) {
  std::vector<Record> chosen;
  for (const char* name : names) {
    auto it = calls.operation_ids.find(name);
    if (it == calls.operation_ids.end()) continue;
    for (uint32_t i : groups[it->second]) chosen.push_back(calls.records[i]);
  }
  std::stable_sort(chosen.begin(), chosen.end(), [](const Record& a, const Record& b) {
    if (a.start != b.start) return a.start < b.start;
    return -a.end < -b.end;
  });
  std::vector<Record> kept;
  std::map<std::pair<int64_t, uint32_t>, double> open_until;
  for (const Record& c : chosen) {
    auto key = std::make_pair(c.pid, calls.operation(c));
    auto it = open_until.find(key);
    if (it != open_until.end() && c.end <= it->second) continue;
    open_until[key] = c.end;
    kept.push_back(c);
  }
  return kept;
}

// For each call a of `firsts`, the first call b of `seconds` (ordered by start)
// whose start is not before a's end, when there is one: `fn(a, b)`.
template <class F>
void following(const std::vector<Record>& firsts, const std::vector<Record>& seconds, F&& fn) {
  std::vector<double> starts;
  starts.reserve(seconds.size());
  for (const Record& b : seconds) starts.push_back(b.start);
  for (const Record& a : firsts) {
    auto it = std::lower_bound(starts.begin(), starts.end(), a.end);
    if (it != starts.end()) fn(a, seconds[it - starts.begin()]);
  }
}

using Samples = std::array<std::vector<double>, kFunctionCount>;

size_t function_index(const char* name) {
  for (size_t i = 0; i < kPhases.size(); ++i)
    if (std::strcmp(kPhases[i], name) == 0) return i;
  if (std::strcmp(name, "proc") == 0) return kPhases.size();
  if (std::strcmp(name, "overhead") == 0) return kPhases.size() + 1;
  for (size_t i = 0; i < kOperations.size(); ++i)
    if (std::strcmp(kOperations[i], name) == 0) return kPhases.size() + 2 + i;
  throw std::logic_error("unknown function label");
}
const char* function_name(size_t i) {
  if (i < kPhases.size()) return kPhases[i];
  if (i == kPhases.size()) return "proc";
  if (i == kPhases.size() + 1) return "overhead";
  return kOperations[i - kPhases.size() - 2];
}

struct Phases {
  Samples samples;
  double begin = 0.0, end = 0.0;
};

Phases phase_samples(const Calls& calls) {
  Phases out;
  const Record* job = nullptr;
  auto entry = calls.name_ids.find(kEntryName);
  if (entry != calls.name_ids.end())
    for (const Record& c : calls.records)
      if (c.name == entry->second && (!job || c.duration() > job->duration())) job = &c;
  if (job) {
    out.begin = job->start;
    out.end = job->end;
  } else {
    out.begin = calls.records.front().start;
    out.end = calls.records.front().end;
    for (const Record& c : calls.records) {
      if (c.start < out.begin) out.begin = c.start;
      if (c.end > out.end) out.end = c.end;
    }
  }
  std::vector<std::vector<uint32_t>> groups(calls.operations.size());
  for (uint32_t i = 0; i < calls.records.size(); ++i)
    groups[calls.operation(calls.records[i])].push_back(i);
  auto inits = outermost(calls, groups, {kInitNames[0], kInitNames[1]});
  auto begins = outermost(calls, groups, {"on_device_begin"});
  auto ends = outermost(calls, groups, {"on_device_end"});
  auto finals = outermost(calls, groups, {"finalize"});

  Samples& s = out.samples;
  auto at = [&](const char* name) -> std::vector<double>& { return s[function_index(name)]; };
  auto durations = [](const std::vector<Record>& cs, std::vector<double>& into) {
    for (const Record& c : cs) into.push_back(c.duration());
  };
  at("proc") = {gap(out.begin, out.end)};
  durations(inits, at("init"));
  durations(begins, at("on_device_begin"));
  durations(ends, at("on_device_end"));
  durations(finals, at("finalize"));
  for (auto* cs : {&inits, &begins, &ends, &finals}) durations(*cs, at("overhead"));
  double ready = inits.empty() ? out.begin : inits.front().end;
  double closing = finals.empty() ? out.end : finals.front().start;
  if (!inits.empty()) at("before_init") = {gap(out.begin, inits.front().start)};
  if (!begins.empty()) {
    at("preproc") = {gap(ready, begins.front().start)};
    auto& units = at("gpu_learning_predict");
    following(begins, ends, [&](const Record& b, const Record& e) { units.push_back(gap(b.end, e.start)); });
    auto& between = at("prepostproc");
    following(ends, begins, [&](const Record& e, const Record& b) { between.push_back(gap(e.end, b.start)); });
    if (!ends.empty()) at("postproc") = {gap(ends.back().end, closing)};
  } else {
    at("gpu_learning_predict") = {gap(ready, closing)};
  }
  if (!finals.empty()) at("after_finalize") = {gap(finals.back().end, out.end)};
  for (const char* name : kOperations) durations(outermost(calls, groups, {name}), at(name));
  return out;
}

// ---------------------------------------------------------------- statistics

double sum(const std::vector<double>& xs) {
  double total = 0.0;
  for (double x : xs) total += x;
  return total;
}
double mean(const std::vector<double>& xs) { return xs.empty() ? 0.0 : sum(xs) / xs.size(); }
// Sample standard deviation; 0.0 for fewer than two samples.
double stddev(const std::vector<double>& xs) {
  if (xs.size() < 2) return 0.0;
  double m = mean(xs), squares = 0.0;
  for (double x : xs) squares += (x - m) * (x - m);
  return std::sqrt(squares / static_cast<double>(xs.size() - 1));
}

// The two header lines and the data line of the summary CSV.
py::list summary_rows(py::handle job_id, const Phases& phases) {
  py::list metrics, functions, values;
  auto add = [&](const char* metric, const char* function, py::object value) {
    metrics.append(py::str(metric));
    functions.append(py::str(function));
    values.append(value);
  };
  add("job_uuid", "job_uuid", glue::borrow(job_id.ptr()));
  add("time", "start", py::repr(py::float_(phases.begin)));
  add("time", "end", py::repr(py::float_(phases.end)));
  for (size_t f = 0; f < kFunctionCount; ++f)
    add("time", function_name(f), py::repr(py::float_(sum(phases.samples[f]))));
  for (size_t f = 0; f < kFunctionCount; ++f)
    add(kMetrics[0], function_name(f), py::repr(py::int_(phases.samples[f].size())));
  for (size_t f = 0; f < kFunctionCount; ++f)
    add(kMetrics[1], function_name(f), py::repr(py::float_(mean(phases.samples[f]))));
  for (size_t f = 0; f < kFunctionCount; ++f)
    add(kMetrics[2], function_name(f), py::repr(py::float_(stddev(phases.samples[f]))));
  py::list rows;
  rows.append(metrics);
  rows.append(functions);
  rows.append(values);
  return rows;
}

// ---------------------------------------------------------------- the command

py::object main_(Call& a) {
  auto [argv] = a.params<1>();
  py::object parser = glue::attr(global("argparse"), "ArgumentParser")(
      py::arg("prog") = kCommand, py::arg("description") = kDescription);
  parser.attr("add_argument")("log", py::arg("help") = kHelpLog);
  parser.attr("add_argument")("-a", "--analyze", py::arg("action") = "store_true",
                              py::arg("help") = kHelpAnalyze);
  glue::add_version_option(parser, global("_VersionAction"), kCommand);
  py::object args = parser.attr("parse_args")(argv);
  py::object log = glue::attr(args, "log");

  Calls calls;
  try {
    calls = read_calls(log);
    if (calls.records.empty()) glue::raise_format(PyExc_ValueError, kNoCalls, log);
  } catch (py::error_already_set& e) {
    if (!(e.matches(PyExc_OSError) || e.matches(PyExc_ValueError))) throw;
    glue::attr(global("builtins"), "print")(glue::format(kFailed, e.value()),
                                            py::arg("file") = glue::attr(global("sys"), "stderr"));
    return py::int_(1);
  }
  Phases phases = phase_samples(calls);
  for (size_t f = 0; f < kPhases.size(); ++f) {
    const auto& xs = phases.samples[f];
    tools::print(global, glue::format(kPhaseLine, py::str(kPhases[f]), py::float_(mean(xs)),
                                      py::float_(stddev(xs)), py::int_(xs.size())));
  }
  tools::print(global, glue::format(kProcLine, py::float_(phases.samples[kPhases.size()][0])));
  if (glue::truthy(glue::attr(args, "analyze"))) {
    py::object path = glue::attr(global("os"), "path");
    auto [stem, extension] = glue::unpack_pair(path.attr("splitext")(log));
    auto [job_id, job_extension] = glue::unpack_pair(path.attr("splitext")(path.attr("basename")(log)));
    py::str out = glue::format(kCsvName, stem);
    py::object file = glue::attr(global("builtins"), "open")(out, "w", py::arg("newline") = "",
                                                             py::arg("encoding") = "utf-8");
    glue::within(file, [&] {
      glue::attr(global("csv"), "writer")(file).attr("writerows")(summary_rows(job_id, phases));
      return py::none();
    });
    tools::print(global, glue::format(kWrote, out));
  }
  return py::int_(0);
}

}  // namespace

PYBIND11_MODULE(visualizer, m) {
  global.bind(m);
  std::string name = glue::str(m.attr("__name__"));
  m.doc() = "The zorm_visualizer command: a job-history log summarised into phase durations.";
  tools::import_into(m, {"argparse", "builtins", "csv", "json", "os", "sys"});
  glue::build_version_action(m);
  m.attr("main") = glue::function(name, "main", {Param("argv", py::none())}, main_, kMainDoc);
}
