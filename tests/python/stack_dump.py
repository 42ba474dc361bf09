"""The stacks of a child process that did not end in time, for the failure message of the
test that waited for it: a hang that comes once in hundreds of runs must say where it was.

`install()`, in the process that forks and before it forks, lets its children write the
stacks of their Python threads to their standard error on STACKS_SIGNAL (the handler of
faulthandler is inherited). `dump(pid)` asks the child for them and then, when gdb is
installed, prints the stacks of every thread of the child, its C++ threads too."""

import faulthandler
import os
import shutil
import signal
import subprocess
import sys
import time

STACKS_SIGNAL = signal.SIGUSR1


def install():
    faulthandler.register(STACKS_SIGNAL, all_threads=True)


def dump(pid, file=None):
    """Writes the stacks of process `pid` (a child that still runs) to `file`, standard error
    by default. The child writes its Python stacks to its own standard error."""
    file = file or sys.stderr
    print(f"---- process {pid} did not end in time: the stacks of its threads", file=file, flush=True)
    try:
        os.kill(pid, STACKS_SIGNAL)
    except ProcessLookupError:
        print("(it has ended meanwhile)", file=file, flush=True)
        return
    # faulthandler writes from its signal handler, even with the GIL held elsewhere.
    time.sleep(1)
    gdb = shutil.which("gdb")
    if gdb is None:
        print("(gdb is not installed: no stacks of the C++ threads)", file=file, flush=True)
        return
    command = [gdb, "-p", str(pid), "-batch", "-nx", "-iex", "set auto-load python-scripts off",
               "-ex", "set pagination off", "-ex", "thread apply all bt"]
    try:
        traced = subprocess.run(command, capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        print("(gdb did not end within 120 s)", file=file, flush=True)
        return
    print(traced.stdout, file=file, flush=True)
    if traced.returncode != 0:
        print(traced.stderr, file=file, flush=True)
    print(f"---- end of the stacks of process {pid}", file=file, flush=True)
