"""os.fork() once the module is in use: the child has only the thread that forked, none of
the parent's readers, polling, sim threads or workers. It never hangs or crashes: at its
exit it leaves what it inherited alone, the hubs, clients, simulations and futures of the
parent raise RuntimeError when it uses them, and what it builds itself works."""

import re
import textwrap

import pytest

import child_watch
from conftest import run_guarded

# A parent whose threads are all busy when it forks: a paced gateway with an actuator, a
# connected hub polling it, a client with a fault callback and a fast state feed (its
# reader is often inside the client's lock), a sample collection under way, and a
# simulation running on. What a child meets depends on where those threads are when it
# is forked, so each scenario forks several times; the child ends through the
# interpreter's normal exit, and the parent prints each child's exit code, or stops when a
# child hangs, with the stacks of the child's threads on its standard error (child_watch:
# a child that the kernel leaves without a processor on a saturated machine is waited for).
PRELUDE = textwrap.dedent("""
    import os, signal, sys, time
    import _vorn_pybind as vorn
    import child_watch
    from conftest import in_real_time

    child_watch.install()
""")
# An actuator behind a gateway on COM_FORK whose 1 kHz feed has the dispatcher run a fault
# callback for about every state.
FEEDING_ARM = PRELUDE + textwrap.dedent("""
    handle = vorn.register_mock_device("COM_FORK=VORN_GW:gw+VORN_K_520:a1")
    hub = vorn.VornSerialHub("COM_FORK")
    assert hub.connect()
    arm = vorn.VornClientCpp(hub, 2)
    assert arm.connect()
    arm.set_on_fault_callback(lambda fault: None)
    assert arm.configure_state_feed(vorn.hertz(1000))
""")
PARENT = FEEDING_ARM + textwrap.dedent("""
    gateway = handle.sim_instance
    hub.activate_state_polling(0.02)
    samples = arm.collect_samples_async(2000, 255)
    free = vorn.VornMCSim("free", vorn.VornModel.VORN_K_520)
    free.set_track_real_time(True)
    free.wait_time(0.001)


    def own_setup(port):
        # A wait that the real-time guard ended had a thread that the kernel left without a
        # processor for seconds (a saturated machine does that to a new thread), not a fault
        # of the fork: the set-up is made again (conftest.in_real_time).
        def once():
            vorn.register_mock_device(port + "=VORN_GW:gw+VORN_K_520:a1", track_real_time=False)
            own = vorn.VornSerialHub(port)
            try:
                assert own.connect()
                own_arm = vorn.VornClientCpp(own, 2)
                assert own_arm.connect()
                return own_arm.pull_configuration().can_bus_id
            except BaseException:
                own.disconnect(True)
                raise

        return in_real_time(once)
""")

SCENARIOS = {
    "exits": "",
    "builds a record": "vorn.vorn_mc_conf_t().serialize()",
    "builds its own set-up on the parent's port": 'assert own_setup("COM_FORK") == b"\\x02"',
    "builds its own set-up on a port of its own": 'assert own_setup("COM_CHILD") == b"\\x02"',
    "runs a simulation of its own": textwrap.dedent("""
        own = vorn.VornMCSim("own", vorn.VornModel.VORN_K_520)
        own.run_until_init_done()
        own.run_for_time(0.01)
        assert own.simulated_time().total_seconds() >= 0.01
    """),
    "uses what it inherited": textwrap.dedent("""
        inherited = [hub.is_connected, hub.get_time_source, arm.pull_configuration, arm.get_vorn_hub,
                     lambda: vorn.VornClientCpp(hub, 3), samples.get, lambda: free.run_for_time(0.01),
                     free.simulated_time, lambda: gateway.mock_mc_sims, lambda: handle.sim_instance]
        for use in inherited:
            try:
                use()
            except RuntimeError as error:
                assert "created in the parent process and cannot be used after fork" in str(error), error
            else:
                raise AssertionError(f"{use} raised nothing")
        assert not vorn.is_mock_port("COM_FORK")
        assert own_setup("COM_CHILD") == b"\\x02"
    """),
}


def printed(finished):
    """The lines the parent printed, but the warning of its own collection (17 s of samples),
    which ends at the 10 s a collection has when the parent lives that long: a child that the
    kernel held back keeps it waiting."""
    short = re.compile(r"VornClient::collect_samples WARNING - node 2 sent \d+ of 2000 samples")
    return [line for line in finished.stdout.splitlines() if not short.fullmatch(line)]


# The child's scenario is the first argument; the second, when given, is the seconds a
# child has to end (30 by default: a child takes 0.04 s, at most 0.6 s on two busy cores),
# less the time the kernel held a thread of it back (child_watch.OwnTime).
FORKS = textwrap.dedent("""
    for _ in range(8):
        pid = os.fork()
        if pid == 0:
            exec(sys.argv[1])
            sys.exit(0)
        ended = (0, 0)
        def child_ended():
            global ended
            ended = os.waitpid(pid, os.WNOHANG)
            return ended[0] != 0
        if not child_watch.wait_for(child_ended, lambda: [pid], float(sys.argv[2]) if len(sys.argv) > 2 else 30,
                                    cap=300):
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            sys.exit("a child hung")
        print("child", os.waitstatus_to_exitcode(ended[1]), flush=True)
""")


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_a_forked_child_ends_cleanly(scenario):
    finished = run_guarded(PARENT + FORKS, SCENARIOS[scenario], timeout=600)
    # The parent's exit takes its set-up down under its polling thread, which says nothing.
    assert printed(finished) == ["child 0"] * 8, finished.stdout + finished.stderr
    assert finished.returncode == 0, finished.stderr


# A parent whose dispatcher runs a fault callback for about every state of a 1 kHz feed,
# and forks children that end at once.
CALLBACKS_AND_FORKS = FEEDING_ARM + textwrap.dedent("""
    ended = 0
    for _ in range(int(sys.argv[1])):
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        if not child_watch.wait_for(lambda: os.waitpid(pid, os.WNOHANG)[0] != 0, lambda: [pid], 30, cap=300,
                                    poll=0.0005):
            os.kill(pid, signal.SIGKILL)
            sys.exit("a child hung")
        ended += 1
    print(ended, "children ended", flush=True)
""")


def test_every_child_forked_while_fault_callbacks_run_starts():
    # A fork that came as the dispatcher made Python's record of its thread (once per
    # callback) left the child waiting in fork() for ever, about once in 700 forks.
    finished = run_guarded(CALLBACKS_AND_FORKS, 1000, timeout=600)
    assert finished.stdout == "1000 children ended\n", finished.stdout + finished.stderr


def test_a_child_that_does_not_end_in_time_shows_the_stacks_of_its_threads():
    # The child waits in C++ on a simulation of its own, paced, for an hour.
    hang = textwrap.dedent("""
        own = vorn.VornMCSim("own", vorn.VornModel.VORN_K_520)
        own.set_track_real_time(True)
        own.wait_time(3600.0)
    """)
    finished = run_guarded(PRELUDE + FORKS, hang, 2, timeout=150)
    assert finished.returncode != 0
    assert finished.stdout == ""
    report = finished.stderr
    assert "did not end in time" in report and report.rstrip().endswith("a child hung"), report
    # Python's threads, through faulthandler: the wait in the child's script.
    assert "most recent call first" in report and 'File "<string>", line 4 in <module>' in report, report
    # Every thread of the child, its simulation's among them, through gdb (which the
    # scripts install).
    threads = re.findall(r"^Thread \d+ \(", report, re.MULTILINE)
    assert len(threads) >= 2 and "SimulationController" in report, report


# A child that needs 0.3 s of processor time, which a core that the machine shares with
# tens of busy tasks gives it a few milliseconds a second: it is waited for, not hung.
WORKING_CHILD = PRELUDE + textwrap.dedent("""
    pid = os.fork()
    if pid == 0:
        began = time.thread_time()
        while time.thread_time() - began < 0.3:
            pass
        os._exit(0)
    ended = (0, 0)
    def child_ended():
        global ended
        ended = os.waitpid(pid, os.WNOHANG)
        return ended[0] != 0
    if not child_watch.wait_for(child_ended, lambda: [pid], 30, cap=550):
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        sys.exit("a child hung")
    print("child", os.waitstatus_to_exitcode(ended[1]), flush=True)
""")


def test_a_child_that_works_is_waited_for_however_little_processor_time_it_gets():
    finished = run_guarded(WORKING_CHILD, timeout=600)
    assert finished.stdout == "child 0\n", finished.stdout + finished.stderr


def test_a_guarded_run_that_does_not_end_keeps_what_it_printed():
    script = "import sys, time\nprint('begun', flush=True)\nprint('still there', file=sys.stderr, flush=True)\n" \
             "time.sleep(600)\n"
    with pytest.raises(pytest.fail.Exception) as failed:
        run_guarded(script, timeout=10)
    report = str(failed.value)
    assert "did not end within 10 s" in report and "begun" in report and "still there" in report, report
    assert re.search(r"^thread \d+ \(python", report, re.MULTILINE), report


class Looks:
    """The threads_of() and clock of OwnTime for the table of its rule: one snapshot a look,
    LOOK_PERIOD apart."""

    def __init__(self, snapshots):
        self.snapshots, self.index = snapshots, 0

    def read(self, pid):
        return self.snapshots[self.index]

    def clock(self):
        return self.index * child_watch.LOOK_PERIOD


@pytest.mark.parametrize("snapshots, counted", [
    ([{1: ("S", 0.005, 0.0)}, {1: ("S", 0.005, 0.0)}], 0.5),                # asleep: what a hang looks like
    ([{1: ("R", 0.005, 0.0)}, {1: ("R", 0.009, 0.0)}], 0.5),                # it ran meanwhile (it may spin)
    ([{1: ("R", 0.005, 0.0)}, {1: ("R", 0.006, 0.49)}], 0.01),              # it ran 1 ms and waited the rest
    ([{1: ("R", 0.005, 0.0)}, {1: ("R", 0.005, 0.0)}], 0.0),                # ready to run, not run: not yet counted
    ([{1: ("S", 0.005, 0.0)}, {1: ("R", 0.005, 0.0)}], 0.5),                # woke since: it waits from now on
    ([{1: ("S", 0.005, 0.0)}, {1: ("S", 0.005, 0.0), 2: ("R", 0.0, 0.0)}], 0.0),   # a new thread that never ran
    ([{1: ("S", 0.005, 0.0)}, {1: ("S", 0.005, 0.0), 2: ("S", 0.001, 0.2)}], 0.3),  # a new one, waited 0.2 s
    ([{1: ("S", 0.005, 0.0), 2: ("R", 0.003, 0.0)}, {1: ("S", 0.005, 0.0)}], 0.5),  # a thread that ended
    # A child that a saturated core runs once a second: its wait is counted as it runs.
    ([{1: ("R", 0.005, 0.0)}, {1: ("R", 0.005, 0.0)}, {1: ("R", 0.005, 0.0)}, {1: ("R", 0.006, 1.49)}], 0.01),
    ([{1: ("R", 0.1, 0.5)}, {1: ("Z", 0.135, 0.99)}], 0.01),                 # it exited, waiting most of the look
])
def test_a_look_counts_its_interval_less_the_most_a_thread_waited_for_a_processor(snapshots, counted):
    looks = Looks(snapshots)
    own = child_watch.OwnTime(lambda: [7], looks.read, looks.clock)
    for looks.index in range(1, len(snapshots)):
        own.look()
    assert own.seconds == pytest.approx(counted)


def test_the_fork_pool_of_multiprocessing_works():
    script = PARENT + textwrap.dedent("""
        import multiprocessing

        def work(i):
            return own_setup("COM_POOL%d" % i)

        with multiprocessing.get_context("fork").Pool(2) as pool:
            result = pool.map_async(work, range(4))
            if not child_watch.wait_for(result.ready, lambda: [w.pid for w in multiprocessing.active_children()], 60,
                                        cap=300):
                sys.exit("a worker of the pool hung")
            print(result.get(), flush=True)
    """)
    finished = run_guarded(script, timeout=600)
    assert printed(finished) == [str([b"\x02"] * 4)], finished.stdout + finished.stderr
    assert finished.returncode == 0, finished.stderr
