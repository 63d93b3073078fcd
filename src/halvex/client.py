"""gRPC client of the Halvex service.

A client speaks for one job. `CreateJob` gives the job's secret token, which
every later call of the job carries in its metadata; a client made with the
job id that this process inherited from its launcher takes the token from the
environment, and a client made with the empty job id (a program started
without the launcher) creates a job of its own at once, so no two programs
share a job. Once it has the token, the client keeps one Attach call open on a
thread of its own, and opens it again whenever it breaks; over it, it renews
the job's lease (every min(1 s, lease / 6)) and reads the service's answers.

The client counts the lease from the moment it sent the last renewal that the
service answered, on its own monotonic clock: that moment comes before the
service received it, so the lease runs out here first. A margin before that
end, the job's hold on its GPUs is lost for good: `lease_lost()` says so,
and every later call of the job raises LeaseLost, one line that names the job,
the service and how long it was out of contact. A job that the service
dropped (its calls answered NOT_FOUND) raises the same error.

Every call but a waiting AllocRequest has a deadline. A call that finds the
service unreachable is sent again once it is back, for at most
HALVEX_CONNECT_TIMEOUT seconds (default 60) of outage; then, as when a new
client cannot connect in that time, the call raises TimeoutError with one line
that names the address, how to start the service or point at another one, and
gives the proxy advice. Left uncaught, that error is shown as its line alone,
without a traceback. A new client that finds no service says so at once, in
one line, before it waits.
"""

import atexit
import importlib
import os
import secrets
import sys
import threading
import time
import weakref


class _LazyModule:
    """Imports its module at first use and then takes its place here: grpc and the
    protocol load in about 0.1 s, which a command that never connects does not pay."""

    def __init__(self, global_name, module_name, *submodules):
        self._global_name = global_name
        self._module_name = module_name
        self._submodules = submodules

    def __getattr__(self, attr):
        # gRPC's own log lines (a lost connection, a ping unanswered) are not the
        # program's: the client says what matters in one line of its own.
        os.environ.setdefault("GRPC_VERBOSITY", "NONE")
        module = importlib.import_module(self._module_name)
        for name in self._submodules:
            importlib.import_module(name)
        globals()[self._global_name] = module
        return getattr(module, attr)


grpc = _LazyModule("grpc", "grpc", "grpc.experimental")
pb2 = _LazyModule("pb2", "halvex.proto.halvex_pb2")
pb2_grpc = _LazyModule("pb2_grpc", "halvex.proto.halvex_pb2_grpc")

CONNECT_TIMEOUT_ENV = "HALVEX_CONNECT_TIMEOUT"
DEFAULT_CONNECT_TIMEOUT = 60.0
CALL_TIMEOUT = 10.0  # seconds; every call but a waiting AllocRequest
TOKEN_METADATA_KEY = "halvex-job-token"
DEFAULT_PORT = 50151  # halvex_server's, and the client library's default

TEXT_WAITING = "Waiting up to {:g} s for halvex_server at {}: {}"
TEXT_UNREACHABLE = "No halvex_server answered at {} within {:g} s: {} {}"
TEXT_HOW = "start it ({}), or set TVK_SERVER_ADDR and TVK_SERVER_PORT to where one runs."
# A refused connection is told at once; one that stays silent, after this many seconds.
SILENT_CONNECT = 1.0
# gRPC's own log lines (a GOAWAY at a service restart, a refused connection)
# repeat what the client tells in its own lines: a job sees gRPC's errors only.
# gRPC reads the variable when it starts, at the first channel; the process's
# children do not inherit it (a service started from a job keeps its own).
GRPC_VERBOSITY_ENV = "GRPC_VERBOSITY"
GRPC_VERBOSITY = "ERROR"
TEXT_LEASE_LOST = ("Job {!r} lost its GPUs: out of contact with the Halvex server at {} for {:.1f} s, "
                   "beyond its lease of {:g} s")
TEXT_JOB_DROPPED = "Job {!r} lost its GPUs: the Halvex server at {} no longer knows it ({:.1f} s since its last renewal)"


def lease_margin(lease):
    """How long before the lease's end here the client gives the GPUs up."""
    return min(2.0, lease / 5)


def renewal_interval(lease):
    return min(1.0, lease / 6)


class LeaseLost(RuntimeError):
    """The job's hold on its GPUs is gone: its lease ran out, or the service dropped the job."""


def _channel_options():
    return [
        # Streaming calls are served on the caller's thread: the Attach call
        # runs on the client's own thread and on no thread inside gRPC.
        (grpc.experimental.ChannelOptions.SingleThreadedUnaryStream, 1),
        # Keep-alive pings find a dead service within seconds.
        ("grpc.keepalive_time_ms", 5000),
        ("grpc.keepalive_timeout_ms", 5000),
        ("grpc.http2.ping_timeout_ms", 5000),  # without it, this grpcio waits about a minute
        ("grpc.keepalive_permit_without_calls", 1),
        ("grpc.http2.max_pings_without_data", 0),
        # A service that comes back is found within a second.
        ("grpc.initial_reconnect_backoff_ms", 100),
        ("grpc.min_reconnect_backoff_ms", 100),
        ("grpc.max_reconnect_backoff_ms", 1000),
    ]


class JobEnvironment:
    """How a job runs; sent with CreateJob."""

    def to_pb2(self):
        raise NotImplementedError


class GenericJobEnvironment(JobEnvironment):
    """A single training program."""

    def to_pb2(self):
        return pb2.JobEnvironment(generic=pb2.GenericJob())

    def __repr__(self):
        return "GenericJobEnvironment()"


class TorchrunEnvironment(JobEnvironment):
    """A torchrun group: `nprocs` processes over `nnodes` nodes, `nreqs` requests per unit."""

    def __init__(self, nprocs, nnodes, job_spec, nreqs):
        self.nprocs = nprocs
        self.nnodes = nnodes
        self.job_spec = job_spec
        self.nreqs = nreqs

    def to_pb2(self):
        return pb2.JobEnvironment(torchrun=pb2.TorchrunJob(
            nprocs=self.nprocs, nnodes=self.nnodes, job_spec=self.job_spec, nreqs=self.nreqs))

    def __repr__(self):
        return (f"TorchrunEnvironment(nprocs={self.nprocs!r}, nnodes={self.nnodes!r}, "
                f"job_spec={self.job_spec!r}, nreqs={self.nreqs!r})")


def _target(address, port):
    host = f"[{address}]" if ":" in address and not address.startswith("[") else address
    return f"{host}:{int(port)}"


def connect_timeout():
    """Seconds of outage that a client waits for the service (HALVEX_CONNECT_TIMEOUT)."""
    return float(os.environ.get(CONNECT_TIMEOUT_ENV) or DEFAULT_CONNECT_TIMEOUT)


# ---------------------------------------------------------------- one-line failures

_ONE_LINE = "_halvex_one_line"
_hook_installed = False


def _shown_as_one_line(error):
    """Mark `error` so that, left uncaught, it prints as its text alone."""
    global _hook_installed
    setattr(error, _ONE_LINE, True)
    if not _hook_installed:
        _hook_installed = True
        previous = sys.excepthook

        def hook(kind, value, tb):
            if getattr(value, _ONE_LINE, False):
                if str(value):  # an interrupted wait has nothing to say
                    print(value, file=sys.stderr, flush=True)
            else:
                previous(kind, value, tb)

        sys.excepthook = hook
    return error


def _advice(address):
    try:
        from halvex.wendel import ProxySetting
        text = ProxySetting().make_suggestion(str(address))
    except Exception:  # the advice is a help, never a second failure
        return ""
    return " ".join(line.strip() for line in text.splitlines() if line.strip())


# ---------------------------------------------------------------- the client

_clients = weakref.WeakSet()


def _close_all():
    for client in list(_clients):
        client.close()


class Client:
    """Connection of one process to the Halvex service, on behalf of one job."""

    def __init__(self, job_uuid, address, port, timeout=None):
        from halvex import inherited as env

        self.job_uuid = str(job_uuid)
        self.address = address
        self.port = int(port)
        self._timeout = connect_timeout() if timeout is None else float(timeout)
        self._token = None
        self._metadata = None
        self._alloc_request = None   # (what it asked, the message) of the last AllocRequest
        self._release_request = None
        self._closed = threading.Event()
        self._detached = threading.Event()  # no more Attach calls: closed, or the job deleted
        self._lock = threading.Lock()
        self._attach_call = None
        self._attach_thread = None
        self._renewals = 0
        self._sent = {}              # renewal number -> monotonic time it was sent, unanswered
        self._lease = None           # seconds, as the service last said
        self._lease_from = None      # monotonic time of sending the last answered renewal
        self._lost = None            # LeaseLost, once the hold is gone
        self._first_answer = threading.Event()  # the lease is measured (or the Attach thread ended)
        self._started = time.monotonic()
        self._pid = os.getpid()
        told = GRPC_VERBOSITY_ENV not in os.environ
        if told:
            os.environ[GRPC_VERBOSITY_ENV] = GRPC_VERBOSITY
        try:
            self._channel = grpc.insecure_channel(_target(address, port), options=_channel_options())
            try:
                self._wait_for_the_service()
            except BaseException:
                self._channel.close()
                raise
        finally:
            if told:
                os.environ.pop(GRPC_VERBOSITY_ENV, None)
        self._stub = pb2_grpc.HalvexStub(self._channel)
        if not _clients:
            atexit.register(_close_all)
        _clients.add(self)
        if self.job_uuid == "":
            self.CreateJob(GenericJobEnvironment())  # started without the launcher: a job of its own
        elif self.job_uuid == env.get_inherited_job_id() and env.get_inherited_job_token():
            self._have_token(env.get_inherited_job_token())

    def __repr__(self):
        return f"Client(job_uuid={self.job_uuid!r}, address={self.address!r}, port={self.port!r})"

    def close(self):
        if self._closed.is_set():
            return
        self._closed.set()
        _clients.discard(self)
        if os.getpid() != self._pid:
            return  # a forked copy: the parent's connection is not ours to end
        self._detach()
        # The Attach call ends before the interpreter does: gRPC's threads of a
        # call left open at exit can hold a lock that its finaliser then waits for.
        thread = self._attach_thread
        if thread is not None and thread is not threading.current_thread():
            thread.join(2.0)
        self._channel.close()

    # Inventory

    def GetAllInitialGPUDevices(self):
        return self._call(self._stub.GetAllInitialGPUDevices, pb2.GetAllInitialGPUDevicesRequest(),
                          metadata=None)

    def GetOneUpdatedGPUDevice(self, gpu_info):
        return self._call(self._stub.GetOneUpdatedGPUDevice,
                          pb2.GetOneUpdatedGPUDeviceRequest(gpu_info=gpu_info), metadata=None)

    # The job

    def CreateJob(self, job_env):
        env = job_env.to_pb2() if job_env is not None else None
        request = pb2.CreateJobRequest(job_uuid=self.job_uuid, job_env=env,
                                       create_key=secrets.token_urlsafe(32))
        reply = self._call(self._stub.CreateJob, request)
        self.job_uuid = reply.job_uuid
        if reply.job_token:
            self._have_token(reply.job_token)
        return reply

    def DeleteJob(self):
        try:
            reply = self._call(self._stub.DeleteJob, pb2.DeleteJobRequest(job_uuid=self.job_uuid))
        except grpc.RpcError as e:
            if e.code() != grpc.StatusCode.NOT_FOUND:
                raise
            reply = pb2.DeleteJobReply()  # gone already
        self._detach()
        return reply

    def AllocRequest(self, memory_usage_hint=None, no_wait=False, num_gpus=1):
        if memory_usage_hint is None:
            key = (self.job_uuid, None, None, bool(no_wait), int(num_gpus))
        else:
            key = (self.job_uuid, memory_usage_hint["hint_type"], int(memory_usage_hint["n_bytes"]),
                   bool(no_wait), int(num_gpus))
        # A job asks the same way unit after unit: the last request's message is kept.
        kept = self._alloc_request
        if kept is not None and kept[0] == key:
            request = kept[1]
        else:
            hint = None if key[1] is None else pb2.MemoryUsageHint(hint_type=key[1], n_bytes=key[2])
            request = pb2.AllocRequestMessage(job_uuid=key[0], memory_usage_hint=hint,
                                              no_wait=key[3], num_gpus=key[4])
            self._alloc_request = (key, request)
        self.check_lease()
        reply = self._job_call(self._stub.AllocRequest, request, waiting=not no_wait)
        self.check_lease()  # a grant after the lease ran out here is not this program's to use
        return reply

    def Release(self):
        self.check_lease()
        request = self._release_request
        if request is None or request.job_uuid != self.job_uuid:
            request = self._release_request = pb2.ReleaseRequest(job_uuid=self.job_uuid)
        return self._job_call(self._stub.Release, request)

    # The lease

    def lease_lost(self):
        """The LeaseLost error once the job's hold on its GPUs is gone, else None."""
        if self._lost is None:
            start, lease = self._lease_from, self._lease
            if start is not None and time.monotonic() >= start + lease - lease_margin(lease):
                self._lose(TEXT_LEASE_LOST.format(self.job_uuid, _target(self.address, self.port),
                                                  time.monotonic() - start, lease))
        return self._lost

    def check_lease(self):
        """Raise LeaseLost once the job's hold on its GPUs is gone."""
        lost = self.lease_lost()
        if lost is not None:
            raise lost

    def _lose(self, text):
        with self._lock:
            if self._lost is None:
                self._lost = _shown_as_one_line(LeaseLost(text))
        return self._lost

    def _dropped(self):
        since = time.monotonic() - (self._lease_from if self._lease_from is not None else self._started)
        return self._lose(TEXT_JOB_DROPPED.format(self.job_uuid, _target(self.address, self.port), since))

    def _job_call(self, method, request, waiting=False):
        """A call of the job: NOT_FOUND (a job that is gone) raises LeaseLost."""
        try:
            return self._call(method, request, waiting)
        except grpc.RpcError as e:
            if e.code() != grpc.StatusCode.NOT_FOUND:
                raise
        raise self._dropped()

    # Calls

    _FALLBACK = object()

    def _call(self, method, request, waiting=False, metadata=_FALLBACK):
        if metadata is Client._FALLBACK:
            metadata = self._metadata
        timeout = None if waiting else CALL_TIMEOUT
        try:
            return method(request, timeout=timeout, metadata=metadata)
        except grpc.RpcError as e:
            if not self._retryable(e, waiting):
                raise
        return self._again(method, request, timeout, metadata, waiting)

    @staticmethod
    def _retryable(error, waiting):
        # A call of this client is never cancelled by its caller: a cancelled
        # call was cut off by the transport or the service.
        code = error.code()
        return code in (grpc.StatusCode.UNAVAILABLE, grpc.StatusCode.CANCELLED) or (
            code == grpc.StatusCode.DEADLINE_EXCEEDED and not waiting)

    def _again(self, method, request, timeout, metadata, waiting):
        """Send the call again while the service is unreachable, for at most the timeout,
        and no longer than the job's lease holds."""
        end = time.monotonic() + self._timeout
        pause = 0.05
        while True:
            self._wait_ready(end, metadata is not None)
            sent = time.monotonic()
            try:
                return method(request, timeout=timeout, metadata=metadata)
            except grpc.RpcError as e:
                if not self._retryable(e, waiting):
                    raise
            if waiting and time.monotonic() - sent > 1.0:
                end = time.monotonic() + self._timeout  # it was waiting: a new outage
            time.sleep(pause)
            pause = min(pause * 2, 1.0)

    def _wait_for_the_service(self):
        """Wait for the channel to connect; say at once, in one line, when it does not."""
        ready, answered = threading.Event(), threading.Event()

        def watch(state):
            if state == grpc.ChannelConnectivity.READY:
                ready.set()
                answered.set()
            elif state in (grpc.ChannelConnectivity.TRANSIENT_FAILURE,
                           grpc.ChannelConnectivity.SHUTDOWN):
                answered.set()

        end = time.monotonic() + self._timeout
        self._channel.subscribe(watch, try_to_connect=True)
        try:
            answered.wait(min(self._timeout, SILENT_CONNECT))
            if not ready.is_set():
                print(TEXT_WAITING.format(self._timeout, _target(self.address, self.port), self._how()),
                      file=sys.stderr, flush=True)
                ready.wait(max(0.0, end - time.monotonic()))
        except KeyboardInterrupt:
            raise _shown_as_one_line(KeyboardInterrupt()) from None
        finally:
            self._channel.unsubscribe(watch)
        if not ready.is_set():
            raise self._unreachable()

    def _how(self):
        """How to start the service that this client looks for, or to look for another one."""
        command = "halvex_server"
        if self.address not in ("127.0.0.1", "localhost"):
            command += f" --address {self.address}"
        if self.port != DEFAULT_PORT:
            command += f" --port {self.port}"
        return TEXT_HOW.format(command)
    def _wait_ready(self, end, of_job):
        """Wait until the channel is ready; TimeoutError at `end`, LeaseLost when the lease runs out first."""
        while True:
            if of_job:
                self.check_lease()
            remaining = end - time.monotonic()
            try:
                if remaining <= 0:
                    raise grpc.FutureTimeoutError()
                grpc.channel_ready_future(self._channel).result(timeout=min(remaining, 1.0))
                return
            except grpc.FutureTimeoutError:
                if remaining <= 1.0:
                    raise self._unreachable() from None

    def _unreachable(self):
        target = _target(self.address, self.port)
        return _shown_as_one_line(TimeoutError(
            TEXT_UNREACHABLE.format(target, self._timeout, self._how(), _advice(self.address)).rstrip()))

    # Attach

    def _have_token(self, token):
        self._token = token
        self._metadata = ((TOKEN_METADATA_KEY, token),)
        if self._attach_thread is None and not self._detached.is_set():
            self._attach_thread = threading.Thread(target=self._attach, name="halvex-attach",
                                                   daemon=True)
            self._attach_thread.start()
            # Measured from the start: a link that breaks at once still ends the lease here.
            self._first_answer.wait(CALL_TIMEOUT)

    def _attach(self):
        """Keep one Attach call open, renewing the lease, until the client closes or the job is gone."""
        try:
            self._attached()
        finally:
            with self._lock:
                self._attach_call = None
            self._first_answer.set()

    def _attached(self):
        pause = 0.05
        while not self._detached.is_set():
            call = self._stub.Attach(self._renewing(), metadata=self._metadata, wait_for_ready=True)
            with self._lock:
                self._attach_call = call
            if self._detached.is_set():
                call.cancel()
                return
            opened = time.monotonic()
            try:
                for reply in call:
                    self._answered(reply)
            except grpc.RpcError as e:
                if e.code() == grpc.StatusCode.NOT_FOUND:
                    self._dropped()
                    return  # the job is gone
                if e.code() == grpc.StatusCode.PERMISSION_DENIED:
                    return  # not this job's token
            except ValueError:  # the channel was closed under the call
                return
            if self._lost is not None:
                return  # the hold is gone: nothing left to renew
            if time.monotonic() - opened > 1.0:
                pause = 0.05
            self._detached.wait(pause)
            pause = min(pause * 2, 1.0)

    def _renewing(self):
        """The requests of one Attach call: a renewal at once, then one every interval."""
        while True:
            with self._lock:
                self._renewals += 1
                number = self._renewals
                self._sent[number] = time.monotonic()
            yield pb2.AttachRequest(job_uuid=self.job_uuid, renewal=number)
            lease = self._lease
            if self._detached.wait(renewal_interval(lease) if lease else 1.0) or self.lease_lost():
                return

    def _answered(self, reply):
        with self._lock:
            sent = self._sent.pop(reply.renewal, None)
            if sent is None:
                return
            for number in [n for n in self._sent if n < reply.renewal]:
                del self._sent[number]  # lost with a broken call
            if self._lost is None:
                self._lease = reply.lease_ms / 1000
                self._lease_from = max(sent, self._lease_from or sent)
        self._first_answer.set()

    def _detach(self):
        with self._lock:
            self._detached.set()
            call = self._attach_call
        if call is not None:
            call.cancel()


def new_client(job_uuid, address, port):
    """Connect to the Halvex server at address:port.

    TimeoutError, with one line that says why, when it does not answer within
    HALVEX_CONNECT_TIMEOUT seconds.
    """
    return Client(job_uuid, address, port)
