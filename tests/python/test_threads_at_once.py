"""The threading rules of docs/threading.md, held: the public calls of each object run from
several threads at once, and afterwards what the rules promise is checked. The set-ups that
a hub talks to are paced to real time: unpaced, the calls' time-outs count simulated time,
which a host thread that waits for a core on a busy machine may see run out. Each test runs
in a child interpreter, so that a hang or a crash fails it instead of the run."""

import textwrap

import pytest

from conftest import run_guarded

PRELUDE = textwrap.dedent("""
    import datetime, random, sys, threading, traceback
    import _vorn_pybind as vorn

    errors = []

    def together(*workers):
        # Each worker on a thread of its own, started at once; what they raise is kept.
        start = threading.Barrier(len(workers))

        def run(worker, seed):
            start.wait()
            try:
                worker(random.Random(seed))
            except BaseException:
                errors.append(traceback.format_exc())

        threads = [threading.Thread(target=run, args=(worker, seed)) for seed, worker in enumerate(workers)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert errors == [], "".join(errors)
""")

HUB_AND_CLIENTS = PRELUDE + textwrap.dedent("""
    handle = vorn.register_mock_device("COM_AT_ONCE=VORN_GW:gw+VORN_K_520:a1+VORN_K_520:a2", track_real_time=True)
    gateway = handle.sim_instance
    hub = vorn.VornSerialHub("COM_AT_ONCE")
    assert hub.connect()
    arm, other = vorn.VornClientCpp(hub, 2), vorn.VornClientCpp(hub, 3)
    assert arm.connect() and other.connect()
    conf = arm.pull_configuration()
    # A callback may call its client: it runs on a thread of its own, not on the reader.
    arm.set_on_fault_callback(lambda fault: arm.pull_state())
    hub.activate_state_polling(datetime.timedelta(milliseconds=20))
    speed = vorn.revolutions_per_minute(100)
    acknowledged = datetime.timedelta(milliseconds=100)

    # Two threads on one client: its transfers take turns, its feed settings with them,
    # and what is short goes at once.
    arm_calls = [
        arm.pull_configuration,
        lambda: arm.push_configuration(conf, False),
        lambda: arm.configure_state_feed(vorn.hertz(200)),
        arm.stop_state_feed,
        arm.pull_state,
        lambda: arm.pull_state_async().get(),
        lambda: arm.collect_samples(20, 1),
        lambda: arm.collect_samples_async(20, 1).get(),
        lambda: arm.command_speed(speed, acknowledged),
        arm.pull_name,
        lambda: arm.send_ascii_command("help"),
        arm.is_state_feed_active,
    ]

    def on_one_client(rng):
        for _ in range(40):
            rng.choice(arm_calls)()

    def refused(call, text):
        try:
            call()
        except RuntimeError as error:
            assert text in str(error), error
        else:
            raise AssertionError("not refused")

    # A third on the hub and the other actuator: its id moves away and back, scans, and
    # what would put a second client on a node is refused.
    def on_the_hub(rng):
        for i in range(10):
            assert other.push_node_id(7) and other.push_node_id(3)
            assert sorted(node.id for node in hub.scan_vorn_can()) == [b"\\x02", b"\\x03"]
            refused(lambda: vorn.VornClientCpp(hub, 2), "already registered")
            refused(lambda: hub.reassign_client_id("\\x03", "\\x02"), "already registered")
            other.command_speed(speed, acknowledged)
            other.pull_state()

    together(on_one_client, on_one_client, on_the_hub)

    # The feed's own view is true to the packets: a feed it calls active sends states, and
    # one it calls stopped sends none, in 200 ms of simulated time.
    hub.deactivate_state_polling()
    gateway.wait_time(datetime.timedelta(milliseconds=20))
    hub.clear_received_stats()
    gateway.wait_time(datetime.timedelta(milliseconds=200))
    states = hub.received_stats().get(2 * 256 + int(vorn.VornPacketID.GetState), 0)
    assert (states > 10) == arm.is_state_feed_active(), (states, arm.is_state_feed_active())
    # Client ids stay unique and true to the bus.
    assert (arm.get_node_id(), other.get_node_id()) == (b"\\x02", b"\\x03")
    assert hub.num_registered_clients() == 2
    assert [node.id for node in hub.scan_vorn_can()] == [b"\\x02", b"\\x03"]
    assert arm.pull_configuration() == conf
    print("held", flush=True)
""")


def test_a_hub_and_its_clients_called_from_three_threads_at_once_stay_true():
    finished = run_guarded(HUB_AND_CLIENTS, timeout=120)
    assert finished.stdout.splitlines()[-1:] == ["held"], finished.stderr
    assert finished.returncode == 0, finished.stderr


SWITCHES_AMID_TRANSFERS = PRELUDE + textwrap.dedent("""
    import time

    # Polling switched off, or on, while another thread's transfers (each pausing polling)
    # come one after the other: once they ended, polling is as the last switch left it.
    vorn.register_mock_device("COM_SWITCHES=VORN_GW:gw+VORN_K_520:a1", track_real_time=True)
    hub = vorn.VornSerialHub("COM_SWITCHES")
    assert hub.connect()
    arm = vorn.VornClientCpp(hub, 2)
    assert arm.connect()
    period = datetime.timedelta(milliseconds=20)

    def amid_transfers(switch):
        stop = threading.Event()
        transfers = [0]

        def transferring():
            try:
                while not stop.is_set():
                    arm.pull_configuration()
                    transfers[0] += 1
            except BaseException:
                errors.append(traceback.format_exc())
                stop.set()

        worker = threading.Thread(target=transferring)
        worker.start()
        give_up = time.monotonic() + 60
        # Switched while a transfer is under way, most of the time: they follow each other
        # with barely a gap.
        while transfers[0] < 2 and not stop.is_set() and time.monotonic() < give_up:
            time.sleep(0.001)
        switch()
        stop.set()
        worker.join()
        assert errors == [], "".join(errors)
        assert transfers[0] >= 2, "the transfers stalled"

    hub.activate_state_polling(period)
    for round in range(10):
        amid_transfers(hub.deactivate_state_polling)
        assert not hub.has_state_polling(), f"round {round}: switched off, back on after a transfer"
        amid_transfers(lambda: hub.activate_state_polling(period))
        assert hub.has_state_polling(), f"round {round}: switched on, off after a transfer"
    print("held", flush=True)
""")


def test_polling_switched_amid_another_threads_transfers_stays_as_last_switched():
    finished = run_guarded(SWITCHES_AMID_TRANSFERS, timeout=120)
    assert finished.stdout.splitlines()[-1:] == ["held"], finished.stderr
    assert finished.returncode == 0, finished.stderr


SIMULATION = PRELUDE + textwrap.dedent("""
    sim = vorn.VornMCSim("at_once", vorn.VornModel.VORN_K_520)
    conf = sim.get_configuration()
    conf.heartbeat_timeout = vorn.milliseconds(0)
    sim.set_configuration(conf, True)
    sim.run_until_init_done()
    short = datetime.timedelta(milliseconds=1)

    # Runs and waits take turns; setpoints, reads and queries go at once.
    calls = [
        lambda: sim.run_for_time(short),
        lambda: sim.run_for_steps(20),
        lambda: sim.wait_time(short),
        lambda: sim.set_speed(vorn.revolutions_per_minute(100)),
        lambda: sim.set_current(vorn.amperes(1), vorn.amperes(0)),
        sim.release_motor,
        sim.get_latest_state,
        sim.get_configuration,
        sim.simulated_time,
        sim.is_paused,
    ]

    def worker(rng):
        for _ in range(60):
            rng.choice(calls)()

    together(worker, worker, worker)

    # Still runnable: a run moves the simulated time by what it was asked, and stops there.
    sim.run_for_time(short)
    before = sim.simulated_time()
    sim.run_for_time(datetime.timedelta(milliseconds=10))
    assert sim.simulated_time() - before == datetime.timedelta(milliseconds=10), sim.simulated_time() - before
    assert sim.is_paused()
    print("held", flush=True)
""")

REGISTRY_AND_FUTURES = PRELUDE + textwrap.dedent("""
    # Registrations of their own ports from several threads, beside readers of the registry.
    def registering(rng):
        port = f"COM_THREAD{rng.random()}"
        for _ in range(3):
            vorn.register_mock_device(port + "=VORN_K_520:a", track_real_time=False)
            assert vorn.is_mock_port(port)
            vorn.unregister_mock_device(port)
        vorn.register_mock_device(port + "=VORN_K_520:a", track_real_time=False)

    def reading(rng):
        for _ in range(30):
            vorn.list_mock_ports()
            vorn.mock_device_state()
            vorn.mock_device_registry()

    together(registering, registering, reading)
    assert len(vorn.list_mock_ports()) == 2

    # One future's result goes to one get: another thread's get at the same moment raises.
    vorn.register_mock_device("COM_FUTURE=VORN_GW:gw+VORN_K_520:a1", track_real_time=True)
    hub = vorn.VornSerialHub("COM_FUTURE")
    assert hub.connect()
    arm = vorn.VornClientCpp(hub, 2)
    assert arm.connect()
    for _ in range(5):
        future = arm.collect_samples_async(50, 1)
        got, refused = [], []

        def get(rng):
            try:
                got.append(len(future.get()))
            except RuntimeError as error:
                refused.append(str(error))

        together(get, get)
        assert got == [50] and refused == ["std::future_error: No associated state"], (got, refused)
    vorn.clear_mock_devices()
    assert vorn.list_mock_ports() == []
    print("held", flush=True)
""")

ONE_NAME = PRELUDE + textwrap.dedent("""
    import time

    # One port name registered from three threads at once: each call returns the set-up it
    # built, and the name goes to one of them. The interpreter lock changes hands when its
    # holder waits, or after it held the lock for the switch interval while another thread
    # asked for it: a thread's start returns once the thread waits in its registration,
    # without the lock, and this thread then holds the lock for less than the interval while
    # the registrations file their set-ups, so that they all return their handles after the
    # last one was filed.
    sys.setswitchinterval(0.5)
    for round in range(5):
        names = [f"arm{round}_{i}" for i in range(3)]
        handles = {}

        def registering(name):
            handles[name] = vorn.register_mock_device(f"COM_SAME=VORN_K_520:{name}")

        threads = [threading.Thread(target=registering, args=(name,)) for name in names]
        for thread in threads:
            thread.start()
        busy_until = time.monotonic() + 0.3
        while time.monotonic() < busy_until:
            pass
        for thread in threads:
            thread.join()
        returned = {name: handle.sim_instance.name for name, handle in handles.items()}
        assert returned == {name: name for name in names}, returned
        assert vorn.get_mock_device("COM_SAME").sim_instance.name in names
    vorn.clear_mock_devices()
    print("held", flush=True)
""")


@pytest.mark.parametrize("script", [SIMULATION, REGISTRY_AND_FUTURES, ONE_NAME],
                         ids=["simulation", "registry and futures", "one port name from three threads"])
def test_the_other_objects_called_from_several_threads_at_once_stay_true(script):
    finished = run_guarded(script, timeout=120)
    assert finished.stdout.splitlines()[-1:] == ["held"], finished.stderr
    assert finished.returncode == 0, finished.stderr
