"""Waits for child processes the way a test of fork() must: a child that hangs fails the test
with the stacks of its threads, and a child that the kernel does not run is not taken for
one that hangs.

On a machine whose cores are saturated (the tests' own stress runs pin them to two cores
beside four busy loops) the kernel may leave a task that is ready to run without a
processor for tens of seconds, a new one most often: a forked child that has not yet
returned from fork(), a thread that has not yet left clone(). Such a child is not hung. The
time a wait allows is therefore counted only while the kernel holds none of the watched
processes' threads back; a thread is held back while it is ready to run (state R) and has
gained no processor time since the last look. OwnTime counts those seconds for a test that
times a process.

`install()`, in the process that forks and before it forks, lets its children write the
stacks of their Python threads to their standard error on STACKS_SIGNAL (the handler of
faulthandler is inherited). `dump(pid)` asks a child for them and then prints what the
kernel says of each of its threads and, when gdb is installed, the stacks of every thread,
the C++ ones too."""

import faulthandler
import os
import shutil
import signal
import subprocess
import sys
import time

STACKS_SIGNAL = signal.SIGUSR1
# How often the watched processes' threads are looked at.
LOOK_PERIOD = 0.5


def install():
    faulthandler.register(STACKS_SIGNAL, all_threads=True)


def _tasks(pid, with_wchan=False):
    """(thread id, text of its stat, nanoseconds run, kernel function it sleeps in or None) of
    each thread of process `pid` that can still be read; none once the process is gone."""
    try:
        tasks = sorted(os.listdir(f"/proc/{pid}/task"), key=int)
    except OSError:
        return
    for tid in tasks:
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(base + "/stat") as f:
                stat = f.read()
            with open(base + "/schedstat") as f:
                ran = int(f.read().split()[0])
            wchan = None
            if with_wchan:
                with open(base + "/wchan") as f:
                    wchan = f.read().strip() or "-"
        except (OSError, ValueError, IndexError):
            continue
        yield int(tid), stat, ran, wchan


def threads_of(pid):
    """{thread id: (state letter, nanoseconds run)} of process `pid`; empty once it is gone."""
    return {tid: (stat[stat.rindex(")") + 2], ran) for tid, stat, ran, _ in _tasks(pid)}


def held_back(before, now):
    """Whether the kernel holds a thread back between two looks (threads_of): it is ready to
    run and ran no more than before; a thread new since the first look held back if it never
    ran."""
    return any(state == "R" and ran <= before.get(tid, ("", 0))[1] for tid, (state, ran) in now.items())


class OwnTime:
    """The seconds from its making in which the kernel held none of the threads of the
    processes `pids()` (those still running) back, as looks at them every LOOK_PERIOD see
    it; call look() more often than that."""

    def __init__(self, pids):
        self.pids = pids
        self.start = self.last = time.monotonic()
        self.seconds = 0.0
        self.looks = {pid: threads_of(pid) for pid in pids()}

    def look(self):
        """Looks at the threads once LOOK_PERIOD has passed since the last look; returns the
        processes it saw held back then, else an empty list."""
        now = time.monotonic()
        if now - self.last < LOOK_PERIOD:
            return []
        current = {pid: threads_of(pid) for pid in self.pids()}
        held = sorted(pid for pid, threads in current.items() if held_back(self.looks.get(pid, {}), threads))
        if not held:
            # A look that comes late (the kernel held this process back) counts as one.
            self.seconds += min(now - self.last, 2 * LOOK_PERIOD)
        self.looks, self.last = current, now
        return held

    def end(self):
        """The seconds once the processes have ended: the stretch since the last look, which
        no look can judge any more, counts up to a look's length."""
        return self.seconds + min(time.monotonic() - self.last, LOOK_PERIOD)


def wait_for(done, pids, limit, cap=600.0, file=None, poll=0.01):
    """Calls `done()` every `poll` seconds until it returns true; True then. Once the watched
    processes (`pids()`, those still running) have had `limit` seconds in which the kernel
    held none of their threads back, or after `cap` seconds in all, dumps the stacks of each
    and returns False."""
    file = file or sys.stderr
    own = OwnTime(pids)
    noted = False
    while not done():
        if own.look() and not noted:
            print(f"(the kernel holds a thread of {sorted(own.looks)} back: the wait goes on)", file=file, flush=True)
            noted = True
        now = time.monotonic()
        if own.seconds > limit or now - own.start > cap:
            print(f"---- not done after {now - own.start:.1f} s, {own.seconds:.1f} s of them with no thread held back",
                  file=file, flush=True)
            for pid in pids():
                dump(pid, file)
            return False
        time.sleep(poll)
    return True


def kernel_view(pid):
    """One line per thread of process `pid`: its state, the kernel function it sleeps in, the
    processor time it had and the core it ran on last."""
    if not os.path.isdir(f"/proc/{pid}/task"):
        return f"(no /proc view of process {pid})"
    lines = []
    for tid, stat, ran, wchan in _tasks(pid, with_wchan=True):
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        lines.append(f"thread {tid} ({name}): state {fields[0]}, in {wchan}, ran {ran / 1e6:.1f} ms, "
                     f"last on core {fields[36]}")
    return "\n".join(lines)


def dump(pid, file=None):
    """Writes the stacks of process `pid` (a child that still runs) to `file`, standard error
    by default. The child writes its Python stacks to its own standard error."""
    file = file or sys.stderr
    print(f"---- process {pid} did not end in time: its threads", file=file, flush=True)
    try:
        os.kill(pid, STACKS_SIGNAL)
    except ProcessLookupError:
        print("(it has ended meanwhile)", file=file, flush=True)
        return
    # faulthandler writes from its signal handler, even with the GIL held elsewhere.
    time.sleep(1)
    print(kernel_view(pid), file=file, flush=True)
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
