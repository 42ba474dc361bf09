"""A hub and its clients against a gateway that misbehaves and a caller that is careless:
malformed and stray bytes on the link, a link lost in the middle of a scan, a connect that
fails half-way, two hubs on one port, and periods that would spin."""

import datetime
import threading
import time

import pytest

import _vorn_pybind as vorn
from conftest import eventually, in_time, quiet_scan

MS = datetime.timedelta(milliseconds=1)
# The time-out a user gives an acknowledged command (the README's command_speed(..., 0.1)).
ACKNOWLEDGED = 100 * MS
SCAN_BUS = 0
ASCII_PROTOCOL = 21
PULL_SINGLE_PARAM = 252


def rpm(value):
    return vorn.revolutions_per_minute(value)


@pytest.mark.parametrize("packet", [[34, 2, 20], [34, 2, 19, 0], [34, 2, 76], [20], [19, 0], [76]])
def test_a_short_packet_is_dropped_and_every_node_goes_on(gateway_link, packet):
    """A fault report with no body, a sample or a plot point cut short: the packet goes,
    the link and the other node stay (the replies below come behind it on the link)."""
    other = vorn.VornClientCpp(gateway_link.hub, 3)
    assert in_time(gateway_link.device, other.connect)
    gateway_link.device.emit(packet)
    assert other.command_speed(rpm(10.0), ACKNOWLEDGED)
    assert gateway_link.client.command_speed(rpm(10.0), ACKNOWLEDGED)
    assert gateway_link.hub.is_connected()


@pytest.mark.parametrize("stray", [b"\x02\xff", b"\x03\x01\x00"])
def test_a_stray_frame_start_neither_stalls_replies_nor_shifts_them(gateway_link, stray):
    """Each request gets its own reply at once: none waits behind the announced frame, and
    none is taken for the answer to a later request."""
    gateway_link.device.emit_raw(stray)
    # A reply held behind the frame start would wait for the 1 s receive time-out; a busy
    # machine may delay the device by some hundred milliseconds.
    for i in range(40):
        assert gateway_link.hub.send_ascii_command("echo %d" % i, 0.5) == [str(i)]


def test_a_link_lost_during_a_scan_ends_every_waiter_at_once(gateway_link):
    device, hub = gateway_link.device, gateway_link.hub
    other = vorn.VornClientCpp(hub, 3)
    assert in_time(device, other.connect)
    device.silence(3, ASCII_PROTOCOL)
    ended = {}

    def wait_for_text():
        try:
            other.send_ascii_command("hello", 5.0)
        except RuntimeError as error:
            ended["text"] = (str(error), time.monotonic())

    waiter = threading.Thread(target=wait_for_text)
    waiter.start()
    assert eventually(lambda: device.requests()[-1:] == [bytes([34, 3, ASCII_PROTOCOL]) + b"hello\0"])
    device.unplug_on(SCAN_BUS)
    start = time.monotonic()
    # A scan that ends without the lost link, because the machine held the device back
    # past the scan's half second before it unplugged, is no fault (quiet_scan).
    with pytest.raises(RuntimeError, match="connection was lost while waiting for ScanBus"):
        quiet_scan(device, hub.scan_vorn_can)
    assert time.monotonic() - start < 3.0
    waiter.join(5.0)
    assert "connection was lost while waiting for AsciiProtocol[3]" in ended["text"][0]
    assert ended["text"][1] - start < 3.0  # not the 5 s it would wait
    assert eventually(lambda: not hub.is_connected(), 1.0)


def test_a_connect_that_fails_after_the_version_leaves_the_hub_disconnected(fake_hub):
    clients = []

    def connect_without_the_gateway_id(hub, device):
        clients[:] = [vorn.VornClientCpp(hub, 2)]
        device.script(PULL_SINGLE_PARAM, [None])  # the gateway's id is not read back
        with pytest.raises(vorn.TimeoutException, match="timed out waiting for PullSingleParam"):
            hub.connect()
        return True

    with fake_hub(connect=connect_without_the_gateway_id, nodes=[2]) as (device, hub):
        client = clients[0]
        assert not hub.is_connected()
        device.clear_requests()
        with pytest.raises(RuntimeError, match="Client is not connected"):
            client.command_speed(rpm(10.0), 0 * MS)
        assert device.requests() == []
        assert hub.connect() and client.connect()
        hub.disconnect(True)


def test_a_second_hub_on_an_open_port_is_refused(fake_hub):
    with fake_hub(nodes=[2]) as (device, first):
        second = vorn.VornSerialHub(device.path)
        with pytest.raises(RuntimeError, match=device.path + ": the port is in use by another connection"):
            second.connect()
        assert not second.is_connected()
        assert vorn.VornClientCpp(first, 2).connect()
        first.disconnect(True)
        assert second.connect()
        second.disconnect(True)


def test_periods_that_are_not_positive_are_refused():
    hub = vorn.VornSerialHub()
    for bad in (0 * MS, -MS):
        with pytest.raises(ValueError, match="the auto-connect period must be positive"):
            hub.set_auto_connect(True, bad)
        with pytest.raises(ValueError, match="the polling period must be positive"):
            hub.activate_state_polling(bad)
    assert not hub.has_state_polling()
