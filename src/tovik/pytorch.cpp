// PyTorch adapter: maps the assigned GPU to a local CUDA device, moves models,
// optimizer and scheduler state there and back, empties the CUDA cache before
// each release, and writes and reads the checkpoint file.
//
// The checkpoint file is torch.save's zip archive, written beside its place as
// `.<name>.<writer's pid>.<random>.tmp` and renamed over it. The archive's
// comment holds the CRC-32 of every byte before the comment's length field, so
// a load finds a damaged file; a file without that comment (written before the
// checksum was added) loads unchecked. The checksum is taken while torch writes
// and reads the bytes, so that a checked save or load passes over the file
// once. A save or load also removes the temporaries that writers which are
// gone left beside the file.
#include "tovik/adapter_support.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tovik/pytorch/checksum.hpp"

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kRunningOnGpu = "Running on the GPU %s";
constexpr const char* kRunningOnCpu = "Running on the CPU";
constexpr const char* kNoCuda =
    "The Halvex server granted the GPU %s, but this torch (%s) is built without CUDA: install "
    "a CUDA build of torch to use the GPUs of this host, or ask for the CPU only (device=\"cpu\")";
constexpr const char* kStateDictKeys = "state_dict: %s";
constexpr const char* kCheckpointFile = "/checkpoint.bin";
constexpr const char* kEmptyCheckpointDir =
    "The checkpoint directory setting is empty: refusing to write checkpoint files at the "
    "filesystem root";
constexpr const char* kLoaderResults = "load_checkpoint() must return 5 values";
constexpr const char* kBadStateDict = "state_dict must be a mapping or None, not %s";
constexpr const char* kReservedKey = "state_dict key '%s' is reserved by the checkpoint record";
constexpr const char* kNotAnArchive = "torch.save() wrote no zip archive to %s";
constexpr const char* kEmptyFile = "Cannot load the checkpoint %s: the file is empty";
constexpr const char* kChecksumMismatch =
    "Cannot load the checkpoint %s: its content does not match its checksum (the file is damaged)";
constexpr const char* kTruncated = "Cannot load the checkpoint %s: the file is truncated or damaged";
constexpr const char* kNotACheckpoint = "Cannot load the checkpoint %s: the file is not a checkpoint";
constexpr const char* kNotResumed =
    "The job's checkpoint %s exists but was not loaded: this run starts from scratch. Call "
    "load_checkpoint() before the first on_device_begin() to resume where the last run stopped";
constexpr const char* kCannotSave = "Cannot save the checkpoint %s: %s";
constexpr const char* kCannotWriteDir =
    "Cannot write checkpoints to the checkpoint directory %s: %s (restart mode saves one "
    "there; point TVK_CHECKPOINTS_TOPDIR or tamber --checkpoints-topdir at a writable directory)";
constexpr const char* kClassDoc =
    "Allocator of a PyTorch training program: moves its models, optimizer and scheduler\n"
    "state to the assigned device and back, and saves and restores its checkpoint.";

// Keys the checkpoint record keeps for itself, in record order.
const char* const kReservedKeys[] = {"models", "random", "np_random", "torch", "torch_random",
                                     "cuda_random", "cuda_random_all", "optimizers", "schedulers"};

// The zip archive's end record (without its comment), its signature, and the
// comment that carries the checksum: the mark, then 8 hexadecimal digits.
constexpr long long kEndRecordSize = 22;
constexpr const char* kEndRecordSignature = "PK\x05\x06";
constexpr const char* kZipSignature = "PK\x03\x04";
const std::string kChecksumMark = "tovik checkpoint crc32:";
const long long kCommentSize = static_cast<long long>(kChecksumMark.size()) + 8;

// ---------------------------------------------------------------- module state

glue::Globals global;          // tovik.pytorch's namespace
// Set at the end of build_pytorch_tovik. The methods reach their base class through it, so
// rebinding the module's PyTorchTovik name does not change which base they call.
PyObject* g_class = nullptr;   // the adapter class itself, whatever the name is bound to
// Read once at module import; get_gpu_idx and get_device make their assertion checks depend on it,
// as Python's assert statements would.
bool g_assertions = true;      // false under `python -O`

// Looked up in the module's namespace at each call and not cached, so a name replaced there takes
// effect at the next call.
py::object torch() { return global("torch"); }
py::object os_attr(const char* name) { return global("os").attr(name); }

using glue::truthy;

py::object super_of(py::handle self, const char* name) {
  return glue::super_attr(g_class, self, name);
}

// ---------------------------------------------------------------- moves

// The tensor keeps its identity: its data (and its gradient's data) move.
void move_tensor_in_place(py::handle tensor, py::handle device) {
  // Assigning to `data` swaps the storage under the same Python object, so an optimizer or
  // scheduler that holds the tensor needs no new reference.
  tensor.attr("data") = tensor.attr("data").attr("to")(device);
  py::object grad = tensor.attr("_grad");
  if (!grad.is_none()) grad.attr("data") = grad.attr("data").attr("to")(device);
}

// Moves the values of the state, not its keys. The keys are usually the model's parameters, which
// move with the model itself.
py::object optimizer_to(Call& a) {
  auto [optim, device] = a.params<2>();
  py::object tensor_type = torch().attr("Tensor");
  // A value may be a tensor itself or a dict of named entries, such as a momentum buffer beside a
  // step count. Entries that are not tensors stay as they are, and dicts nested deeper are not
  // searched.
  for (py::handle value : optim.attr("state").attr("values")()) {
    if (py::isinstance(value, tensor_type)) {
      move_tensor_in_place(value, device);
    } else if (PyDict_Check(value.ptr())) {
      for (py::handle inner : py::reinterpret_borrow<py::dict>(value).attr("values")())
        if (py::isinstance(inner, tensor_type)) move_tensor_in_place(inner, device);
    }
  }
  return py::none();
}

py::object scheduler_to(Call& a) {
  auto [sched, device] = a.params<2>();
  py::object tensor_type = torch().attr("Tensor");
  // Walks the scheduler's attribute dict. Replacing a tensor's data leaves the dict's entries
  // untouched, so it can be done during the iteration.
  for (auto item : glue::dict_of(sched))
    if (py::isinstance(item.second, tensor_type)) move_tensor_in_place(item.second, device);
  return py::none();
}

// ---------------------------------------------------------------- device mapping

py::object get_gpu_idx(Call& a) {
  auto [gpu_uuid] = a.params<1>();
  py::str uuid = glue::to_text(gpu_uuid, "gpu_uuid");
  // With an inherited list of "GPU-a,GPU-b", the UUID "GPU-b" gives index 1, which get_device
  // turns into "cuda:1".
  py::list ids = global("get_inherited_gpu_id")().attr("split")(",");
  if (g_assertions && !glue::contains(ids, uuid)) glue::raise(PyExc_AssertionError);
  // With assertions off, an absent UUID reaches this call and list.index raises ValueError in
  // place of the AssertionError above.
  return ids.attr("index")(uuid);
}

// ---------------------------------------------------------------- the file on disk

// `length` bytes of `fd` from `offset` (fewer at the end of the file).
std::string read_at(py::handle fd, long long offset, long long length) {
  // pread takes an explicit offset and leaves the descriptor's position alone, so verify can read
  // the tail and torch.load still starts at byte 0.
  return py::bytes(os_attr("pread")(fd, length, offset)).cast<std::string>();
}

// Reads and their checksums go in steps that stay in the core's cache.
constexpr size_t kStep = 1 << 18;
// Reads and writes from this size on are checksummed beside the reading or
// writing; such reads go in these steps.
constexpr size_t kHelped = 1 << 22, kHelpedStep = 1 << 20;

std::string hex(uint32_t crc) { return glue::str(glue::format("%08x", py::int_(crc))); }

// Raises the error `e` (an OSError) again as one of its own type whose text is
// `format` with `path` and the system's reason.
[[noreturn]] void raise_os_error(py::error_already_set& e, const char* format, py::handle path) {
  py::object value = glue::borrow(e.value().ptr());
  py::object reason = value.attr("strerror");
  if (reason.is_none()) reason = py::str(value);
  py::str text = glue::format(format, path, reason);
  py::object error;
  try {
    error = py::type::of(value)(text);
  } catch (py::error_already_set&) {
    error = py::reinterpret_borrow<py::object>(PyExc_OSError)(text);
  }
  error.attr("errno") = value.attr("errno");
  error.attr("__suppress_context__") = py::bool_(true);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

[[noreturn]] void raise_errno(int error) {
  errno = error;
  PyErr_SetFromErrno(PyExc_OSError);
  throw py::error_already_set();
}

// What torch.save writes to: write(2) on the temporary file, small writes
// gathered, and the CRC-32 of every byte but the last two (the archive
// comment's length, which the seal rewrites) taken as the bytes go out. A
// failed write fails every later one alike.
class SaveStream {
 public:
  explicit SaveStream(int fd) : fd_(fd) { gathered_.reserve(kGather); }

  void write(const py::buffer& data) {
    py::buffer_info info = data.request();
    const uint8_t* p = static_cast<const uint8_t*>(info.ptr);
    size_t n = static_cast<size_t>(info.size * info.itemsize);
    if (error_) raise_errno(error_);
    if (gathered_.size() + n > kGather) flush();
    if (n < kGather)
      gathered_.insert(gathered_.end(), p, p + n);
    else
      emit(p, n);
  }

  void flush() {
    if (error_) raise_errno(error_);
    emit(gathered_.data(), gathered_.size());
    gathered_.clear();
  }

  // The checksum of what went out, and the error that stopped it (or 0).
  uint32_t crc() const { return crc_; }
  int error() const { return error_; }

 private:
  static constexpr size_t kGather = 1 << 16;

  // A large chunk is checksummed by a helper thread while it is written;
  // the helper is done before the call returns, while the bytes are
  // certainly the caller's.
  void emit(const uint8_t* p, size_t n) {
    {
      py::gil_scoped_release released;
      if (n >= kHelped) {
        std::thread helper([&] { account(p, n); });
        send(p, n);
        helper.join();
      } else {
        account(p, n);
        send(p, n);
      }
    }
    if (error_) raise_errno(error_);
  }

  void send(const uint8_t* p, size_t n) {
    for (size_t sent = 0; sent < n;) {
      ssize_t w = ::write(fd_, p + sent, n - sent);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error_ = w < 0 ? errno : EIO;
        return;
      }
      sent += static_cast<size_t>(w);
    }
  }

  // The two most recent bytes are held back from the checksum.
  void account(const uint8_t* p, size_t n) {
    if (n >= 2) {
      crc_ = checksum::crc32(crc_, held_, held_count_);
      crc_ = checksum::crc32(crc_, p, n - 2);
      held_[0] = p[n - 2];
      held_[1] = p[n - 1];
      held_count_ = 2;
    } else if (n == 1) {
      if (held_count_ == 2) {
        crc_ = checksum::crc32(crc_, held_, 1);
        held_[0] = held_[1];
        held_[1] = p[0];
      } else {
        held_[held_count_++] = p[0];
      }
    }
  }

  int fd_;
  std::vector<uint8_t> gathered_;
  uint32_t crc_ = 0;
  uint8_t held_[2] = {0, 0};
  size_t held_count_ = 0;
  int error_ = 0;
};

// What torch.load reads from: pread(2) on the checkpoint file, in whatever
// order the loader asks, with the CRC-32 of each chunk of [0, limit) taken as
// it arrives. `crc()` then reads only the bytes that the loader skipped (names
// and padding between records) and joins the chunks in file order.
class LoadStream {
 public:
  LoadStream(int fd, uint64_t size, uint64_t limit) : fd_(fd), size_(size), limit_(limit) {}

  uint64_t tell() const { return pos_; }

  uint64_t seek(long long offset, int whence) {
    long long base = whence == 0 ? 0 : whence == 1 ? static_cast<long long>(pos_) : static_cast<long long>(size_);
    if (whence < 0 || whence > 2 || base + offset < 0) raise_errno(EINVAL);
    pos_ = static_cast<uint64_t>(base + offset);
    return pos_;
  }

  py::bytes read(long long n) {
    uint64_t left = pos_ < size_ ? size_ - pos_ : 0;
    size_t want = n < 0 ? left : std::min<uint64_t>(left, static_cast<uint64_t>(n));
    std::string out(want, '\0');
    size_t got = read_into(reinterpret_cast<uint8_t*>(&out[0]), want);
    out.resize(got);
    return py::bytes(out);
  }

  size_t readinto(const py::buffer& into) {
    py::buffer_info info = into.request(true);
    return read_into(static_cast<uint8_t*>(info.ptr), static_cast<size_t>(info.size * info.itemsize));
  }

  uint32_t crc() {
    uint32_t total = 0;
    uint64_t at = 0;
    std::vector<uint8_t> gap;
    auto add_gap = [&](uint64_t end) {
      while (at < end) {
        gap.resize(std::min<uint64_t>(end - at, kStep));
        size_t got = pread_all(gap.data(), gap.size(), at);
        if (got == 0) raise_errno(EIO);  // shorter than when it was opened
        total = checksum::crc32(total, gap.data(), got);
        at += got;
      }
    };
    for (const auto& [start, span] : spans_) {
      add_gap(start);
      total = checksum::crc32_combine(total, span.crc, span.end - start);
      at = span.end;
    }
    add_gap(limit_);
    return total;
  }

 private:
  struct Span {
    uint64_t end;
    uint32_t crc;
  };

  size_t pread_all(uint8_t* p, size_t n, uint64_t at) {
    size_t done = 0;
    int error = 0;
    {
      py::gil_scoped_release released;
      while (done < n) {
        ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(at + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) error = errno;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
      }
    }
    if (error) raise_errno(error);
    return done;
  }

  // Reads up to `n` bytes at the position, a step at a time, each step's new
  // bytes checksummed while they are in the cache. A large read is
  // checksummed by a helper thread one step behind the reads, so that the
  // checksum costs the loader next to nothing; the helper is done before the
  // call returns, while the bytes are certainly the caller's.
  size_t read_into(uint8_t* p, size_t n) {
    if (n >= kHelped) return read_helped(p, n);
    size_t done = 0;
    while (done < n) {
      size_t got = pread_all(p + done, std::min(kStep, n - done), pos_);
      cover(pos_, p + done, got);
      pos_ += got;
      done += got;
      if (got == 0) break;
    }
    return done;
  }

  size_t read_helped(uint8_t* p, size_t n) {
    const uint64_t start = pos_;
    std::mutex mutex;
    std::condition_variable more;
    size_t ready = 0, read = 0;
    bool finished = false;
    int error = 0;
    {
      py::gil_scoped_release released;
      std::thread helper([&] {
        size_t done = 0;
        for (;;) {
          std::unique_lock<std::mutex> lock(mutex);
          more.wait(lock, [&] { return ready > done || finished; });
          size_t upto = ready;
          if (upto == done) break;  // finished, everything covered
          lock.unlock();
          cover(start + done, p + done, upto - done);
          done = upto;
        }
      });
      while (read < n) {
        ssize_t r = ::pread(fd_, p + read, std::min(kHelpedStep, n - read), static_cast<off_t>(start + read));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) error = errno;
        if (r <= 0) break;
        read += static_cast<size_t>(r);
        {
          std::lock_guard<std::mutex> lock(mutex);
          ready = read;
        }
        more.notify_one();
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
      }
      more.notify_one();
      helper.join();
    }
    pos_ += read;
    if (error) raise_errno(error);
    return read;
  }

  // Records the checksum of the bytes of [at, at + n) below the limit that no
  // earlier read covered; a chunk that continues the one before extends it.
  void cover(uint64_t at, const uint8_t* p, size_t n) {
    uint64_t end = std::min<uint64_t>(at + n, limit_);
    while (at < end) {
      auto next = spans_.upper_bound(at);
      if (next != spans_.begin()) {
        auto before = std::prev(next);
        if (before->second.end > at) {  // already covered
          uint64_t skip = std::min(before->second.end, end) - at;
          at += skip;
          p += skip;
          continue;
        }
      }
      uint64_t stop = next == spans_.end() ? end : std::min(end, next->first);
      size_t length = static_cast<size_t>(stop - at);
      auto before = next == spans_.begin() ? spans_.end() : std::prev(next);
      if (before != spans_.end() && before->second.end == at) {
        before->second.crc = checksum::crc32(before->second.crc, p, length);
        before->second.end = stop;
      } else {
        spans_[at] = Span{stop, checksum::crc32(0, p, length)};
      }
      at = stop;
      p += length;
    }
  }

  int fd_;
  uint64_t size_, limit_, pos_ = 0;
  std::map<uint64_t, Span> spans_;  // by start; disjoint
};
// The directory of `fname`, "." for a bare name.
py::object dir_of(const py::str& fname) {
  py::object dir = os_attr("path").attr("dirname")(fname);
  return truthy(dir) ? dir : py::str(".");
}

// Gives the archive that torch.save wrote to the file of `fd` its checksum
// comment; `crc` is that of every byte before the comment's length field.
void seal(py::handle fd, const py::str& fname, uint32_t crc) {
  long long size = os_attr("fstat")(fd).attr("st_size").cast<long long>();
  std::string end = size >= kEndRecordSize ? read_at(fd, size - kEndRecordSize, kEndRecordSize) : "";
  if (end.size() != kEndRecordSize || end.compare(0, 4, kEndRecordSignature) != 0 || end[20] != 0 ||
      end[21] != 0)
    glue::raise(PyExc_RuntimeError, glue::str(glue::format(kNotAnArchive, fname)));
  std::string tail = {static_cast<char>(kCommentSize & 0xff), static_cast<char>(kCommentSize >> 8)};
  tail += kChecksumMark + hex(crc);
  py::object pwrite = os_attr("pwrite");
  for (size_t done = 0; done < tail.size();)
    done += pwrite(fd, py::bytes(tail.substr(done)), size - 2 + static_cast<long long>(done))
                .cast<size_t>();
}

// The checksum that the file of `fd` carries, when it has one.
std::optional<std::string> carried_checksum(py::handle fd, long long size, const py::str& fname) {
  long long span = std::min(size, kEndRecordSize + kCommentSize);
  std::string tail = read_at(fd, size - span, span);
  if (span == kEndRecordSize + kCommentSize && tail.compare(0, 4, kEndRecordSignature) == 0 &&
      static_cast<unsigned char>(tail[20]) + (static_cast<unsigned char>(tail[21]) << 8) == kCommentSize &&
      tail.compare(kEndRecordSize, kChecksumMark.size(), kChecksumMark) == 0)
    return tail.substr(kEndRecordSize + kChecksumMark.size());
  // An archive cut short inside its comment still ends in an end record that
  // names a longer comment than what is left.
  size_t at = tail.rfind(kEndRecordSignature);
  if (at != std::string::npos && at + kEndRecordSize <= tail.size()) {
    long long comment = static_cast<unsigned char>(tail[at + 20]) +
                        (static_cast<unsigned char>(tail[at + 21]) << 8);
    if (static_cast<long long>(at + kEndRecordSize) + comment > static_cast<long long>(tail.size()))
      glue::raise(PyExc_RuntimeError, glue::str(glue::format(kTruncated, fname)));
  }
  return std::nullopt;
}

// Temporaries of `fname` beside it whose writer is gone, removed (best effort).
// The writer's pid is in the name; a pid that is in use again keeps its file.
void remove_stale_temporaries(const py::str& fname) {
  py::object path = os_attr("path");
  py::object dir = path.attr("dirname")(fname);
  // A bare file name has an empty dirname, which listdir would not accept; it means the current
  // directory.
  if (!truthy(dir)) dir = py::str(".");
  // Must stay in step with the prefix that write_atomically gives to mkstemp. For checkpoint.bin
  // it is ".checkpoint.bin.".
  std::string prefix = glue::str(glue::format(".%s.", path.attr("basename")(fname)));
  py::list names;
  try {
    names = os_attr("listdir")(dir);
  } catch (py::error_already_set& e) {
    // A directory that is missing or cannot be listed ends the cleanup without failing the save or
    // load; other kinds of error pass on.
    if (!e.matches(PyExc_OSError)) throw;
    return;
  }
  // Files under this process's own pid are kept: their writer is alive and may be another thread
  // in the middle of a save.
  std::string own = std::to_string(os_attr("getpid")().cast<long long>());
  for (py::handle item : names) {
    std::string name = glue::str(item);
    // The length test comes before the suffix test so that ".tmp" cannot overlap the prefix. It
    // also ensures that the search for a dot below finds one.
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() < prefix.size() + 4 ||
        name.compare(name.size() - 4, 4, ".tmp") != 0)
      continue;
    // From ".checkpoint.bin.4711.ab12.tmp" this takes "4711", the text between the prefix and the
    // next dot.
    std::string pid = name.substr(prefix.size(), name.find('.', prefix.size()) - prefix.size());
    // At most nine digits keeps stoll from overflowing and the value within a 32-bit pid. The last
    // test skips names such as ".checkpoint.bin.4711.tmp", which lack the random part and so do
    // not have the form mkstemp gives here.
    if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos ||
        pid == own || name.find('.', prefix.size()) == name.size() - 4)
      continue;
    try {
      // Signal 0 delivers nothing; the call just reports whether the process exists.
      os_attr("kill")(std::stoll(pid), 0);
      continue;  // the writer lives
    } catch (py::error_already_set& e) {
      // ProcessLookupError alone proves that the writer is gone. Any other error, a permission
      // error above all, keeps the file.
      if (!e.matches(PyExc_ProcessLookupError)) continue;  // another user's live process
    }
    try {
      os_attr("unlink")(path.attr("join")(dir, item));
    } catch (py::error_already_set& e) {
      // The file may have been removed by another process in the meantime, or may not be
      // removable; either way the save or load goes on.
      if (!e.matches(PyExc_OSError)) throw;
    }
  }
}

// Removes a file when it exists; used to drop an unfinished temporary file.
void remove_quietly(py::handle path) {
  try {
    os_attr("unlink")(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
  }
}

void close_quietly(py::handle fd) {
  try {
    os_attr("close")(fd);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
}

// Makes the rename durable; a directory that cannot be synced is left as it is.
void sync_directory(py::handle dir) {
  // Stays a null handle until open succeeds, and the close at the end depends on that.
  py::object fd;
  try {
    fd = os_attr("open")(dir, os_attr("O_RDONLY"));
    os_attr("fsync")(fd);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
  // Reached after a failed fsync as well, so the descriptor is not leaked; skipped when open
  // itself failed.
  if (fd) os_attr("close")(fd);
}

// A fresh temporary file beside `fname`, named after it and its writer:
// (descriptor, path).
py::tuple temporary_beside(const py::str& fname) {
  py::object path = os_attr("path");
  py::str prefix = glue::format(".%s.%s.", path.attr("basename")(fname), os_attr("getpid")());
  return global("tempfile").attr("mkstemp")(
      **glue::kwargs({{"prefix", prefix}, {"suffix", py::str(".tmp")}, {"dir", dir_of(fname)}}));
}

// torch.save into a fresh file beside `fname`, checksummed as it is written,
// sealed, synced, then renamed over it: a process killed during a save leaves
// the earlier checkpoint whole. A failure of the file system (no space, no
// permission) is one error naming the file and the reason, and leaves no
// temporary file.
void write_atomically(py::handle record, const py::str& fname) {
  py::tuple made;
  try {
    made = temporary_beside(fname);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    raise_os_error(e, kCannotSave, fname);
  }
  py::object fd = made[0], tmp = made[1];
  py::object stream = py::cast(SaveStream(fd.cast<int>()));
  SaveStream& out = stream.cast<SaveStream&>();
  bool open = true;
  try {
    torch().attr("save")(record, stream);
    out.flush();
    seal(fd, fname, out.crc());
    os_attr("fsync")(fd);
    open = false;
    os_attr("close")(fd);
    os_attr("replace")(tmp, fname);
  } catch (py::error_already_set& e) {
    if (open) close_quietly(fd);
    remove_quietly(tmp);
    if (out.error()) {
      // Whatever torch made of a failed write, the write's own error is the news.
      try {
        raise_errno(out.error());
      } catch (py::error_already_set& failed) {
        raise_os_error(failed, kCannotSave, fname);
      }
    }
    if (!e.matches(PyExc_OSError)) throw;
    raise_os_error(e, kCannotSave, fname);
  }
  sync_directory(dir_of(fname));
}

// The globals beyond tensors and plain containers that the generator states
// need: NumPy's state is a tuple holding a uint32 array.
py::list generator_state_globals() {
  // Taken from a live array and not by import path, because the module that holds the array
  // rebuilder differs between NumPy releases.
  py::object np = global("np");
  py::object array = np.attr("zeros")(1, py::arg("dtype") = np.attr("uint32"));
  py::list allowed;
  allowed.append(array.attr("__reduce__")()[py::int_(0)]);  // the array rebuilder
  allowed.append(np.attr("ndarray"));
  allowed.append(np.attr("dtype"));
  // The concrete class of the uint32 dtype, which can be a subclass of np.dtype and then needs an
  // entry of its own.
  allowed.append(py::type::of(array.attr("dtype")));
  return allowed;
}

// torch.load of the open file `file` with the safe unpickler, allowing the
// generator states' globals.
py::object torch_load(py::handle file) {
  // safe_globals is a context manager, so the wider allow-list holds for this load and not for
  // other torch.load calls afterwards.
  py::object t = torch();
  return glue::within(t.attr("serialization").attr("safe_globals")(generator_state_globals()), [&] {
    // With CUDA at hand, tensors return to the device they were saved from. Without it, tensors
    // saved from a GPU could not be restored unless they are mapped to the CPU.
    if (truthy(t.attr("cuda").attr("is_available")()))
      return t.attr("load")(file, py::arg("weights_only") = true);
    return t.attr("load")(file, py::arg("map_location") = t.attr("device")("cpu"),
                          py::arg("weights_only") = true);
  });
}

// The checkpoint record of `fname`; a damaged file, or one that is no checkpoint,
// gives one error that names the file and what is wrong. A file that carries
// its checksum is checked in the same pass that loads it, before any state is
// restored from it.
py::object read_record(const py::str& fname) {
  py::object file = global("io").attr("open")(fname, "rb");
  return glue::within(file, [&] {
    py::object fd = file.attr("fileno")();
    long long size = os_attr("fstat")(fd).attr("st_size").cast<long long>();
    if (size == 0) glue::raise(PyExc_RuntimeError, glue::str(glue::format(kEmptyFile, fname)));
    std::optional<std::string> carried = carried_checksum(fd, size, fname);
    py::object stream;
    if (carried)
      stream = py::cast(LoadStream(fd.cast<int>(), static_cast<uint64_t>(size),
                                   static_cast<uint64_t>(size - kCommentSize - 2)));
    auto check = [&] {
      if (carried && hex(stream.cast<LoadStream&>().crc()) != *carried)
        glue::raise(PyExc_RuntimeError, glue::str(glue::format(kChecksumMismatch, fname)));
    };
    py::object record;
    try {
      record = torch_load(carried ? stream : file);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      check();
      // Objects that no checkpoint holds, or no archive at all: not a checkpoint.
      bool foreign = e.matches(global("pickle").attr("UnpicklingError")) ||
                     (!carried && read_at(fd, 0, 4) != kZipSignature);
      const char* text = foreign ? kNotACheckpoint : kTruncated;
      py::raise_from(e, PyExc_RuntimeError, glue::str(glue::format(text, fname)).c_str());
      throw py::error_already_set();
    }
    check();
    if (!py::isinstance(record, global("Mapping")))
      glue::raise(PyExc_RuntimeError, glue::str(glue::format(kNotACheckpoint, fname)));
    return record;
  });
}

// ---------------------------------------------------------------- checkpoint record

py::object inner_module(py::handle model) {
  // DataParallel and DistributedDataParallel keep the real model in `module`. Going through it
  // keeps the "module." prefix out of the saved keys, so a checkpoint fits the model whether it is
  // wrapped or not. Any model with an attribute of that name is treated the same way.
  return py::hasattr(model, "module") ? py::object(model.attr("module")) : glue::borrow(model.ptr());
}

// The order of the result is the order of `objects`. It is the sole link between a state and its
// owner, because load_pairwise matches them by position.
py::list state_dicts(const py::list& objects, bool unwrap) {
  py::list out;
  for (py::handle obj : objects)
    out.append((unwrap ? inner_module(obj) : glue::borrow(obj.ptr())).attr("state_dict")());
  return out;
}

void load_pairwise(const py::list& objects, py::object saved, bool unwrap) {
  py::list states = py::list(saved);
  // Surplus entries on either side are ignored: with 3 saved states and 2 objects, the first 2 are
  // loaded and the third is dropped without an error.
  size_t n = std::min(py::len(objects), py::len(states));
  for (size_t i = 0; i < n; ++i) {
    py::object target = unwrap ? inner_module(objects[i]) : py::object(objects[i]);
    target.attr("load_state_dict")(states[i]);
  }
}

// Serves both directions: a save refuses such keys from the caller, and a load uses the same test
// to separate the caller's entries. A key newly added to the record must also join kReservedKeys,
// or a load would hand it out as a user entry.
bool is_reserved(py::handle key) {
  for (const char* k : kReservedKeys)
    if (glue::eq(key, py::str(k))) return true;
  return false;
}

// The checkpoint functions' arguments, tested before anything is read or written.
struct CheckpointArgs {
  py::str fname;
  py::list models, optimizers, schedulers;
};

CheckpointArgs checked_args(py::handle fname, py::handle models, py::handle optimizers,
                            py::handle schedulers) {
  // Braces evaluate from left to right, so when several arguments are bad, the error is about the
  // first of them.
  return {glue::to_text(fname, "fname"), glue::to_list(models, "models"),
          glue::to_list(optimizers, "optimizers"), glue::to_list(schedulers, "schedulers")};
}

py::object save_checkpoint_fn(Call& a) {
  auto [fname, models, optimizers, schedulers, user] = a.params<5>();
  CheckpointArgs args = checked_args(fname, models, optimizers, schedulers);
  // Tested, like the keys below, before any state is collected, so a refused call leaves the
  // earlier checkpoint as it was.
  if (!user.is_none() && !py::isinstance(user, global("Mapping")))
    glue::raise(PyExc_TypeError,
                glue::str(glue::format(kBadStateDict, py::type::of(user).attr("__name__"))));
  // Stays empty when no state_dict is given, which lets the copying loop further down run without
  // a test of its own.
  py::list user_keys;
  if (!user.is_none()) {
    user_keys = py::list(user.attr("keys")());
    for (py::handle key : user_keys)
      if (is_reserved(key)) glue::raise(PyExc_ValueError, glue::str(glue::format(kReservedKey, key)));
  }

  py::object t = torch();
  py::dict record;
  record["models"] = state_dicts(args.models, true);
  record["random"] = global("random").attr("getstate")();
  record["np_random"] = global("np").attr("random").attr("get_state")();
  record["torch"] = t.attr("get_rng_state")();
  // The same CPU generator as the entry above, reached under its other name; the load sets both.
  record["torch_random"] = t.attr("random").attr("get_rng_state")();
  py::object cuda = t.attr("cuda");
  // Without a CUDA device neither CUDA key is stored, with one device just "cuda_random", and with
  // two or more both. The load therefore tests for each key before using it.
  if (glue::gt(cuda.attr("device_count")(), py::int_(0)))
    record["cuda_random"] = cuda.attr("get_rng_state")();
  if (glue::gt(cuda.attr("device_count")(), py::int_(1)))
    record["cuda_random_all"] = cuda.attr("get_rng_state_all")();
  record["optimizers"] = state_dicts(args.optimizers, false);
  record["schedulers"] = state_dicts(args.schedulers, false);
  // Cannot overwrite an entry set above, since reserved keys were refused earlier.
  for (py::handle key : user_keys) record[key] = user[key];

  remove_stale_temporaries(args.fname);
  write_atomically(record, args.fname);
  return py::none();
}

py::object load_checkpoint_fn(Call& a) {
  auto [fname, models, optimizers, schedulers] = a.params<4>();
  CheckpointArgs args = checked_args(fname, models, optimizers, schedulers);
  remove_stale_temporaries(args.fname);
  // The file is read and checked in full before any object changes, so a damaged checkpoint leaves
  // the models, optimizers and generators as they were.
  py::object record = read_record(args.fname);

  load_pairwise(args.models, record["models"], true);
  load_pairwise(args.optimizers, record["optimizers"], false);
  load_pairwise(args.schedulers, record["schedulers"], false);

  py::object t = torch();
  // Generators are restored after the states, so random numbers drawn while the states load cannot
  // shift the restored sequence.
  global("random").attr("setstate")(record["random"]);
  global("np").attr("random").attr("set_state")(record["np_random"]);
  t.attr("set_rng_state")(record["torch"]);
  t.attr("random").attr("set_rng_state")(record["torch_random"]);
  if (record.contains("cuda_random")) t.attr("cuda").attr("set_rng_state")(record["cuda_random"]);
  if (record.contains("cuda_random_all"))
    t.attr("cuda").attr("set_rng_state_all")(record["cuda_random_all"]);

  // Every key that is not reserved came from the caller of the save; load_hook puts these back
  // into state_dict so that the next save writes them again.
  py::dict user;
  for (py::handle key : record)
    if (!is_reserved(key)) user[key] = record[key];
  // Logs the names of the entries, not their values.
  glue::log_format(global("logger"), glue::DEBUG, kStateDictKeys, user.attr("keys")());
  return py::make_tuple(args.models, args.optimizers, args.schedulers, user, record);
}

// The job's checkpoint directory; an empty setting would mean the filesystem root.
py::object checkpoint_dir(py::handle tovik) {
  py::object dir = tovik.attr("tmp_dir");
  // An empty string would turn the joined file name into "/checkpoint.bin". The save hook comes
  // through here before it writes.
  if (!truthy(dir)) glue::raise(PyExc_ValueError, kEmptyCheckpointDir);
  return dir;
}

// Creates the checkpoint directory (private to the job) with missing parents.
py::object ensure_checkpoint_dir(Call& a) {
  auto [tovik] = a.params<1>();
  py::object dir = checkpoint_dir(tovik);
  // exist_ok lets every save after the first pass; a directory that is already there keeps the
  // mode it has.
  os_attr("makedirs")(dir, **glue::kwargs({{"mode", py::int_(0700)}, {"exist_ok", py::bool_(true)}}));
  return dir;
}

// Restart mode saves a checkpoint at every device change: a checkpoint
// directory that cannot be written is told before the first unit trains, once
// per process and directory, by creating it and a file in it.
void check_checkpoint_dir(py::handle tovik) {
  static std::set<std::string> writable;
  if (!truthy(tovik.attr("use_restart"))) return;
  py::object dir = checkpoint_dir(tovik);
  std::string key = glue::str(dir);
  if (writable.count(key)) return;
  try {
    os_attr("makedirs")(dir, **glue::kwargs({{"mode", py::int_(0700)}, {"exist_ok", py::bool_(true)}}));
    py::tuple made = temporary_beside(glue::add(dir, py::str(kCheckpointFile)));
    os_attr("close")(made[0]);
    os_attr("unlink")(made[1]);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    raise_os_error(e, kCannotWriteDir, dir);
  }
  writable.insert(key);
}

// ---------------------------------------------------------------- PyTorchTovik

py::object one_or_list(py::handle list) {
  // The argument is taken as a list without a check, so callers must pass a real one. One element
  // gives the element itself; none or several give the list.
  py::list l = py::reinterpret_borrow<py::list>(list);
  return py::len(l) == 1 ? py::object(l[0]) : py::object(l);
}

py::object get_device(Call& a) {
  auto [self] = a.params<1>();
  py::object last = self.attr("last_gpu_id");
  // No device has been assigned yet, so there is nothing to map.
  if (g_assertions && last.is_none()) glue::raise(PyExc_AssertionError);
  py::object device_type = torch().attr("device");
  if (truthy(global("is_gpu")(last))) {
    // A CPU-only torch fails at the first move with an assertion of its own.
    if (!truthy(torch().attr("backends").attr("cuda").attr("is_built")()))
      glue::raise(PyExc_RuntimeError,
                  glue::str(glue::format(kNoCuda, last, torch().attr("__version__"))));
    // Raises when the assigned GPU is not in the inherited list, so a device outside that list is
    // not used by mistake.
    py::object idx = global("get_gpu_idx")(last);
    glue::log_format(global("logger"), glue::DEBUG, kRunningOnGpu, idx);
    return device_type(glue::format("cuda:%s", idx));
  }
  glue::log_format(global("logger"), glue::DEBUG, kRunningOnCpu);
  return device_type("cpu");
}

py::object construct(Call& a) {
  auto [self, model, optimizer, scheduler, device, requested, primary] = a.params<7>();
  // Converted before the base constructor runs, so a bad count fails before the object is set up.
  py::int_ n = glue::to_int(requested, "num_request_gpu");
  super_of(self, "__init__")(model, optimizer, scheduler, device, n, py::bool_(truthy(primary)));
  // Built after the base constructor has run, from the tmp_dir that the object holds at that
  // point.
  self.attr("checkpoint_fname") = glue::add(self.attr("tmp_dir"), py::str(kCheckpointFile));
  return py::none();
}

py::object save_hook(Call& a) {
  auto [self] = a.params<1>();
  // Must come first: the temporary file is created inside this directory, and mkstemp fails when
  // it does not exist.
  global("_ensure_checkpoint_dir")(self);
  global("save_checkpoint")(self.attr("checkpoint_fname"), self.attr("models"),
                            self.attr("optimizers"), self.attr("schedulers"), self.attr("state_dict"));
  return py::none();
}

// Restart mode: a run that begins its first unit without having loaded the
// job's checkpoint starts from scratch, and so would every later run.
void check_resumed(py::handle self) {
  py::dict d = glue::dict_of(self);
  if (d.contains("_checkpoint_checked")) return;
  d["_checkpoint_checked"] = py::bool_(true);
  py::object fname = self.attr("checkpoint_fname");
  if (truthy(self.attr("use_restart")) && truthy(os_attr("path").attr("exists")(fname)))
    glue::log_format(global("logger"), glue::WARNING, kNotResumed, fname);
}

py::object load_hook(Call& a) {
  auto [self] = a.params<1>();
  glue::dict_of(self)["_checkpoint_checked"] = py::bool_(true);
  py::object fname = self.attr("checkpoint_fname");
  if (!truthy(os_attr("path").attr("exists")(fname)))
    return py::object(py::make_tuple(one_or_list(self.attr("models")),
                                     one_or_list(self.attr("optimizers")),
                                     one_or_list(self.attr("schedulers")), py::none()));
  py::tuple r = global("load_checkpoint")(fname, self.attr("models"), self.attr("optimizers"),
                                          self.attr("schedulers"));
  if (py::len(r) != 5) glue::raise(PyExc_ValueError, kLoaderResults);
  self.attr("models") = r[0];
  self.attr("optimizers") = r[1];
  self.attr("schedulers") = r[2];
  self.attr("state_dict") = r[3];
  return py::object(py::make_tuple(one_or_list(r[0]), one_or_list(r[1]), one_or_list(r[2]), r[4]));
}

py::object move_all(Call& a) {
  auto [self, device] = a.params<2>();
  // Moves the parameters themselves; the optimizer and scheduler loops after it move the state
  // kept beside them, which must end on the same device for the next step to work.
  for (py::handle model : self.attr("models")) model.attr("to")(device);
  py::object to_opt = global("optimizer_to"), to_sched = global("scheduler_to");
  for (py::handle opt : self.attr("optimizers")) to_opt(opt, device);
  for (py::handle sched : self.attr("schedulers")) to_sched(sched, device);
  return py::none();
}

py::object on_device_end(Call& a) {
  auto [self, policy] = a.params<2>();
  // The move to the CPU is needed when all three hold: the process goes on after the release, the
  // policy is ALWAYS, and the last device was a GPU.
  bool need_clean_up = !truthy(self.attr("use_restart")) &&
                       glue::eq(policy, global("ReleasePolicy").attr("ALWAYS")) &&
                       truthy(global("is_gpu")(self.attr("last_gpu_id")));
  // Must precede the base's step, which ends the unit of work; tensors left on the GPU would keep
  // their memory. The memory freed here stays in PyTorch's cache until cleanup_device_resource
  // empties it.
  if (need_clean_up) self.attr("_move_models_to_device")(torch().attr("device")("cpu"));
  super_of(self, "on_device_end")(py::arg("release_policy") = policy);
  return py::none();
}

void build_pytorch_tovik(py::module_& m) {
  ClassBuilder c = adapter::subclass(m, "PyTorchTovik", m.attr("Tovik"));
  c.doc(kClassDoc);
  py::object list_of = py::module_::import("builtins").attr("list").attr("__class_getitem__");
  c.annotation("models", list_of(m.attr("Module")));
  c.annotation("optimizers", list_of(m.attr("Optimizer")));
  c.annotation("schedulers", list_of(m.attr("LRScheduler")));

  c.method("__init__",
           {"self", Param("model", py::none()), Param("optimizer", py::none()),
            Param("scheduler", py::none()), Param("device", py::str("any")),
            Param("num_request_gpu", py::int_(1)), Param("is_primary", py::bool_(true))},
           construct);
  c.method("get_device", {"self"}, get_device, "Return the torch device of `last_gpu_id`.");
  c.recorded_method("save_checkpoint", {"self"}, save_hook,
                    "Write the checkpoint file of the registered models, optimizers, schedulers "
                    "and state_dict.");
  c.recorded_method("load_checkpoint", {"self"}, load_hook,
                    "Restore the checkpoint file, when there is one.\n\n"
                    "Returns (models, optimizers, schedulers, checkpoint record or None); each of "
                    "the\nfirst three is the one registered object, or the list when there are not "
                    "exactly one.");
  c.method("_move_models_to_device", {"self", "device"}, move_all,
           "Move every model, optimizer state and scheduler state to `device`.");
  c.recorded_method("move_models_to_device", {"self"},
                    [](Call& a) {
                      auto [self] = a.params<1>();
                      self.attr("_move_models_to_device")(self.attr("get_device")());
                      return py::none();
                    },
                    "Move models, optimizer state and scheduler state to `get_device()`.");
  c.recorded_method("move_tensor_to_device", {"self", "tensor_data"},
                    [](Call& a) {
                      auto [self, tensor_data] = a.params<2>();
                      return tensor_data.attr("to")(self.attr("get_device")());
                    },
                    "Return the tensor on `get_device()`.");
  c.recorded_method("on_device_begin", {"self", Param::starstar("kwargs")},
                    [](Call& a) {
                      auto [self] = a.params<1>();
                      check_checkpoint_dir(self);
                      check_resumed(self);
                      super_of(self, "on_device_begin")(**a.kwargs);
                      self.attr("move_models_to_device")();
                      return py::none();
                    },
                    "Begin a unit of work and move everything to its device (keyword arguments "
                    "only).");
  c.recorded_method("on_device_end",
                    {"self", Param("release_policy", m.attr("ReleasePolicy").attr("ALWAYS"))},
                    on_device_end,
                    "End a unit of work; before a release in in-process mode everything moves to "
                    "the CPU.");
  c.recorded_method("cleanup_device_resource", {"self"},
                    [](Call&) {
                      torch().attr("cuda").attr("empty_cache")();
                      return py::none();
                    },
                    "Empty PyTorch's cache of CUDA memory.");

  py::object cls = c.build();
  g_class = adapter::keep(cls);
  adapter::bind_swapped(m, "PyTorchTovik", cls);
}

}  // namespace

PYBIND11_MODULE(pytorch, m) {
  global.bind(m);
  std::string name = py::str(m.attr("__name__"));
  g_assertions = py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;

  py::module_ torch_mod = py::module_::import("torch");
  py::module_::import("torch.backends.cuda");
  m.attr("torch") = torch_mod;
  m.attr("np") = py::module_::import("numpy");
  m.attr("os") = py::module_::import("os");
  m.attr("random") = py::module_::import("random");
  m.attr("tempfile") = py::module_::import("tempfile");
  m.attr("io") = py::module_::import("io");
  m.attr("pickle") = py::module_::import("pickle");
  m.attr("Mapping") = py::module_::import("collections.abc").attr("Mapping");
  m.attr("Module") = torch_mod.attr("nn").attr("Module");
  m.attr("Optimizer") = torch_mod.attr("optim").attr("Optimizer");
  m.attr("LRScheduler") = py::module_::import("torch.optim.lr_scheduler").attr("LRScheduler");

  adapter::import_names(m, "tovik.tovik", {"Tovik", "DeviceType", "ReleasePolicy"});
  adapter::import_names(m, "tovik.noop", {"NoopTovik", "replace_to_target_class_if"});
  adapter::import_names(m, "tovik.env", {"get_config_without_tvk", "get_inherited_gpu_id", "is_gpu"});
  adapter::import_names(m, "tovik.history", {"record_history"});
  m.attr("logger") = glue::get_logger(name);

  auto def = [&](const char* fname, glue::Params params, glue::Impl impl, const char* doc) {
    m.attr(fname) = glue::function(name, fname, std::move(params), std::move(impl), doc);
  };
  def("get_gpu_idx", {"gpu_uuid"}, get_gpu_idx,
      "CUDA index of the GPU with this UUID: its position in the inherited GPU list.");
  def("optimizer_to", {"optim", "device"}, optimizer_to,
      "Move the tensors of an optimizer's state to `device`, in place.");
  def("scheduler_to", {"sched", "device"}, scheduler_to,
      "Move the tensor attributes of a learning-rate scheduler to `device`, in place.");
  def("save_checkpoint",
      {"fname", "models", Param("optimizers", py::list()), Param("schedulers", py::list()),
       Param("state_dict", py::none())},
      save_checkpoint_fn,
      "Write the checkpoint record (model, optimizer and scheduler states, generator states\n"
      "and the caller's entries) to `fname`, replacing an earlier file whole.");
  def("load_checkpoint", {"fname", "models", "optimizers", "schedulers"}, load_checkpoint_fn,
      "Restore models, optimizers, schedulers and generator states from `fname`.\n\n"
      "Returns (models, optimizers, schedulers, user entries, whole record).");
  def("_checkpoint_dir", {"tovik"},
      [](Call& a) {
        auto [tovik] = a.params<1>();
        return checkpoint_dir(tovik);
      },
      "The allocator's checkpoint directory; an empty setting is refused.");
  def("_ensure_checkpoint_dir", {"tovik"}, ensure_checkpoint_dir,
      "Create the allocator's checkpoint directory (mode 0700) and return its path.");

  py::class_<SaveStream>(m, "_SaveStream", "The checkpoint writer's file: write(2) with a running CRC-32.")
      .def("write", &SaveStream::write)
      .def("flush", &SaveStream::flush);
  py::class_<LoadStream>(m, "_LoadStream", "The checkpoint reader's file: pread(2) with a CRC-32 of what is read.")
      .def("tell", &LoadStream::tell)
      .def("seek", &LoadStream::seek, py::arg("offset"), py::arg("whence") = 0)
      .def("read", &LoadStream::read, py::arg("size") = -1)
      .def("readinto", &LoadStream::readinto)
      .def("readable", [](const LoadStream&) { return true; })
      .def("seekable", [](const LoadStream&) { return true; });

  build_pytorch_tovik(m);
}
