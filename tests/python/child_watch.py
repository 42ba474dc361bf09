"""Waits for child processes the way a test of fork() must: a child that hangs fails the test
with the stacks of its threads, and a child that the kernel does not run is not taken for
one that hangs.

On a machine whose cores are saturated (the tests' own stress runs pin them to two cores
beside four busy loops) the kernel may leave a task that is ready to run without a
processor for tens of seconds, or give it a few milliseconds a second: a forked child that
has not yet returned from fork(), a thread that has not yet left clone(), a child that
needs a tenth of a second of processor time to exit. Such a child is not hung. The time a
wait allows is therefore the time it has lasted less the longest that one of the watched
processes' threads was held back meanwhile (OwnTime): its wait for a processor as the
kernel counts it (holds.schedstat), over the whole wait, since the kernel adds a wait to
the count only as the thread gets a processor, and, for a thread that is ready to run and
has gained no run time since an earlier look, the time since then, which the kernel has
not yet counted. A child that sleeps, or waits on a lock, is held back by nothing.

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

import holds

STACKS_SIGNAL = signal.SIGUSR1
# How often the watched processes' threads are looked at.
LOOK_PERIOD = 0.5


def install():
    faulthandler.register(STACKS_SIGNAL, all_threads=True)


def _tasks(pid, with_wchan=False):
    """(thread id, text of its stat, (seconds run, seconds waited for a processor), kernel
    function it sleeps in or None) of each thread of process `pid` that can still be read;
    none once the process is gone."""
    try:
        tasks = sorted(os.listdir(f"/proc/{pid}/task"), key=int)
    except OSError:
        return
    for tid in tasks:
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(base + "/stat") as f:
                stat = f.read()
            wchan = None
            if with_wchan:
                with open(base + "/wchan") as f:
                    wchan = f.read().strip() or "-"
        except OSError:
            continue
        counts = holds.schedstat(pid, tid)
        if counts is not None:
            yield int(tid), stat, counts, wchan


def threads_of(pid):
    """{thread id: (state letter, seconds run, seconds waited for a processor)} of process
    `pid`; empty once it is gone."""
    return {tid: (stat[stat.rindex(")") + 2],) + counts for tid, stat, counts, _ in _tasks(pid)}


class OwnTime:
    """The seconds from its making that the watched processes `pids()` (those still
    running) had to themselves: the time since, less the longest that one of their threads
    was held back meanwhile (see the top), as looks at them every LOOK_PERIOD see it; call
    look() more often than that. `read` and `clock` are threads_of and the monotonic clock
    but in the table of the rule's cases."""

    def __init__(self, pids, read=threads_of, clock=time.monotonic):
        self.pids, self.read, self.clock = pids, read, clock
        self.start = self.last = clock()
        self.seen = self._threads()
        # Each thread's wait when the watch began (a thread new since: none), its counts at
        # the last look it was seen in, and since when it is ready to run without running.
        self.first = {key: waited for key, (_, _, waited) in self.seen.items()}
        self.latest = dict(self.seen)
        self.stalled = {}
        self.held = 0.0
        self.seconds = 0.0

    def _threads(self):
        return {(pid, tid): counts for pid in self.pids() for tid, counts in self.read(pid).items()}

    def look(self):
        """Looks at the threads once LOOK_PERIOD has passed since the last look; returns the
        processes it saw held back for most of the time since, else an empty list."""
        now = self.clock()
        if now - self.last < LOOK_PERIOD:
            return []
        current = self._threads()
        held_now = set()
        for key, (state, ran, waited) in current.items():
            # A thread new since is ready to run from its start; one that was not ready to
            # run at the last look has waited for a processor since it woke, not longer.
            before = self.seen.get(key, ("R", 0.0, self.first.get(key, 0.0)))
            if state == before[0] == "R" and ran <= before[1]:
                self.stalled.setdefault(key, self.last)
            else:
                self.stalled.pop(key, None)
            if waited - before[2] + now - self.stalled.get(key, now) >= (now - self.last) / 2:
                held_now.add(key[0])
        for key in set(self.stalled) - set(current):
            del self.stalled[key]
        self.latest.update(current)
        self.held = max(self.held, max((waited - self.first.get(key, 0.0) + now - self.stalled.get(key, now)
                                        for key, (_, _, waited) in self.latest.items()), default=0.0))
        self.seconds = max(self.seconds, now - self.start - self.held)
        self.seen, self.last = current, now
        return sorted(held_now)

    def end(self):
        """The seconds once the processes have ended: the stretch since the last look, which
        no look can judge any more, counts up to a look's length."""
        return self.seconds + min(self.clock() - self.last, LOOK_PERIOD)


def wait_for(done, pids, limit, cap=600.0, file=None, poll=0.01):
    """Calls `done()` every `poll` seconds until it returns true; True then. Once the watched
    processes (`pids()`, those still running) have had `limit` seconds in which the kernel
    held none of their threads back, or after `cap` seconds in all, dumps the stacks of each
    and returns False."""
    file = file or sys.stderr
    own = OwnTime(pids)
    noted = False
    while not done():
        held = own.look()
        if held and not noted:
            print(f"(the kernel holds a thread of {held} back: the wait goes on)", file=file, flush=True)
            noted = True
        now = time.monotonic()
        if own.seconds > limit or now - own.start > cap:
            print(f"---- not done after {now - own.start:.1f} s, {own.seconds:.1f} s of them counted (a thread held "
                  f"back {own.held:.1f} s)", file=file, flush=True)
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
    for tid, stat, (ran, waited), wchan in _tasks(pid, with_wchan=True):
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        lines.append(f"thread {tid} ({name}): state {fields[0]}, in {wchan}, ran {ran * 1000:.1f} ms, waited "
                     f"{waited * 1000:.1f} ms for a processor, last on core {fields[36]}")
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
