"""How long the machine held threads back, as the kernel counts them, and the one rule by
which a test lets a lateness pass unchecked.

A thread is held back while it waits, ready to run, for a processor (the second field of
/proc/<pid>/task/<tid>/schedstat, which the kernel adds to when the wait ends, as the
thread gets a processor) and while its process stands stopped (SIGSTOP, a debugger), which
no thread counts as a wait. The fake devices date their stops themselves
(fake_device.HoldClock); the host's Sampler counts its threads' waits only: a thread of
the host that is late beyond its sleep may have waited for the interpreter lock, which a
call of the module may hold, and such a wait is no hold of the machine.

The rule (held_back, the C++ tests' judge()): something that fell short by more than is
allowed goes unchecked only when the measured hold covers the shortfall beyond the
allowance; a shortfall that no hold explains is the test's to catch. Every test that may
skip, or make a step again, for the machine asks this rule, and says why in one form
(reason)."""

import os
import threading
import time

# The shortest growth of a count that is taken for a hold, in seconds.
MEASURED = 1e-4
# How long a Sampler keeps its holds, and how often it looks.
KEPT = 60.0
TICK = 0.01


def schedstat(pid, tid):
    """(seconds run, seconds waited ready to run for a processor) of thread `tid` of process
    `pid` ("self" for this one); None once it is gone."""
    try:
        with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
            ran, waited = f.read().split()[:2]
        return int(ran) / 1e9, int(waited) / 1e9
    except (OSError, ValueError):
        return None


def thread_times(pid="self"):
    """{thread id: schedstat} of the threads of process `pid`; empty once it is gone."""
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return {}
    times = {}
    for tid in tids:
        counts = schedstat(pid, tid)
        if counts is not None:
            times[int(tid)] = counts
    return times


def kernel_workers():
    """The process ids of the kernel's unbound workers (kworker/u*): they carry the bytes
    written to one side of a pseudo-terminal over to the other, so a reply on a pty waits
    for one of them to get a processor."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/comm") as f:
                    if f.read().startswith("kworker/u"):
                        found.append(int(entry))
            except OSError:
                pass
    return found


def worker_times(pids):
    """{process id: schedstat} of the kernel workers `pids` that are still there."""
    times = {}
    for pid in pids:
        counts = schedstat(pid, pid)
        if counts is not None:
            times[pid] = counts
    return times


def most_waited(before, now, busiest_left_out=0, left_out=()):
    """The most seconds one thread waited for a processor between two thread_times(); a
    thread that came since counts its whole wait, one that ended counts nothing. Neither the
    threads `left_out` nor the `busiest_left_out` that ran the most meanwhile count: the
    threads of simulations that run as fast as they compute, which a wait only slows."""
    spans = sorted(((ran - before.get(tid, (0.0, 0.0))[0], waited - before.get(tid, (0.0, 0.0))[1])
                    for tid, (ran, waited) in now.items() if tid not in left_out), reverse=True)
    return max((waited for _, waited in spans[busiest_left_out:]), default=0.0)


def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def reason(what, shortfall, allowed, held, rate=1.0):
    """The one form of what a test says when it lets a shortfall pass unchecked, that of the
    C++ tests' judge() (tests/support/thread_sched.hpp)."""
    text = f"not checked: {what} {ms(shortfall)}, where {ms(allowed)} is allowed; the machine held it back " \
           f"{ms(held)} (waiting for a processor or stopped)"
    return text + (f" while its clock ran {rate:.1f} times real time" if rate != 1.0 else "")


def excused(shortfall, held, allowed=0.0, rate=1.0):
    """Whether `what` falling `shortfall` seconds short (of real time, or of the time a reply
    or a count needed), where `allowed` is fine anyway, is the machine's: it is beyond the
    allowance, and the measured hold `held` covers the rest. `rate`: how fast the clock the
    shortfall is counted on ran against the wall meanwhile (an unpaced set-up's time runs
    many times real time, so a host held back misses that many times its hold)."""
    return allowed < shortfall <= allowed + held * rate


def held_back(what, shortfall, allowed, held, rate=1.0):
    """reason() when the rule excuses the shortfall (excused), else None: the check is made."""
    return reason(what, shortfall, allowed, held, rate) if excused(shortfall, held, allowed, rate) else None


class Holds:
    """Holds on the monotonic clock: [start, end, seconds], `seconds` of hold somewhere
    between `start` and `end` (a wait the kernel counts is dated only to within the looks
    of the thread that reads the counts). Those of the last KEPT seconds are kept. Any
    thread may add and read."""

    def __init__(self, holds=()):
        self.holds = [list(hold) for hold in holds]
        self.lock = threading.Lock()

    def add(self, start, end, seconds):
        with self.lock:
            self.holds.append([start, end, seconds])
            while self.holds[0][1] < end - KEPT:
                del self.holds[0]

    def since(self, moment):
        with self.lock:
            return [hold for hold in self.holds if hold[1] >= moment]

    def within(self, start, end):
        """The seconds of hold between `start` and `end` at most: each hold counts with no
        more of it than the part of its span between the two."""
        with self.lock:
            held = sum(min(seconds, max(0.0, min(end, last) - max(start, first)))
                       for first, last, seconds in self.holds)
        return min(held, max(0.0, end - start))


class Sampler:
    """The holds of this process's threads, dated: a thread of its own looks every TICK,
    while the sampler is open (open/close may nest), at how much the waits grew (the most
    of one thread's but its own). held(start, end) looks once more first.

    With `ptys`, the host reads its devices through pseudo-terminals, and the kernel's
    unbound workers that carry the bytes across count as its threads: one of them that
    waits for a processor holds every reply on the way (their list is looked up again
    every WORKERS_LOOKED seconds; a worker counts only between two looks that both saw
    it, as its wait before it was first seen is not dated)."""

    WORKERS_LOOKED = 1.0

    def __init__(self, ptys=False):
        self.holds = Holds()
        self.lock = threading.Lock()
        self.users = 0
        self.thread = None
        self.ptys = ptys
        self.workers, self.workers_looked = [], 0.0
        self.counts, self.last = thread_times(), time.monotonic()
        self.worker_counts = {}

    def look_at_workers(self, now):
        """The kernel workers' counts now, their list looked up again when due."""
        if now - self.workers_looked >= self.WORKERS_LOOKED:
            self.workers, self.workers_looked = kernel_workers(), now
        return worker_times(self.workers)

    def held(self, start, end):
        self.look()
        return self.holds.within(start, end)

    def look(self):
        """Adds the holds since the last look."""
        with self.lock:
            now, counts = time.monotonic(), thread_times()
            own = self.thread.native_id if self.thread is not None else None
            grown = most_waited(self.counts, counts, left_out=(own,))
            if self.ptys:
                workers = self.look_at_workers(now)
                seen = {pid: counts for pid, counts in workers.items() if pid in self.worker_counts}
                grown = max(grown, most_waited(self.worker_counts, seen))
                self.worker_counts = workers
            if grown > MEASURED:
                self.holds.add(min(self.last, now - grown), now, grown)
            self.counts, self.last = counts, now

    def open(self):
        with self.lock:
            self.users += 1
            if self.thread is None:
                # Waits from before are not dated: spread over the time since the last look,
                # they would cover any stretch of it.
                self.counts, self.last = thread_times(), time.monotonic()
                if self.ptys:
                    self.worker_counts = self.look_at_workers(self.last)
                self.thread = threading.Thread(target=self.sample, daemon=True)
                self.thread.start()

    def close(self):
        with self.lock:
            self.users -= 1

    def sample(self):
        while True:
            with self.lock:
                if self.users == 0:
                    self.thread = None
                    return
            self.look()
            time.sleep(TICK)
