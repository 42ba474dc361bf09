"""The interpreter lock around the hub and the clients: blocking calls let other Python
threads run and end on a signal, fault callbacks run on a thread of their own and never
hold back the link, hubs, clients and futures go away while callbacks or workers are
pending, and the interpreter exits whatever its daemon threads are doing."""

import datetime
import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _vorn_pybind as vorn
from conftest import SET_UP_ATTEMPTS, eventually, held_back, in_real_time, in_time, run_guarded

COLLECT_SAMPLES = 19
GET_VORN_CONF = 14


def test_other_python_threads_run_while_a_call_waits(gateway_link):
    counted = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counted.append(1)
            time.sleep(0.001)

    # A silent actuator: the pull waits its whole time-out of 200 ms however busy the machine.
    gateway_link.device.silence(2, GET_VORN_CONF)
    counter = threading.Thread(target=count)
    counter.start()
    time.sleep(0.01)
    before = len(counted)
    try:
        with pytest.raises(vorn.TimeoutException, match="GetVornConf"):
            gateway_link.client.pull_configuration()
        during = len(counted) - before
    finally:
        stop.set()
        counter.join()
    # Held through the wait, the lock would have let the counter count once at most; a
    # busy machine slows each of its rounds down.
    assert during >= 5


def test_a_slow_callback_does_not_hold_back_a_blocking_call(gateway_link):
    """The actuator reports a fault just before it answers; the callback takes longer than
    the pull may wait. The pull still gets its reply, and the callback runs elsewhere."""
    seen = []

    def slow_callback(fault):
        seen.append((fault, threading.get_ident()))
        time.sleep(0.5)

    gateway_link.client.set_on_fault_callback(slow_callback)
    gateway_link.device.fault_on(2, GET_VORN_CONF, 6)
    assert gateway_link.client.pull_configuration().can_bus_id == b"\x02"
    assert eventually(lambda: seen)
    assert seen[0][0] == vorn.FaultType.MotorOverheat and seen[0][1] != threading.get_ident()


def test_the_callbacks_run_on_one_python_thread_that_keeps_its_thread_locals(gateway_link):
    """The dispatcher keeps Python's record of its thread from one callback to the next, so
    a threading.local keeps what the callbacks leave in it."""
    local = threading.local()
    calls = []

    def count(fault):
        local.calls = getattr(local, "calls", 0) + 1
        calls.append(local.calls)

    gateway_link.client.set_on_fault_callback(count)
    for fault in (1, 2, 3):
        gateway_link.device.report_fault(2, fault)
    assert eventually(lambda: len(calls) >= 3, timeout=30)  # a busy machine may hold the dispatcher back
    assert calls == list(range(1, len(calls) + 1))


def test_disconnect_and_del_return_while_callbacks_are_pending(gateway_link):
    release = threading.Event()
    started = threading.Event()

    def blocking_callback(fault):
        started.set()
        release.wait(5)

    link = gateway_link
    link.client.set_on_fault_callback(blocking_callback)
    for fault in (1, 2, 3):
        link.device.report_fault(2, fault)
    assert started.wait(2)
    link.hub.disconnect(True)
    assert not link.hub.is_connected()
    del link.client, link.hub
    gc.collect()
    assert not release.is_set()  # every call above returned while the callback waited
    release.set()


def test_a_future_outlives_its_client(gateway_link):
    future = gateway_link.client.collect_samples_async(50)
    del gateway_link.client
    gc.collect()
    assert len(future.get()) == 50
    dropped = vorn.VornClientCpp(gateway_link.hub, 3).collect_samples_async(20)
    del dropped  # waits for the worker, without the interpreter lock


def test_the_interpreter_exits_with_a_callback_pending(gateway_link):
    """A script that leaves a hub connected and a callback queued still exits. Its set-up
    (exit code 3 when it fails) is made again while the machine held the device back."""
    script = (
        "import sys, time, threading\n"
        "sys.path[:0] = {path!r}\n"
        "import _vorn_pybind as vorn\n"
        "try:\n"
        "    hub = vorn.VornSerialHub({port!r})\n"
        "    assert hub.connect()\n"
        "    client = vorn.VornClientCpp(hub, 3)\n"
        "    assert client.connect()\n"
        "    client.set_on_fault_callback(lambda fault: time.sleep(0.2))\n"
        "    assert client.configure_state_feed(vorn.hertz(200.0))\n"
        "except Exception as error:\n"
        "    print(error, file=sys.stderr)\n"
        "    sys.exit(3)\n"
        "time.sleep(0.1)\n"
        "print('done')\n"
    ).format(path=sys.path, port=gateway_link.device.path)
    gateway_link.hub.disconnect(True)
    for attempt in range(1, SET_UP_ATTEMPTS + 1):
        started = time.monotonic()
        finished = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=20)
        if finished.returncode != 3 or attempt == SET_UP_ATTEMPTS:
            break
        reason = held_back(gateway_link.device, finished.stderr, started)
        if reason is None:
            break
        print(f"set-up attempt {attempt}: {reason}", file=sys.stderr)
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout == "done\n"


def test_a_dropped_callback_may_use_its_client():
    """Replacing a callback drops the old one; a finalizer that then uses the client runs
    once the client has let go of its own lock (a script, as a regression would hang)."""
    script = (
        "import queue, sys\n"
        "sys.path[:0] = {path!r}\n"
        "import _vorn_pybind as vorn\n"
        "client = vorn.VornClientCpp()\n"
        "seen = queue.Queue()\n"
        "class Watcher:\n"
        "    def __del__(self):\n"
        "        seen.put(client.get_current_fault())\n"
        "    def on_fault(self, fault):\n"
        "        pass\n"
        "client.set_on_fault_callback(Watcher().on_fault)\n"
        "client.set_on_fault_callback(None)\n"
        "print(seen.get(timeout=5))\n"
    ).format(path=sys.path)
    finished = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=20)
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout == "FaultType.NoFault\n"


def run_script(lines, **values):
    """Runs the lines in a fresh interpreter with the module and the fakes importable."""
    script = "import sys\nsys.path[:0] = {path!r}\n".format(path=sys.path) + "\n".join(lines).format(**values)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)


def test_the_interpreter_exits_with_daemon_threads_inside_calls():
    """Daemon threads in calls that released the interpreter lock, some of them raising:
    the finalizing interpreter must not abort on their way back."""
    for _ in range(3):
        finished = run_script([
            "import threading, time",
            "import _vorn_pybind as vorn",
            "client = vorn.VornClientCpp()",
            "def ask():",
            "    while True:",
            "        client.is_connected()",
            "def fail():",
            "    while True:",
            "        try:",
            "            client.command_speed(vorn.revolutions_per_minute(1.0), 0.01)",
            "        except RuntimeError:",
            "            pass",
            "for target in (ask, ask, fail, fail):",
            "    threading.Thread(target=target, daemon=True).start()",
            "time.sleep(0.05)",
            "print('done')",
        ])
        assert finished.returncode == 0, finished.stderr
        assert finished.stdout == "done\n"


def test_a_signal_ends_a_blocking_call_at_once(gateway_link):
    """Ctrl-C during a long wait: the handler's exception ends the call, the link goes on."""

    class Interrupted(Exception):
        pass

    def handler(signum, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGINT, handler)
    try:
        gateway_link.device.silence(2, 232)
        threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        start = time.monotonic()
        with pytest.raises(Interrupted):
            gateway_link.client.command_speed(vorn.revolutions_per_minute(1.0), datetime.timedelta(seconds=10))
        assert time.monotonic() - start < 5.0  # not the call's 10 s
    finally:
        signal.signal(signal.SIGINT, previous)
    gateway_link.device.silence(2, 232, False)
    assert gateway_link.client.command_speed(vorn.revolutions_per_minute(1.0), datetime.timedelta(seconds=1))


def test_a_signal_ends_a_call_that_waits_for_another_threads_transfer(gateway_link):
    """A collection that gets no sample holds the actuator for up to 10 s; a pull behind it
    waits for its turn, and Ctrl-C ends that wait without sending anything."""

    class Interrupted(Exception):
        pass

    def handler(signum, frame):
        raise Interrupted()

    gateway_link.device.silence(2, COLLECT_SAMPLES)
    future = gateway_link.client.collect_samples_async(50)
    assert eventually(lambda: any(r[2:3] == bytes([COLLECT_SAMPLES]) for r in gateway_link.device.requests()))
    gateway_link.sent()
    previous = signal.signal(signal.SIGINT, handler)
    timer = threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT))
    try:
        timer.start()
        start = time.monotonic()
        with pytest.raises(Interrupted):
            gateway_link.client.pull_configuration()
        assert time.monotonic() - start < 5.0  # not the collection's 10 s
    finally:
        timer.cancel()
        timer.join()
        signal.signal(signal.SIGINT, previous)
    assert not any(r[2:3] == bytes([GET_VORN_CONF]) for r in gateway_link.sent())
    del future
    gc.collect()
    assert gateway_link.client.pull_configuration().can_bus_id == b"\x02"


def test_a_dropped_future_does_not_wait_for_the_device(gateway_link):
    gateway_link.device.silence(2, COLLECT_SAMPLES)
    future = gateway_link.client.collect_samples_async(50)
    start = time.monotonic()
    del future
    gc.collect()
    assert time.monotonic() - start < 5.0  # not the 10 s the collection may wait
    assert gateway_link.client.pull_configuration().can_bus_id == b"\x02"


# A process that can start no more threads: its address space leaves room for what the
# calls allocate, not for another thread's stack of 8 MiB.
NO_ROOM_FOR_A_THREAD = textwrap.dedent("""
    import resource, signal, sys
    import _vorn_pybind as vorn

    vorn.register_mock_device("COM_FULL=VORN_GW:gw+VORN_K_520:a1", track_real_time=False)
    hub = vorn.VornSerialHub("COM_FULL")
    assert hub.connect()
    arm = vorn.VornClientCpp(hub, 2)
    assert arm.connect()
    used = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmSize"))
    resource.setrlimit(resource.RLIMIT_AS, (used + (4 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
""")


def test_a_future_whose_thread_the_system_refuses_runs_its_whole_operation_in_get():
    script = NO_ROOM_FOR_A_THREAD + textwrap.dedent("""
        pulls = [arm.pull_state_async() for _ in range(3)]
        collection = arm.collect_samples_async(10, 0)
        print([type(pull.get()).__name__ for pull in pulls], len(collection.get()), flush=True)

        # Run on this thread, the operation still ends on Ctrl-C: the actuator is silent and
        # the collection would wait 10 s for it.
        def interrupt(signum, frame):
            raise KeyboardInterrupt
        signal.signal(signal.SIGALRM, interrupt)
        handle = vorn.get_mock_device("COM_FULL")
        handle.sim_instance.mock_mc_sims[0].unplug(vorn.ConnectionType.CAN)
        silent = arm.collect_samples_async(10, 0)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        try:
            silent.get()
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)
    finished = run_guarded(script, timeout=60, stack=8 << 20)
    assert finished.stdout.splitlines() == ["['feed_state_t_fview', 'feed_state_t_fview', 'feed_state_t_fview'] 10",
                                            "interrupted"], finished.stderr
    assert finished.returncode == 0, finished.stderr


def test_a_slow_callback_sees_the_current_fault_and_no_backlog(gateway_link):
    """A fast feed reports NoFault 200 times a second; a callback that takes 0.2 s sees the
    fault that follows within a call or two, and its calls stop with the feed."""
    calls = []

    def slow_callback(fault):
        calls.append((time.monotonic(), fault))
        time.sleep(0.2)

    client = gateway_link.client
    client.set_on_fault_callback(slow_callback)
    assert in_time(gateway_link.device, client.configure_state_feed, vorn.hertz(200.0))
    time.sleep(0.5)
    gateway_link.device.report_fault(2, 4)
    reported = time.monotonic()
    assert eventually(lambda: any(fault == vorn.FaultType.OverCurrent for _, fault in calls), 3.0)
    # Within a call or two; a backlog of the feed's calls would take seconds.
    assert [t for t, fault in calls if fault == vorn.FaultType.OverCurrent][0] - reported < 1.5
    assert in_time(gateway_link.device, client.stop_state_feed)
    stopped = time.monotonic()
    time.sleep(1.5)
    # The call in progress and at most one more (0.4 s), not a backlog running on.
    assert calls[-1][0] - stopped < 1.0
    client.set_on_fault_callback(None)


def test_a_callback_that_refers_to_its_client_is_collected_with_it(gateway_link):
    hub, device = gateway_link.hub, gateway_link.device

    def make_client():
        client = vorn.VornClientCpp(hub, 3)
        client.set_on_fault_callback(lambda fault: client.release_motor(0.0))

    make_client()
    gc.collect()
    assert hub.num_registered_clients() == 1
    again = vorn.VornClientCpp(hub, 3)  # its node is free again
    device.report_fault(3, 4)
    time.sleep(0.3)
    assert device.setpoints(3) == []  # and nothing acts on the fault any more
    del again


def paced_set_up():
    handle = vorn.register_mock_device("COM_TURNS=VORN_GW:gw+VORN_K_520:a1", track_real_time=True)
    hub = vorn.VornSerialHub(handle.port_name)
    try:
        assert hub.connect()
        arm = vorn.VornClientCpp(hub, 2)
        assert arm.connect()
    except BaseException:
        hub.disconnect(True)
        raise
    return handle.sim_instance, hub, arm


@pytest.fixture
def paced_arm():
    """A simulated gateway and its actuator a1 (node 2), paced to real time, with a connected
    hub and the actuator's client. Paced: an unpaced set-up counts the calls' time-outs in
    simulated time, which a host thread that waits for a core on a busy machine may see
    run out. A set-up whose wait the real-time guard ended is made again."""
    try:
        gateway, hub, arm = in_real_time(paced_set_up)
        yield gateway, arm
        hub.disconnect(True)
    finally:
        vorn.clear_mock_devices()


@pytest.mark.parametrize("error, made_again", [
    (RuntimeError("failed real-time timeout waiting for GetVersion[2] at 12s"), True),
    (vorn.TimeoutException("timed out waiting for GetVersion[2] after 100ms at 5ms"), False),
], ids=["the real-time guard ended a wait", "a time-out in simulated time"])
def test_a_simulated_set_up_is_made_again_only_when_the_real_time_guard_ended_a_wait(error, made_again):
    """conftest.in_real_time: a simulation's waits give it its time however busy the machine,
    so only the guard's end of a wait is the machine's doing; a time-out is a fault."""
    calls = []

    def fails_once():
        calls.append(1)
        if len(calls) == 1:
            raise error
        return "connected"

    if made_again:
        assert in_real_time(fails_once) == "connected" and len(calls) == 2
        return
    with pytest.raises(type(error), match="timed out waiting for GetVersion"):
        in_real_time(fails_once)
    assert len(calls) == 1


def run_together(*calls):
    """Runs each (call, times) on a thread of its own; returns what they raised."""
    errors = []

    def repeat(call, times):
        for _ in range(times):
            try:
                call()
            except Exception as error:  # noqa: BLE001 - every failure counts
                errors.append(error)

    threads = [threading.Thread(target=repeat, args=call) for call in calls]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return errors


def test_transfers_from_several_threads_all_succeed_and_lose_no_frame(paced_arm, capfd):
    _, arm = paced_arm
    conf = arm.pull_configuration()
    collected = []
    errors = run_together((lambda: arm.push_configuration(conf, False), 10),
                          (lambda: arm.push_configuration(conf, False), 10),
                          (arm.pull_configuration, 10),
                          (lambda: collected.append(len(arm.collect_samples(500, 1))), 3))
    assert errors == []
    assert collected == [500] * 3
    printed = capfd.readouterr()
    assert "dropped" not in printed.out + printed.err
    assert "mismatch" not in printed.out + printed.err


@pytest.mark.parametrize("transfer", ["pull", "push", "collect"])
def test_a_feed_stopped_during_a_transfer_on_another_thread_stays_stopped(paced_arm, transfer):
    gateway, arm = paced_arm
    conf = arm.pull_configuration()
    call = {"pull": arm.pull_configuration, "push": lambda: arm.push_configuration(conf, False),
            "collect": lambda: arm.collect_samples(50, 1)}[transfer]
    for trial in range(8):
        # The switch is what the test needs, not its time: a call whose wait the real-time
        # guard ended is made again.
        assert in_real_time(arm.configure_state_feed, vorn.hertz(500))
        assert eventually(arm.is_state_feed_active)
        other = threading.Thread(target=call)
        other.start()
        time.sleep(0.0005 * trial)  # the stop meets the transfer at another point each time
        assert in_real_time(arm.stop_state_feed)
        other.join()
        gateway.wait_time(datetime.timedelta(milliseconds=200))
        assert not arm.is_state_feed_active(), trial
