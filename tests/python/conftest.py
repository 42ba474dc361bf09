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
import holds
from fake_device import HOST, FakeDevice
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
    with subprocess.Popen([sys.executable, "-c", script, *map(str, args)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, preexec_fn=limit_memory, env=env) as child:
        try:
            out, err = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            # What it printed is what tells why it did not end: the stacks of a child of its
            # that hung, among others; and then the kernel's view of its own threads.
            view = child_watch.kernel_view(child.pid)
            child.kill()
            out, err = child.communicate()
            pytest.fail(f"the guarded run did not end within {timeout} s; its threads:\n{view}\n"
                        f"its standard output:\n{out}\nits standard error:\n{err}", pytrace=False)
    return subprocess.CompletedProcess(child.args, child.returncode, out, err)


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
# sometimes gives it, or the host, no processor for longer than that. How long the machine
# held them back is measured, not inferred: the device's log carries the times at which it
# stood stopped or waited for a processor (fake_device.HoldClock), and the host samples
# the holds of its own threads and of the kernel's workers that carry the bytes across the
# pseudo-terminal (fake_device.HOST). A set-up step is made again, or a test
# skipped (pytest_runtest_call), only when that measured hold covers the lateness beyond
# the time-out (answer_of, by the one rule of holds.held_back); a lost reply, one that
# left in time and never arrived valid, and a device late by itself fail.
SET_UP_ATTEMPTS = 5
# The host's time-out of the serial link's version check, which its "(timed-out)" leaves
# unsaid, the time a bus scan collects replies (quietly: a client then finds no actuator),
# and the real-time guard of every wait.
VERSION_CHECK = 0.2
SCAN = 0.5
REAL_TIME_GUARD = 10.0
SCAN_BUS = bytes([0])
# The seconds after the host's write by which a device that the machine does not hold back
# has read the request: the pseudo-terminal's hand-over and a pass of its reader.
READ_SLACK = 0.005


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
    """Why the reply whose time-out `error` reports came late, when the measured hold of
    the machine covers it (answer_of); None when the error is no time-out or anything else
    made the reply late or lost."""
    limit = reply_time_out(error)
    if limit is None:
        return None
    request = SCAN_BUS if "no vorn instance found" in str(error) else None
    asked = re.search(r"\(asked (\d+) times\)", str(error))
    verdict, why = answer_of(device, limit, started, request, int(asked.group(1)) if asked else 1)
    if verdict == "held back":
        return why
    # Beside the failure it lets through: why the machine is not to blame.
    print(f"{last_line(error)}: {verdict}: {why}", file=sys.stderr)
    return None


def answer_of(device, limit, started=None, request=None, asks=1):
    """What the log of the fake `device` says of its answer to the last request (heartbeats
    left out; the last that is `request` when given) that the host waited `limit` seconds
    for, as (verdict, why):
      "held back"  its reply left later than `limit` after the host wrote the request, and
                   the machine held the device back (holds.held_back) for as long as it
                   was late beyond `limit`, not counting the delay the device chose and the
                   processor time it spent itself, in which no hold delays the reply; or its
                   reply left in time and the host's threads were held back for as long as
                   the reply had left of the time-out;
      "in time"    its reply left within `limit` after the host wrote the request;
      "late"       its reply left later, and the measured hold does not cover it;
      "lost"       it sent no reply, or a spoiled one, or there is no request.
    A bus scan's host waits for every reply. `started`, when known, is when the step that
    sent the request began: the host wrote its requests after that. `asks`: how often the
    host asked the request again within the one wait of `limit` (a connect asks for the
    version again after each quiet stretch); the first of those asks is judged."""
    log = device.log()
    records = [record for record in log or [] if bytes.fromhex(record["request"]) != HEARTBEAT]
    if request is None and asks > 1 and records:
        request = bytes.fromhex(records[-1]["request"])
    found = [i for i, record in enumerate(records) if request is None or record["request"] == request.hex()]
    if not found:
        return "lost", "the device read no request" + ("" if request is None else " " + request.hex())
    at = found[-min(asks, len(found))]
    awaited = records[at]
    name = awaited["request"]
    replies = [reply for reply in awaited["replies"] if not reply["spoiled"] and not reply.get("dropped")]
    if not replies:
        return "lost", f"the device sent no reply to {name}"
    left = [reply["sent"] if reply["sent"] is not None else reply["due"] for reply in replies]
    answering = left.index(max(left)) if name == SCAN_BUS.hex() else 0
    answered, own = left[answering], replies[answering]["chosen"] + awaited["cpu"]
    after, written = written_at(log, records[:at], awaited, started)
    took = answered - written
    held = min(log.held(written, answered), max(0.0, took - own))
    told = (f"the device answered {name} {took:.3f} s after the host wrote it, chose to wait "
            f"{replies[answering]['chosen'] * 1000:.1f} ms, spent {awaited['cpu'] * 1000:.1f} ms on it itself and "
            f"was held back {held:.3f} s of the rest; the host waits {limit * 1000:.0f} ms")
    if took > limit:
        why = holds.held_back(f"the fake device's reply to {name} left after", took, limit, held)
        return ("held back", f"{why}: {told}") if why else ("late", told)
    # The host missed a reply that left in time only if its threads were held for as long
    # as the reply had left of the time-out: before it wrote the request, its time-out
    # running, or after the reply came, up to the time-out, which came by `limit` after
    # the device read the request.
    host = HOST.held(after, awaited["read"] + limit)
    why = holds.held_back(f"the host missed the reply to {name}, which left with time to spare:",
                          written + limit - answered, 0.0, host)
    if why:
        return "held back", f"{why}: {told}"
    return "in time", (f"{told}; the host's threads and the kernel's workers that carry the pty's bytes were "
                       f"held back {host:.3f} s over the step")


def written_at(log, before, awaited, started):
    """When the host may have begun the step that wrote the request of the record `awaited`
    at the earliest, given the records `before` it, and when it wrote the request at the
    earliest, as (began, written). The host writes a request after the step that
    sends it began, after the test's last command to the device and after the replies to
    the request before; and a device that the machine did not hold back reads a request as
    it comes, so the host wrote it no earlier than it was read, less the time the device
    was held back before it. That last bound carries the host's own waits before a write,
    the half second of a bus scan among them."""
    earliest = [started, awaited["command"]] + [reply["sent"] for record in before[-1:] for reply in record["replies"]]
    began = max((moment for moment in earliest if moment is not None), default=awaited["read"])
    return began, max(began, awaited["read"] - log.held(began, awaited["read"]) - READ_SLACK)


def quiet_reply(device, limit, call, *args, request=None):
    """call(*args), a call that waits `limit` seconds for a reply of the fake `device` and
    then goes on quietly without it (a negative time-out): its result, once the device's log
    shows that the reply came in time, since without it the result says nothing of the
    device. The test is skipped when the machine held the device back (answer_of), and
    fails when the reply was lost or late. `request` is what the reply answers when it is
    not the last request."""
    started = time.monotonic()
    result = call(*args)
    verdict, why = answer_of(device, limit, started, request)
    if verdict == "held back":
        pytest.skip(f"no reply within {limit * 1000:.0f} ms: {why}")
    assert verdict == "in time", why
    return result


def quiet_scan(device, call, *args):
    """call(*args), a call that scans the bus of the fake `device` (quiet_reply): its
    result once every node's answer to the scan came within its half second."""
    return quiet_reply(device, SCAN, call, *args, request=SCAN_BUS)


def last_line(error):
    return (str(error).strip().splitlines() or [""])[-1].strip()


@contextlib.contextmanager
def fake_set_up(start, connect):
    """A fake device from `start()` (closed at the end) and the connection `connect(device)`
    makes to it, as (device, connection); `connect` cleans up after itself when it raises.
    A set-up is not what a test checks: one that failed because the machine held the device
    back (held_back), or whose bus scan found fewer nodes for that reason, is made again
    whole, a fresh device and a fresh connection, so that the test meets the set-up as it is
    when all goes well the first time (no late reply still on its way, no request of the
    failed attempt in the device's log). A lost reply or a late device fails the set-up at
    once."""
    for attempt in range(1, SET_UP_ATTEMPTS + 1):
        with start() as device:
            started = time.monotonic()
            try:
                connection = connect(device)
                reason = scan_held_back(device, started)
            except Exception as error:  # noqa: BLE001 - held_back tells
                reason = held_back(device, error, started) if attempt < SET_UP_ATTEMPTS else None
                if reason is None:
                    raise
                print(f"set-up attempt {attempt}: {last_line(error)}: {reason}", file=sys.stderr)
                continue
            if reason is not None and attempt < SET_UP_ATTEMPTS:
                print(f"set-up attempt {attempt}: the bus scan: {reason}", file=sys.stderr)
                continue
            if reason is not None:
                pytest.skip(f"the bus scan of the set-up: {reason}")
            yield device, connection
            return


def scan_held_back(device, started):
    """Why the bus scan of a set-up may have found fewer nodes than the fake `device` has,
    when the measured hold of the machine covers its late replies; None when the scan's
    replies came in time or there was none. A device late by itself fails."""
    verdict, why = answer_of(device, SCAN, started, SCAN_BUS)
    assert verdict != "late", "the bus scan: " + why
    return why if verdict == "held back" else None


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


def judged_step():
    """The body of the hook wrappers of a test's set-up and call: a step that failed because
    the machine held its fake device back is skipped (skip_when_held_back)."""
    started = time.monotonic()
    try:
        return (yield)
    except Exception as error:  # noqa: BLE001 - skip_when_held_back tells
        skip_when_held_back(error, started)
        raise


@pytest.hookimpl(wrapper=True)
def pytest_runtest_setup(item):
    FakeDevice.made.clear()
    return (yield from judged_step())


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item):
    return (yield from judged_step())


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
