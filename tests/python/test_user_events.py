"""What users do to a simulated set-up while Python threads use it: the events of the C++
table beside it (tests/mock/gateway/user_events_test.cpp) met by what only Python has:
text commands from several Python threads, fault callbacks on the dispatcher thread that
call their client, futures of collections, and a fork while the parent's set-up goes
through the event. Every case runs a setpoint every 5 ms and every actuator's feed at
100 Hz beside its own traffic, and checks what the C++ table checks: every call ends
answered or with an error that says what went wrong, never at the real-time guard (a call
that failed once it had lasted the guard ended there, whatever it said), and every call
begun after the event is answered; connect() right after the event connects and the setpoint and the feed
configuration that follow are answered; each text command gets its own reply and no other;
nothing says it dropped a frame; every feed runs at its rate after the event; no actuator
faults on its heartbeat.

A check that a busy machine kept from being made is skipped, with what was measured: a
host thread that waited for a processor long enough, at the set-up's speed, to miss what
was missed (unpaced); a set-up behind real time by more than allowed with a hold of a host
thread that covers the lag (paced). The rule lives in Machine alone."""

import os
import threading
import time
from dataclasses import dataclass, field
from datetime import timedelta

import pytest

import _vorn_pybind as vorn
import holds

USB, UART = vorn.ConnectionType.USB, vorn.ConnectionType.UART
ACK = timedelta(milliseconds=100)
# The hub's real-time guard: a wait that lasts it ends there, whatever the devices did.
GUARD_S = 10.0
FEED_HZ = 100.0
GET_STATE = 235


class Machine:
    """The set-up's time on one line through resets, sampled with the threads' waits: what
    a busy machine may excuse is decided here alone."""

    def __init__(self, port_device, devices, paced):
        self.port, self.devices, self.paced = port_device, devices, paced
        self.samples = []  # (wall, set-up seconds, most lag, thread_times)
        self.base, self.last = 0.0, 0.0
        self.done = False
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def clock(self):
        now = self.port.simulated_time().total_seconds()
        if now < self.last:
            self.base += self.last
        self.last = now
        return self.base + now

    def sample(self):
        while not self.done:
            lag = max(((d.real_time() - d.simulated_time()).total_seconds() for d in self.devices), default=0.0)
            self.samples.append((time.monotonic(), self.clock(), lag, holds.thread_times()))
            time.sleep(0.01)

    def stop(self):
        self.done = True
        self.thread.join()

    def why_missed(self, missed, allowed, began, ended):
        """Why a miss of `missed` seconds of the set-up's time between the wall instants
        `began` and `ended` is the machine's; None when nothing measured covers it."""
        spans = [s for s in self.samples if began - 0.02 <= s[0] <= ended + 0.02]
        if len(spans) < 2:
            spans = self.samples[-2:]
        if len(spans) < 2:
            return None
        first, last = spans[0], spans[-1]
        # Unpaced, the simulations' own threads, the busiest, only run slower for a wait;
        # paced, a wait of theirs is the lag itself.
        hold = holds.most_waited(first[3], last[3], busiest_left_out=0 if self.paced else len(self.devices))
        if self.paced:
            return holds.held_back("the paced set-up was behind real time", max(s[2] for s in spans), allowed, hold)
        rate = (last[1] - first[1]) / max(last[0] - first[0], 1e-6)
        return holds.held_back("the host missed the set-up's time by", missed, 0.0, hold, rate)


@dataclass
class Outcome:
    what: str
    phase_began: int
    began: float
    ended: float = 0.0
    error: str = ""
    ok: bool = True
    phase_ended: int = 0


@dataclass
class Traffic:
    machine: Machine
    phase: int = 0
    running: bool = True
    outcomes: list = field(default_factory=list)
    crossed: list = field(default_factory=list)  # text replies that were another's
    threads: list = field(default_factory=list)

    def call(self, what, fn, right_after=False):
        """`right_after`: the user's own call once the event is over, judged as one begun
        after it, whatever the traffic threads' phase says."""
        outcome = Outcome(what, 2 if right_after else self.phase, time.monotonic())
        try:
            result = fn()
            if result is False:
                outcome.ok, outcome.error = False, "returned False"
        except Exception as error:  # noqa: BLE001 - judged below
            outcome.ok, outcome.error = False, (str(error).strip().splitlines() or [""])[-1]
        outcome.ended = time.monotonic()
        outcome.phase_ended = self.phase
        self.outcomes.append(outcome)
        return outcome.ok

    def loop(self, what, fn, pause=0.0):
        def run():
            while self.running:
                self.call(what, fn)
                time.sleep(pause)
        thread = threading.Thread(target=run)
        thread.start()
        self.threads.append(thread)

    def stop(self):
        self.running = False
        for thread in self.threads:
            thread.join(30)
            assert not thread.is_alive(), "a traffic thread hangs"


def text_of_thread(traffic, name, send):
    """A thread whose text commands carry their own word: each reply must be that word."""
    count = [0]

    def ask():
        count[0] += 1
        word = f"{name}n{count[0]}"
        lines = send("echo " + word)
        # Another thread's word is never right, whatever the event did; no reply at all is
        # judged as any failed call.
        strangers = [line for line in lines if line.strip().startswith("t") and word not in line]
        if strangers:
            traffic.crossed.append(f"sent {word}, got {lines}")
        return any(word in line for line in lines) and not strangers
    traffic.loop(f"text commands of {name}", ask, 0.001)


@dataclass
class Case:
    spec: str
    link: object
    paced: bool
    event: str
    traffic: str


CASES = {
    "text commands of four threads to the gateway across a reset of every device": Case(
        "COM_UE=VORN_GW:gw+VORN_K_140:a0+VORN_K_140:a1+VORN_K_140:a2+VORN_K_140:a3", USB, False, "reset every device",
        "gateway text"),
    "text commands of four threads, one per actuator, across a reset of every device": Case(
        "COM_UE=VORN_GW:gw+VORN_K_140:a0+VORN_K_140:a1+VORN_K_140:a2+VORN_K_140:a3", USB, True, "reset every device",
        "node text"),
    "fault callbacks that pull their client's state across a reset of the faulted actuator": Case(
        "COM_UE=VORN_GW:gw+VORN_K_140:a0+VORN_K_140:a1+VORN_K_140:a2+VORN_K_140:a3", USB, False, "reset node 3",
        "callbacks"),
    "futures of collections and polling across the hub disconnected and connected again": Case(
        "COM_UE=VORN_K_140:a0", UART, True, "hub reconnect", "futures"),
    "a fork while the USB cable of a lone actuator is pulled and plugged again": Case(
        "COM_UE=VORN_K_140:a0", USB, True, "usb replug", "fork"),
    "text commands of two threads to a lone actuator across its reboot": Case(
        "COM_UE=VORN_K_140:a0", UART, False, "reboot", "node text"),
}

CHILD_EXIT_OK = 0


def fork_child():
    """The child makes a set-up of its own under the parent's port name and drives it."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            handle = vorn.register_mock_device("COM_UE=VORN_K_140:child", track_real_time=False)
            hub = vorn.VornSerialHub(handle.port_name)
            arm = vorn.VornClientCpp(hub)
            if hub.connect() and arm.connect() and arm.command_speed(vorn.revolutions_per_minute(50), ACK):
                code = CHILD_EXIT_OK
            hub.disconnect(True)
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == CHILD_EXIT_OK, f"the child ended with {status}"
    return True


def feed_rates(port_device, hub, clients, paced):
    """Each client's feed over 0.5 s of the set-up's time, as the host got it; unpaced with
    the set-up standing still at both ends."""
    def took_in():
        last = sum(hub.received_stats().values())
        while True:
            time.sleep(0.1)
            now = sum(hub.received_stats().values())
            if now == last:
                return
            last = now
    if not paced:
        port_device.run_for_time(timedelta(microseconds=1))
        took_in()
    hub.clear_received_stats()
    start = port_device.simulated_time()
    if paced:
        time.sleep(0.5)
    else:
        port_device.run_for_time(timedelta(milliseconds=500))
        took_in()
    seconds = (port_device.simulated_time() - start).total_seconds()
    received = hub.received_stats()
    rates = []
    for client in clients:
        key = GET_STATE if hub.has_direct_vorn_mc_connection() else ord(client.get_node_id()) * 256 + GET_STATE
        rates.append(received.get(key, 0) / seconds)
    if not paced:
        port_device.wait_time(timedelta(milliseconds=1))
    return rates


@pytest.mark.parametrize("name", list(CASES))
def test_a_user_event_leaves_every_call_answered_every_feed_at_its_rate_and_the_heartbeat_beating(name, capfd):
    case = CASES[name]
    handle = vorn.register_mock_device(case.spec, track_real_time=case.paced, connection_type=case.link)
    port_device = handle.sim_instance
    lone = "+" not in case.spec
    actuators = [port_device] if lone else list(port_device.mock_mc_sims)
    devices = [port_device] + ([] if lone else actuators)
    hub = vorn.VornSerialHub(handle.port_name)
    machine = Machine(port_device, devices, case.paced)
    traffic = Traffic(machine)
    try:
        assert hub.connect()
        clients = [vorn.VornClientCpp(hub)] if lone else [vorn.VornClientCpp(hub, n.id[0]) for n in hub.scan_vorn_can()]
        assert len(clients) == len(actuators)
        faults = []
        for client in clients:
            assert client.connect()
            assert client.configure_state_feed(vorn.hertz(FEED_HZ))
        first = clients[0]
        traffic.loop("setpoints", lambda: first.command_speed(vorn.revolutions_per_minute(100), ACK), 0.005)
        if case.traffic == "gateway text":
            for i in range(4):
                text_of_thread(traffic, f"t{i}", lambda text: hub.send_ascii_command(text, 0.5))
        elif case.traffic == "node text":
            for i in range(4 if len(clients) > 1 else 2):
                client = clients[i % len(clients)]
                text_of_thread(traffic, f"t{i}", lambda text, client=client: client.send_ascii_command(text, 0.5))
        elif case.traffic == "callbacks":
            def on_fault(client):
                def callback(fault):
                    faults.append(fault)
                    # Callbacks still queued once the traffic stopped meet the hub's disconnect.
                    if fault != vorn.FaultType.NoFault and traffic.running:
                        traffic.call("a pull in a fault callback", lambda: client.pull_state() is not None)
                return callback
            for client in clients:
                client.set_on_fault_callback(on_fault(client))
            # On node 3: a faulted actuator ignores setpoints for a while, and node 2 takes them.
            traffic.loop("forced faults", lambda: actuators[1].force_fault(vorn.FaultType.MotorOverheat), 0.05)
        elif case.traffic == "futures":
            hub.activate_state_polling(timedelta(milliseconds=20))
            for _ in range(2):
                traffic.loop("a collection's future", lambda: len(first.collect_samples_async(200, 0).get()) == 200,
                             0.001)
        elif case.traffic == "fork":
            traffic.loop("a forked child", fork_child, 0.01)
        for client in clients:
            if case.traffic != "callbacks":
                client.set_on_fault_callback(faults.append)
        time.sleep(0.3)

        traffic.phase = 1
        if case.event == "reset every device":
            for device in devices:
                device.reset()
            for device in devices:
                device.wait_time(timedelta(milliseconds=1))
        elif case.event == "reset node 3":
            actuators[1].reset()
            actuators[1].wait_time(timedelta(milliseconds=1))
        elif case.event == "hub reconnect":
            hub.disconnect(False)
        elif case.event == "usb replug":
            port_device.unplug(USB)
            time.sleep(0.05)
            port_device.plug(USB)
        elif case.event == "reboot":
            first.reboot()
        # The callbacks' traffic keeps node 3 faulted, and a faulted actuator ignores setpoints.
        faulted = {3} if case.traffic == "callbacks" else set()
        for client in clients:
            traffic.call("connect() right after the event", client.connect, right_after=True)
            traffic.call("the setpoint after connect()",
                         lambda: client.command_speed(vorn.revolutions_per_minute(100), ACK),
                         right_after=ord(client.get_node_id()) not in faulted)
            traffic.call("the feed configured again", lambda: client.configure_state_feed(vorn.hertz(FEED_HZ)),
                         right_after=True)
        if case.traffic == "futures":
            hub.activate_state_polling(timedelta(milliseconds=20))
        traffic.phase = 2
        event_ended = time.monotonic()
        time.sleep(0.3)
        rates = feed_rates(port_device, hub, clients, case.paced)
        time.sleep(0.3 if case.paced else 0.0)
        if not case.paced:
            port_device.sleep_for(1.0)  # the heartbeat's time-out, cheap unpaced
        traffic.stop()
    finally:
        traffic.stop()
        machine.stop()
        hub.disconnect(True)
        vorn.clear_mock_devices()

    unchecked, failed = [], []
    answered_after = 0
    for outcome in traffic.outcomes:
        if outcome.ok:
            answered_after += outcome.phase_began == 2
            continue
        guard = "failed real-time timeout" in outcome.error or outcome.ended - outcome.began >= GUARD_S
        # A call across the event may end in an error that says what went wrong.
        if outcome.phase_began < 2 and outcome.phase_ended >= 1 and not guard:
            continue
        why = machine.why_missed(0.075, 0.01, outcome.began, outcome.ended) if "timed out" in outcome.error or guard \
            else None
        text = f"{outcome.what} ({'after' if outcome.phase_began == 2 else 'across'} the event, " \
            f"{outcome.ended - outcome.began:.3f} s): {outcome.error}"
        (unchecked if why else failed).append(text + (f": {why}" if why else ""))
    assert not failed, failed[:5]
    assert not traffic.crossed, traffic.crossed[:5]
    assert answered_after > 0
    printed = capfd.readouterr()
    assert "dropped" not in printed.out + printed.err
    if vorn.FaultType.Heartbeat in faults:
        why = machine.why_missed(0.9, 0.1, event_ended - 1.0, time.monotonic())
        assert why, f"an actuator faulted on its heartbeat: {faults}"
        unchecked.append(f"the heartbeat: {why}")
    # Polling and the callbacks' pulls ask for states beside the feed.
    most = float("inf") if case.traffic in ("callbacks", "futures") else FEED_HZ * 1.05 + 4
    off_rate = [rate for rate in rates if not FEED_HZ * 0.9 <= rate <= most]
    # Paced, a device that the machine held back sends what it owes in a burst.
    why = machine.why_missed(0.01, 0.01, event_ended, time.monotonic()) if case.paced and off_rate else None
    if why:
        unchecked.append(f"the feeds {rates}: {why}")
    else:
        assert not off_rate, rates
    if unchecked:
        pytest.skip(f"not checked: {unchecked}")
