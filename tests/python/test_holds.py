"""The one rule by which a test lets a lateness pass unchecked (holds.py), and how the fake
devices' tests apply it to a reply (conftest.answer_of): only a measured hold excuses, and
only as far as it covers the lateness."""

import time

import pytest

import holds
from conftest import answer_of
from fake_device import DeviceLog


@pytest.mark.parametrize("shortfall, allowed, held, rate, excused", [
    (0.050, 0.0, 0.060, 1.0, True),      # the hold covers the shortfall
    (0.050, 0.0, 0.050, 1.0, True),
    (0.050, 0.0, 0.040, 1.0, False),     # short by 10 ms that no hold explains
    (0.0, 0.0, 0.100, 1.0, False),       # nothing short: nothing to excuse, the check is made
    (0.008, 0.010, 0.0, 1.0, False),     # within what is allowed: the check is made
    (0.050, 0.010, 0.040, 1.0, True),    # beyond the allowance by as much as the hold
    (0.050, 0.010, 0.039, 1.0, False),
    (0.9, 0.0, 0.1, 10.0, True),         # a host held 0.1 s misses 1 s of a set-up at 10 times real time
    (0.9, 0.0, 0.1, 8.0, False),
])
def test_a_shortfall_is_excused_only_as_far_as_the_measured_hold_covers_it(shortfall, allowed, held, rate, excused):
    why = holds.held_back("it fell behind", shortfall, allowed, held, rate)
    assert holds.excused(shortfall, held, allowed, rate) == excused
    if excused:
        assert why.startswith(f"not checked: it fell behind {shortfall * 1000:.1f} ms, where {allowed * 1000:.1f} ms "
                              f"is allowed; the machine held it back {held * 1000:.1f} ms (waiting for a processor or "
                              "stopped)"), why
    else:
        assert why is None


@pytest.mark.parametrize("busiest_left_out, left_out, most", [
    (0, (), 0.5),          # a thread new since (3) counts its whole wait
    (0, (3,), 0.2),
    (1, (3,), 0.1),        # the thread that ran the most meanwhile (1) does not count
    (2, (), 0.1),          # nor the two that ran the most (1, 3)
])
def test_the_most_one_thread_waited(busiest_left_out, left_out, most):
    before = {1: (1.0, 0.1), 2: (0.5, 0.3), 4: (0.1, 0.1)}  # 4 ended: it counts nothing
    now = {1: (3.0, 0.3), 2: (0.6, 0.4), 3: (0.2, 0.5)}
    assert holds.most_waited(before, now, busiest_left_out, left_out) == pytest.approx(most)


def test_a_host_on_ptys_counts_the_kernel_workers_waits_from_when_it_first_saw_them(monkeypatch):
    """The kernel's unbound workers carry a pty's bytes across: a host on ptys counts their
    waits for a processor as its own threads' (only growth between two looks that both saw
    a worker, as its wait before is not dated); a host on in-process ports does not."""
    workers = {101: (0.0, 5.0)}  # 5 s of waits from before it was seen
    monkeypatch.setattr(holds, "thread_times", lambda pid="self": {})
    monkeypatch.setattr(holds, "kernel_workers", lambda: list(workers))
    monkeypatch.setattr(holds, "worker_times", lambda pids: {pid: workers[pid] for pid in pids if pid in workers})
    monkeypatch.setattr(holds.Sampler, "WORKERS_LOOKED", 0.0)
    on_ptys, in_process = holds.Sampler(ptys=True), holds.Sampler()
    start = time.monotonic() - 10.0  # a wait is dated back from the look that saw it

    def held():
        return [sampler.held(start, time.monotonic() + 1.0) for sampler in (on_ptys, in_process)]

    assert held() == [0.0, 0.0]
    workers.update({101: (0.1, 5.4), 102: (0.0, 9.0)})  # 102 new: its 9 s are not dated
    assert held() == [pytest.approx(0.4), 0.0]
    workers.update({102: (0.1, 9.2)})
    assert held() == [pytest.approx(0.6), 0.0]


class Logged:
    """A fake device of which only the log is read: one request, "e6", read at 1 ms, and its
    reply, which the device chose to send `chosen` seconds later and sent at `sent`, having
    spent `cpu` seconds on it; the machine held the device back `held` seconds meanwhile."""

    def __init__(self, chosen, cpu, sent, held, spoiled=False):
        reply = {"chosen": chosen, "due": 0.001 + cpu + chosen, "sent": sent, "spoiled": spoiled}
        record = {"request": "e6", "read": 0.001, "command": None, "cpu": cpu, "replies": [reply]}
        self.answer = {"records": [record], "held": [[0.0, sent, held]] if held else []}

    def log(self):
        return DeviceLog(self.answer)


# The host waits 200 ms; each reply left 301 ms after the host wrote the request.
@pytest.mark.parametrize("chosen, cpu, held, verdict", [
    (0.0, 0.0002, 0.137, "held back"),   # 101 ms late, held back 137 ms
    (0.0, 0.0002, 0.090, "late"),        # held back less than it was late
    (0.3, 0.0002, 0.137, "late"),        # it chose to wait 300 ms: held back at most 1 ms of the rest
    (0.1, 0.0002, 0.150, "held back"),   # it chose 100 ms: held back 150 ms of the other 201
    (0.1, 0.15, 0.150, "late"),          # and spent 150 ms itself: held back at most 51 ms of the rest
])
def test_a_reply_is_held_back_only_by_a_hold_beyond_what_the_device_chose_and_spent(chosen, cpu, held, verdict):
    found, why = answer_of(Logged(chosen, cpu, 0.301, held), 0.2, started=0.0)
    assert found == verdict, why
    assert why.startswith("not checked: the fake device's reply to e6 left after 301.0 ms, where 200.0 ms is allowed; "
                          "the machine held it back") == (verdict == "held back"), why


def test_a_spoiled_reply_is_lost_whatever_held_the_device():
    assert answer_of(Logged(0.0, 0.0002, 0.301, 0.3, spoiled=True), 0.2, started=0.0)[0] == "lost"
