// The `tamber` command: runs a training command as a job of the Halvex
// service, restarts it on the device that it asks for through the launcher
// pipe, polls an automatic-mode child with SIGUSR1, and cleans up at the end
// or on SIGINT / SIGTERM (and SIGHUP: the child runs in a process group of its
// own, so a closed terminal reaches the launcher alone, which ends the job as
// on SIGTERM).
//
// `main` has three stages. prepare: the command line, the job, the SIGINT
// handler and the first device. run: one child from its start to its end; it
// returns what happens next (another device, the job's end on the CPU, the
// end). finish: the one clean-up (the child and what is left of it, Release,
// the checkpoint directory, DeleteJob) and the exit status, for every end of
// the job.
//
// Signals: Python runs its handlers on the main thread between bytecodes. The
// SIGINT / SIGTERM handler only records the signal and breaks off what the
// main thread is doing (it raises _Interrupted, as Python's own SIGINT handler
// raises KeyboardInterrupt); finish then does the clean-up. Once finish has
// begun, a signal changes nothing. The blocking steps (the pipe, the wait for
// the child, the poller's join) wait in poll() on their descriptors and on the
// interpreter's signal wake-up pipe and run the pending handlers
// (PyErr_CheckSignals) before every wait, so a signal is handled at once
// wherever it arrives.
//
// The pipe: tovik.env documents the framing. The launcher drains the pipe while
// the child runs and takes what it holds when the child has ended as the
// message, so neither a child that writes too much nor a grandchild that keeps
// the pipe open can hold the launcher.
//
// What is left of a run: the child runs in a process group of its own, and the
// launcher is a subreaper, so that orphaned descendants (torchrun's workers run
// in sessions of their own) become its children rather than init's. When a run
// ends, the group and those children are sent SIGTERM, then SIGKILL after a
// grace period, before anything else happens. An orphan is signalled only while
// it is the launcher's own uncollected child, and the group only while a live
// process holds its id, so no process id that may have been reused is ever
// signalled.
//
// The child handle: its return code is set before its exit is collected
// (reaped), and every signal to it is sent, without releasing the GIL, only
// after checking that the return code is unset, through a pidfd when the
// kernel has them.
#include "glue/glue.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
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
constexpr const char* kUnrecognized =
    "unrecognized arguments: %s (a command with options of its own follows \"--\", "
    "e.g. \"tamber -- python3 -c ...\")";

constexpr const char* kTorchrun = "torchrun";
constexpr const char* kTorchrunDescription = "Run with torchrun";
constexpr const char* kHelpNnodes = "Number of nodes";
constexpr const char* kHelpNprocPerNode = "Number of processes per node";
constexpr const char* kHelpRdzvId = "Rendezvous ID";
constexpr const char* kHelpRdzvEndpoint = "Rendezvous endpoint";
constexpr const char* kJobSpec = "%s,%s";

constexpr const char* kEntryModule = "tovik.pemmet_main";

// Log records, each one %-style format (formatted by logging when emitted).
constexpr const char* kRestartWithoutTvk = "--without-tvk cannot be specified with restart mode";
constexpr const char* kTimedOut = "%s";  // the TimeoutError's own text
constexpr const char* kJobNotCreated = "Failed to create the job: %s";
constexpr const char* kFailedToExecute = "Error: Failed to execute %s.\n%s";
constexpr const char* kReceived = "tamber received: %s";
constexpr const char* kOverlong = "tamber received a message of more than %d bytes; the job ends.";
constexpr const char* kWillUse = "Will use gpu_uuid: %s";
constexpr const char* kExitedWithError = "Your program has exited with error.";
constexpr const char* kExitedSuccessfully = "Your program has exited successfully.";
constexpr const char* kReleaseBeforeExit = "`tamber` will release the current device before it exits.";
constexpr const char* kReleaseDevice = "`tamber` will release the current device.";
constexpr const char* kReceivedSignal = "Received %s.";
constexpr const char* kKill = "Kill the user program (pid=%s) to make sure not to continue using the device.";
constexpr const char* kReleaseAndExit = "Release the current device and exit.";
constexpr const char* kNotRemoving = "Not removing the checkpoint directory %r";
constexpr const char* kNotRemoved = "Could not remove the checkpoint directory %r";
constexpr const char* kNotRemovedBecause = "Could not remove the checkpoint directory %r: %s";

constexpr double kPollingInterval = 1.0;
// Seconds that what is left of a run has between SIGTERM and SIGKILL.
constexpr double kLeftoverGrace = 5.0;
constexpr int kLeftoverTickMs = 20;
// Without a pidfd the end of the child is looked for this often while the pipe is drained.
constexpr int kNoPidfdTickMs = 50;
constexpr size_t kReadChunk = 65536;

// ---------------------------------------------------------------- module state

glue::Globals global;
int g_wake_r = -1;  // read end of the signal wake-up pipe, once main set it up

// What the SIGINT / SIGTERM handler recorded. Made once and kept for the
// process's life, so that no Python object is released after finalisation.
struct Interrupt {
  int sig = 0;                   // the signal that ends the job; 0 while none came
  py::object proc = py::none();  // the child that the recording handler was bound to
  bool finishing = false;        // the job's end has begun: signals change nothing
};
Interrupt& interrupt() {
  static Interrupt* state = new Interrupt();
  return *state;
}

py::object logger() { return global("_logger"); }
py::object environ() { return global("os").attr("environ"); }

template <class... A>
void log(int level, const char* format, const A&... args) {
  glue::log_format(logger(), level, format, args...);
}

// sys.exit(status); returns only when sys.exit was replaced by something that does not raise.
void exit_with(py::handle status) { glue::call(global("sys").attr("exit"), status); }

[[noreturn]] void raise_errno(int err) {
  errno = err;
  PyErr_SetFromErrno(PyExc_OSError);
  throw py::error_already_set();
}

void check_signals() {
  if (PyErr_CheckSignals() < 0) throw py::error_already_set();
}

void close_fd(int fd) {
  if (::close(fd) < 0 && errno != EINTR) raise_errno(errno);
}

void drain_wakeup() {
  char buf[64];
  while (::read(g_wake_r, buf, sizeof buf) > 0) {
  }
}

// Waits without the GIL until one of `fds` is readable (data or hang-up), a
// signal comes, or `timeout_ms` passes (-1: no limit). The caller runs the
// pending signal handlers (check_signals) before it waits again.
void wait_any(std::vector<pollfd>& fds, int timeout_ms) {
  bool wake = g_wake_r >= 0;
  if (wake) fds.push_back({g_wake_r, POLLIN, 0});
  int r, err;
  {
    py::gil_scoped_release nogil;
    r = ::poll(fds.data(), fds.size(), timeout_ms);
    err = errno;
  }
  bool woke = wake && r > 0 && fds.back().revents;
  if (wake) fds.pop_back();
  if (r < 0) {
    if (err != EINTR) raise_errno(err);
    for (auto& p : fds) p.revents = 0;
  }
  if (woke) drain_wakeup();
}

// ---------------------------------------------------------------- child handle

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
  py::object returncode() const { return d["returncode"]; }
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
      std::vector<pollfd> fds{{fd, POLLIN, 0}};
      wait_any(fds, -1);
      continue;
    }
    // No pidfd: wait without collecting, through the interpreter (it runs the
    // signal handlers on EINTR); the collection itself happens in try_reap.
    py::object os = global("os");
    try {
      os.attr("waitid")(os.attr("P_PID"), ChildState(self).pid(), py::int_(WEXITED | WNOWAIT));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ChildProcessError)) throw;
      if (!try_reap(self)) throw;
    }
  }
  return ChildState(self).returncode();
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
    auto [self, args, pid, pidfd] = a.params<4>();
    py::dict d = glue::dict_of(self);
    d["args"] = args;
    d["pid"] = glue::to_int(pid, "pid");
    d["returncode"] = py::none();
    d["_pidfd"] = glue::to_int(pidfd, "pidfd");
    return py::none();
  });
  c.method("poll", {"self"}, [](Call& a) {
    auto [self] = a.params<1>();
    try_reap(self);
    return ChildState(self).returncode();
  }, "The return code once the child has ended, else None.");
  c.method("wait", {"self"}, [](Call& a) {
    auto [self] = a.params<1>();
    return child_wait(self);
  }, "Wait for the child to end and return its return code.");
  c.method("send_signal", {"self", "sig"}, [](Call& a) {
    auto [self, sig] = a.params<2>();
    return py::object(py::bool_(child_send_signal(self, glue::to_int(sig, "sig").cast<int>())));
  }, "Send a signal unless the child's exit has been collected; True when sent.");
  c.method("terminate", {"self"}, [](Call& a) {
    auto [self] = a.params<1>();
    return py::object(py::bool_(child_send_signal(self, SIGTERM)));
  }, "Send SIGTERM unless the child's exit has been collected.");
  c.method("__del__", {"self"}, [](Call& a) {
    auto [self] = a.params<1>();
    ChildState c(self);
    if (c.d.contains("_pidfd") && c.pidfd() >= 0) {
      ::close(c.pidfd());
      c.d["_pidfd"] = py::int_(-1);
    }
    return py::none();
  });
  c.build();
}

// ---------------------------------------------------------------- what is left of a run

struct Process {
  pid_t pid;
  bool zombie;
};

// One look at /proc: the live processes of group `pgid`, and the children of
// this process (orphans handed to it as their subreaper, zombies included).
void scan_processes(pid_t pgid, std::vector<Process>* group, std::vector<Process>* orphans) {
  pid_t self = ::getpid();
  DIR* dir = ::opendir("/proc");
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    char path[64], buf[512];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    const char* paren = std::strrchr(buf, ')');  // the command name may hold anything
    char state;
    long ppid, pgrp;
    if (!paren || std::sscanf(paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    bool zombie = state == 'Z' || state == 'X';
    if (pgrp == pgid && !zombie) group->push_back({static_cast<pid_t>(pid), zombie});
    if (ppid == self) orphans->push_back({static_cast<pid_t>(pid), zombie});
  }
  ::closedir(dir);
}

// True when group `pgid` has no member, not even a zombie, and this process
// has no child: two system calls, where a look at /proc reads every process.
bool nothing_left(pid_t pgid) {
  if (::kill(-pgid, 0) == 0 || errno != ESRCH) return false;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

// Ends what is left of a run whose child (the leader of group `pgid`) has
// ended: SIGTERM, then SIGKILL for what still lives after the grace period;
// orphans are collected. Bounded: after SIGKILL it waits one more grace period
// at most. Runs without the GIL.
void end_leftovers(pid_t pgid) {
  using Clock = std::chrono::steady_clock;
  py::gil_scoped_release nogil;
  int sig = SIGTERM;
  std::vector<pid_t> signalled;
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(kLeftoverGrace));
  for (;;) {
    if (nothing_left(pgid)) return;
    std::vector<Process> group, orphans;
    scan_processes(pgid, &group, &orphans);
    bool live = !group.empty();
    for (const Process& p : orphans) {
      if (p.zombie) {
        int status;
        ::waitpid(p.pid, &status, WNOHANG);
        continue;
      }
      live = true;
      // Our own uncollected child: its id cannot have been taken by another process.
      if (std::find(signalled.begin(), signalled.end(), p.pid) == signalled.end()) {
        ::kill(p.pid, sig);
        signalled.push_back(p.pid);
      }
    }
    if (!live) return;
    if (!group.empty()) ::kill(-pgid, sig);  // a live member holds the group's id
    if (Clock::now() >= deadline) {
      if (sig == SIGKILL) return;
      sig = SIGKILL;
      signalled.clear();
      deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(kLeftoverGrace));
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kLeftoverTickMs));
  }
}

// ---------------------------------------------------------------- starting the child

std::string fs_bytes(py::handle text) {
  return glue::call(global("os").attr("fsencode"), text).cast<std::string>();
}

// Adds "close every descriptor from `low` on" to the child's actions.
void close_from(posix_spawn_file_actions_t* actions, int low) {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  posix_spawn_file_actions_addclosefrom_np(actions, low);
#else
  // Older C libraries: close what is open now and would survive the exec.
  for (py::handle name : global("os").attr("listdir")("/proc/self/fd")) {
    int fd = std::stoi(glue::str(name));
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
// environment, working directory and standard streams, in a process group of
// its own, and with exactly one more descriptor: `keep_fd`, under its own
// number. OSError on failure.
py::object spawn_child(py::handle args, int keep_fd) {
  std::vector<std::string> argv_s;
  for (py::handle w : args) argv_s.push_back(fs_bytes(w));
  if (argv_s.empty()) raise_errno(ENOENT);
  std::vector<std::string> env_s;
  for (auto item : environ().attr("items")()) {
    auto [key, value] = glue::unpack_pair(item);
    env_s.push_back(fs_bytes(key) + "=" + fs_bytes(value));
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
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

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
  return glue::call(global("_ChildProcess"), py::list(glue::borrow(args.ptr())), py::int_(pid),
                    py::int_(pidfd));
}

// ---------------------------------------------------------------- clean-up

// True when `path` must not be removed: no text, the empty text, a symbolic
// link, or "/", the home directory or the directory under which the jobs'
// directories lie, told by identity (lstat: nothing is resolved through a
// link that may be swapped meanwhile). `*missing` when there is nothing to remove.
bool refused(py::handle path, bool* missing) {
  *missing = false;
  if (!PyUnicode_Check(path.ptr()) || glue::size(path) == 0) return true;
  py::object os = global("os");
  py::object st;
  try {
    st = os.attr("lstat")(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
    *missing = true;
    return false;
  }
  if (glue::truthy(global("stat").attr("S_ISLNK")(st.attr("st_mode")))) return true;
  py::object ospath = os.attr("path");
  py::object forbidden[] = {py::str("/"), ospath.attr("expanduser")("~"),
                            global("get_checkpoints_rootdir")()};
  for (py::handle f : forbidden) {
    try {
      if (glue::truthy(ospath.attr("samestat")(st, os.attr("stat")(f)))) return true;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
    }
  }
  return false;
}

// Removes the job's checkpoint directory with everything in it and follows no
// symbolic link. Refused paths, a directory that is still there afterwards and
// any system error are a warning; nothing here ends the job's clean-up.
void remove_checkpoint_dir() {
  py::object path = global("get_config_checkpoints_topdir")();
  try {
    // Without trailing slashes, so that no call resolves a last component that is a link.
    py::object target = path;
    if (PyUnicode_Check(path.ptr())) {
      py::object stripped = path.attr("rstrip")("/");
      if (glue::size(stripped) > 0) target = stripped;
    }
    bool missing;
    if (refused(target, &missing)) {
      log(glue::WARNING, kNotRemoving, path);
      return;
    }
    if (missing) return;
    global("shutil").attr("rmtree")(target, py::arg("ignore_errors") = true);
    if (glue::truthy(global("os").attr("path").attr("lexists")(target))) log(glue::WARNING, kNotRemoved, path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    log(glue::WARNING, kNotRemovedBecause, path, e.value());
  }
}

// ---------------------------------------------------------------- command line

py::object add_option(py::handle parser, std::initializer_list<const char*> names, py::dict kw) {
  py::tuple t(names.size());
  size_t i = 0;
  for (const char* n : names) t[i++] = py::str(n);
  return parser.attr("add_argument")(*t, **kw);
}

py::object parse_cmdline(Call&) {
  py::object argparse = global("argparse");
  py::object builtins = global("builtins");
  py::object parser = argparse.attr("ArgumentParser")(py::arg("prog") = kProg,
                                                      py::arg("description") = kDescription);
  add_option(parser, {"--without-tvk"},
             glue::kwargs({{"action", py::str("store_true")}, {"help", py::str(kHelpWithoutTvk)}}));
  add_option(parser, {"--history-path"},
             glue::kwargs({{"type", builtins.attr("str")}, {"help", py::str(kHelpHistoryPath)}}));
  add_option(parser, {"--checkpoints-topdir"},
             glue::kwargs({{"type", builtins.attr("str")}, {"help", py::str(kHelpCheckpointsTopdir)}}));
  glue::add_version_option(parser, global("_VersionAction"), kProg);
  add_option(parser, {"args"}, glue::kwargs({{"nargs", py::str("+")}, {"help", py::str(kHelpArgs)}}));
  py::object argv = global("sys").attr("argv");
  // As parse_args, with a word on where a command's own options go.
  auto [ns, extra] = glue::unpack_pair(parser.attr("parse_known_args")(argv[py::slice(1, PY_SSIZE_T_MAX, 1)]));
  if (glue::truthy(extra)) parser.attr("error")(glue::format(kUnrecognized, py::str(" ").attr("join")(extra)));
  py::list args(ns.attr("args"));

  py::object job_env;
  py::object first = args[0];
  if (PyUnicode_Check(first.ptr()) && glue::eq(first, py::str(kTorchrun))) {
    py::object scan = argparse.attr("ArgumentParser")(py::arg("prog") = kTorchrun,
                                                      py::arg("description") = kTorchrunDescription);
    py::object int_t = builtins.attr("int"), str_t = builtins.attr("str");
    add_option(scan, {"--nnodes"},
               glue::kwargs({{"type", int_t}, {"default", py::int_(1)}, {"help", py::str(kHelpNnodes)}}));
    add_option(scan, {"--nproc-per-node", "--nproc_per_node"},
               glue::kwargs({{"type", int_t}, {"default", py::int_(1)}, {"help", py::str(kHelpNprocPerNode)}}));
    add_option(scan, {"--rdzv-id", "--rdzv_id"},
               glue::kwargs({{"type", str_t}, {"default", py::str("none")}, {"help", py::str(kHelpRdzvId)}}));
    add_option(scan, {"--rdzv-endpoint", "--rdzv_endpoint"},
               glue::kwargs({{"type", str_t}, {"default", py::str("")}, {"help", py::str(kHelpRdzvEndpoint)}}));
    py::object known =
        glue::unpack_pair(scan.attr("parse_known_args")(args[py::slice(1, PY_SSIZE_T_MAX, 1)])).first;
    global("set_distributed_backend")(kTorchrun);
    py::object nnodes = known.attr("nnodes");
    job_env = global("TorchrunEnvironment")(
        py::arg("nprocs") = glue::mul(known.attr("nproc_per_node"), nnodes), py::arg("nnodes") = nnodes,
        py::arg("job_spec") = glue::format(kJobSpec, known.attr("rdzv_id"), known.attr("rdzv_endpoint")),
        py::arg("nreqs") = nnodes);
  } else {
    job_env = global("GenericJobEnvironment")();
  }

  py::object env = environ();
  if (glue::truthy(ns.attr("without_tvk"))) env[global("ENVKEY_WITHOUT_TVK")] = py::str("1");
  py::object history = ns.attr("history_path");
  if (!history.is_none() && glue::size(history) > 0) env[global("ENVKEY_HISTORY_PATH")] = history;
  py::object topdir = ns.attr("checkpoints_topdir");
  if (!topdir.is_none() && glue::size(topdir) > 0) env[global("ENVKEY_CHECKPOINTS_TOPDIR")] = topdir;
  return py::make_tuple(args, job_env);
}

// ---------------------------------------------------------------- job creation

py::object init_tvk_client(Call& a) {
  auto [job_env] = a.params<1>();
  py::object job_id = global("set_new_job_id")();
  auto [address, port] = glue::unpack_pair(global("get_config_server_addr_port")());
  py::object env = environ();
  if (!glue::truthy(global("get_config_without_tvk")())) {
    py::object client = global("new_client")(py::str(job_id), address, port);
    py::object reply = client.attr("CreateJob")(job_env);
    py::object job_uuid = global("uuid").attr("UUID")(reply.attr("job_uuid"));
    env[global("ENVKEY_JOB_UUID")] = py::str(job_uuid);
    // The job's secret: the child's calls carry it. Never logged.
    env[global("ENVKEY_JOB_TOKEN")] = py::str(py::getattr(reply, "job_token", py::str("")));
    return py::make_tuple(job_uuid, client);
  }
  // Without the service the job id is the launcher's own, so the checkpoint
  // directory named after it is this job's and no inherited job's.
  py::object client = global("NoopClient")();
  client.attr("CreateJob")(job_env);
  env[global("ENVKEY_JOB_UUID")] = py::str(job_id);
  env[global("ENVKEY_JOB_TOKEN")] = py::str("");
  return py::make_tuple(job_id, client);
}

// One line for an error of job creation: a gRPC error's details, else its text.
py::object describe(py::handle error) {
  py::object details = py::getattr(error, "details", py::none());
  if (PyCallable_Check(details.ptr())) {
    py::object text = glue::call(details);
    if (!text.is_none()) return text;
  }
  py::str text = py::str(error);
  return glue::size(text) > 0 ? py::object(text) : py::object(py::type::of(error).attr("__name__"));
}

// ---------------------------------------------------------------- messages

py::object handle_message(Call& a) {
  auto [message] = a.params<1>();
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
  if (glue::truthy(global("is_gpu_uuid")(message))) {
    log(glue::INFO, kWillUse, message);
    env[global("ENVKEY_GPUID")] = message;
    return py::bool_(false);
  }
  return py::bool_(true);
}

// ---------------------------------------------------------------- signals

[[noreturn]] void raise_interrupted() {
  PyErr_SetNone(global("_Interrupted").ptr());
  throw py::error_already_set();
}

py::object make_signal_handler(Call& a) {
  auto [tvk_client, proc] = a.params<2>();
  (void)tvk_client;  // the clean-up uses the job's client, which this is
  py::object bound = glue::borrow(proc.ptr());
  return glue::function(
      glue::str(global.module().attr("__name__")), "_signal_handler.<locals>.handler", {"sig_num", "frame"},
      [bound](Call& c) -> py::object {
        auto [sig_num, frame] = c.params<2>();
        Interrupt& s = interrupt();
        if (s.finishing || s.sig != 0) return py::none();
        s.sig = glue::to_int(sig_num, "sig_num").cast<int>();
        s.proc = bound;
        raise_interrupted();
      });
}

py::object polling(Call& a) {
  auto [proc, interval, stop] = a.params<3>();
  py::float_ seconds = glue::to_float(interval, "interval");
  py::object sigusr1 = global("signal").attr("SIGUSR1");
  for (;;) {
    if (stop.is_none())
      global("time").attr("sleep")(seconds);
    else if (glue::truthy(stop.attr("wait")(seconds)))
      return py::none();
    py::object sent = proc.attr("send_signal")(sigusr1);
    if (sent.ptr() == Py_False) return py::none();  // the child's exit has been collected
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

void install(const char* sig, py::handle handler) {
  py::object signal = global("signal");
  signal.attr("signal")(signal.attr(sig), handler);
}

// ---------------------------------------------------------------- one run

// One run of the command; replaced by the next.
struct Run {
  py::object proc = py::none();    // the child handle, once started
  int rfd = -1;                    // read end of this run's pipe, until the child has ended
  py::object poller = py::none();  // automatic mode: the SIGUSR1 thread and its stop event
  py::object stop = py::none();
  bool ended = false;              // the child and what is left of it have ended

  Run() = default;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() { close_pipe(); }
  void close_pipe() {
    if (rfd >= 0) ::close(rfd);
    rfd = -1;
  }
};

void stop_poller(Run& run) {
  if (run.poller.is_none()) return;
  run.stop.attr("set")();
  run.poller.attr("join")();
  run.poller = py::none();
}

// The end of a run, wherever it ends: the poller stops, a child still running
// is terminated and waited for, then what is left of it ends too.
void end_run(Run& run) {
  stop_poller(run);
  if (run.proc.is_none() || run.ended) return;
  stop_child(run.proc);
  run.close_pipe();
  end_leftovers(ChildState(run.proc).pid());
  run.ended = true;
}

// The bytes of one message, of which the first `cap` are kept.
struct MessageBytes {
  std::string kept;
  size_t cap;
  void add(const char* data, size_t n) {
    if (kept.size() < cap) kept.append(data, std::min(n, cap - kept.size()));
  }
};

struct Job {
  py::list args;
  bool enable_auto = false;
  bool use_restart = false;
  py::object client = py::none();
  std::unique_ptr<Run> run;
};

// How often the launcher looks at its client's lease while the child runs.
constexpr int kLeaseTickMs = 250;

// Once the job's lease is lost, the GPUs are no longer the child's: it is
// killed at once, and the client's error (one line) ends the launcher.
void check_lease(Job& job, Run& run) {
  if (!py::hasattr(job.client, "lease_lost")) return;
  py::object lost = job.client.attr("lease_lost")();
  if (!PyExceptionInstance_Check(lost.ptr())) return;  // None, or a stand-in client's answer
  if (!try_reap(run.proc)) child_send_signal(run.proc, SIGKILL);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(lost.ptr())), lost.ptr());
  throw py::error_already_set();
}

// Drains the run's pipe until its child has ended and returns what it held
// then (the framing is told in tovik.env). In automatic mode a first
// STATUS_JOB_START is taken as soon as its bytes are in, and the poller starts.
std::string take_messages(Job& job, Run& run) {
  size_t max = global("LAUNCHER_MESSAGE_MAX").cast<size_t>();
  std::string start;
  if (job.enable_auto)
    start = glue::call(global("encode_launcher_message"), global("STATUS_JOB_START")).cast<std::string>();
  bool expect_start = job.enable_auto;
  MessageBytes bytes{std::string(), start.size() + max + 1};
  auto look_for_start = [&](bool child_runs) {
    size_t n = std::min(bytes.kept.size(), start.size());
    if (bytes.kept.compare(0, n, start, 0, n) != 0) {
      expect_start = false;  // the run's only message
      return;
    }
    if (n < start.size()) return;  // not all in yet
    expect_start = false;
    bytes.kept.erase(0, start.size());
    bytes.cap = max + 1;
    log(glue::DEBUG, kReceived, global("STATUS_JOB_START"));
    if (!child_runs) return;
    run.stop = global("threading").attr("Event")();
    run.poller = global("threading").attr("Thread")(
        py::arg("target") = global("_check_gpu_utilization_polling"), py::arg("args") = py::make_tuple(run.proc),
        py::arg("kwargs") = glue::kwargs({{"stop", run.stop}}), py::arg("daemon") = true);
    run.poller.attr("start")();
  };

  std::vector<char> buf(kReadChunk);
  bool eof = false;
  for (;;) {
    check_signals();
    if (try_reap(run.proc)) break;
    std::vector<pollfd> fds;
    if (!eof) fds.push_back({run.rfd, POLLIN, 0});
    int pidfd = ChildState(run.proc).pidfd();
    if (pidfd >= 0) fds.push_back({pidfd, POLLIN, 0});
    wait_any(fds, pidfd >= 0 ? kLeaseTickMs : kNoPidfdTickMs);
    check_lease(job, run);
    if (eof || !fds[0].revents) continue;
    ssize_t n = ::read(run.rfd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      raise_errno(errno);
    }
    if (n == 0) eof = true;
    bytes.add(buf.data(), static_cast<size_t>(n));
    if (expect_start) look_for_start(true);
  }
  // What the pipe holds now, and no more: a grandchild may keep writing.
  int avail = 0;
  if (!eof && ::ioctl(run.rfd, FIONREAD, &avail) < 0) avail = 0;
  while (avail > 0) {
    ssize_t n = ::read(run.rfd, buf.data(), std::min(buf.size(), static_cast<size_t>(avail)));
    if (n <= 0) break;
    bytes.add(buf.data(), static_cast<size_t>(n));
    avail -= static_cast<int>(n);
  }
  run.close_pipe();
  if (expect_start) look_for_start(false);
  return bytes.kept;
}

struct RunResult {
  enum Kind {
    kNotStarted,     // the pipe, the start or the close failed (logged)
    kAnotherDevice,  // started again with the device of the message
    kJobEndOnCpu,    // STATUS_JOB_EXIT: once more, on the CPU
    kEnd,            // the job ends with the child's return code
  } kind;
  py::object returncode = py::none();
  bool release = false;  // restart mode: the device of the run is given back first
};

// Starts the run's child; false (after the ERROR record) when the pipe, the start or the close failed.
bool start_run(Job& job, Run& run) {
  try {
    auto [r, w] = glue::unpack_pair(global("open_pipe_for_child_write")());
    run.rfd = r.cast<int>();
    int wfd = w.cast<int>();
    try {
      run.proc = spawn_child(job.args, wfd);
    } catch (py::error_already_set&) {
      ::close(wfd);
      throw;
    }
    close_fd(wfd);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    end_run(run);
    py::object strerror = e.value().attr("strerror");
    log(glue::ERROR, kFailedToExecute, py::str(" ").attr("join")(job.args),
        strerror.is_none() ? py::str(e.value()) : py::str(strerror));
    return false;
  }
  return true;
}

RunResult run_once(Job& job) {
  job.run.reset();
  job.run = std::make_unique<Run>();
  Run& run = *job.run;
  if (!start_run(job, run)) return {RunResult::kNotStarted};
  py::object handler = global("_signal_handler")(job.client, run.proc);
  install("SIGTERM", handler);
  install("SIGINT", handler);
  install("SIGHUP", handler);

  std::string bytes = take_messages(job, run);
  end_run(run);
  RunResult result{RunResult::kEnd, ChildState(run.proc).returncode()};
  py::object message = glue::call(global("decode_launcher_message"), py::bytes(bytes));
  if (message.is_none()) {
    log(glue::WARNING, kOverlong, global("LAUNCHER_MESSAGE_MAX"));
    return result;
  }
  log(glue::DEBUG, kReceived, message);
  py::object gpuid_key = global("ENVKEY_GPUID");
  py::object last_device = job.use_restart ? py::object(environ()[gpuid_key]) : py::none();
  if (glue::truthy(global("_handle_message")(message))) return result;
  result.kind = glue::eq(message, global("STATUS_JOB_EXIT")) ? RunResult::kJobEndOnCpu
                                                              : RunResult::kAnotherDevice;
  if (job.use_restart) {
    py::object next_device = environ()[gpuid_key];
    result.release = glue::ne(last_device, next_device) && glue::truthy(global("is_gpu_uuid")(last_device));
  }
  return result;
}

// ---------------------------------------------------------------- main

enum class Ending {
  kSetUpFailed,  // the first device or the first start failed: DeleteJob only
  kChildEnded,   // the child's return code
  kSignal,       // 128 + the signal
};

// The one clean-up, for every end of the job; ends the launcher.
void finish(Job& job, Ending ending, py::object status) {
  Interrupt& s = interrupt();
  s.finishing = true;
  if (ending == Ending::kSignal) {
    log(glue::INFO, kReceivedSignal, global("signal").attr("Signals")(s.sig).attr("name"));
    if (!s.proc.is_none()) {
      log(glue::INFO, kKill, s.proc.attr("pid"));
      stop_child(s.proc);
    }
  }
  if (job.run) end_run(*job.run);
  if (ending == Ending::kSetUpFailed) {
    job.client.attr("DeleteJob")();
    exit_with(status);
    return;
  }
  if (ending == Ending::kSignal) {
    log(glue::INFO, kReleaseAndExit);
  } else {
    if (glue::truthy(status))
      log(glue::ERROR, kExitedWithError);
    else
      log(glue::INFO, kExitedSuccessfully);
    log(glue::INFO, kReleaseBeforeExit);
  }
  job.client.attr("Release")();
  remove_checkpoint_dir();
  job.client.attr("DeleteJob")();
  exit_with(status);
}

// Steps before the job exists: the command line, automatic mode, the restart
// check and the job itself. False when the launcher has ended.
bool prepare(Job& job) {
  auto [words, job_env] = glue::unpack_pair(glue::call(global("_parse_cmdline")));
  job.args = py::list(words);
  job.enable_auto = glue::truthy(glue::call(global("get_config_enable_auto")));
  if (job.enable_auto) {
    py::list rewritten;
    rewritten.append(job.args[0]);
    rewritten.append(py::str("-m"));
    rewritten.append(py::str(kEntryModule));
    for (size_t i = 1; i < py::len(job.args); ++i) rewritten.append(job.args[i]);
    job.args = rewritten;
  }
  job.use_restart = glue::truthy(glue::call(global("get_config_use_restart")));
  if (job.use_restart && glue::truthy(glue::call(global("get_config_without_tvk")))) {
    log(glue::ERROR, kRestartWithoutTvk);
    exit_with(py::int_(1));
    return false;
  }
  try {
    job.client = glue::unpack_pair(glue::call(global("_init_tvk_client"), job_env)).second;
  } catch (py::error_already_set& e) {
    // The client's own exit, and what is no error (KeyboardInterrupt), pass as they are.
    if (!e.matches(PyExc_Exception)) throw;
    if (e.matches(PyExc_TimeoutError))
      log(glue::ERROR, kTimedOut, py::str(e.value()));
    else
      log(glue::ERROR, kJobNotCreated, describe(e.value()));
    exit_with(py::int_(1));
    return false;
  }
  return true;
}

py::object main_impl(Call&) {
  Interrupt& s = interrupt();
  s.sig = 0;
  s.proc = py::none();
  s.finishing = false;
  Job job;
  if (!prepare(job)) return py::none();

  // Orphaned descendants of the children become this process's children.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  Ending ending = Ending::kSignal;
  py::object status = py::none();
  try {
    set_up_signal_wakeup();
    install("SIGINT", global("_signal_handler")(job.client));
    if (job.use_restart) {
      if (!glue::truthy(global("set_initial_device_with_tvk")(py::arg("tvk_client") = job.client))) {
        ending = Ending::kSetUpFailed;
        status = py::int_(1);
      }
    } else {
      global("set_all_devices_visible")();
    }
    while (status.is_none()) {
      RunResult r = run_once(job);
      switch (r.kind) {
        case RunResult::kNotStarted:
          ending = Ending::kSetUpFailed;
          status = py::int_(1);
          break;
        case RunResult::kEnd:
          ending = Ending::kChildEnded;
          status = r.returncode;
          break;
        case RunResult::kAnotherDevice:
        case RunResult::kJobEndOnCpu:
          if (r.release) {
            log(glue::INFO, kReleaseDevice);
            job.client.attr("Release")();
          }
          break;
      }
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(global("_Interrupted"))) {
      // An error passes out of main; a child is never left running.
      s.finishing = true;
      if (job.run) end_run(*job.run);
      throw;
    }
    ending = Ending::kSignal;
    status = py::int_(128 + s.sig);
  }
  finish(job, ending, status);
  return py::none();
}

}  // namespace

PYBIND11_MODULE(tamber, m) {
  global.bind(m);
  std::string name = glue::str(m.attr("__name__"));
  m.doc() = kModuleDoc;

  for (const char* mod : {"argparse", "builtins", "os", "shutil", "signal", "stat", "sys", "threading",
                          "time", "uuid", "logging"})
    m.attr(mod) = py::module_::import(mod);

  py::module_ env = py::module_::import("tovik.env");
  for (const char* n :
       {"ENVKEY_GPUID", "ENVKEY_JOB_STATUS", "ENVKEY_JOB_UUID", "ENVKEY_JOB_TOKEN", "ENVKEY_WITHOUT_TVK",
        "ENVKEY_HISTORY_PATH", "ENVKEY_CHECKPOINTS_TOPDIR", "STATUS_JOB_EXIT", "STATUS_ALLOC_CPU",
        "STATUS_JOB_START", "LAUNCHER_MESSAGE_MAX", "encode_launcher_message", "decode_launcher_message",
        "get_config_log_level", "get_config_server_addr_port", "get_config_use_restart",
        "get_config_enable_auto", "get_config_checkpoints_topdir", "get_config_without_tvk",
        "open_pipe_for_child_write", "set_new_job_id", "set_all_devices_visible",
        "set_initial_device_with_tvk", "set_distributed_backend", "is_gpu_uuid", "get_checkpoints_rootdir"})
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

  // Raised by the SIGINT / SIGTERM handler to break off what main is doing.
  m.attr("_Interrupted") = glue::steal(PyErr_NewExceptionWithDoc(
      (name + "._Interrupted").c_str(), "SIGINT or SIGTERM came: the job ends.", PyExc_BaseException, nullptr));
  build_child_class(m);
  glue::build_version_action(m);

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
      "A SIGINT/SIGTERM handler bound to the client and, when given, the child; it records the signal.");
  m.attr("_check_gpu_utilization_polling") = glue::function(
      name, "_check_gpu_utilization_polling",
      {"proc", Param("interval", py::float_(kPollingInterval)), Param("stop", py::none())}, polling,
      "Send SIGUSR1 to the child every `interval` seconds until its exit has been collected or `stop` "
      "(an Event) is set.");
  py::object main = glue::function(name, "main", {}, main_impl,
                                   "Run the command line's program as a job of the Halvex service.");
  m.attr("main") = m.attr("record_history")(main);
}
