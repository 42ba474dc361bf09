"""The interpreter lock around the hub and the clients: blocking calls let other Python
threads run, fault callbacks run on a thread of their own and never hold back the link,
and hubs, clients and futures go away while callbacks or workers are pending."""

import gc
import subprocess
import sys
import threading
import time

import _vorn_pybind as vorn
from conftest import eventually

GET_VORN_CONF = 14


def test_other_python_threads_run_while_a_call_waits(gateway_link):
    counted = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counted.append(1)
            time.sleep(0.001)

    gateway_link.device.set_delay(0.1, 34)
    counter = threading.Thread(target=count)
    counter.start()
    time.sleep(0.01)
    before = len(counted)
    try:
        gateway_link.client.pull_configuration()
        during = len(counted) - before
    finally:
        stop.set()
        counter.join()
    assert during >= 10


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
    """A script that leaves a hub connected and a callback queued still exits."""
    script = (
        "import sys, time, threading\n"
        "sys.path[:0] = {path!r}\n"
        "import _vorn_pybind as vorn\n"
        "from fake_gateway import FakeGateway\n"
        "hub = vorn.VornSerialHub({port!r})\n"
        "assert hub.connect()\n"
        "client = vorn.VornClientCpp(hub, 3)\n"
        "assert client.connect()\n"
        "client.set_on_fault_callback(lambda fault: time.sleep(0.2))\n"
        "client.configure_state_feed(vorn.hertz(200.0))\n"
        "time.sleep(0.1)\n"
        "print('done')\n"
    ).format(path=sys.path, port=gateway_link.device.path)
    gateway_link.hub.disconnect(True)
    finished = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=20)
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
