// The launcher's process plumbing: the child handle (pidfd, waitid), the
// start of a command (posix_spawn), what is left of a run (/proc, the
// subreaper) and the waits that a signal breaks off. tamber.cpp holds the job
// protocol on top of it; process.hpp tells what each part promises.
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
#include "tovik/tamber/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace tamber {

using glue::Call;
using glue::ClassBuilder;
using glue::Param;

namespace {

// Seconds that what is left of a run has between SIGTERM and SIGKILL.
constexpr double kLeftoverGrace = 5.0;
constexpr int kLeftoverTickMs = 20;

int g_wake_r = -1;  // read end of the signal wake-up pipe, once set up
py::handle g_child_class;  // _ChildProcess, made by build_child_class

void drain_wakeup() {
  char buf[64];
  while (::read(g_wake_r, buf, sizeof buf) > 0) {
  }
}

}  // namespace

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

namespace {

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

}  // namespace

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
    py::object os = glue::import("os");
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
  c.method("signal_listeners", {"self", "sig"}, [](Call& a) {
    auto [self, sig] = a.params<2>();
    return py::object(py::bool_(signal_listeners(self, glue::to_int(sig, "sig").cast<int>())));
  }, "Send a signal to the processes of the run that listen for it (see process.hpp); False once the "
     "child's exit has been collected.");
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
  g_child_class = py::object(m.attr("_ChildProcess")).release();
}

pid_t child_pid(py::handle proc) { return ChildState(proc).pid(); }
int child_pidfd(py::handle proc) { return ChildState(proc).pidfd(); }
py::object child_returncode(py::handle proc) { return ChildState(proc).returncode(); }

// ---------------------------------------------------------------- work in a child process

long in_child_process(const std::function<long()>& fn, long fallback) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) raise_errno(errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    raise_errno(err);
  }
  if (pid == 0) {
    PyOS_AfterFork_Child();
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, 2);
    long result = fallback;
    try {
      result = fn();
    } catch (py::error_already_set&) {
      // The parent takes the fallback; this process ends here in any case.
    }
    ssize_t n = ::write(fds[1], &result, sizeof result);
    (void)n;
    ::_exit(0);
  }
  ::close(fds[1]);
  long result = fallback;
  ssize_t n;
  {
    py::gil_scoped_release nogil;
    do {
      n = ::read(fds[0], &result, sizeof result);
    } while (n < 0 && errno == EINTR);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(fds[0]);
  return n == static_cast<ssize_t>(sizeof result) ? result : fallback;
}

// ---------------------------------------------------------------- what is left of a run

void become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

namespace {

struct Process {
  pid_t pid;
  bool zombie;
};

struct ProcStat {
  pid_t pid, ppid, pgrp;
  bool zombie;
};

// One look at /proc: every process's id, parent, group and whether it has ended.
std::vector<ProcStat> list_processes() {
  std::vector<ProcStat> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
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
    out.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(ppid), static_cast<pid_t>(pgrp),
                   state == 'Z' || state == 'X'});
  }
  ::closedir(dir);
  return out;
}

// The live processes of group `pgid`, and the children of this process
// (orphans handed to it as their subreaper, zombies included).
void scan_processes(pid_t pgid, std::vector<Process>* group, std::vector<Process>* orphans) {
  pid_t self = ::getpid();
  for (const ProcStat& p : list_processes()) {
    if (p.pgrp == pgid && !p.zombie) group->push_back({p.pid, p.zombie});
    if (p.ppid == self) orphans->push_back({p.pid, p.zombie});
  }
}

// True when group `pgid` has no member, not even a zombie, and this process
// has no child: two system calls, where a look at /proc reads every process.
bool nothing_left(pid_t pgid) {
  if (::kill(-pgid, 0) == 0 || errno != ESRCH) return false;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

}  // namespace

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

// ---------------------------------------------------------------- the processes that listen for a signal

namespace {

// True when process `pid` has a handler of its own for `sig`.
bool catches(pid_t pid, int sig) {
  char path[64], line[256];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = std::fopen(path, "re");
  if (!f) return false;
  unsigned long long mask = 0;
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "SigCgt: %llx", &mask) == 1;
  std::fclose(f);
  return found && ((mask >> (sig - 1)) & 1);
}

// True when process `pid` has a descriptor open on the file `dev`:`ino`.
bool holds(pid_t pid, dev_t dev, ino_t ino) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
  int dfd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  DIR* dir = ::fdopendir(dfd);
  if (!dir) {
    ::close(dfd);
    return false;
  }
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    struct stat st;
    if (e->d_name[0] != '.' && ::fstatat(dfd, e->d_name, &st, 0) == 0 && st.st_dev == dev && st.st_ino == ino) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool listens(pid_t pid, int sig, dev_t dev, ino_t ino) { return catches(pid, sig) && holds(pid, dev, ino); }

// The nearest descendants of `root` that listen: a listener's own descendants
// (forked helpers, which inherit its handlers and descriptors) are not looked at.
std::vector<pid_t> nearest_listeners(pid_t root, int sig, dev_t dev, ino_t ino) {
  std::vector<ProcStat> all = list_processes();
  std::vector<pid_t> found, level{root};
  while (!level.empty()) {
    std::vector<pid_t> next;
    for (const ProcStat& p : all) {
      if (p.zombie || std::find(level.begin(), level.end(), p.ppid) == level.end()) continue;
      (listens(p.pid, sig, dev, ino) ? found : next).push_back(p.pid);
    }
    level.swap(next);
  }
  return found;
}

}  // namespace

bool signal_listeners(py::handle proc, int sig) {
  ChildState c(proc);
  if (c.reaped()) return false;
  py::object pipe = c.d.contains("_pipe") ? py::object(c.d["_pipe"]) : py::none();
  if (pipe.is_none() || catches(c.pid(), sig)) return child_send_signal(proc, sig);
  dev_t dev = pipe[py::int_(0)].cast<dev_t>();
  ino_t ino = pipe[py::int_(1)].cast<ino_t>();
  pid_t root = c.pid();
  py::gil_scoped_release nogil;
  for (pid_t pid : nearest_listeners(root, sig, dev, ino)) {
    int fd = pidfd_open(pid);
    if (fd < 0) continue;
    // From here on the pidfd holds the process that is checked: one that took
    // the id after the look at /proc is checked in its place, and one that
    // ended since is not signalled.
#ifdef SYS_pidfd_send_signal
    if (listens(pid, sig, dev, ino)) ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
#endif
    ::close(fd);
  }
  return true;
}

// ---------------------------------------------------------------- starting the child

namespace {

std::string fs_bytes(py::handle text) {
  return glue::call(glue::import("os").attr("fsencode"), text).cast<std::string>();
}

// Adds "close every descriptor from `low` on" to the child's actions.
void close_from(posix_spawn_file_actions_t* actions, int low) {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  posix_spawn_file_actions_addclosefrom_np(actions, low);
#else
  // Older C libraries: close what is open now and would survive the exec.
  for (py::handle name : glue::import("os").attr("listdir")("/proc/self/fd")) {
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

}  // namespace

// Starts `args` without a shell, searched on PATH, with the launcher's
// environment, working directory and standard streams, in a process group of
// its own, and with exactly one more descriptor: `keep_fd`, under its own
// number. OSError on failure.
py::object spawn_child(py::handle args, int keep_fd) {
  std::vector<std::string> argv_s;
  for (py::handle w : args) argv_s.push_back(fs_bytes(w));
  if (argv_s.empty()) raise_errno(ENOENT);
  std::vector<std::string> env_s;
  for (auto item : glue::import("os").attr("environ").attr("items")()) {
    auto [key, value] = glue::unpack_pair(item);
    env_s.push_back(fs_bytes(key) + "=" + fs_bytes(value));
  }
  std::vector<std::string> candidates;
  const std::string& file = argv_s[0];
  if (file.empty()) raise_errno(ENOENT);
  if (file.find('/') != std::string::npos) {
    candidates.push_back(file);
  } else {
    for (py::handle dir : glue::import("os").attr("get_exec_path")()) {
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
  py::object proc = glue::call(g_child_class, py::list(glue::borrow(args.ptr())), py::int_(pid),
                               py::int_(pidfd));
  struct stat st;
  if (keep_fd >= 0 && ::fstat(keep_fd, &st) == 0)
    glue::dict_of(proc)["_pipe"] = py::make_tuple(py::int_(st.st_dev), py::int_(st.st_ino));
  return proc;
}

// The interpreter writes a byte here for every signal it catches, so a wait in
// poll() wakes for a signal that arrived just before it started.
void set_up_signal_wakeup() {
  if (g_wake_r >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) < 0) raise_errno(errno);
  glue::import("signal").attr("set_wakeup_fd")(fds[1], py::arg("warn_on_full_buffer") = false);
  g_wake_r = fds[0];
}

}  // namespace tamber
