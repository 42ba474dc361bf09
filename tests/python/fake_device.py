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

The device keeps a log of what it did with each request (log()): when it read it, which
replies it sent and when, the delay it chose for them and the processor time it spent on
them, and beside it the times at which the machine held the device back, as the
kernel counts them (HoldClock): the process stood stopped, or its reader waited ready to
run for a processor. A test that a reply failed to reach in time asks the log whether the
device lost the reply, was late by itself, or was held back by the machine for as long as
it was late (conftest.answer_of).

The demonstrations of the tests' own rules switch mishaps on with the environment variable
VORN_FAKE_DEVICE_MISHAP (never set in the normal runs); items separated by commas:

    lose:<hex>:<n>[:<share>]   the replies to the n-th request that starts with the bytes
                               <hex> are lost on the way, on every device or on the given
                               share of them
    spoil:<hex>:<n>[:<share>]  ... arrive spoiled (a CRC byte flipped)
    twice:<hex>:<n>[:<share>]  ... arrive twice
    hold:<hex>:<n>[:<share>]   the device is held back HOLD_SECONDS right after it read that
                               request, as a machine that gives it no processor would
    late-ack:<seconds>         every acknowledgement of a setpoint or a release leaves late

A mishap on the way is not the device's doing: its log shows the reply sent as it was meant
to be, and nothing anywhere tells of the mishap.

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
import random
import select
import signal
import struct
import subprocess
import sys
import threading
import time
import tty
import zlib

import holds

GET_VERSION = 230
ASCII_PROTOCOL = 21
GATEWAY_WRAP = 34
JUMP_TO_BOOTLOADER = 1
ERASE_NEW_APP = 2
WRITE_NEW_APP_DATA = 3
BOOTLOADER_INSTALL = 4
REBOOT = 239

# The seconds a device is held back by a "hold" mishap (hold_back_on): longer than any reply
# time-out of a set-up (100 to 500 ms).
HOLD_SECONDS = 0.6
# The requests a log() returns: the last ones.
LOG_LENGTH = 40
# The period of the ticker that dates the device's stops (HoldClock).
TICK = 0.01
# The seconds after a stop in which the reader's own count holds it as well.
STOP_COUNTED = 0.1
# The holds a log() returns besides its records: those from this long before its first
# request on.
HELD_BEFORE = 10.0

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

    def is_acknowledgement(self, reply):
        """Whether `reply` acknowledges a setpoint or a release (the "late-ack" mishap)."""
        return False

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


class Mishaps:
    """The mishaps of VORN_FAKE_DEVICE_MISHAP that befall this device (see the top), and the
    hold-backs a test asks for (hold_back_on)."""

    def __init__(self, text):
        self.lose = []          # [request prefix, requests of it left until the one hit]
        self.spoil = []
        self.twice = []
        self.hold = []
        self.ack_delay = 0.0
        for item in filter(None, (part.strip() for part in text.split(","))):
            kind, *args = item.split(":")
            if kind == "late-ack" and len(args) == 1:
                self.ack_delay = float(args[0])
            elif kind in ("lose", "spoil", "twice", "hold") and len(args) in (2, 3):
                if random.random() < (float(args[2]) if len(args) == 3 else 1.0):
                    getattr(self, kind).append([bytes.fromhex(args[0]), int(args[1])])
            else:
                raise ValueError("unknown mishap " + repr(item))

    @staticmethod
    def befalls(rules, packet):
        """Whether one of `rules` hits `packet`; each counts the requests it matches."""
        hit = False
        for rule in rules:
            if packet.startswith(rule[0]):
                rule[1] -= 1
                hit = hit or rule[1] == 0
        return hit

    def on_the_way(self, packet):
        """What befalls the replies to `packet` on their way: "lose", "spoil", "twice" or None."""
        fates = [fate for fate in ("lose", "spoil", "twice") if self.befalls(getattr(self, fate), packet)]
        return fates[0] if fates else None


class HoldClock:
    """The times at which the machine held this device back, as the kernel counts
    them: the whole process stood stopped (SIGSTOP, a debugger, a job shell) or one of its
    threads waited ready to run for a processor (its schedstat): the reader, which reads
    the requests and sends the replies, or a thread that holds the interpreter lock the
    reader waits for. A wait of the device's own making, a sleep or a chosen delay, is
    neither.

    The stops are dated by a ticker thread: SIGCONT is blocked in every thread of the
    process (child_main blocks it before any thread starts), so it stays pending until the
    ticker, which waits for it TICK at a time, takes it, or a look at the counts before a
    log is served (look). A SIGCONT ends a stop that began after the last look but one: the
    stop may have come between the last look and the ticker's next wait."""

    def __init__(self, reader):
        self.reader = reader
        self.held = holds.Holds()
        self.lock = threading.Lock()
        self.before = self.last = time.monotonic()
        self.waited = holds.thread_times()
        self.resumed = self.last - STOP_COUNTED
        threading.Thread(target=self.tick, daemon=True).start()

    def tick(self):
        while self.look(signal.sigtimedwait([signal.SIGCONT], TICK) is not None):
            pass

    def look(self, continued=False):
        """Adds the holds since the last look; False once the reader is gone."""
        with self.lock:
            continued = continued or signal.sigtimedwait([signal.SIGCONT], 0) is not None
            now = time.monotonic()
            if continued:
                self.resumed = now
                self.held.add(self.before, now, now - self.before)
            if not self.reader.is_alive():
                return False
            waited = holds.thread_times()
            # The kernel counts a wait as it ends, which it did since the last look. The
            # threads' counts hold a stop as well, even twice: shortly after a stop, the
            # stop alone counts.
            grown = holds.most_waited(self.waited, waited)
            if grown > holds.MEASURED and now - self.resumed >= STOP_COUNTED:
                self.held.add(min(self.last, now - grown), now, grown)
            self.before, self.last, self.waited = self.last, now, waited
            return True


# Resumes the device that stopped itself (argv[1]) after argv[2] seconds; waits for the stop
# first, which a busy machine may let come after this helper started.
RESUMER = """
import os, signal, sys, time
pid, seconds = int(sys.argv[1]), float(sys.argv[2])
time.sleep(seconds)
for _ in range(6000):
    with open("/proc/%d/stat" % pid) as f:
        if f.read().rsplit(")", 1)[1].split()[0] in "tT":
            break
    time.sleep(0.005)
os.kill(pid, signal.SIGCONT)
"""


class DeviceProcess:
    """The device on its pty: a reader thread answers requests, the main thread obeys the
    commands of the parent, one JSON line each on stdin, answered on stdout.

    Every request read gets a record in `log`: its bytes ("request"), the monotonic time it
    was read ("read"), the time of the parent's last command before ("command"), the
    processor seconds the reader spent on it ("cpu") and its replies, each with the delay
    the device chose for it ("chosen"), the time it was due and sent ("due", "sent"),
    whether its frame was spoiled ("spoiled") or dropped unsent by an unplug ("dropped"); an
    unplug that answers a request is a reply of its own ("unplug").
    The clock is CLOCK_MONOTONIC, the host's as well."""

    def __init__(self, link_path, model, mishaps):
        self.link_path = link_path
        self.model = model
        self.mishaps = mishaps
        self.lock = threading.Lock()
        self.passed = threading.Condition(self.lock)
        self.passes = 0         # reader passes begun (settle)
        self.master = None
        self.slave = None
        self.requests = []
        self.log = []
        self.last_command = 0.0
        self.scripted = {}      # packet id -> list of replies (bytes or None) used first
        self.delays = {}        # packet id (or None for all) -> seconds before replying
        self.corrupt_count = 0
        self.unplug_ids = set()
        # (due time, frame bytes, log entry of the reply or None, mishap on the way), by due time
        self.pending = []
        self.resumers = []
        self.stopping = False
        self.plug()
        reader = threading.Thread(target=self.run, daemon=True)
        reader.start()
        self.clock = HoldClock(reader)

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
        for _, _, entry, _ in self.pending:
            if entry is not None:
                entry["dropped"] = True
        self.pending.clear()

    # --- requests ---

    def run(self):
        decoder = FrameDecoder()
        while not self.stopping:
            with self.lock:
                self.passes += 1
                self.passed.notify_all()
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
            read_at, cpu_at = time.monotonic(), time.thread_time()
            with self.lock:
                if self.master != master:
                    continue
                for packet in decoder.feed(data):
                    self.on_request(packet, read_at, cpu_at)

    def on_request(self, packet, read_at, cpu_at):
        self.requests.append(packet)
        record = {"request": packet.hex(), "read": read_at, "command": self.last_command, "cpu": 0.0, "replies": []}
        self.log.append(record)
        if len(self.log) > 4 * LOG_LENGTH:
            del self.log[:-LOG_LENGTH]
        if Mishaps.befalls(self.mishaps.hold, packet):
            self.hold_back(HOLD_SECONDS)
        packet_id = packet[0]
        if packet_id in self.unplug_ids:
            # The unplug is the device's answer: the host sees it as its link lost.
            self.unplug_ids.discard(packet_id)
            self.unplug()
            now = time.monotonic()
            record["replies"].append({"chosen": 0.0, "due": now, "sent": now, "spoiled": False, "unplug": True})
            return
        queue = self.scripted.get(packet_id)
        replies = [queue.pop(0)] if queue else self.model.handle(packet)
        self.queue_replies(replies, self.delays.get(packet_id, self.delays.get(None, 0.0)), record,
                           self.mishaps.on_the_way(packet))
        record["cpu"] = time.thread_time() - cpu_at

    def hold_back(self, seconds):
        """Stops the whole process for `seconds`, as a machine that runs other work does."""
        self.resumers.append(subprocess.Popen([sys.executable, "-c", RESUMER, str(os.getpid()), str(seconds)]))
        # Sent to this thread, the stop takes it before it goes on (sent to the process, it
        # may take another thread first).
        signal.pthread_kill(threading.get_ident(), signal.SIGSTOP)

    def queue_replies(self, replies, delay, record=None, fate=None):
        now = time.monotonic()
        for reply in replies:
            if reply is None:
                continue
            chosen = delay + (self.mishaps.ack_delay if self.model.is_acknowledgement(reply) else 0.0)
            data = frame(reply)
            entry = {"chosen": chosen, "due": now + chosen, "sent": None, "spoiled": self.corrupt_count > 0}
            if self.corrupt_count > 0:
                self.corrupt_count -= 1
                data = data[:-3] + bytes([data[-3] ^ 0xFF]) + data[-2:]
            if record is not None:
                record["replies"].append(entry)
            self.send_later(now + chosen, data, entry, fate)

    def send_later(self, due, data, entry=None, fate=None):
        position = len(self.pending)
        while position > 0 and self.pending[position - 1][0] > due:
            position -= 1
        self.pending.insert(position, (due, data, entry, fate))

    def send_due(self):
        now = time.monotonic()
        while self.pending and self.pending[0][0] <= now and self.master is not None:
            _, data, entry, fate = self.pending.pop(0)
            if fate == "spoil":
                data = data[:-3] + bytes([data[-3] ^ 0xFF]) + data[-2:]
            if fate != "lose":
                os.write(self.master, data + data if fate == "twice" else data)
            if entry is not None:
                entry["sent"] = time.monotonic()

    def settle(self):
        """Waits until a reader pass that began after this call has ended: what the host
        wrote before has been read and answered (the caller holds the lock)."""
        target = self.passes + 2
        self.passed.wait_for(lambda: self.passes >= target or self.stopping, timeout=5.0)

    # --- commands of the parent ---

    def command(self, name, args):
        with self.lock:
            if name != "log":
                self.last_command = time.monotonic()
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
                for p in args[0]:
                    self.send_later(time.monotonic(), frame(bytes.fromhex(p)))
            elif name == "emit_raw":
                self.send_later(time.monotonic(), bytes.fromhex(args[0]))
            elif name == "unplug_on":
                self.unplug_ids.add(args[0])
            elif name == "hold_back_on":
                self.mishaps.hold.append([bytes.fromhex(args[0]), args[1]])
            elif name == "unplug":
                self.unplug()
            elif name == "replug":
                self.unplug()
                self.plug()
            elif name == "requests":
                return [packet.hex() for packet in self.requests]
            elif name == "clear_requests":
                self.requests.clear()
            elif name == "log":
                self.settle()
                self.clock.look()
                records = self.log[-LOG_LENGTH:]
                since = min((record["read"] for record in records), default=time.monotonic()) - HELD_BEFORE
                return {"records": records, "held": self.clock.held.since(since)}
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
    # Before any thread starts, so that every thread inherits it (HoldClock).
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGCONT])
    module_name, class_name = model_spec.split(":")
    model = getattr(importlib.import_module(module_name), class_name)(version)
    device = DeviceProcess(link_path, model, Mishaps(os.environ.get("VORN_FAKE_DEVICE_MISHAP", "")))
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
    for resumer in device.resumers:
        resumer.wait()


# --- the parent's handle ------------------------------------------------------------------------

class DeviceLog:
    """What FakeDevice.log() returns: the records of the last requests, oldest first (see
    DeviceProcess), and held(start, end), the seconds between the two in which the machine
    held the device back (HoldClock)."""

    def __init__(self, answer):
        self.records = answer["records"]
        self.holds = holds.Holds(answer["held"])

    def __iter__(self):
        return iter(self.records)

    def __len__(self):
        return len(self.records)

    def held(self, start, end):
        return self.holds.within(start, end)


# The holds of this process, the host of the fake devices, sampled while a device is open;
# their replies cross a pseudo-terminal, carried by the kernel's workers.
HOST = holds.Sampler(ptys=True)


class FakeDevice:
    """Starts a fake device process; `path` is the port name the host opens. Every device
    started is listed in FakeDevice.made (the tests' own hook clears it per test)."""

    made = []

    def __init__(self, folder, version=DEFAULT_VERSION, name="ttyFAKE", model="fake_device:FakeDeviceModel"):
        self.path = os.path.join(str(folder), name)
        self.final_log = None
        here = os.path.dirname(os.path.abspath(__file__))
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__), self.path, model, version],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        started = json.loads(self.process.stdout.readline())
        if "ok" not in started:
            raise RuntimeError("the fake device did not start: " + str(started))
        FakeDevice.made.append(self)
        HOST.open()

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

    def hold_back_on(self, request, nth=1):
        """Holds the whole device process back (stopped, HOLD_SECONDS) right after it read
        the nth request that starts with the bytes `request` from now on, as a busy machine
        that gives it no processor would."""
        self._call("hold_back_on", bytes(request).hex(), nth)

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

    def log(self):
        """The DeviceLog of the last requests, once the device has read and answered what the
        host wrote before this call; as it was at the close once closed."""
        if self.process.poll() is not None or self.process.stdin.closed:
            return self.final_log
        try:
            return DeviceLog(self._call("log"))
        except (OSError, ValueError, RuntimeError):
            return None  # a device that went away says nothing

    def close(self, keep_log=False):
        """Ends the device; `keep_log` keeps its log for log() first."""
        if keep_log and self.process.poll() is None and not self.process.stdin.closed:
            try:
                self.final_log = DeviceLog(self._call("log"))
            except (OSError, ValueError, RuntimeError):
                pass
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if not self.process.stdout.closed:
            self.process.stdout.close()
            HOST.close()

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        # An error on its way out may be a reply that came late: its log tells why.
        self.close(keep_log=kind is not None)


if __name__ == "__main__":
    child_main(sys.argv[1], sys.argv[2], sys.argv[3])
