"""Firmware updates over a real serial port to a fake device on a pseudo-terminal: the
request sequence, the progress lines, chunk retries and refused packages."""

import os
import re
import struct

import pytest

from conftest import fake_set_up, run_guarded, serial_link_to
from fake_device import (ERASE_NEW_APP, GET_VERSION, PLATFORM_G474, WRITE_NEW_APP_DATA, FakeDevice, chunk_request,
                         make_package)

OLD = "vorn_gw-2023.3.0-h725|GCC10|Mar  1 2023:12:00:00|abc main v1|gw|00112233"
NEW = "vorn_gw-2023.4.0-h725|GCC10|Apr  1 2023:12:00:00|def main v2|gw|00112233"
NAME = "vorn_gw-2023.4.0-h725.update"

UPLOAD_LINES = ["checking update package...", "  ...update package ok", "erasing old update package...",
                "  ...erase successful", "sending new update package...", "  ...successfully sent 300 bytes"]


@pytest.fixture
def connected(tmp_path):
    """A fake gateway that updates from OLD to NEW and a link connected to it (fake_set_up)."""
    def start():
        fake = FakeDevice(tmp_path, version=OLD)
        fake.set_version(OLD, after_restart=NEW)
        return fake

    with fake_set_up(start, serial_link_to) as (fake, handler):
        handler.set_restart_pause(0)
        fake.clear_requests()
        yield fake, handler
        handler.disconnect()


@pytest.fixture
def device(connected):
    return connected[0]


@pytest.fixture
def link(connected):
    return connected[1]


def write_package(folder, data, name=NAME):
    path = folder / name
    path.write_bytes(data)
    return str(path)


def chunks_of(data):
    return [chunk_request(k, data[k * 128:(k + 1) * 128]) for k in range((len(data) + 127) // 128)]


def chunk_reply(result):
    return struct.pack("<Bi", WRITE_NEW_APP_DATA, result)


def test_an_upload_sends_the_whole_package_in_chunks(tmp_path, device, link, capfd):
    data = make_package(300)
    assert link.update_firmware(write_package(tmp_path, data), False, False, False)
    chunks = chunks_of(data)
    assert [len(chunk) for chunk in chunks] == [136, 136, 52]
    assert device.requests() == [bytes([GET_VERSION]), bytes([ERASE_NEW_APP])] + chunks
    assert device.download() == data
    assert capfd.readouterr().out.splitlines() == UPLOAD_LINES


@pytest.mark.slow
def test_a_full_update_installs_and_waits_for_the_new_version(tmp_path, device, link, capfd):
    link.set_restart_pause(1.0)
    data = make_package(300)
    assert link.update_firmware(write_package(tmp_path, data), True, False, True)
    assert device.requests() == ([bytes([GET_VERSION]), bytes([ERASE_NEW_APP])] + chunks_of(data) +
                                 [bytes([1, 2]), bytes([GET_VERSION])])
    assert capfd.readouterr().out.splitlines() == UPLOAD_LINES + [
        "requesting install...", "  app version is now 2023.4.0", "  ...install successful"]


def test_an_install_that_keeps_the_old_version_fails(tmp_path, device, link, capfd):
    device.set_version(OLD, after_restart=OLD)
    assert not link.update_firmware(write_package(tmp_path, make_package(300)), True, False, True)
    assert device.requests()[-2:] == [bytes([1, 2]), bytes([GET_VERSION])]
    assert capfd.readouterr().out.splitlines()[-3:] == [
        "requesting install...", "  app version is now 2023.3.0", "  ...install failed"]


def test_a_package_with_an_empty_payload_is_sent_like_any_other(tmp_path, device, link):
    data = make_package(40)
    assert link.update_firmware(write_package(tmp_path, data), False, False, False)
    assert device.requests() == [bytes([GET_VERSION]), bytes([ERASE_NEW_APP]), chunk_request(0, data)]
    assert device.download() == data


def test_a_chunk_is_sent_again_until_the_device_takes_it(tmp_path, device, link, capfd):
    data = make_package(300)
    device.script(WRITE_NEW_APP_DATA, [chunk_reply(0), chunk_reply(-4), None, chunk_reply(7)])
    assert link.update_firmware(write_package(tmp_path, data), False, False, False)
    chunks = chunks_of(data)
    assert device.requests()[2:] == [chunks[0], chunks[1], chunks[1], chunks[1], chunks[1], chunks[2]]
    assert capfd.readouterr().err.splitlines() == [
        "error: -4 received at index 1", "index 1: no response.", "wrong index: 7 received, 1 expected."]


def test_six_failed_attempts_end_the_transfer(tmp_path, device, link, capfd):
    device.script(WRITE_NEW_APP_DATA, [chunk_reply(0)] + [chunk_reply(-4)] * 6)
    assert not link.update_firmware(write_package(tmp_path, make_package(300)), True, False, True)
    assert len(device.requests()) == 2 + 1 + 6
    assert capfd.readouterr().out.splitlines()[-1] == \
        "error: 6 attempts failed when transmitting binary update chunk # 1 / 2"


@pytest.mark.parametrize("name, data, line", [
    (NAME, make_package(300, PLATFORM_G474),
     'failed: update targets : g474, not current device "vorn_gw-2023.3.0-h725"'),
    (NAME, make_package(300)[:-1] + b"\x00", "failed: file is corrupted (crc mismatch)"),
    (NAME, make_package(300)[:30], "failed: file is invalid"),
    (NAME, make_package(300, valid=1), "failed: file is invalid"),
    (NAME, make_package(300000),
     "error: update package of 300000 bytes does not fit the device's download zone of 262144 bytes"),
    ("vorn_mc-2023.4.0-h725.update", make_package(300),
     "error: the software the update describes does not match what is currently installed: "
     "vorn_mc (new) vs vorn_gw (current)"),
    ("vorn_gw-2023.4.0-g474.update", make_package(300),
     "error: the board hardware does not match: g474 (new) vs h725 (current)"),
])
def test_a_refused_package_writes_nothing(tmp_path, device, link, capfd, name, data, line):
    assert not link.update_firmware(write_package(tmp_path, data, name), True, False, True)
    assert device.requests() == [bytes([GET_VERSION])]
    assert capfd.readouterr().out.splitlines()[-1] == line


@pytest.mark.parametrize("name, folder, says", [
    (NAME, False, "does not exist"), ("nope", False, "does not exist"), ("nope.update#force", False, "does not exist"),
    ("dir.update", True, "is a folder, not an update package"),
    ("dir.update#force", True, "is a folder, not an update package")])
def test_a_missing_package_or_a_folder_raises_with_its_path(tmp_path, device, link, name, folder, says):
    path = tmp_path / name.split("#")[0]
    if folder:
        path.mkdir()
    with pytest.raises(RuntimeError, match=re.escape(f"invalid file: {path} {says}") + "$"):
        link.update_firmware(str(tmp_path / name), True, False, True)
    assert device.requests() == [bytes([GET_VERSION])]


def test_a_forced_path_skips_the_name_checks(tmp_path, device, link):
    data = make_package(300)
    assert link.update_firmware(write_package(tmp_path, data, "anything.bin") + "#force", False, False, False)
    assert device.download() == data


def test_only_regular_files_are_read(tmp_path):
    # /dev/zero would be read for ever and a FIFO blocks: both are refused before reading,
    # in a child interpreter, since a regression hangs.
    fifo = tmp_path / "fifo.update"
    os.mkfifo(fifo)
    script = """
import sys, tempfile
from conftest import fake_set_up, serial_link_to
from fake_device import FakeDevice
with tempfile.TemporaryDirectory() as folder, \\
        fake_set_up(lambda: FakeDevice(folder, version=sys.argv[1]), serial_link_to) as (device, link):
    device.clear_requests()
    for path in sys.argv[2:]:
        try:
            print(link.update_firmware(path, True, False, True))
        except RuntimeError as error:
            print(str(error).splitlines()[-1])
    print(device.requests())
    link.disconnect()
"""
    finished = run_guarded(script, OLD, "/dev/zero#force", str(fifo) + "#force")
    assert finished.stdout.splitlines() == [
        " invalid file: /dev/zero is not a regular file", f" invalid file: {fifo} is not a regular file",
        "[b'\\xe6', b'\\xe6']"]
