"""SimulationController on small probe simulations (sim_probe.py): a firmware that sleeps in
1 ms steps, so that every step moves the simulated time by 1 ms; optionally it fails at a
given simulated time, or each step takes real time so that the simulation runs slower than
real time."""

import _thread
import json
import threading
import time
from datetime import timedelta

import pytest

import _vorn_pybind as vorn
import sim_probe
from conftest import run_guarded, run_to_exit

MS = timedelta(milliseconds=1)


@pytest.fixture
def sim():
    return sim_probe.make_simulation("probe")


def test_a_new_simulation_is_paused_at_time_zero_without_a_thread(sim):
    assert isinstance(sim, vorn.SimulationController)
    assert (sim.name, sim.description()) == ("probe", "probe")
    assert not sim.is_running()
    assert sim.is_paused()
    assert sim.simulated_time() == timedelta(0)
    assert not sim.is_tracking_real_time()
    with pytest.raises(TypeError, match="No constructor defined!"):
        vorn.SimulationController()


@pytest.mark.parametrize("duration", [0.01, 10 * MS])
def test_run_for_time_starts_the_simulation_and_pauses_at_the_end_time(sim, duration):
    sim.run_for_time(duration)
    assert sim.simulated_time() == 10 * MS
    assert sim.is_running() and sim.is_paused()
    sim.run_for_time(duration)
    assert sim.simulated_time() == 20 * MS


def test_run_for_steps_counts_steps(sim):
    sim.run_for_steps(0)
    assert not sim.is_running()
    sim.run_for_time(2 * MS)
    sim.run_for_steps(5)
    assert sim.simulated_time() == 7 * MS
    assert sim.is_paused()


@pytest.mark.parametrize("steps, error, text", [
    (-1, TypeError, "incompatible function arguments"),
    (2 ** 64, TypeError, "incompatible function arguments"),
    (1.0, TypeError, "incompatible function arguments"),
    (2 ** 31, RuntimeError, "cannot run 2147483648 steps at once"),
])
def test_step_counts_that_do_not_fit_are_refused(sim, steps, error, text):
    with pytest.raises(error, match=text):
        sim.run_for_steps(steps)
    assert not sim.is_running()


@pytest.mark.parametrize("call, value, error", [
    ("run_for_time", 1e300, OverflowError),
    ("run_for_time", -MS, RuntimeError),
    ("run_for_time", 1, TypeError),
    ("sleep_for", 2147.484, OverflowError),
    ("sleep_for", float("nan"), OverflowError),
    ("wait_time", float("inf"), OverflowError),
])
def test_durations_that_do_not_fit_are_refused(sim, call, value, error):
    with pytest.raises(error):
        getattr(sim, call)(value)
    assert sim.simulated_time() == timedelta(0)


def test_wait_time_leaves_the_simulation_running(sim):
    sim.set_track_real_time(True)
    assert sim.is_tracking_real_time()
    sim.wait_time(5 * MS)
    assert not sim.is_paused()
    reached = sim.simulated_time()
    assert reached >= 5 * MS
    sim.sleep_for(0.02)
    assert sim.simulated_time() >= reached + 20 * MS
    sim.sim_sleep_for(10 * MS)
    assert sim.simulated_time() >= reached + 30 * MS


def test_init_starts_the_sim_thread_without_running_it(sim):
    sim.init(False)
    assert sim.is_running() and sim.is_paused()
    assert sim.simulated_time() == timedelta(0)
    with pytest.raises(RuntimeError, match="sim_thread not done yet"):
        sim.init(False)
    with pytest.raises(RuntimeError, match="called on wrong thread"):
        sim.init(True)


def test_a_failed_simulation_raises_in_the_run_and_starts_again_after_reset():
    sim = sim_probe.make_simulation("failing", fail_after=5 * MS)
    with pytest.raises(RuntimeError, match="probe firmware failed"):
        sim.run_for_time(10 * MS)
    assert not sim.is_running()
    again = "failing simulation must be reset before starting it again \\(calling .reset\\(\\)\\)"
    for call in (lambda: sim.run_for_time(MS), lambda: sim.run_for_steps(1), lambda: sim.init(False)):
        with pytest.raises(RuntimeError, match=again):
            call()
    sim.reset()
    sim.run_for_time(2 * MS)
    assert sim.simulated_time() == 2 * MS


def test_verbosity_is_kept_and_run_lines_are_printed(sim, capfd):
    sim.set_verbose(1)
    assert sim.get_verbose() == 1
    sim.run_for_time(3 * MS)
    sim.set_verbose(0)
    out = capfd.readouterr().out
    assert "[probe]" in out and ">>>    running sim for 3ms" in out and "<<<   ...done after" in out


def test_sim_sleep_for_refuses_a_simulation_that_does_not_run(sim):
    with pytest.raises(RuntimeError, match="waiting while not running"):
        sim.sim_sleep_for(MS)


def test_waits_in_simulated_time_end_on_ctrl_c():
    slow = sim_probe.make_simulation("slow", step_delay=10 * MS)
    slow.wait_time(MS)
    threading.Timer(0.2, _thread.interrupt_main).start()
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        slow.sleep_for(0.05)  # 5 s of real time when not interrupted
    assert time.monotonic() - start < 3.0


TWO_THREADS_SCRIPT = """
import json, sys, threading, time
from datetime import timedelta
import _vorn_pybind as vorn

sim = vorn.VornMCSim("shared", vorn.VornModel.VORN_K_140)
sim.run_until_init_done()
conf = sim.get_configuration()
calls = {"run_for_time": lambda: sim.run_for_time(0.0005),
         "wait_time": lambda: sim.wait_time(0.0005),
         "set_configuration": lambda: sim.set_configuration(conf, False)}
errors, counts = [], []

def loop(call):
    count, end = 0, time.monotonic() + 1.0
    try:
        while time.monotonic() < end:
            call()
            count += 1
    except Exception as error:
        errors.append(repr(error))
    counts.append(count)

threads = [threading.Thread(target=loop, args=(calls[name],), daemon=True) for name in sys.argv[1:]]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(20)
hung = sum(thread.is_alive() for thread in threads)
moved = None
if not hung:
    before = sim.simulated_time()
    sim.run_for_time(0.001)
    moved = (sim.simulated_time() - before) / timedelta(microseconds=1)
print(json.dumps(dict(errors=errors, counts=counts, hung=hung, moved=moved, paused=sim.is_paused())), flush=True)
"""


@pytest.mark.parametrize("other", ["run_for_time", "wait_time", "set_configuration"])
def test_two_threads_take_turns_running_one_actuator(other):
    # In a child: a run that waits for ever would otherwise hang this interpreter's exit.
    child = run_guarded(TWO_THREADS_SCRIPT, "run_for_time", other, timeout=90)
    assert child.returncode == 0, child.stderr
    result = json.loads(child.stdout.splitlines()[-1])
    assert result["errors"] == [] and result["hung"] == 0, result
    assert min(result["counts"]) > 0, result
    # Left runnable: the next run goes for its time and pauses there (from a simulation
    # that runs on after wait_time, at least its time).
    assert result["paused"] and result["moved"] >= 1000, result
    if other != "wait_time":
        assert result["moved"] == 1000, result


def test_ctrl_c_ends_a_run_waiting_for_its_turn_and_the_run_under_way_goes_on():
    slow = sim_probe.make_simulation("slow", step_delay=10 * MS)  # 5 s take 50 s
    ended = []

    def run_long():
        try:
            slow.run_for_time(timedelta(seconds=5))
            ended.append("returned")
        except Exception as error:  # noqa: BLE001 - reported below
            ended.append(repr(error))

    worker = threading.Thread(target=run_long)
    worker.start()
    timer = threading.Timer(0.2, _thread.interrupt_main)
    try:
        while slow.simulated_time() < MS:
            time.sleep(0.001)
        timer.start()
        start = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            slow.run_for_time(MS)  # waits for the worker's run
        assert time.monotonic() - start < 3.0
        assert not slow.is_paused(), "the worker's run goes on"
    finally:
        timer.cancel()
        slow.reset()  # stops the worker's run
        worker.join(10)
    assert not worker.is_alive()
    assert ended == ["returned"]
    slow.run_for_time(2 * MS)
    assert slow.simulated_time() == 2 * MS


# The main thread's script ends while another thread waits on a paced simulation.
EXIT_DURING_A_WAIT_SCRIPT = """
import threading, time
import _vorn_pybind as vorn
sim = vorn.VornMCSim("held", vorn.VornModel.VORN_K_520)
sim.set_track_real_time(True)
def wait():
    sim.wait_time({seconds})
    print("the wait returned", flush=True)
threading.Thread(target=wait, daemon={daemon}).start()
while sim.simulated_time().total_seconds() < 0.01:
    time.sleep(0.001)
print("exiting", flush=True)
"""


@pytest.mark.parametrize("daemon, seconds, out", [
    (True, 600.0, "exiting\n"),                     # ended: the exit (within 60 s) does not wait
    (False, 1.0, "exiting\nthe wait returned\n"),  # Python joins the thread first
], ids=["daemon", "non-daemon"])
def test_the_exit_ends_a_wait_on_a_daemon_thread_and_waits_for_one_on_another_thread(daemon, seconds, out):
    code, stdout, stderr, _ = run_to_exit(EXIT_DURING_A_WAIT_SCRIPT.format(daemon=daemon, seconds=seconds))
    assert (code, stdout) == (0, out), stderr


@pytest.mark.slow
def test_sleep_for_on_a_paused_simulation_ends_after_three_seconds(sim):
    sim.run_for_time(MS)
    start = time.monotonic()
    sim.sleep_for(0.1)
    assert 2.9 < time.monotonic() - start < 6.0
    assert sim.simulated_time() == MS


@pytest.mark.slow
def test_sleep_for_waits_for_a_simulation_slower_than_real_time():
    # 1 ms of simulated time takes 10 ms of real time: 320 ms take 3.2 s, past the
    # 3 s after which a wait on a simulation that stands still gives up.
    slow = sim_probe.make_simulation("slow", step_delay=10 * MS)
    slow.wait_time(MS)
    before = slow.simulated_time()
    slow.sleep_for(0.32)
    assert slow.simulated_time() - before >= 320 * MS


@pytest.mark.parametrize("wait", ["sleep_for", "sim_sleep_for"])
def test_a_sleep_across_a_reset_from_another_thread_ends_after_the_time_it_asked_for(sim, wait):
    """Paced at 5 s, reset 0.3 s into a 1 s sleep: the sleep takes its last 0.7 s on the
    new clock instead of waiting for it to reach 6 s."""
    sim.run_for_time(timedelta(seconds=5))
    sim.set_track_real_time(True)
    sim.wait_time(MS)
    start = sim.simulated_time()
    ended = {}

    def reset():
        time.sleep(0.3)
        sim.reset()
        ended["at"] = sim.simulated_time()
        sim.wait_time(MS)

    thread = threading.Thread(target=reset)
    thread.start()
    if wait == "sleep_for":
        sim.sleep_for(1.0)
    else:
        sim.sim_sleep_for(timedelta(seconds=1))
    thread.join()
    slept = ended["at"] - start + sim.simulated_time()
    # Read around the sleep, not at its ends: on a busy machine the paced clock runs on
    # while this thread waits for a core. The fault waited until 6 s on the new clock.
    assert timedelta(seconds=1) <= slept < timedelta(seconds=3)
