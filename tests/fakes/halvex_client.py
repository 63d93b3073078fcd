"""A scripted Halvex client: the tests' stand-in for the service behind `new_client`.

AllocRequest answers from a script, in turn. An answer is a reply (anything with `assigned`),
a GPU UUID, a list of them (an empty list, or None: nothing assigned), or an exception, which
the request raises. `errors` names requests that raise at every call ("new_client" too).
Every call is noted in `calls` as (name, keyword arguments) and handed to `on_call` before the
request answers: a test keeps one event log with its other fakes there, and an exception that
`on_call` raises is the request's (a time-out, a refused connection).

In a child process, `from_json` reads the script from JSON, where {"raise": "RuntimeError",
"text": "..."} stands for an exception of a built-in type. Importable as `halvex_client`
(tests/fakes on the path) or as `fakes.halvex_client` (tests/ on the path).
"""

import builtins
import inspect
import json

from halvex.proto import halvex_pb2 as pb2

# The answer once the script is used up: a failure, unless the test gives `then`.
_USED_UP = object()


def alloc_reply(*gpus, assigned=None):
    """An AllocRequest reply naming `gpus`; assigned when it names any (unless told otherwise)."""
    if assigned is None:
        assigned = bool(gpus)
    return pb2.AllocReply(assigned=assigned, gpu_info_list=[pb2.GPUInfo(gpu_uuid=g) for g in gpus])


def _reply(answer):
    if isinstance(answer, BaseException):
        raise answer
    if answer is None or isinstance(answer, str):
        return alloc_reply(*([answer] if answer else []))
    if isinstance(answer, (list, tuple)):
        return alloc_reply(*answer)
    return answer


def _from_json(answer):
    if isinstance(answer, dict):
        return getattr(builtins, answer["raise"])(answer.get("text", ""))
    return answer


def _alloc_signature(memory_usage_hint=None, no_wait=False, num_gpus=1):
    """The real client's AllocRequest parameters."""


class ScriptedClient:
    """The Halvex client of one job, answering from a script."""

    def __init__(self, answers=None, *, then=_USED_UP, errors=None, job_uuid=None, job_token=None,
                 on_call=None):
        # The list is used as given: a test may add answers to it later.
        self.answers = answers if isinstance(answers, list) else list(answers or ())
        self.then = then
        self.errors = dict(errors or {})
        self.job_uuid = job_uuid  # CreateJob's reply; None: the id the client was made for
        self.job_token = job_token  # the job's token in CreateJob's reply, when given
        self.on_call = on_call
        self.calls = []
        self.made_for = None  # (job id, address, port) of new_client

    @classmethod
    def from_json(cls, text, **options):
        """A client whose script is the JSON list `text`."""
        return cls([_from_json(a) for a in json.loads(text or "[]")], **options)

    def answer(self, *answers):
        """Adds answers to the script."""
        self.answers.extend(answers)
        return self

    def requests(self, name="AllocRequest"):
        """The keyword arguments of each call of the request `name`, in turn."""
        return [kwargs for called, kwargs in self.calls if called == name]

    def _call(self, name, **kwargs):
        self.calls.append((name, kwargs))
        if self.on_call is not None:
            self.on_call(name, kwargs)
        if name in self.errors:
            raise self.errors[name]

    def new_client(self, job_uuid, address, port):
        """Stands for `halvex.new_client`: this client, made for `job_uuid`."""
        self._call("new_client", job_uuid=job_uuid, address=address, port=port)
        self.made_for = (job_uuid, address, port)
        return self

    def CreateJob(self, job_env):
        self._call("CreateJob", job_env=job_env)
        made_for = self.made_for[0] if self.made_for else ""
        token = {} if self.job_token is None else {"job_token": self.job_token}
        return pb2.CreateJobReply(job_uuid=str(self.job_uuid or made_for), **token)

    def DeleteJob(self):
        self._call("DeleteJob")
        return pb2.DeleteJobReply()

    def AllocRequest(self, *args, **kwargs):
        bound = inspect.signature(_alloc_signature).bind(*args, **kwargs)
        self._call("AllocRequest", **{**dict(zip(bound.arguments, args)), **kwargs})
        if self.answers:
            return _reply(self.answers.pop(0))
        if self.then is _USED_UP:
            raise IndexError("the scripted Halvex client has no AllocRequest answer left")
        return _reply(self.then)

    def Release(self):
        self._call("Release")
        return pb2.ReleaseReply()
