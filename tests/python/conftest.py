"""Fixtures of the hub and client tests: a fake gateway (actuators 2 and 3 behind it) or a
fake actuator alone on a pseudo-terminal, a hub connected to it and a client of node 2."""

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
    the child's end: the exit alone, however long a busy machine makes the start-up."""
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    lines, errors = [], []
    readers = [threading.Thread(target=lambda: lines.extend((time.monotonic(), line) for line in child.stdout)),
               threading.Thread(target=lambda: errors.extend(child.stderr))]
    for reader in readers:
        reader.start()
    try:
        child.wait(timeout)
    finally:
        ended = time.monotonic()
        child.kill()
        for reader in readers:
            reader.join()
    exiting = [stamp for stamp, line in lines if line == "exiting\n"]
    took = ended - exiting[0] if exiting else None
    return child.returncode, "".join(line for _, line in lines), "".join(errors), took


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


def open_link(device, wrap, node):
    hub = vorn.VornSerialHub(device.path)
    assert hub.connect()
    client = vorn.VornClientCpp(hub, node)
    assert client.connect()
    link = Link(device, hub, client, wrap, node)
    link.sent()
    return link


def close(link):
    # A test may have dropped the hub already.
    if getattr(link, "hub", None) is not None:
        link.hub.disconnect(True)


@pytest.fixture
def gateway_link(tmp_path, configuration):
    with FakeGateway(tmp_path, nodes=[2, 3], configuration=configuration) as device:
        link = open_link(device, bytes([34, 2]), 2)
        yield link
        close(link)


@pytest.fixture(params=["gateway", "direct"])
def link(request, tmp_path, configuration):
    """The client's actuator behind the gateway, then alone on the link."""
    direct = request.param == "direct"
    with FakeGateway(tmp_path, nodes=[2, 3], configuration=configuration, direct=direct) as device:
        link = open_link(device, b"" if direct else bytes([34, 2]), 1 if direct else 2)
        yield link
        close(link)
