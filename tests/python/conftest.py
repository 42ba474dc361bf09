"""Fixtures of the hub and client tests: a fake gateway (actuators 2 and 3 behind it) or a
fake actuator alone on a pseudo-terminal, a hub connected to it and a client of node 2."""

import contextlib
import os
import re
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
from fake_device import FakeDevice
from fake_gateway import FakeGateway

HEARTBEAT = bytes([238])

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
# time-outs (100 to 500 ms for the replies of a connect); on a loaded machine the kernel
# sometimes gives it no processor for longer than that. Its log tells such a device from
# one that lost the reply or took too long by itself (held_back): a set-up step is made
# again only in the first case, and a step that a test checks is never made again, the
# test is skipped (pytest_runtest_call).
SET_UP_ATTEMPTS = 5
# The host's time-out of the serial link's version check, which its "(timed-out)" leaves
# unsaid, the time a bus scan collects replies (quietly: a client then finds no actuator),
# and the real-time guard of every wait.
VERSION_CHECK = 0.2
SCAN = 0.5
REAL_TIME_GUARD = 10.0


def reply_time_out(error):
    """The seconds after which `error` says a reply of the device did not come; None when
    it says something else."""
    text = str(error)
    if "failed real-time timeout waiting for" in text:
        return REAL_TIME_GUARD
    found = re.search(r"timed out waiting for .* after (\d+)ms", text)
    if found:
        return int(found.group(1)) / 1000
    if "no vorn instance found" in text:
        return SCAN
    return VERSION_CHECK if text.rstrip().endswith("(timed-out)") else None


def held_back(device, error, started=None):
    """Why the reply whose time-out `error` reports came late, when the log of the fake
    `device` shows that the machine held the device back (answer_of); None when the error
    is no time-out or the log shows anything else."""
    limit = reply_time_out(error)
    if limit is None:
        return None
    verdict, why = answer_of(device, limit, started)
    return why if verdict == "held back" else None


def answer_of(device, limit, started=None):
    """What the log of the fake `device` says of its answer to the last request (heartbeats
    left out) that the host waited `limit` seconds for, as (verdict, why):
      "held back"  it read the request and sent its reply later than `limit` after the host
                   could have written it, while it spent no more than `limit` on it itself
                   (its processor time and the delay it chose): the machine held it back;
      "in time"    its reply left within `limit` after the host could have written it;
      "slow"       it spent more than `limit` on the reply itself;
      "lost"       it sent no reply, or a spoiled one, or there is no request.
    `started`, when known, is when the step that sent the request began: the host wrote its
    requests after that."""
    records = [record for record in device.log() or [] if bytes.fromhex(record["request"]) != HEARTBEAT]
    if not records:
        return "lost", "the device read no request"
    awaited = records[-1]
    replies = [reply for reply in awaited["replies"] if not reply["spoiled"] and not reply.get("dropped")]
    if not replies:
        return "lost", f"the device sent no reply to {awaited['request']}"
    reply = replies[0]
    answered = reply["sent"] if reply["sent"] is not None else reply["due"]
    # The host writes a request after the last reply it waited for and after the test's
    # last command to the device; neither ever comes later than the write.
    earliest = [started, awaited["command"]] + [r["sent"] for record in records[-2:-1] for r in record["replies"]]
    written = max((moment for moment in earliest if moment is not None), default=float("-inf"))
    own = awaited["cpu"] + reply["chosen"]
    took = (f"the device answered {awaited['request']} {answered - written:.3f} s after the host could have written "
            f"it and spent {own * 1000:.1f} ms on it itself; the host waits {limit * 1000:.0f} ms")
    if own > limit:
        return "slow", took
    if answered - written <= limit:
        return "in time", took
    return "held back", "the machine held the fake device back: " + took


def quiet_reply(device, limit, call, *args):
    """call(*args), a call that waits `limit` seconds for a reply of the fake `device` and
    then goes on quietly without it (a negative time-out): its result, once the device's log
    shows that the reply came in time, since without it the result says nothing of the
    device. The test is skipped when the machine held the device back (answer_of), and
    fails when the reply was lost or the device slow."""
    started = time.monotonic()
    result = call(*args)
    verdict, why = answer_of(device, limit, started)
    if verdict == "held back":
        pytest.skip(f"no reply within {limit * 1000:.0f} ms: {why}")
    assert verdict == "in time", why
    return result


def run_queue_seconds():
    """{thread id: seconds it has waited ready to run for a processor} of the threads of
    this process, as the kernel counts them (schedstat)."""
    waits = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                waits[int(tid)] = int(f.read().split()[1]) / 1e9
        except (OSError, ValueError, IndexError):
            continue
    return waits


def last_line(error):
    return (str(error).strip().splitlines() or [""])[-1].strip()


@contextlib.contextmanager
def fake_set_up(start, connect):
    """A fake device from `start()` (closed at the end) and the connection `connect(device)`
    makes to it, as (device, connection); `connect` cleans up after itself when it raises.
    A set-up is not what a test checks: one that failed because the machine held the device
    back (held_back) is made again whole, a fresh device and a fresh connection, so that the
    test meets the set-up as it is when all goes well the first time (no late reply still on
    its way, no request of the failed attempt in the device's log). A lost reply or a slow
    device fails the set-up at once."""
    for attempt in range(1, SET_UP_ATTEMPTS + 1):
        with start() as device:
            started = time.monotonic()
            try:
                connection = connect(device)
            except Exception as error:  # noqa: BLE001 - held_back tells
                reason = held_back(device, error, started) if attempt < SET_UP_ATTEMPTS else None
                if reason is None:
                    raise
                print(f"set-up attempt {attempt}: {last_line(error)}: {reason}", file=sys.stderr)
                continue
            yield device, connection
            return


def in_time(device, call, *args):
    """call(*args), for a step that a test needs but does not check (a connect, a feed
    switched on) on the fake `device`, which it cannot start afresh: made again, at most
    SET_UP_ATTEMPTS times in all, only while it fails because the machine held the device
    back (held_back)."""
    for attempt in range(1, SET_UP_ATTEMPTS + 1):
        started = time.monotonic()
        try:
            return call(*args)
        except Exception as error:  # noqa: BLE001 - held_back tells
            reason = held_back(device, error, started) if attempt < SET_UP_ATTEMPTS else None
            if reason is None:
                raise
            print(f"attempt {attempt}: {last_line(error)}: {reason}", file=sys.stderr)
    return None


def in_real_time(call, *args):
    """call(*args), for a step that a test needs but does not check on a simulated set-up:
    made again, at most SET_UP_ATTEMPTS times in all, only while the real-time guard ends
    one of its waits (a saturated machine left a thread of the set-up without a processor
    for seconds). A time-out in simulated time is a fault, never the machine's load: the
    set-up's waits give a simulation that falls behind its time."""
    for attempt in range(1, SET_UP_ATTEMPTS + 1):
        try:
            return call(*args)
        except Exception as error:  # noqa: BLE001 - only the guard's failure is made again
            if attempt == SET_UP_ATTEMPTS or "failed real-time timeout waiting for" not in str(error):
                raise
            print(f"attempt {attempt}: {last_line(error)}", file=sys.stderr)
    return None


def skip_when_held_back(error, started):
    """A test whose step failed because the machine held its fake device back is skipped,
    with the reason: the step is what it checks, and it is never made again."""
    if reply_time_out(error) is None:
        return
    for device in reversed(FakeDevice.made):
        log = device.log()
        if log:
            reason = held_back(device, error, started)
            if reason is not None:
                pytest.skip(f"{last_line(error)}: {reason}")
            return


@pytest.hookimpl(wrapper=True)
def pytest_runtest_setup(item):
    FakeDevice.made.clear()
    started = time.monotonic()
    try:
        return (yield)
    except Exception as error:  # noqa: BLE001 - skip_when_held_back tells
        skip_when_held_back(error, started)
        raise


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item):
    started = time.monotonic()
    try:
        return (yield)
    except Exception as error:  # noqa: BLE001 - skip_when_held_back tells
        skip_when_held_back(error, started)
        raise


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
