// A stand-in for NVIDIA's libnvidia-ml.so.1, for tests on hosts without GPUs.
//
// The GPUs it reports come from the JSON file named by FAKE_NVML_CONFIG, read
// again whenever the file has changed, so that a test can change it while a
// process runs:
//
//   {"fail": {"init": 9, "count": 999, "memory": 999},      error codes to return
//    "gpus": [{"name": "Fake GPU", "uuid": "GPU-...", "index": 0,
//              "bus_id": "00000000:01:00.0", "total": 1024, "free": 1024,
//              "fail_memory": 999,                            this GPU only
//              "processes": [{"pid": 123 or "self", "used_memory": 64, "sm_util": 10}]}]}
//
// When FAKE_NVML_LOG names a file, every init and shutdown appends a line to it.
// Structures follow the ctypes definitions of the pynvml binding.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ------------------------------------------------------------ a small JSON reader

struct Value {
  // The tag says which member below holds the value; the others keep their defaults. A fresh Value
  // is Null, and that also serves as the empty configuration.
  enum Type { Null, Bool, Number, String, Array, Object } type = Null;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<Value> arr;
  std::map<std::string, Value> obj;

  // Gives null for a missing key and also when this value is not an object, so lookups on an odd
  // or empty configuration fall through to the defaults in `num` and `text`. The pointer leads
  // into this value and lasts no longer than it does.
  const Value* get(const std::string& key) const {
    if (type != Object) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &it->second;
  }
};

// A recursive descent parser: `parse` calls itself for keys, members and elements, and all levels
// share the cursor `i` and the flag `ok`. Once `ok` is false nothing sets it back, so each
// enclosing loop ends and the caller can judge the whole text by one flag.
struct Parser {
  // Held by reference, so the text must outlive the parser.
  const std::string& s;
  size_t i = 0;
  bool ok = true;

  // The cast is needed because isspace is undefined for negative values, which a plain char can
  // have for bytes above 127.
  void ws() { while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i; }
  // Moves the cursor only on a match, so the literals can be tried one after another. Near the end
  // of the text compare sees fewer characters and reports a difference instead of reading past the
  // end.
  bool lit(const char* w) {
    size_t n = std::strlen(w);
    if (s.compare(i, n, w) == 0) { i += n; return true; }
    return false;
  }
  // Reads one value at the cursor and leaves the cursor just behind it. Whitespace before the
  // value is skipped here; whitespace after it is left to the caller, which is why the loops below
  // call `ws` before looking for a comma or bracket.
  Value parse() {
    Value v;
    ws();
    if (i >= s.size()) { ok = false; return v; }
    char c = s[i];
    if (c == '{') {
      v.type = Value::Object;
      ++i; ws();
      if (i < s.size() && s[i] == '}') { ++i; return v; }
      while (ok) {
        ws();
        // A key is read like any other value and then checked to be a string. This is also what
        // rejects a trailing comma: in `{"a":1,}` the parse starts at `}`, finds no number there
        // and comes back as Null.
        Value key = parse();
        if (key.type != Value::String) { ok = false; break; }
        ws();
        if (i >= s.size() || s[i] != ':') { ok = false; break; }
        ++i;
        // When a key appears twice, the later value replaces the earlier one.
        v.obj[key.str] = parse();
        ws();
        if (i < s.size() && s[i] == ',') { ++i; continue; }
        if (i < s.size() && s[i] == '}') { ++i; break; }
        ok = false;
      }
    } else if (c == '[') {
      v.type = Value::Array;
      ++i; ws();
      if (i < s.size() && s[i] == ']') { ++i; return v; }
      while (ok) {
        // On a failure inside the element, a partial value is still appended; that does no harm,
        // since the outer `parse` drops the whole tree when `ok` is false.
        v.arr.push_back(parse());
        ws();
        if (i < s.size() && s[i] == ',') { ++i; continue; }
        if (i < s.size() && s[i] == ']') { ++i; break; }
        ok = false;
      }
    } else if (c == '"') {
      v.type = Value::String;
      ++i;
      while (i < s.size() && s[i] != '"') {
        // The backslash is skipped and the next character taken here, so an escaped quote does not
        // reach the loop condition and end the string early.
        if (s[i] == '\\' && i + 1 < s.size()) {
          ++i;
          char e = s[i];
          v.str += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
          v.str += s[i];
        }
        ++i;
      }
      // The loop stopped at the end of the text, not at a closing quote, so the string is
      // unterminated.
      if (i >= s.size()) ok = false;
      ++i;
    } else if (lit("true")) {
      v.type = Value::Bool; v.b = true;
    } else if (lit("false")) {
      v.type = Value::Bool;
    } else if (lit("null")) {
    } else {
      char* end = nullptr;
      // strtod finds the end of the number itself: for `999,` it leaves `end` at the comma, and
      // the cursor moves there. If `end` has not moved, there was no number, and since this is the
      // last branch the text is no JSON value at all.
      v.num = std::strtod(s.c_str() + i, &end);
      if (end == s.c_str() + i) { ok = false; return v; }
      v.type = Value::Number;
      i = static_cast<size_t>(end - s.c_str());
    }
    return v;
  }
};

// ------------------------------------------------------------ the configuration

// What the file looked like when it was read.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  // No real file has size -1, so a default stamp equals that of no file.
  off_t size = -1;
  // The change time catches an edit whose modification time was set back afterwards; the inode
  // above catches a file replaced by renaming another over it.
  timespec mtime{}, ctime{};

  static Stamp of(const struct stat& st) {
    Stamp s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    return s;
  }
  // timespec has no comparison of its own, so seconds and nanoseconds are compared one by one.
  bool operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// The parsed file, kept while its stamp stays as it was. A write that lands
// within the file system's timestamp granularity of the read can leave the
// stamp unchanged, so the stamp is trusted only once the file is older than
// `kSettled` at the read; until then every call reads the text again (and
// parses it again only when the text differs).
constexpr long long kSettledNs = 1000000000LL;

// All members belong together and are read and written under `lock`, by `config` and by the parse
// counter's getter.
struct Cache {
  std::mutex lock;
  // The raw text is kept beside the parsed value so that a fresh read can be compared with it.
  std::string path, text;
  Stamp stamp;
  bool settled = false;
  // Shared and const: a caller keeps the configuration it was given even if another thread puts a
  // newer one here meanwhile. It starts as an empty Value, so callers can dereference it without a
  // null check.
  std::shared_ptr<const Value> value = std::make_shared<Value>();
  unsigned long parses = 0;
};
Cache g_cache;

// The LL constant makes the product 64 bits wide even where time_t is narrower.
long long ns(const timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

// All or nothing: a text that breaks off, such as a half-written file, gives a Null value and thus
// no GPUs, not the part that was read before the error.
Value parse(const std::string& text) {
  Parser p{text};
  Value v = p.parse();
  return p.ok ? v : Value();
}

// The configuration now; no file (or none named) is an empty one.
std::shared_ptr<const Value> config() {
  // Looked up on every call, so a test can point a running process at another file.
  const char* path = std::getenv("FAKE_NVML_CONFIG");
  std::lock_guard<std::mutex> hold(g_cache.lock);
  struct stat st;
  if (!path || stat(path, &st) != 0) {
    // Forgetting the path makes a file that appears later count as a new one, so it is read and
    // parsed even if its stamp and text are as before.
    g_cache.path.clear();
    g_cache.text.clear();
    g_cache.settled = false;
    g_cache.value = std::make_shared<Value>();
    return g_cache.value;
  }
  // Taken before the text is read. If the file changes between the two, the cache holds the older
  // stamp and the next call sees a difference; with the order reversed, old text could be kept
  // under the new stamp.
  Stamp stamp = Stamp::of(st);
  bool same_file = g_cache.path == path;
  if (same_file && g_cache.settled && stamp == g_cache.stamp) return g_cache.value;
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  // An unsettled file is read again on each call, but equal text keeps the parsed value and leaves
  // the counter alone.
  if (!same_file || text != g_cache.text) {
    g_cache.value = std::make_shared<Value>(parse(text));
    g_cache.text = std::move(text);
    g_cache.path = path;
    ++g_cache.parses;
  }
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  g_cache.stamp = stamp;
  // A file modified at 10.0 s and read at 10.4 s is 0.4 s old and stays unsettled, so the next
  // call reads it again. Read at 11.2 s it is settled, and later calls stop at the stamp
  // comparison.
  g_cache.settled = ns(now) - ns(stamp.mtime) >= kSettledNs;
  return g_cache.value;
}

// A missing key and a value of another type both give the default; a fraction is cut off.
unsigned long long num(const Value* v, unsigned long long dflt = 0) {
  return v && v->type == Value::Number ? static_cast<unsigned long long>(v->num) : dflt;
}
std::string text(const Value* v, const std::string& dflt = "") {
  return v && v->type == Value::String ? v->str : dflt;
}

// ------------------------------------------------------------ NVML's types

constexpr int NVML_SUCCESS = 0;
constexpr int NVML_ERROR_UNINITIALIZED = 1;
constexpr int NVML_ERROR_INVALID_ARGUMENT = 2;
constexpr int NVML_ERROR_NOT_FOUND = 6;
constexpr int NVML_ERROR_INSUFFICIENT_SIZE = 7;

// Counts inits not yet matched by a shutdown; the device calls answer only while it is above zero.
int g_init_count = 0;

void log_call(const char* what) {
  const char* path = std::getenv("FAKE_NVML_LOG");
  if (!path) return;
  // Opened for appending and closed each time, so the line is written out when the call returns
  // and several processes can share one log. A line reads like `nvmlInit 4321`, with the process
  // id last.
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s %d\n", what, static_cast<int>(getpid()));
    std::fclose(f);
  }
}

// Zero means no failure was asked for, which lets callers write `if (int e = failure(...)) return
// e;`. With `{"fail": {"init": 9}}`, "init" gives 9 and "count" gives 0.
int failure(const Value& cfg, const char* what) {
  return static_cast<int>(num(cfg.get("fail") ? cfg.get("fail")->get(what) : nullptr, 0));
}

const std::vector<Value>& gpus(const Value& cfg) {
  // Static, so that a reference to an empty list can be returned. Otherwise the reference leads
  // into `cfg`, and the caller must hold its shared pointer while using the list.
  static const std::vector<Value> none;
  const Value* g = cfg.get("gpus");
  return g && g->type == Value::Array ? g->arr : none;
}

// Handles are 1 + the position of the GPU in the configuration.
const Value* gpu_of(const Value& cfg, void* handle) {
  // The handle is a number in pointer form and is never dereferenced. Counting from 1 keeps the
  // first GPU's handle from being null. With two GPUs, 1 and 2 are valid; since the position is
  // looked up on each call, a handle follows the position, not the GPU, when the file changes.
  auto pos = reinterpret_cast<uintptr_t>(handle);
  const auto& list = gpus(cfg);
  if (pos == 0 || pos > list.size()) return nullptr;
  return &list[pos - 1];
}

void copy_text(char* out, unsigned size, const std::string& s) {
  // Without this check `size - 1` would wrap around to a huge length.
  if (size == 0) return;
  std::strncpy(out, s.c_str(), size - 1);
  // strncpy writes no terminator when the text fills the space, so a cut text needs this one.
  out[size - 1] = '\0';
}

int pid_of(const Value& proc) {
  const Value* p = proc.get("pid");
  // Resolved at the time of the query, so processes sharing one file each see their own id.
  if (p && p->type == Value::String && p->str == "self") return getpid();
  return static_cast<int>(num(p));
}

const std::vector<Value>& processes(const Value& gpu) {
  static const std::vector<Value> none;
  const Value* p = gpu.get("processes");
  return p && p->type == Value::Array ? p->arr : none;
}

}  // namespace

// Field order and widths in these structures are a binary contract with the caller, which lays out
// the same memory through ctypes; a changed field shifts those behind it.
struct nvmlPciInfo_t {
  char busIdLegacy[16];
  unsigned domain, bus, device, pciDeviceId, pciSubSystemId;
  char busId[32];
};
struct nvmlMemory_t {
  unsigned long long total, free, used;
};
struct nvmlMemory_v2_t {
  unsigned version;
  unsigned long long total, reserved, free, used;
};
struct nvmlProcessInfo_t {
  unsigned pid;
  unsigned long long usedGpuMemory;
  unsigned gpuInstanceId, computeInstanceId;
};
struct nvmlProcessUtilizationSample_t {
  unsigned pid;
  unsigned long long timeStamp;
  unsigned smUtil, memUtil, encUtil, decUtil;
};
typedef void* nvmlDevice_t;

// Returns from the function it stands in, so it fits only functions that return an NVML code.
#define CHECK_INIT() \
  if (g_init_count == 0) return NVML_ERROR_UNINITIALIZED

namespace {

// `answer(cfg, gpu)` for the GPU of `device` in the current configuration.
template <class F>
int on_gpu(nvmlDevice_t device, F&& answer) {
  CHECK_INIT();
  // This local pointer keeps the configuration alive while `answer` works with references into it.
  std::shared_ptr<const Value> cfg = config();
  const Value* gpu = gpu_of(*cfg, device);
  if (!gpu) return NVML_ERROR_INVALID_ARGUMENT;
  return answer(*cfg, *gpu);
}

// The handle of the first GPU for which `match(position, gpu)` holds, else `missing`.
template <class F>
int find_handle(nvmlDevice_t* device, int missing, F&& match) {
  CHECK_INIT();
  std::shared_ptr<const Value> cfg = config();
  const auto& list = gpus(*cfg);
  for (size_t i = 0; i < list.size(); ++i) {
    // `*device` is written on a match only; otherwise the caller's handle stays as it was.
    if (match(i, list[i])) {
      *device = reinterpret_cast<nvmlDevice_t>(i + 1);
      return NVML_SUCCESS;
    }
  }
  return missing;
}

// A failure set for all GPUs goes before the GPU's own `fail_memory`, and on either one the
// outputs are not written. A GPU that gives no "free" counts as unused: total 1024 alone means
// free 1024.
int memory_of(nvmlDevice_t device, unsigned long long* total, unsigned long long* free) {
  return on_gpu(device, [&](const Value& cfg, const Value& gpu) {
    if (int e = failure(cfg, "memory")) return e;
    if (int e = static_cast<int>(num(gpu.get("fail_memory")))) return e;
    *total = num(gpu.get("total"));
    *free = num(gpu.get("free"), *total);
    return NVML_SUCCESS;
  });
}

// Total, free and used memory of the GPU of `device` into either structure.
template <class Memory>
int fill_memory(nvmlDevice_t device, Memory* memory) {
  unsigned long long total = 0, free = 0;
  if (int e = memory_of(device, &total, &free)) return e;
  memory->total = total;
  memory->free = free;
  // Derived, not configured: total 1024 and free 768 give 256 used.
  memory->used = total - free;
  return NVML_SUCCESS;
}

// The processes of `gpu` into `out`, one `fill(out[i], process)` each, by
// NVML's protocol: a count that is too small (or no buffer) is answered with
// the count needed; a GPU without processes answers `when_none`.
template <class Entry, class F>
int list_processes(const Value& gpu, unsigned* count, Entry* out, int when_none, F&& fill) {
  const auto& procs = processes(gpu);
  if (procs.empty()) {
    // `*count` is set to 0 only when having no processes is a success; with an error code it is
    // left alone.
    if (when_none == NVML_SUCCESS) *count = 0;
    return when_none;
  }
  // With three processes and room for two, `*count` becomes 3 and nothing is written to `out`. The
  // caller is expected to enlarge its buffer and ask again.
  if (!out || *count < procs.size()) {
    *count = static_cast<unsigned>(procs.size());
    return NVML_ERROR_INSUFFICIENT_SIZE;
  }
  for (size_t i = 0; i < procs.size(); ++i) fill(out[i], procs[i]);
  *count = static_cast<unsigned>(procs.size());
  return NVML_SUCCESS;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int nvmlInitWithFlags(unsigned) {
  // Checked before the count goes up, so an init that is made to fail neither needs a shutdown nor
  // appears in the log.
  if (int e = failure(*config(), "init")) return e;
  ++g_init_count;
  log_call("nvmlInit");
  return NVML_SUCCESS;
}
__attribute__((visibility("default"))) int nvmlInit_v2() { return nvmlInitWithFlags(0); }
__attribute__((visibility("default"))) int nvmlInit() { return nvmlInitWithFlags(0); }

// Two inits need two shutdowns before queries are refused. A shutdown too many gives the
// uninitialized error and is not logged.
__attribute__((visibility("default"))) int nvmlShutdown() {
  CHECK_INIT();
  --g_init_count;
  log_call("nvmlShutdown");
  return NVML_SUCCESS;
}

__attribute__((visibility("default"))) const char* nvmlErrorString(int result) {
  switch (result) {
    case 0: return "Success";
    case 1: return "Uninitialized";
    case 2: return "Invalid Argument";
    case 3: return "Not Supported";
    case 6: return "Not Found";
    case 7: return "Insufficient Size";
    case 9: return "Driver Not Loaded";
    default: return "Unknown Error";
  }
}

__attribute__((visibility("default"))) int nvmlDeviceGetCount_v2(unsigned* count) {
  CHECK_INIT();
  std::shared_ptr<const Value> cfg = config();
  if (int e = failure(*cfg, "count")) return e;
  *count = static_cast<unsigned>(gpus(*cfg).size());
  return NVML_SUCCESS;
}
__attribute__((visibility("default"))) int nvmlDeviceGetCount(unsigned* count) {
  return nvmlDeviceGetCount_v2(count);
}

__attribute__((visibility("default"))) int nvmlDeviceGetHandleByIndex_v2(unsigned index,
                                                                        nvmlDevice_t* device) {
  // A GPU is matched by its "index" if it has one, else by its position. For `[{"index": 1},
  // {"index": 0}]`, index 0 finds the second entry, whose handle is 2.
  return find_handle(device, NVML_ERROR_INVALID_ARGUMENT,
                     [&](size_t i, const Value& gpu) { return num(gpu.get("index"), i) == index; });
}

__attribute__((visibility("default"))) int nvmlDeviceGetHandleByUUID(const char* uuid,
                                                                    nvmlDevice_t* device) {
  return find_handle(device, NVML_ERROR_NOT_FOUND,
                     [&](size_t, const Value& gpu) { return text(gpu.get("uuid")) == uuid; });
}

__attribute__((visibility("default"))) int nvmlDeviceGetName(nvmlDevice_t device, char* name,
                                                            unsigned length) {
  return on_gpu(device, [&](const Value&, const Value& gpu) {
    copy_text(name, length, text(gpu.get("name"), "Fake GPU"));
    return NVML_SUCCESS;
  });
}

__attribute__((visibility("default"))) int nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid,
                                                            unsigned length) {
  return on_gpu(device, [&](const Value&, const Value& gpu) {
    copy_text(uuid, length, text(gpu.get("uuid")));
    return NVML_SUCCESS;
  });
}

__attribute__((visibility("default"))) int nvmlDeviceGetIndex(nvmlDevice_t device,
                                                             unsigned* index) {
  // The handle less 1 is the position, the same fallback that the lookup by index uses, so both
  // directions agree.
  return on_gpu(device, [&](const Value&, const Value& gpu) {
    *index = static_cast<unsigned>(num(gpu.get("index"), reinterpret_cast<uintptr_t>(device) - 1));
    return NVML_SUCCESS;
  });
}

__attribute__((visibility("default"))) int nvmlDeviceGetPciInfo_v3(nvmlDevice_t device,
                                                                  nvmlPciInfo_t* pci) {
  return on_gpu(device, [&](const Value&, const Value& gpu) {
    // Only the two bus id texts come from the configuration; the numeric fields stay 0.
    std::memset(pci, 0, sizeof(*pci));
    std::string bus = text(gpu.get("bus_id"), "00000000:00:00.0");
    copy_text(pci->busId, sizeof(pci->busId), bus);
    copy_text(pci->busIdLegacy, sizeof(pci->busIdLegacy), bus);
    return NVML_SUCCESS;
  });
}

__attribute__((visibility("default"))) int nvmlDeviceGetMemoryInfo(nvmlDevice_t device,
                                                                  nvmlMemory_t* memory) {
  return fill_memory(device, memory);
}

__attribute__((visibility("default"))) int nvmlDeviceGetMemoryInfo_v2(nvmlDevice_t device,
                                                                     nvmlMemory_v2_t* memory) {
  int e = fill_memory(device, memory);
  // `reserved` is the one field `fill_memory` does not know, as the older structure lacks it.
  // `version` is left as the caller set it.
  if (e == NVML_SUCCESS) memory->reserved = 0;
  return e;
}

__attribute__((visibility("default"))) int nvmlDeviceGetComputeRunningProcesses_v3(
    nvmlDevice_t device, unsigned* count, nvmlProcessInfo_t* infos) {
  return on_gpu(device, [&](const Value&, const Value& gpu) {
    return list_processes(gpu, count, infos, NVML_SUCCESS,
                          [](nvmlProcessInfo_t& info, const Value& proc) {
                            info.pid = static_cast<unsigned>(pid_of(proc));
                            info.usedGpuMemory = num(proc.get("used_memory"));
                            info.gpuInstanceId = 0xFFFFFFFF;
                            info.computeInstanceId = 0xFFFFFFFF;
                          });
  });
}

__attribute__((visibility("default"))) int nvmlDeviceGetProcessUtilization(
    nvmlDevice_t device, nvmlProcessUtilizationSample_t* samples, unsigned* count,
    unsigned long long /*lastSeenTimeStamp*/) {
  return on_gpu(device, [&](const Value&, const Value& gpu) {
    return list_processes(gpu, count, samples, NVML_ERROR_NOT_FOUND,
                          [](nvmlProcessUtilizationSample_t& sample, const Value& proc) {
                            // The utilization fields that are not configured are reported as 0.
                            std::memset(&sample, 0, sizeof(sample));
                            sample.pid = static_cast<unsigned>(pid_of(proc));
                            // The time stamp is the same for each sample and the caller's last
                            // seen one is ignored, so repeated calls return the full list again.
                            sample.timeStamp = 1;
                            sample.smUtil = static_cast<unsigned>(num(proc.get("sm_util")));
                          });
  });
}

// How often the configuration file has been parsed, for the tests of the cache.
__attribute__((visibility("default"))) unsigned long fakeNvmlConfigParses() {
  // `config` raises the counter under this lock, possibly in another thread.
  std::lock_guard<std::mutex> hold(g_cache.lock);
  return g_cache.parses;
}

// Sizes of the structures above, for the tests that hold them against pynvml's.
__attribute__((visibility("default"))) unsigned long fakeNvmlStructSize(const char* name) {
  std::string n(name);
  if (n == "nvmlPciInfo_t") return sizeof(nvmlPciInfo_t);
  if (n == "nvmlMemory_t") return sizeof(nvmlMemory_t);
  if (n == "nvmlMemory_v2_t") return sizeof(nvmlMemory_v2_t);
  if (n == "nvmlProcessInfo_t") return sizeof(nvmlProcessInfo_t);
  if (n == "nvmlProcessUtilizationSample_t") return sizeof(nvmlProcessUtilizationSample_t);
  // No structure has size 0, so an unknown name shows up as a mismatch in a comparison.
  return 0;
}

}  // extern "C"
