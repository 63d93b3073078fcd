// The `tamber` command: runs a training command as a job of the Halvex
// service, restarts it on the device that it asks for through the launcher
// pipe, polls an automatic-mode child with SIGUSR1, and cleans up at the end
// or on SIGINT / SIGTERM.
//
// Signals: Python runs its handlers on the main thread between bytecodes. The
// blocking steps here (the pipe read, the wait for the child) therefore wait in
// poll() on the descriptor and on the interpreter's signal wake-up pipe, and run
// the pending handlers (PyErr_CheckSignals) before every wait, so a signal is
// handled at once wherever it arrives.
//
// The child handle: its return code is set before its exit is collected
// (reaped), and every signal to it is sent, without releasing the GIL, only
// after checking that the return code is unset, through a pidfd when the
// kernel has them. A process id that may have been reused is never signalled.
#include "glue/glue.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace py = pybind11;
using glue::Call;
using glue::ClassBuilder;
using glue::Param;

namespace {

// ---------------------------------------------------------------- texts

constexpr const char* kModuleDoc = "TVK Driver program";
constexpr const char* kProg = "tamber";
constexpr const char* kDescription = "CLI to run your program with TVK enabled";
constexpr const char* kHelpWithoutTvk = "Disable GPU scheduling with TVK (for assessment purpose)";
constexpr const char* kHelpHistoryPath = "Path of the job history file";
constexpr const char* kHelpCheckpointsTopdir =
    "Directory where checkpoint directories for each job are stored";
constexpr const char* kHelpArgs = "Command to run with TVK enabled";

constexpr const char* kTorchrun = "torchrun";
constexpr const char* kTorchrunDescription = "Run with torchrun";
constexpr const char* kHelpNnodes = "Number of nodes";
constexpr const char* kHelpNprocPerNode = "Number of processes per node";
constexpr const char* kHelpRdzvId = "Rendezvous ID";
constexpr const char* kHelpRdzvEndpoint = "Rendezvous endpoint";

constexpr const char* kEntryModule = "tovik.pemmet_main";

constexpr const char* kRestartWithoutTvk = "--without-tvk cannot be specified with restart mode";
constexpr const char* kFailedToExecute = "Error: Failed to execute ";
constexpr const char* kReceived = "tamber received: ";
constexpr const char* kWillUse = "Will use gpu_uuid: ";
constexpr const char* kExitedWithError = "Your program has exited with error.";
constexpr const char* kExitedSuccessfully = "Your program has exited successfully.";
constexpr const char* kReleaseBeforeExit = "`tamber` will release the current device before it exits.";
constexpr const char* kReleaseDevice = "`tamber` will release the current device.";
constexpr const char* kKillHead = "Kill the user program (pid=";
constexpr const char* kKillTail = ") to make sure not to continue using the device.";
constexpr const char* kReleaseAndExit = "Release the current device and exit.";
constexpr const char* kNotRemoving = "Not removing the checkpoint directory ";

constexpr size_t kMessageMax = 128;
constexpr double kPollingInterval = 1.0;

// ---------------------------------------------------------------- module state

PyObject* g_module = nullptr;  // tovik.tamber, kept for the process's life
int g_wake_r = -1;             // read end of the signal wake-up pipe, once main set it up
bool g_handling_signal = false;  // a SIGINT/SIGTERM clean-up has started

py::object global(const char* name) { return py::handle(g_module).attr(name); }
py::object logger() { return global("_logger"); }
py::object environ() { return global("os").attr("environ"); }

using glue::truthy;

// A message that may hold text from outside (command words, pipe bytes).
void log_py(int level, py::handle text) {
  py::object l = logger();
  if (glue::enabled(l, level)) l.attr("log")(level, text);
}

py::str concat(std::initializer_list<py::object> parts) {
  py::str out("");
  for (auto& p : parts) {
    PyObject* joined = PyUnicode_Concat(out.ptr(), py::str(p).ptr());
    if (!joined) throw py::error_already_set();
    out = py::reinterpret_steal<py::str>(joined);
  }
  return out;
}

// sys.exit(status); returns only when sys.exit was replaced by something that does not raise.
void exit_with(py::handle status) {
  global("sys").attr("exit")(status);
}

// Python's `a, b = value`.
std::pair<py::object, py::object> unpack_pair(py::handle value) {
  py::iterator it = py::iter(value);
  std::vector<py::object> items;
  for (; it != py::iterator::sentinel(); ++it) {
    if (items.size() == 2) glue::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    items.push_back(py::reinterpret_borrow<py::object>(*it));
  }
  if (items.size() < 2)
    glue::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " +
                                      std::to_string(items.size()) + ")");
  return {items[0], items[1]};
}

[[noreturn]] void raise_errno(int err) {
  errno = err;
  PyErr_SetFromErrno(PyExc_OSError);
  throw py::error_already_set();
}

void check_signals() {
  if (PyErr_CheckSignals() < 0) throw py::error_already_set();
}

void drain_wakeup() {
  char buf[64];
  while (::read(g_wake_r, buf, sizeof buf) > 0) {
  }
}

// One wait for `fd` to become readable (data or hang-up) or for a signal.
// True when `fd` is readable; false when a signal came first (its handler has
// not run yet: the caller loops through check_signals()).
bool poll_once(int fd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {g_wake_r, POLLIN, 0}};
  nfds_t n = g_wake_r >= 0 ? 2 : 1;
  int r, err;
  {
    py::gil_scoped_release nogil;
    r = ::poll(p, n, -1);
    err = errno;
  }
  if (r < 0) {
    if (err == EINTR) return false;
    raise_errno(err);
  }
  if (n == 2 && p[1].revents) drain_wakeup();
  return p[0].revents != 0;
}

// ---------------------------------------------------------------- child handle

py::object g_child_class;

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

struct ChildState {
  py::dict d;
  explicit ChildState(py::handle self) : d(glue::dict_of(self)) {}
  pid_t pid() const { return d["pid"].cast<pid_t>(); }
  int pidfd() const { return d["_pidfd"].cast<int>(); }
  bool reaped() const { return !d["returncode"].is_none(); }
};

// Collects the exit if the child has ended; never blocks. The return code is
// set while the ended child still holds its process id, and only then is the
// exit collected: whatever checks the return code before it signals can never
// reach another process that got the id.
bool try_reap(py::handle self) {
  ChildState c(self);
  if (c.reaped()) return true;
  pid_t pid = c.pid();
  siginfo_t info;
  int r;
  do {
    std::memset(&info, 0, sizeof info);
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  int code;
  if (r < 0) {
    if (errno != ECHILD) raise_errno(errno);
    code = 0;  // collected elsewhere; the exit status is lost
  } else if (info.si_pid == 0) {
    return false;  // still running
  } else {
    code = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
  }
  c.d["returncode"] = py::int_(code);
  if (r == 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  int fd = c.pidfd();
  if (fd >= 0) {
    ::close(fd);
    c.d["_pidfd"] = py::int_(-1);
  }
  return true;
}

py::object child_wait(py::handle self) {
  for (;;) {
    check_signals();
    if (try_reap(self)) break;
    int fd = ChildState(self).pidfd();
    if (fd >= 0) {
      poll_once(fd);
      continue;
    }
    // No pidfd: wait without collecting, through the interpreter (it runs the
    // signal handlers on EINTR); the collection itself happens in try_reap.
    py::object os = global("os");
    try {
      os.attr("waitid")(os.attr("P_PID"), ChildState(self).pid(),
                        py::int_(WEXITED | WNOWAIT));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ChildProcessError)) throw;
      if (!try_reap(self)) throw;
    }
  }
  return ChildState(self).d["returncode"];
}

// False when nothing was sent: the child's exit has been collected, or it is gone.
bool child_send_signal(py::handle self, int sig) {
  ChildState c(self);
  if (c.reaped()) return false;
  int fd = c.pidfd();
  long r;
#ifdef SYS_pidfd_send_signal
  if (fd >= 0)
    r = ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
  else
#endif
    r = ::kill(c.pid(), sig);
  if (r < 0) {
    if (errno == ESRCH) return false;
    raise_errno(errno);
  }
  return true;
}

// Terminates and waits for a child that is still running.
void stop_child(py::handle proc) {
  if (proc.is_none() || try_reap(proc)) return;
  child_send_signal(proc, SIGTERM);
  child_wait(proc);
}

void build_child_class(py::module_& m) {
  ClassBuilder c(m, "_ChildProcess");
  c.doc("A started command: pid, returncode (None while it runs), poll, wait, send_signal, terminate.");
  c.method("__init__", {"self", "args", "pid", Param("pidfd", py::int_(-1))}, [](Call& a) {
    py::dict d = glue::dict_of(a[0]);
    d["args"] = a[1];
    d["pid"] = glue::to_int(a[2], "pid");
    d["returncode"] = py::none();
    d["_pidfd"] = glue::to_int(a[3], "pidfd");
    return py::none();
  });
  c.method("poll", {"self"}, [](Call& a) {
    try_reap(a[0]);
    return py::object(ChildState(a[0]).d["returncode"]);
  }, "The return code once the child has ended, else None.");
  c.method("wait", {"self"}, [](Call& a) { return child_wait(a[0]); },
           "Wait for the child to end and return its return code.");
  c.method("send_signal", {"self", "sig"}, [](Call& a) {
    return py::object(py::bool_(child_send_signal(a[0], glue::to_int(a[1], "sig").cast<int>())));
  }, "Send a signal unless the child's exit has been collected; True when sent.");
  c.method("terminate", {"self"}, [](Call& a) {
    return py::object(py::bool_(child_send_signal(a[0], SIGTERM)));
  }, "Send SIGTERM unless the child's exit has been collected.");
  c.method("__del__", {"self"}, [](Call& a) {
    ChildState c(a[0]);
    if (c.d.contains("_pidfd") && c.pidfd() >= 0) {
      ::close(c.pidfd());
      c.d["_pidfd"] = py::int_(-1);
    }
    return py::none();
  });
  g_child_class = c.build();
}

// ---------------------------------------------------------------- starting the child

std::string fs_bytes(py::handle text) {
  py::object b = global("os").attr("fsencode")(text);
  return b.cast<std::string>();
}

// Adds "close every descriptor from `low` on" to the child's actions.
void close_from(posix_spawn_file_actions_t* actions, int low) {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  posix_spawn_file_actions_addclosefrom_np(actions, low);
#else
  // Older C libraries: close what is open now and would survive the exec.
  for (py::handle name : global("os").attr("listdir")("/proc/self/fd")) {
    int fd = std::stoi(py::str(name).cast<std::string>());
    int flags = ::fcntl(fd, F_GETFD);
    if (fd >= low && flags >= 0 && !(flags & FD_CLOEXEC)) posix_spawn_file_actions_addclose(actions, fd);
  }
#endif
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Starts `args` without a shell, searched on PATH, with the launcher's
// environment, working directory and standard streams, and with exactly one
// more descriptor: `keep_fd`, under its own number. OSError on failure.
py::object spawn_child(py::handle args, int keep_fd) {
  std::vector<std::string> argv_s;
  for (py::handle w : args) argv_s.push_back(fs_bytes(w));
  if (argv_s.empty()) raise_errno(ENOENT);
  std::vector<std::string> env_s;
  for (auto item : environ().attr("items")()) {
    auto kv = unpack_pair(item);
    env_s.push_back(fs_bytes(kv.first) + "=" + fs_bytes(kv.second));
  }
  std::vector<std::string> candidates;
  const std::string& file = argv_s[0];
  if (file.empty()) raise_errno(ENOENT);
  if (file.find('/') != std::string::npos) {
    candidates.push_back(file);
  } else {
    for (py::handle dir : global("os").attr("get_exec_path")()) {
      std::string d = fs_bytes(dir);
      if (d.empty()) d = ".";
      candidates.push_back(d + "/" + file);
    }
  }
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  SpawnSetup s;
  for (int fd = 3; fd < keep_fd; ++fd) posix_spawn_file_actions_addclose(&s.actions, fd);
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&s.actions, keep_fd, keep_fd);  // clears close-on-exec
  close_from(&s.actions, keep_fd >= 3 ? keep_fd + 1 : 3);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // ignored by the interpreter
  sigaddset(&defaults, SIGXFSZ);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int err = ENOENT;
  bool denied = false;
  bool started = false;
  {
    py::gil_scoped_release nogil;
    for (auto& path : candidates) {
      err = posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
      if (err == 0) {
        started = true;
        break;
      }
      if (err == EACCES) denied = true;
      if (err != ENOENT && err != ENOTDIR && err != EACCES) break;
    }
  }
  if (!started) {
    if (denied && (err == ENOENT || err == ENOTDIR)) err = EACCES;
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, py::handle(args)[py::int_(0)].ptr());
    throw py::error_already_set();
  }
  int pidfd = pidfd_open(pid);
  if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return g_child_class(py::list(py::reinterpret_borrow<py::object>(args)), py::int_(pid), py::int_(pidfd));
}

void close_fd(int fd) {
  if (::close(fd) < 0 && errno != EINTR) raise_errno(errno);
}

// One read of at most 128 bytes; the empty text at end of file. Signals are handled meanwhile.
std::string read_message(int fd) {
  for (;;) {
    check_signals();
    if (!poll_once(fd)) continue;
    char buf[kMessageMax];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      raise_errno(errno);
    }
    return std::string(buf, static_cast<size_t>(n));
  }
}

py::str decode(const std::string& raw) {
  PyObject* s = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "replace");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// ---------------------------------------------------------------- clean-up

// Removes the job's checkpoint directory with everything in it, ignoring its
// errors; refuses the empty path, "/", the home directory and the directory
// under which the jobs' directories lie, and follows no symbolic link.
void remove_checkpoint_dir() {
  py::object path = global("get_config_checkpoints_topdir")();
  py::object os = global("os");
  py::object ospath = os.attr("path");
  bool refuse = !PyUnicode_Check(path.ptr()) || py::len(path) == 0 ||
                truthy(ospath.attr("islink")(path));
  if (!refuse) {
    py::object real = ospath.attr("realpath")(path);
    py::object absolute = ospath.attr("abspath")(path);
    py::list forbidden;
    forbidden.append(py::str("/"));
    forbidden.append(ospath.attr("realpath")(ospath.attr("expanduser")("~")));
    forbidden.append(ospath.attr("realpath")(global("get_checkpoints_rootdir")()));
    for (py::handle f : forbidden)
      if (glue::eq(real, f) || glue::eq(absolute, f)) refuse = true;
  }
  if (refuse) {
    log_py(glue::WARNING, concat({py::str(kNotRemoving), py::repr(path)}));
    return;
  }
  global("shutil").attr("rmtree")(path, py::arg("ignore_errors") = true);
}

// ---------------------------------------------------------------- command line

py::object add_option(py::handle parser, std::initializer_list<const char*> names, py::dict kw) {
  py::tuple t(names.size());
  size_t i = 0;
  for (const char* n : names) t[i++] = py::str(n);
  return parser.attr("add_argument")(*t, **kw);
}

py::dict kwargs(std::initializer_list<std::pair<const char*, py::object>> items) {
  py::dict d;
  for (auto& [k, v] : items) d[k] = v;
  return d;
}

py::object parse_cmdline(Call&) {
  py::object argparse = global("argparse");
  py::object builtins = global("builtins");
  py::object parser = argparse.attr("ArgumentParser")(py::arg("prog") = kProg,
                                                      py::arg("description") = kDescription);
  add_option(parser, {"--without-tvk"},
             kwargs({{"action", py::str("store_true")}, {"help", py::str(kHelpWithoutTvk)}}));
  add_option(parser, {"--history-path"},
             kwargs({{"type", builtins.attr("str")}, {"help", py::str(kHelpHistoryPath)}}));
  add_option(parser, {"--checkpoints-topdir"},
             kwargs({{"type", builtins.attr("str")}, {"help", py::str(kHelpCheckpointsTopdir)}}));
  add_option(parser, {"args"}, kwargs({{"nargs", py::str("+")}, {"help", py::str(kHelpArgs)}}));
  py::object argv = global("sys").attr("argv");
  py::object ns = parser.attr("parse_args")(argv[py::slice(1, PY_SSIZE_T_MAX, 1)]);
  py::list args(ns.attr("args"));

  py::object job_env;
  py::object first = args[0];
  if (PyUnicode_Check(first.ptr()) && glue::eq(first, py::str(kTorchrun))) {
    py::object scan = argparse.attr("ArgumentParser")(py::arg("prog") = kTorchrun,
                                                      py::arg("description") = kTorchrunDescription);
    py::object int_t = builtins.attr("int"), str_t = builtins.attr("str");
    add_option(scan, {"--nnodes"},
               kwargs({{"type", int_t}, {"default", py::int_(1)}, {"help", py::str(kHelpNnodes)}}));
    add_option(scan, {"--nproc-per-node", "--nproc_per_node"},
               kwargs({{"type", int_t}, {"default", py::int_(1)}, {"help", py::str(kHelpNprocPerNode)}}));
    add_option(scan, {"--rdzv-id", "--rdzv_id"},
               kwargs({{"type", str_t}, {"default", py::str("none")}, {"help", py::str(kHelpRdzvId)}}));
    add_option(scan, {"--rdzv-endpoint", "--rdzv_endpoint"},
               kwargs({{"type", str_t}, {"default", py::str("")}, {"help", py::str(kHelpRdzvEndpoint)}}));
    py::object known = unpack_pair(scan.attr("parse_known_args")(args[py::slice(1, PY_SSIZE_T_MAX, 1)])).first;
    global("set_distributed_backend")(kTorchrun);
    py::object nnodes = known.attr("nnodes");
    PyObject* nprocs = PyNumber_Multiply(known.attr("nproc_per_node").ptr(), nnodes.ptr());
    if (!nprocs) throw py::error_already_set();
    py::str job_spec = concat({known.attr("rdzv_id"), py::str(","), known.attr("rdzv_endpoint")});
    job_env = global("TorchrunEnvironment")(
        py::arg("nprocs") = py::reinterpret_steal<py::object>(nprocs), py::arg("nnodes") = nnodes,
        py::arg("job_spec") = job_spec, py::arg("nreqs") = nnodes);
  } else {
    job_env = global("GenericJobEnvironment")();
  }

  py::object env = environ();
  if (truthy(ns.attr("without_tvk"))) env[global("ENVKEY_WITHOUT_TVK")] = py::str("1");
  py::object history = ns.attr("history_path");
  if (!history.is_none() && py::len(history) > 0) env[global("ENVKEY_HISTORY_PATH")] = history;
  py::object topdir = ns.attr("checkpoints_topdir");
  if (!topdir.is_none() && py::len(topdir) > 0) env[global("ENVKEY_CHECKPOINTS_TOPDIR")] = topdir;
  return py::make_tuple(args, job_env);
}

// ---------------------------------------------------------------- job creation

py::object init_tvk_client(Call& a) {
  py::object job_env = py::reinterpret_borrow<py::object>(a[0]);
  py::object job_id = global("set_new_job_id")();
  auto [address, port] = unpack_pair(global("get_config_server_addr_port")());
  if (!truthy(global("get_config_without_tvk")())) {
    py::object client = global("new_client")(py::str(job_id), address, port);
    py::object reply = client.attr("CreateJob")(job_env);
    py::object job_uuid = global("uuid").attr("UUID")(reply.attr("job_uuid"));
    environ()[global("ENVKEY_JOB_UUID")] = py::str(job_uuid);
    return py::make_tuple(job_uuid, client);
  }
  // Without the service the job id is the launcher's own, so the checkpoint
  // directory named after it is this job's and no inherited job's.
  py::object client = global("NoopClient")();
  client.attr("CreateJob")(job_env);
  environ()[global("ENVKEY_JOB_UUID")] = py::str(job_id);
  return py::make_tuple(job_id, client);
}

// ---------------------------------------------------------------- messages

py::object handle_message(Call& a) {
  py::handle message = a[0];
  py::object env = environ();
  py::object cpu = global("STATUS_ALLOC_CPU");
  if (glue::eq(message, global("STATUS_JOB_EXIT"))) {
    env[global("ENVKEY_GPUID")] = cpu;
    env[global("ENVKEY_JOB_STATUS")] = global("STATUS_JOB_EXIT");
    return py::bool_(false);
  }
  if (glue::eq(message, cpu)) {
    env[global("ENVKEY_GPUID")] = cpu;
    return py::bool_(false);
  }
  if (truthy(global("is_gpu_uuid")(message))) {
    log_py(glue::INFO, concat({py::str(kWillUse), py::reinterpret_borrow<py::object>(message)}));
    env[global("ENVKEY_GPUID")] = message;
    return py::bool_(false);
  }
  return py::bool_(true);
}

// ---------------------------------------------------------------- signals

py::object make_signal_handler(Call& a) {
  py::object client = py::reinterpret_borrow<py::object>(a[0]);
  py::object proc = py::reinterpret_borrow<py::object>(a[1]);
  std::string module = py::str(py::handle(g_module).attr("__name__"));
  return glue::function(
      module, "_signal_handler.<locals>.handler", {"sig_num", "frame"},
      [client, proc](Call& c) -> py::object {
        // A second SIGINT/SIGTERM during the clean-up changes nothing.
        if (g_handling_signal) return py::none();
        g_handling_signal = true;
        py::int_ sig_num = glue::to_int(c[0], "sig_num");
        py::object name = global("signal").attr("Signals")(sig_num).attr("name");
        log_py(glue::INFO, concat({py::str("Received "), name, py::str(".")}));
        if (!proc.is_none()) {
          log_py(glue::INFO, concat({py::str(kKillHead), proc.attr("pid"), py::str(kKillTail)}));
          proc.attr("terminate")();
          proc.attr("wait")();
        }
        log_py(glue::INFO, py::str(kReleaseAndExit));
        client.attr("Release")();
        remove_checkpoint_dir();
        client.attr("DeleteJob")();
        exit_with(glue::add(py::int_(128), sig_num));
        return py::none();
      });
}

py::object polling(Call& a) {
  py::object proc = py::reinterpret_borrow<py::object>(a[0]);
  py::object interval = py::float_(py::reinterpret_borrow<py::object>(a[1]));
  py::object sigusr1 = global("signal").attr("SIGUSR1");
  for (;;) {
    global("time").attr("sleep")(interval);
    proc.attr("send_signal")(sigusr1);
  }
}

// The interpreter writes a byte here for every signal it catches, so a wait in
// poll() wakes for a signal that arrived just before it started.
void set_up_signal_wakeup() {
  if (g_wake_r >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) < 0) raise_errno(errno);
  global("signal").attr("set_wakeup_fd")(fds[1], py::arg("warn_on_full_buffer") = false);
  g_wake_r = fds[0];
}

void install(py::handle sig, py::handle handler) {
  global("signal").attr("signal")(sig, handler);
}

// ---------------------------------------------------------------- main

py::str join_words(py::handle args) { return py::str(" ").attr("join")(args); }

// Starts one run; exits the launcher (status 1) when the pipe, the start or the close fails.
py::object start_run(py::handle args, py::handle client, int* rfd) {
  py::object proc = py::none();
  try {
    auto fds = unpack_pair(global("open_pipe_for_child_write")());
    *rfd = fds.first.cast<int>();
    int wfd = fds.second.cast<int>();
    proc = spawn_child(args, wfd);
    close_fd(wfd);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    stop_child(proc);
    py::object strerror = e.value().attr("strerror");
    log_py(glue::ERROR, concat({py::str(kFailedToExecute), join_words(args), py::str(".\n"),
                                strerror.is_none() ? py::str(e.value()) : py::str(strerror)}));
    client.attr("DeleteJob")();
    exit_with(py::int_(1));
    return py::none();
  }
  return proc;
}

py::object main_impl(Call&) {
  auto [words, job_env] = unpack_pair(global("_parse_cmdline")());
  py::list args(words);

  bool enable_auto = truthy(global("get_config_enable_auto")());
  if (enable_auto) {
    py::list rewritten;
    rewritten.append(args[0]);
    rewritten.append(py::str("-m"));
    rewritten.append(py::str(kEntryModule));
    for (size_t i = 1; i < py::len(args); ++i) rewritten.append(args[i]);
    args = rewritten;
  }

  bool use_restart = truthy(global("get_config_use_restart")());
  if (use_restart && truthy(global("get_config_without_tvk")())) {
    log_py(glue::ERROR, py::str(kRestartWithoutTvk));
    exit_with(py::int_(1));
    return py::none();
  }

  py::object client;
  try {
    client = unpack_pair(global("_init_tvk_client")(job_env)).second;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TimeoutError)) throw;
    log_py(glue::ERROR, py::str(e.value()));
    exit_with(py::int_(1));
    return py::none();
  }

  set_up_signal_wakeup();
  py::object sigint = global("signal").attr("SIGINT");
  py::object sigterm = global("signal").attr("SIGTERM");
  install(sigint, global("_signal_handler")(client));

  if (use_restart) {
    if (!truthy(global("set_initial_device_with_tvk")(py::arg("tvk_client") = client))) {
      client.attr("DeleteJob")();
      exit_with(py::int_(1));
      return py::none();
    }
  } else {
    global("set_all_devices_visible")();
  }

  py::object gpuid_key = global("ENVKEY_GPUID");
  py::str start_word = global("STATUS_JOB_START");
  std::string start_bytes = start_word.cast<std::string>();
  for (;;) {
    int rfd = -1;
    py::object proc = start_run(args, client, &rfd);
    if (proc.is_none()) return py::none();

    bool done;
    py::object last_device, next_device;
    try {
      py::object handler = global("_signal_handler")(client, proc);
      install(sigterm, handler);
      install(sigint, handler);

      std::string raw = read_message(rfd);
      py::str message = decode(raw);
      log_py(glue::DEBUG, concat({py::str(kReceived), message}));
      if (enable_auto && raw.compare(0, start_bytes.size(), start_bytes) == 0) {
        global("threading").attr("Thread")(py::arg("target") = global("_check_gpu_utilization_polling"),
                                           py::arg("args") = py::make_tuple(proc),
                                           py::arg("daemon") = true).attr("start")();
        // A fast child may have written both messages before the first read.
        raw = raw.size() > start_bytes.size() ? raw.substr(start_bytes.size()) : read_message(rfd);
        message = decode(raw);
        log_py(glue::DEBUG, concat({py::str(kReceived), message}));
      }
      if (use_restart) last_device = environ()[gpuid_key];
      done = truthy(global("_handle_message")(message));
      if (use_restart) next_device = environ()[gpuid_key];
      child_wait(proc);
      close_fd(rfd);
    } catch (py::error_already_set&) {
      stop_child(proc);  // child processes are always waited for
      throw;
    }
    py::object returncode = ChildState(proc).d["returncode"];

    if (done) {
      if (truthy(returncode))
        log_py(glue::ERROR, py::str(kExitedWithError));
      else
        log_py(glue::INFO, py::str(kExitedSuccessfully));
      log_py(glue::INFO, py::str(kReleaseBeforeExit));
      client.attr("Release")();
      remove_checkpoint_dir();
      client.attr("DeleteJob")();
      exit_with(returncode);
      return py::none();
    }
    if (use_restart && !glue::eq(last_device, next_device) &&
        truthy(global("is_gpu_uuid")(last_device))) {
      log_py(glue::INFO, py::str(kReleaseDevice));
      client.attr("Release")();
    }
  }
}

}  // namespace

PYBIND11_MODULE(tamber, m) {
  g_module = m.ptr();
  Py_INCREF(g_module);
  std::string name = py::str(m.attr("__name__"));
  m.doc() = kModuleDoc;

  for (const char* mod : {"argparse", "builtins", "os", "shutil", "signal", "sys", "threading",
                          "time", "uuid", "logging"})
    m.attr(mod) = py::module_::import(mod);

  py::module_ env = py::module_::import("tovik.env");
  for (const char* n :
       {"ENVKEY_GPUID", "ENVKEY_JOB_STATUS", "ENVKEY_JOB_UUID", "ENVKEY_WITHOUT_TVK",
        "ENVKEY_HISTORY_PATH", "ENVKEY_CHECKPOINTS_TOPDIR", "STATUS_JOB_EXIT", "STATUS_ALLOC_CPU",
        "STATUS_JOB_START", "get_config_log_level", "get_config_server_addr_port",
        "get_config_use_restart", "get_config_enable_auto", "get_config_checkpoints_topdir",
        "get_config_without_tvk", "open_pipe_for_child_write", "set_new_job_id",
        "set_all_devices_visible", "set_initial_device_with_tvk", "set_distributed_backend",
        "is_gpu_uuid", "get_checkpoints_rootdir"})
    m.attr(n) = env.attr(n);
  m.attr("new_client") = py::module_::import("halvex").attr("new_client");
  py::module_ client = py::module_::import("halvex.client");
  m.attr("TVKClient") = client.attr("Client");
  for (const char* n : {"JobEnvironment", "GenericJobEnvironment", "TorchrunEnvironment"})
    m.attr(n) = client.attr(n);
  m.attr("record_history") = py::module_::import("tovik.history").attr("record_history");
  m.attr("NoopClient") = py::module_::import("tovik.noop").attr("NoopClass");

  // The message text alone, on standard error, at the configured level.
  py::object log = glue::get_logger(name);
  log.attr("addHandler")(m.attr("logging").attr("StreamHandler")());
  m.attr("_logger") = log;
  m.attr("log_level") = m.attr("get_config_log_level")();
  log.attr("setLevel")(m.attr("log_level"));

  build_child_class(m);

  m.attr("_parse_cmdline") = glue::function(
      name, "_parse_cmdline", {}, parse_cmdline,
      "Parse the command line: the command words and the job environment.");
  m.attr("_init_tvk_client") = glue::function(
      name, "_init_tvk_client", {"job_env"}, init_tvk_client,
      "Create the job; returns its UUID and the client.");
  m.attr("_handle_message") = glue::function(
      name, "_handle_message", {"message"}, handle_message,
      "Act on one message of the child; True when the job ends after this run.");
  m.attr("_signal_handler") = glue::function(
      name, "_signal_handler", {"tvk_client", Param("proc", py::none())}, make_signal_handler,
      "A SIGINT/SIGTERM handler bound to the client and, when given, the child.");
  m.attr("_check_gpu_utilization_polling") = glue::function(
      name, "_check_gpu_utilization_polling", {"proc", Param("interval", py::float_(kPollingInterval))},
      polling, "Send SIGUSR1 to the child every `interval` seconds, for ever.");
  py::object main = glue::function(name, "main", {}, main_impl,
                                   "Run the command line's program as a job of the Halvex service.");
  m.attr("main") = m.attr("record_history")(main);
}
