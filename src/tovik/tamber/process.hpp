// The launcher's process plumbing, under the job protocol of tamber.cpp.
//
// The child handle `_ChildProcess` (pid, returncode, poll, wait, send_signal,
// terminate): its return code is set before its exit is collected, and every
// signal to it is sent, without releasing the GIL, only after checking that
// the return code is unset, through a pidfd when the kernel has them. So no
// process that took a collected child's id is ever signalled.
//
// Waits (wait_any, child_wait) run without the GIL in poll() on their
// descriptors and on the interpreter's signal wake-up pipe, and run the
// pending Python signal handlers before every wait, so a signal breaks them
// off at once.
#pragma once

#include "glue/glue.hpp"

#include <poll.h>
#include <sys/types.h>

#include <functional>
#include <vector>

namespace tamber {

namespace py = pybind11;

[[noreturn]] void raise_errno(int err);  // OSError for `err`
void check_signals();                    // runs pending signal handlers; their error propagates
void close_fd(int fd);                   // OSError unless closed (EINTR counts as closed)

// Makes the interpreter write a byte to a pipe of ours for every signal it catches.
void set_up_signal_wakeup();
// Waits until one of `fds` is readable (data or hang-up), a signal comes, or
// `timeout_ms` passes (-1: no limit); revents tell which. The caller runs
// check_signals() before it waits again.
void wait_any(std::vector<pollfd>& fds, int timeout_ms);

// Defines `_ChildProcess` in module `m`.
void build_child_class(py::module_& m);
// Starts `args` without a shell, searched on PATH, with os.environ, the
// working directory and standard streams of this process, in a process group
// of its own, and with exactly one more descriptor: `keep_fd`, under its own
// number. A `_ChildProcess`; OSError on failure.
py::object spawn_child(py::handle args, int keep_fd);
bool try_reap(py::handle proc);               // true once the exit is collected; never blocks
py::object child_wait(py::handle proc);       // the return code, after the child has ended
bool child_send_signal(py::handle proc, int sig);  // false when nothing was sent
void stop_child(py::handle proc);
// Sends `sig` to the processes of the run that listen for it: the child when
// it has a handler for `sig` (or when its pipe is not known); else the nearest
// descendants of the child that have a handler for `sig` and hold the run's
// launcher pipe open (the workers of a launcher such as torchrun, which itself
// would die of the signal). Each is signalled through a pidfd after checking
// it again. False once the child's exit has been collected.
bool signal_listeners(py::handle proc, int sig);             // SIGTERM to a child still running, then wait
pid_t child_pid(py::handle proc);
int child_pidfd(py::handle proc);             // -1 without one
py::object child_returncode(py::handle proc);  // None while it runs

// Runs `fn` in a short-lived child process (a fork of this one, with its
// standard error on /dev/null) and returns its result: for work whose imports
// this process should not keep. `fallback` when the child fails (a Python error
// in it included) or is interrupted. Only while this process has one thread.
long in_child_process(const std::function<long()>& fn, long fallback);

// Orphaned descendants of the children become this process's children.
void become_subreaper();
// Ends what is left of a run whose child, the leader of group `pgid`, has
// ended: the group and this process's children get SIGTERM, then SIGKILL
// after a grace period; orphans are collected. Bounded in time; without the GIL.
void end_leftovers(pid_t pgid);

}  // namespace tamber
