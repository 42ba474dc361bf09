"""A real serial port, opened through the serial library, with a fake device on the other
side of a pseudo-terminal: the version-checked connect, text commands and a device that
goes away in the middle of a read."""

import re
import time

import pytest

import _vorn_pybind as vorn
import _vorn_serial_probe as probe
from conftest import eventually, fake_set_up, reply_time_out, serial_link_to
from fake_device import ASCII_PROTOCOL, GET_VERSION, FakeDevice

GATEWAY = "vorn_gw-2023.3.0-h725|GCC10|Mar  1 2023:12:00:00|abc main v1|gw|00112233"
ACTUATOR = "vorn_mc-2023.3.0-h725|GCC10|Mar  1 2023:12:00:00|abc main v1|arm|00112233"


@pytest.fixture
def device(tmp_path):
    with FakeDevice(tmp_path, version=GATEWAY) as fake:
        yield fake


@pytest.fixture
def link():
    handler = probe.SerialLink("vorn_gw")
    yield handler
    handler.disconnect()


@pytest.fixture
def connected(tmp_path):
    """The fake gateway and a link connected to it (fake_set_up)."""
    with fake_set_up(lambda: FakeDevice(tmp_path, version=GATEWAY), serial_link_to) as (device, link):
        yield device, link
        link.disconnect()


def check_refused(link, port):
    assert not link.is_connected()
    assert not link.is_serial_connected()
    # The port stays requested for the next attempt.
    assert link.get_port_name() == port


def test_connect_takes_a_device_of_its_kind(connected):
    device, link = connected
    assert link.is_connected()
    assert link.get_connected_version() == GATEWAY
    assert device.requests() == [bytes([GET_VERSION])]


def test_connect_refuses_a_device_of_another_kind(tmp_path):
    def connect(device):
        link = probe.SerialLink("vorn_gw")
        with pytest.raises(RuntimeError) as raised:
            link.connect(device.path)
        if reply_time_out(raised.value) is not None:  # fake_set_up judges it
            link.disconnect()
            raise raised.value
        return link, raised.value

    with fake_set_up(lambda: FakeDevice(tmp_path, version=ACTUATOR), connect) as (device, (link, error)):
        assert f"No vorn_gw device found on {device.path} at" in str(error), error
        check_refused(link, device.path)
        assert device.requests() == [bytes([GET_VERSION])]
        link.disconnect()


@pytest.mark.parametrize("spoil", ["silence", "corrupt"])
def test_connect_waits_200_ms_for_the_version(device, link, spoil):
    """No reply, or one whose frame is spoiled: the connect gives up, after no less than its
    200 ms. A busy machine may make the wait longer, never shorter: it may hold the process
    back for seconds, so how much longer says nothing."""
    if spoil == "silence":
        device.script(GET_VERSION, [None])
    else:
        device.corrupt(1)
    start = time.monotonic()
    with pytest.raises(RuntimeError, match=re.escape(f"{device.path} has no vorn_gw (timed-out)")):
        link.connect(device.path)
    assert time.monotonic() - start >= 0.2
    check_refused(link, device.path)
    assert device.requests() == [bytes([GET_VERSION])]


def test_a_missing_port_reports_the_serial_error(tmp_path, link):
    path = str(tmp_path / "ttyNONE")
    with pytest.raises(RuntimeError, match=re.escape(path + ": IO Exception (2): No such file or directory")):
        link.connect(path)
    assert not link.is_connected()


def test_a_connected_port_name_cannot_change(connected):
    _, link = connected
    with pytest.raises(RuntimeError, match="disconnect before changing port name"):
        link.set_port_name("/dev/null")


@pytest.mark.parametrize("lines", [["one line"], ["line 1", "line 2", "line 3"], ["x" * 300, "short"]])
def test_text_commands_collect_every_reply_line(connected, lines):
    device, link = connected
    device.set_text_reply("help", lines)
    assert link.send_ascii_command("help", 0.5) == lines
    assert device.requests()[-1] == bytes([ASCII_PROTOCOL]) + b"help\0"


def test_text_command_time_outs(connected):
    device, link = connected
    with pytest.raises(vorn.TimeoutException):
        link.send_ascii_command("silence", 0.05)
    assert link.send_ascii_command("silence", -0.05) == []
    assert link.send_ascii_command("silence", 0, 5) == []
    assert eventually(lambda: device.requests()[-1] == bytes([34, 5, ASCII_PROTOCOL]) + b"silence\0")


def test_an_unplugged_device_ends_a_read_and_the_link_comes_back(connected):
    device, link = connected
    device.unplug_on(ASCII_PROTOCOL)
    with pytest.raises(RuntimeError, match="connection was lost while waiting for 21"):
        link.send_ascii_command("help", 2.0)
    assert not link.is_connected()
    with pytest.raises(RuntimeError, match="Client is not connected - please connect first"):
        link.send_ascii_command("help", 0)
    with pytest.raises(RuntimeError, match=re.escape(device.path + ": IO Exception")):
        link.connect(device.path)

    device.replug()
    device.set_text_reply("help", ["back"])
    assert link.connect(device.path)
    assert link.send_ascii_command("help", 0.5) == ["back"]


def test_auto_connect_brings_an_unplugged_link_back(connected):
    device, link = connected
    link.set_auto_connect(True, 0.05)
    device.unplug()
    assert eventually(lambda: not link.is_connected())
    device.replug()
    assert link.wait_until_connected(3.0)
    assert link.get_connected_version() == GATEWAY


def test_port_info_comes_only_from_port_listing():
    assert all(isinstance(port, vorn.PortInfo) for port in probe.list_serial_ports())
    assert [name for name in ("name", "description", "hardware_id")
            if isinstance(getattr(vorn.PortInfo, name), property)] == ["name", "description", "hardware_id"]
    with pytest.raises(TypeError, match="No constructor defined"):
        vorn.PortInfo()
