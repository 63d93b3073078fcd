"""Entry module of the automatic mode: `python -m tovik.pemmet_main <script> [args...]`.

The launcher starts signalling SIGUSR1 once it reads STATUS_JOB_START, so the
handler is in place before that message is written; then the user's script runs
as the program's `__main__`.
"""

import os
import runpy
import signal
import sys

from tovik import env

USAGE = "usage: python -m tovik.pemmet_main <script> [args...]"


def _idle_check(signum, frame):
    """SIGUSR1 from the launcher: the idle check of the automatic mode (nothing to check yet)."""


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if not argv:
        print(USAGE, file=sys.stderr)
        return 2
    signal.signal(signal.SIGUSR1, _idle_check)
    pipeno = env.get_inherited_pipeno()
    if pipeno >= 0:
        os.write(pipeno, env.STATUS_JOB_START.encode())
    script = argv[0]
    sys.argv = argv
    # As `python script.py` would: the script's directory first on the path.
    sys.path[0] = os.path.dirname(os.path.abspath(script))
    runpy.run_path(script, run_name="__main__")
    return 0


if __name__ == "__main__":
    sys.exit(main())
