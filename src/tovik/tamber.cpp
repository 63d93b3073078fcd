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
// Processes (the child handle, the start of a command, what is left of a
// run when it ends) are tamber/process.hpp's.
#include "glue/glue.hpp"
#include "tovik/tamber/process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace tamber;
using glue::Call;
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
// The end of the help: the variables that choose the mode and the service, one line each.
constexpr const char* kHelpEnvironment =
    "environment:\n"
    "  %s=1   restart mode: each new device starts the command again\n"
    "  %s=1   automatic mode: a PyTorch program written without the library\n"
    "  %s=1   without the Halvex service (as --without-tvk)\n"
    "  %s     address of the Halvex service (default %s)\n"
    "  %s     port of the Halvex service (default %s)";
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
// Without a pidfd the end of the child is looked for this often while the pipe is drained.
constexpr int kNoPidfdTickMs = 50;
constexpr size_t kReadChunk = 65536;

// ---------------------------------------------------------------- module state

glue::Globals global;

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
  py::object epilog = glue::format(kHelpEnvironment, global("ENVKEY_USE_RESTART"), global("ENVKEY_ENABLE_AUTO"),
                                   global("ENVKEY_WITHOUT_TVK"), global("ENVKEY_SERVER_ADDR"),
                                   global("DEFAULT_SERVER_ADDR"), global("ENVKEY_SERVER_PORT"),
                                   global("DEFAULT_SERVER_PORT"));
  py::object parser = argparse.attr("ArgumentParser")(
      py::arg("prog") = kProg, py::arg("description") = kDescription, py::arg("epilog") = epilog,
      py::arg("formatter_class") = argparse.attr("RawDescriptionHelpFormatter"));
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
    py::object sent = proc.attr("signal_listeners")(sigusr1);
    if (sent.ptr() == Py_False) return py::none();  // the child's exit has been collected
  }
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
  end_leftovers(child_pid(run.proc));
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
    int pidfd = child_pidfd(run.proc);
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
  RunResult result{RunResult::kEnd, child_returncode(run.proc)};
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

// Where automatic mode puts "-m" and the entry module in the command: right
// after the first word; for torchrun, in the script's place, after torchrun's
// own options, which torchrun would otherwise hand to the entry module. The
// script is found by torchrun's own parser, in a short-lived process of its
// own, so that the launcher never holds torch (some 200 MB). When torch is
// missing, the words do not parse (torchrun then says why), or the command runs
// no Python script (--module, --no-python): right after the first word.
size_t entry_module_place(py::list args) {
  py::object first = args[0];
  if (!PyUnicode_Check(first.ptr()) || !glue::eq(first, py::str(kTorchrun))) return 1;
  long at = in_child_process([&]() -> long {
    py::object ns = glue::unpack_pair(glue::import("torch.distributed.run").attr("get_args_parser")().attr(
        "parse_known_args")(args[py::slice(1, PY_SSIZE_T_MAX, 1)])).first;
    if (glue::truthy(py::getattr(ns, "module", py::none())) || glue::truthy(py::getattr(ns, "no_python", py::none())))
      return 1;
    long n = static_cast<long>(py::len(args)), rest = static_cast<long>(py::len(ns.attr("training_script_args")));
    long place = n - rest - 1;
    return place >= 1 && glue::eq(args[py::int_(place)], ns.attr("training_script")) ? place : 1;
  }, 1);
  return at >= 1 && static_cast<size_t>(at) < py::len(args) ? static_cast<size_t>(at) : 1;
}

// Steps before the job exists: the command line, automatic mode, the restart
// check and the job itself. False when the launcher has ended.
bool prepare(Job& job) {
  auto [words, job_env] = glue::unpack_pair(glue::call(global("_parse_cmdline")));
  job.args = py::list(words);
  job.enable_auto = glue::truthy(glue::call(global("get_config_enable_auto")));
  if (job.enable_auto) {
    size_t at = entry_module_place(job.args);
    py::list rewritten;
    for (size_t i = 0; i < at; ++i) rewritten.append(job.args[i]);
    rewritten.append(py::str("-m"));
    rewritten.append(py::str(kEntryModule));
    for (size_t i = at; i < py::len(job.args); ++i) rewritten.append(job.args[i]);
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
    // Ctrl-C while the client waits for the service: nothing to clean up yet.
    if (e.matches(PyExc_KeyboardInterrupt)) {
      exit_with(py::int_(128 + SIGINT));
      return false;
    }
    // The client's own exit passes as it is.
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

  become_subreaper();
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
        "ENVKEY_HISTORY_PATH", "ENVKEY_CHECKPOINTS_TOPDIR", "ENVKEY_USE_RESTART", "ENVKEY_ENABLE_AUTO",
        "ENVKEY_SERVER_ADDR", "ENVKEY_SERVER_PORT", "DEFAULT_SERVER_ADDR", "DEFAULT_SERVER_PORT", "STATUS_JOB_EXIT", "STATUS_ALLOC_CPU",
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
      "Send SIGUSR1 to the child (under torchrun: to its workers) every `interval` seconds until its "
      "exit has been collected or `stop` "
      "(an Event) is set.");
  py::object main = glue::function(name, "main", {}, main_impl,
                                   "Run the command line's program as a job of the Halvex service.");
  m.attr("main") = m.attr("record_history")(main);
}
