"""Fixtures of the hub and client tests: a fake gateway (actuators 2 and 3 behind it) or a
fake actuator alone on a pseudo-terminal, a hub connected to it and a client of node 2."""

import contextlib
import os
import resource
import signal
import struct
import subprocess
import sys
import threading
import time
from dataclasses import dataclass

import pytest

import _vorn_pybind as vorn
import _vorn_serial_probe as probe
import child_watch
from fake_gateway import FakeGateway

HEARTBEAT = bytes([238])
# The time-out, in seconds, of a reply that a test waits for but does not time: the fake
# device may take some hundred milliseconds to answer on a loaded machine.
PATIENT = 2.0

# The tests of Ctrl-C need Python's own handler, which Python leaves out when it starts with
# SIGINT ignored, as a shell starts its background jobs.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def eventually(condition, timeout=3.0):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.005)
    return True


def run_guarded(script, *args, timeout=30, memory=2 << 30, stack=None):
    """Runs `script` in a child interpreter that may hang or grow without bound when the
    behaviour it checks regresses: the time and the address space are limited, so such a
    regression fails the test instead of stalling the run. `stack`, in bytes, is the size of
    the child's thread stacks. Returns the finished process."""
    def limit_memory():
        resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
        if stack is not None:
            resource.setrlimit(resource.RLIMIT_STACK, (stack, resource.getrlimit(resource.RLIMIT_STACK)[1]))
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, preexec_fn=limit_memory, env=env)


def run_to_exit(script, timeout=60):
    """Runs `script` in a child interpreter; it prints "exiting" (flushed) as its last line.
    Returns the exit code, the standard output and error, and the seconds from that line to
    the child's end: the exit alone, however long a busy machine makes the start-up, and
    only the seconds in which the kernel held none of the child's threads back
    (child_watch.OwnTime). A saturated machine may leave a thread that is ready to run
    without a processor for seconds; an exit that waits on something does not look so."""
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    lines, errors = [], []
    exiting = []  # the OwnTime the line started, made as the line is read

    def running():
        return [child.pid] if child.poll() is None else []

    def read_lines():
        for line in child.stdout:
            lines.append(line)
            if line == "exiting\n":
                exiting.append(child_watch.OwnTime(running))

    def wait(until, own=None):
        while not until():
            if time.monotonic() > deadline:
                raise subprocess.TimeoutExpired(child.args, timeout)
            if own is not None:
                own.look()
            time.sleep(0.01)

    readers = [threading.Thread(target=read_lines), threading.Thread(target=lambda: errors.extend(child.stderr))]
    for reader in readers:
        reader.start()
    took = None
    try:
        deadline = time.monotonic() + timeout
        wait(lambda: exiting or not running())
        own = exiting[0] if exiting else None
        wait(lambda: not running(), own)
        if own is not None:
            took = own.end()
    finally:
        child.kill()
        child.wait()
        for reader in readers:
            reader.join()
    if took is None and "exiting\n" in lines:
        took = 0.0  # the child had ended when its line was read
    return child.returncode, "".join(lines), "".join(errors), took


def f32(value):
    return struct.pack("<f", value)


@dataclass
class Link:
    """A connected hub and client; `wrap` is what the host puts in front of a request
    for the client's actuator ([34, 2] behind the gateway, nothing when direct)."""
    device: object
    hub: object
    client: object
    wrap: bytes
    node: int

    def sent(self):
        """The requests since the last call, heartbeats left out."""
        requests = [r for r in self.device.requests() if r != HEARTBEAT]
        self.device.clear_requests()
        return requests

    def reply_key(self):
        """The packet id under which the fake scripts replies to the actuator."""
        return self.wrap[0] if self.wrap else None


@pytest.fixture
def configuration():
    return vorn.vorn_mc_conf_t().serialize()


# The fake device is a process of its own that has to answer within the host's fixed
# time-outs (100 to 500 ms for the replies of a connect); on a loaded machine it sometimes
# waits longer than that for a processor. A simulated set-up gets its time, but the
# real-time guard of 10 s ends a wait that the machine held back longer than that.
SET_UP_ATTEMPTS = 5


def answered_late(error):
    """Whether `error` says no more than that a reply of the device did not come in time."""
    text = str(error)
    return (isinstance(error, vorn.TimeoutException) or text.endswith("(timed-out)")
            or "failed real-time timeout waiting for" in text)


@contextlib.contextmanager
def fake_set_up(start, connect):
    """A fake device from `start()` (closed at the end) and the connection `connect(device)`
    makes to it, as (device, connection); `connect` cleans up after itself when it raises.
    A set-up is not what a test checks: one that failed because the device answered late
    is made again whole, a fresh device and a fresh connection, so that the test meets the
    set-up as it is when all goes well the first time (no late reply still on its way, no
    request of the failed attempt in the device's log)."""
    for attempt in range(1, SET_UP_ATTEMPTS + 1):
        with start() as device:
            try:
                connection = connect(device)
            except Exception as error:  # noqa: BLE001 - answered_late tells
                if attempt == SET_UP_ATTEMPTS or not answered_late(error):
                    raise
                print(f"set-up attempt {attempt}: {str(error).splitlines()[-1].strip()}", file=sys.stderr)
                continue
            yield device, connection
            return


def in_time(call, *args):
    """call(*args), made again while it fails only because the fake device answered late, at
    most SET_UP_ATTEMPTS times in all: for a step that a test needs but does not check (a
    connect, a feed switched on) on a device it cannot start afresh."""
    for attempt in range(1, SET_UP_ATTEMPTS + 1):
        try:
            return call(*args)
        except Exception as error:  # noqa: BLE001 - answered_late tells
            if attempt == SET_UP_ATTEMPTS or not answered_late(error):
                raise
            print(f"attempt {attempt}: {str(error).splitlines()[-1].strip()}", file=sys.stderr)
    return None


def serial_link_to(device):
    """The serial library's link of a gateway, connected to `device`."""
    link = probe.SerialLink("vorn_gw")
    try:
        assert link.connect(device.path)
    except BaseException:
        link.disconnect()
        raise
    return link


@pytest.fixture
def fake_hub(tmp_path):
    """fake_hub(prepare=None, connect=None, **options): the set-up (fake_set_up) of a
    FakeGateway(tmp_path, **options) that `prepare(device)` scripts and a hub on it that
    `connect(hub, device)` connects (hub.connect() by default), as (device, hub). Every hub
    it made is disconnected at the end of the test."""
    hubs = []

    def make(prepare=None, connect=None, **options):
        def start():
            device = FakeGateway(tmp_path, **options)
            if prepare is not None:
                prepare(device)
            return device

        def connect_to(device):
            hub = vorn.VornSerialHub(device.path)
            hubs.append(hub)
            try:
                assert connect(hub, device) if connect is not None else hub.connect()
            except BaseException:
                hub.disconnect(True)
                raise
            return hub

        return fake_set_up(start, connect_to)

    yield make
    for hub in hubs:
        hub.disconnect(True)


def open_link(device, wrap, node):
    hub = vorn.VornSerialHub(device.path)
    try:
        assert hub.connect()
        client = vorn.VornClientCpp(hub, node)
        assert client.connect()
    except BaseException:
        hub.disconnect(True)
        raise
    link = Link(device, hub, client, wrap, node)
    link.sent()
    return link


def close(link):
    # A test may have dropped the hub already.
    if getattr(link, "hub", None) is not None:
        link.hub.disconnect(True)


def linked(tmp_path, configuration, direct):
    """The set-up of a Link: the fake gateway (or actuator alone), a hub and the client."""
    return fake_set_up(lambda: FakeGateway(tmp_path, nodes=[2, 3], configuration=configuration, direct=direct),
                       lambda device: open_link(device, b"" if direct else bytes([34, 2]), 1 if direct else 2))


@pytest.fixture
def gateway_link(tmp_path, configuration):
    with linked(tmp_path, configuration, False) as (_, link):
        yield link
        close(link)


@pytest.fixture(params=["gateway", "direct"])
def link(request, tmp_path, configuration):
    """The client's actuator behind the gateway, then alone on the link."""
    with linked(tmp_path, configuration, request.param == "direct") as (_, link):
        yield link
        close(link)
