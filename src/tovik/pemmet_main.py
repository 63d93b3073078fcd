"""Entry module of the automatic mode: `python -m tovik.pemmet_main <script> [args...]`.

The user's script runs as the program's `__main__` inside the automatic mode's
torch-function mode. The controller is `PyTorchAutomaticTVK`, or
`NoopPyTorchAutomaticTVK` when the system runs without the server. The
launcher starts signalling SIGUSR1 once it reads STATUS_JOB_START, so the
handler is in place before that message is written; after the script the
handler is taken away before the controller finishes. Under the launcher the
pipe is reached first (a worker of torchrun opens it by its path and keeps it
open, by which the launcher knows where to send SIGUSR1); a process that cannot
reach it ends with one line.
"""

import os
import runpy
import sys

from tovik import env

PROG = "tovik.pemmet_main"
USAGE = f"usage: python -m {PROG} <script> [args...]"


def controller():
    """The automatic-mode controller class for this run."""
    if env.get_config_without_tvk():
        from tovik.ulvane import NoopPyTorchAutomaticTVK
        return NoopPyTorchAutomaticTVK
    from tovik.pemmet import PyTorchAutomaticTVK
    return PyTorchAutomaticTVK


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if not argv:
        print(USAGE, file=sys.stderr)
        return 2
    pipeno = env.get_inherited_pipeno()
    launched = env.under_launcher()
    if launched:
        try:
            env.launcher_pipe(pipeno)  # a worker of torchrun opens it here
        except OSError as e:
            print(f"{PROG}: {e}", file=sys.stderr)
            return 1
    tvk = controller()
    tvk.init()
    tvk.set_signal_handler()
    if launched:
        env.write_launcher_message(pipeno, env.STATUS_JOB_START)
    script = argv[0]
    sys.argv = argv
    # As `python script.py` would: the script's directory first on the path.
    sys.path[0] = os.path.dirname(os.path.abspath(script))
    try:
        with tvk.hook():
            runpy.run_path(script, run_name="__main__")
    finally:
        tvk.unset_signal_handler()
        tvk.finalize()
    return 0


if __name__ == "__main__":
    sys.exit(main())
