"""A fake Vorn device on a pseudo-terminal, for tests of the real serial-port path.

The device runs in a process of its own, so that it keeps answering while a call of the
module blocks with the interpreter lock held. It owns the master side of a pty pair in raw
mode; the host opens the slave side by a stable path (a symbolic link, as a USB device's
by-id link), so that a device unplugged and plugged in again is found under the same name.

The device speaks the framing (0x02 n payload CRC-16/XMODEM 0x03, or 0x03 n_hi n_lo ... for
long packets), answers GetVersion with its version text, text commands with the lines set
for them (one packet per line), and the firmware update requests like a device with a
download area. A test can script the replies of a packet id (a reply, or None for none),
delay replies, corrupt reply frames, and unplug the device (close the master), also as the
answer to a request.

Parent side:

    with FakeDevice(tmp_path, version="vorn_gw-1.0.0-h725|gcc|...") as device:
        link.connect(device.path)
        device.set_text_reply("help", ["line 1", "line 2"])
        device.requests()            # every decoded request, as bytes

The device model is the class FakeDeviceModel below; a richer device (a gateway with
actuators) subclasses it and is chosen by FakeDevice(model="module:Class"). A model may
also send packets by itself (poll/next_event) and take commands of its own
(FakeDevice.call("name", ...) runs the model's cmd_name).
"""

import binascii
import importlib
import json
import os
import select
import struct
import subprocess
import sys
import threading
import time
import tty
import zlib

GET_VERSION = 230
ASCII_PROTOCOL = 21
GATEWAY_WRAP = 34
JUMP_TO_BOOTLOADER = 1
ERASE_NEW_APP = 2
WRITE_NEW_APP_DATA = 3
BOOTLOADER_INSTALL = 4
REBOOT = 239

DEFAULT_VERSION = "vorn_gw-2023.3.0-h725|GCC10.2.1|Mar  1 2023:12:00:00|abc123 main v1|fake_gw|00112233"


# --- framing ------------------------------------------------------------------------------

def crc16(payload):
    return binascii.crc_hqx(bytes(payload), 0)


def frame(packet):
    """The frame of one packet, short or long by its size."""
    packet = bytes(packet)
    crc = struct.pack(">H", crc16(packet))
    if len(packet) <= 255:
        return bytes([0x02, len(packet)]) + packet + crc + b"\x03"
    return bytes([0x03, len(packet) >> 8, len(packet) & 0xFF]) + packet + crc + b"\x03"


class FrameDecoder:
    """Collects bytes and returns the packets of the valid frames, skipping garbage."""

    def __init__(self):
        self.buffer = bytearray()

    def feed(self, data):
        self.buffer += data
        packets = []
        while self.buffer:
            start = self.buffer[0]
            if start not in (0x02, 0x03):
                del self.buffer[0]
                continue
            header = start
            if len(self.buffer) < header:
                break
            size = self.buffer[1] if header == 2 else (self.buffer[1] << 8) | self.buffer[2]
            total = header + size + 3
            if size == 0:
                del self.buffer[0]
                continue
            if len(self.buffer) < total:
                break
            payload = bytes(self.buffer[header:header + size])
            crc = (self.buffer[header + size] << 8) | self.buffer[header + size + 1]
            if self.buffer[total - 1] != 0x03 or crc != crc16(payload):
                del self.buffer[0]
                continue
            packets.append(payload)
            del self.buffer[:total]
        return packets


# --- update packages --------------------------------------------------------------------------

PLATFORM_H725 = 0x483  # chips h725, h723
PLATFORM_G474 = 0x469


def make_package(size, platform_code=PLATFORM_H725, valid=0):
    """An update package of `size` bytes in all: the 40-byte header and its payload."""
    payload = bytes((0x40 + i) & 0xFF for i in range(size - 40))
    header = struct.pack("<10I", valid, 40, 0, len(payload), 0, zlib.crc32(payload), 1, platform_code, 0, 0x200)
    return header + payload


def chunk_request(index, data):
    return struct.pack("<BHIB", WRITE_NEW_APP_DATA, index, zlib.crc32(data), len(data)) + bytes(data)


# --- the device model (child process) ---------------------------------------------------------

class FakeDeviceModel:
    """What the device answers. handle() returns the reply packets of one request; the
    process around it adds the scripted replies, delays, corruption and unplugging."""

    def __init__(self, version=DEFAULT_VERSION):
        self.version = version
        self.version_after_restart = None
        self.text_replies = {}
        self.download = bytearray()
        self.erase_result = 0

    def poll(self, now):
        """The packets the device sends by itself by `now` (a monotonic time)."""
        return []

    def next_event(self):
        """The monotonic time of the next packet the device will send by itself, or None."""
        return None

    def handle(self, packet):
        handler = {
            GET_VERSION: self.on_get_version,
            ASCII_PROTOCOL: self.on_text_command,
            JUMP_TO_BOOTLOADER: self.on_jump,
            ERASE_NEW_APP: self.on_erase,
            WRITE_NEW_APP_DATA: self.on_write,
            BOOTLOADER_INSTALL: self.on_install,
            REBOOT: self.on_reboot,
        }.get(packet[0])
        return handler(packet) if handler else []

    def restart(self):
        if self.version_after_restart is not None:
            self.version = self.version_after_restart

    def on_get_version(self, packet):
        return [bytes([GET_VERSION]) + self.version.encode()]

    def on_text_command(self, packet):
        command = packet[1:].split(b"\0", 1)[0].decode()
        return [bytes([ASCII_PROTOCOL]) + line.encode() for line in self.text_replies.get(command, [])]

    def on_jump(self, packet):
        if len(packet) > 1 and packet[1] == 2:
            self.restart()
        return []

    def on_erase(self, packet):
        self.download = bytearray()
        return [struct.pack("<Bi", ERASE_NEW_APP, self.erase_result)]

    def on_write(self, packet):
        index, crc, count = struct.unpack_from("<HIB", packet, 1)
        data = packet[8:8 + count]
        if len(data) != count or zlib.crc32(data) != crc:
            return [struct.pack("<Bi", WRITE_NEW_APP_DATA, -3)]
        end = index * 128 + count
        if len(self.download) < end:
            self.download.extend(bytes(end - len(self.download)))
        self.download[index * 128:end] = data
        return [struct.pack("<Bi", WRITE_NEW_APP_DATA, index)]

    def on_install(self, packet):
        if packet[1] == 1:
            self.restart()
            return []
        return [bytes([BOOTLOADER_INSTALL, 0])]

    def on_reboot(self, packet):
        self.restart()
        return []

    def settings(self):
        return {"download": self.download.hex(), "version": self.version}


class DeviceProcess:
    """The device on its pty: a reader thread answers requests, the main thread obeys the
    commands of the parent, one JSON line each on stdin, answered on stdout."""

    def __init__(self, link_path, model):
        self.link_path = link_path
        self.model = model
        self.lock = threading.Lock()
        self.master = None
        self.slave = None
        self.requests = []
        self.scripted = {}      # packet id -> list of replies (bytes or None) used first
        self.delays = {}        # packet id (or None for all) -> seconds before replying
        self.corrupt_count = 0
        self.unplug_ids = set()
        self.pending = []       # (due time, frame bytes)
        self.stopping = False
        self.plug()
        threading.Thread(target=self.run, daemon=True).start()

    # --- the link ---

    def plug(self):
        master, slave = os.openpty()
        tty.setraw(slave)
        temporary = self.link_path + ".new"
        if os.path.lexists(temporary):
            os.unlink(temporary)
        os.symlink(os.ttyname(slave), temporary)
        os.replace(temporary, self.link_path)
        self.master, self.slave = master, slave

    def unplug(self):
        if self.master is None:
            return
        if os.path.lexists(self.link_path):
            os.unlink(self.link_path)
        os.close(self.master)
        os.close(self.slave)
        self.master = self.slave = None
        self.pending.clear()

    # --- requests ---

    def run(self):
        decoder = FrameDecoder()
        while not self.stopping:
            with self.lock:
                master = self.master
                if master is not None:
                    self.queue_replies(self.model.poll(time.monotonic()), 0.0)
                self.send_due()
                timeout = 0.002 if self.pending else 0.02
                due = self.model.next_event()
                if due is not None:
                    timeout = max(0.0, min(timeout, due - time.monotonic()))
            if master is None:
                time.sleep(0.005)
                decoder = FrameDecoder()
                continue
            try:
                ready, _, _ = select.select([master], [], [], timeout)
                data = os.read(master, 4096) if ready else b""
            except OSError:
                time.sleep(0.005)
                continue
            if not data:
                continue
            with self.lock:
                if self.master != master:
                    continue
                for packet in decoder.feed(data):
                    self.on_request(packet)

    def on_request(self, packet):
        self.requests.append(packet)
        packet_id = packet[0]
        if packet_id in self.unplug_ids:
            self.unplug_ids.discard(packet_id)
            self.unplug()
            return
        queue = self.scripted.get(packet_id)
        replies = [queue.pop(0)] if queue else self.model.handle(packet)
        self.queue_replies(replies, self.delays.get(packet_id, self.delays.get(None, 0.0)))

    def queue_replies(self, replies, delay):
        due = time.monotonic() + delay
        for reply in replies:
            if reply is None:
                continue
            data = frame(reply)
            if self.corrupt_count > 0:
                self.corrupt_count -= 1
                data = data[:-3] + bytes([data[-3] ^ 0xFF]) + data[-2:]
            self.pending.append((due, data))

    def send_due(self):
        now = time.monotonic()
        while self.pending and self.pending[0][0] <= now and self.master is not None:
            _, data = self.pending.pop(0)
            os.write(self.master, data)

    # --- commands of the parent ---

    def command(self, name, args):
        with self.lock:
            if name == "set_model":
                setattr(self.model, args[0], args[1])
            elif name == "set_text_reply":
                self.model.text_replies[args[0]] = list(args[1])
            elif name == "script":
                self.scripted.setdefault(args[0], []).extend(None if r is None else bytes.fromhex(r) for r in args[1])
            elif name == "set_delay":
                self.delays[args[1]] = args[0]
            elif name == "corrupt":
                self.corrupt_count += args[0]
            elif name == "emit":
                self.pending.extend((time.monotonic(), frame(bytes.fromhex(p))) for p in args[0])
            elif name == "emit_raw":
                self.pending.append((time.monotonic(), bytes.fromhex(args[0])))
            elif name == "unplug_on":
                self.unplug_ids.add(args[0])
            elif name == "unplug":
                self.unplug()
            elif name == "replug":
                self.unplug()
                self.plug()
            elif name == "requests":
                return [packet.hex() for packet in self.requests]
            elif name == "clear_requests":
                self.requests.clear()
            elif name == "settings":
                return self.model.settings()
            elif name == "plugged":
                return self.master is not None
            elif name == "call":
                return getattr(self.model, "cmd_" + args[0])(*args[1:])
            else:
                raise ValueError("unknown command " + name)
        return None


def child_main(link_path, model_spec, version):
    module_name, class_name = model_spec.split(":")
    model = getattr(importlib.import_module(module_name), class_name)(version)
    device = DeviceProcess(link_path, model)
    print(json.dumps({"ok": link_path}), flush=True)
    for line in sys.stdin:
        try:
            request = json.loads(line)
            result = {"ok": device.command(request["cmd"], request["args"])}
        except Exception as error:  # the parent shows it
            result = {"error": repr(error)}
        print(json.dumps(result), flush=True)
    device.stopping = True
    with device.lock:
        device.unplug()


# --- the parent's handle ------------------------------------------------------------------------

class FakeDevice:
    """Starts a fake device process; `path` is the port name the host opens."""

    def __init__(self, folder, version=DEFAULT_VERSION, name="ttyFAKE", model="fake_device:FakeDeviceModel"):
        self.path = os.path.join(str(folder), name)
        here = os.path.dirname(os.path.abspath(__file__))
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__), self.path, model, version],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        started = json.loads(self.process.stdout.readline())
        if "ok" not in started:
            raise RuntimeError("the fake device did not start: " + str(started))

    def _call(self, cmd, *args):
        self.process.stdin.write(json.dumps({"cmd": cmd, "args": list(args)}) + "\n")
        self.process.stdin.flush()
        answer = json.loads(self.process.stdout.readline())
        if "error" in answer:
            raise RuntimeError("fake device: " + answer["error"])
        return answer["ok"]

    # --- what the device answers ---

    def set_version(self, text, after_restart=None):
        """The version text, and the one it reports after a restart into the new firmware."""
        self._call("set_model", "version", text)
        self._call("set_model", "version_after_restart", after_restart)

    def set_text_reply(self, command, lines):
        self._call("set_text_reply", command, lines)

    def call(self, name, *args):
        """Runs the command `cmd_<name>` of the device model with JSON arguments."""
        return self._call("call", name, *args)

    def set_erase_result(self, result):
        self._call("set_model", "erase_result", result)

    def script(self, packet_id, replies):
        """The next replies to requests of `packet_id`, in order: a packet, or None for no
        reply; then the device answers by itself again."""
        self._call("script", packet_id, [None if r is None else bytes(r).hex() for r in replies])

    def set_delay(self, seconds, packet_id=None):
        """Delays the replies to `packet_id` (to every request when None)."""
        self._call("set_delay", seconds, packet_id)

    def corrupt(self, frames=1):
        """Spoils the CRC of the next reply frames."""
        self._call("corrupt", frames)

    def emit(self, *packets):
        """Sends the packets, framed, unasked (after the replies already due)."""
        self._call("emit", [bytes(p).hex() for p in packets])

    def emit_raw(self, data):
        """Writes the bytes to the link as they are, no framing."""
        self._call("emit_raw", bytes(data).hex())

    # --- the link ---

    def unplug(self):
        self._call("unplug")

    def unplug_on(self, packet_id):
        """Unplugs instead of answering the next request of `packet_id`."""
        self._call("unplug_on", packet_id)

    def replug(self):
        self._call("replug")

    def is_plugged(self):
        return self._call("plugged")

    # --- what the device saw ---

    def requests(self):
        return [bytes.fromhex(packet) for packet in self._call("requests")]

    def clear_requests(self):
        self._call("clear_requests")

    def download(self):
        """The bytes written to the download area since the last erase."""
        return bytes.fromhex(self._call("settings")["download"])

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    child_main(sys.argv[1], sys.argv[2], sys.argv[3])
