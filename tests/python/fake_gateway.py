"""A fake gateway with fake actuators behind it, and a fake actuator on its own, for the
end-to-end tests of the hub and the actuator clients over a pseudo-terminal.

The models run in the device process of fake_device.py and answer like the firmware:

  * FakeGatewayModel: a gateway ("vorn_gw-..." version) that unwraps [34, node, packet]
    and hands the packet to every actuator with that CAN id, wraps what an actuator sends
    as [34, id, packet] (ScanBus replies [0, id] go out unwrapped), broadcasts ScanBus and
    HeartbeatPulse, answers its own GetVersion, PullSingleParam/PushSingleParam of its
    name (index 0), CAN id (1) and bit rate (2), CanBaudrate and a small text shell, and
    forwards what it does not handle itself to the selected actuator.
  * FakeActuatorModel: one actuator on the link itself ("vorn_mc-..." version), packets
    unwrapped both ways.

Each FakeActuator keeps a configuration record in RAM and a stored one (the 484-byte
binary form), answers setpoints with the acknowledgement rule, sends its state feed at
the configured rate with its upload mask, streams samples on CollectSamples and sends
fault notifications when told to.

Parent side:

    with FakeGateway(tmp_path, nodes=[2, 3], configuration=vorn.vorn_mc_conf_t().serialize()) as gw:
        hub.connect(gw.path)
        gw.setpoints(2)         # every setpoint the actuator of id 2 applied
        gw.report_fault(2, 4)   # [20, 5, 4] from node 2
"""

import struct
import time

from fake_device import DEFAULT_VERSION, FakeDevice, FakeDeviceModel

SCAN_BUS = 0
JUMP_TO_BOOTLOADER = 1
CAN_BAUDRATE = 5
SET_VORN_CONF = 13
GET_VORN_CONF = 14
GET_VORN_CONF_DEFAULT = 15
COLLECT_SAMPLES = 19
FAULT_FEED = 20
ASCII_PROTOCOL = 21
GATEWAY_WRAP = 34
GET_VERSION = 230
SET_DUTY_CYCLE = 231
SET_SPEED = 232
RELEASE = 233
SET_LOCK_BRAKE = 234
GET_STATE = 235
SET_SPEED_PID = 236
GET_SPEED_PID = 237
HEARTBEAT_PULSE = 238
REBOOT = 239
SET_POSITION = 240
SET_CURRENT = 241
SET_TORQUE = 242
CONFIGURE_STATE_UPLOAD = 243
INIT_SESSION = 244
CLEAR_CONF = 245
SET_MAX_CURRENT = 246
SET_MAX_BRAKE_CURRENT = 250
SET_POSITION_ZERO = 251
PULL_SINGLE_PARAM = 252
PUSH_SINGLE_PARAM = 253

SETPOINTS = (SET_DUTY_CYCLE, SET_SPEED, SET_LOCK_BRAKE, SET_POSITION, SET_CURRENT, SET_TORQUE, SET_MAX_BRAKE_CURRENT)

GATEWAY_VERSION = "vorn_gateway-2023.3.0-g474-fakebrd1|GCC10.2.1-02|Mar  1 2023:12:00:00|abc123|fake_gw|0011223344556677889900AA"
ACTUATOR_VERSION = "vorn_mc-2023.3.0-h725-vorn.v0.6_B_A1|GCC10.2.1-02|Mar  1 2023:12:00:00|abc123|{name}|00112233445566778899AA{node:02X}"

# Binary sizes of the members of the actuator configuration, in member order (484 bytes).
CONF_SIZES = [4] * 129
for index, size in {0: 1, 1: 1, 2: 1, 3: 1, 18: 1, 44: 1, 52: 1, 67: 1, 70: 1, 71: 1, 73: 1, 81: 1, 95: 1, 96: 1,
                    97: 1, 98: 1, 103: 1, 104: 1, 107: 1, 109: 1, 110: 24, 111: 1, 112: 32, 116: 1, 117: 1,
                    120: 1, 121: 1, 122: 2, 128: 1}.items():
    CONF_SIZES[index] = size
# Binary sizes of the state feed's members (82 bytes): fault and control_mode are one byte.
FEED_SIZES = [4] * 22
FEED_SIZES[6] = FEED_SIZES[12] = 1
SAMPLE_SIZE = 41

CONF_PHASE_CURRENT_MAX = 4
CONF_SPEED_KP = 76
CONF_CAN_BUS_ID = 116
CONF_POSITION_ZERO = 119
FEED_FAULT = 6
# The actuator's own upload mask at start: the nine members a new client expects.
DEFAULT_UPLOAD_MASK = 0x1FBF02


def offsets(sizes):
    result, position = [], 0
    for size in sizes:
        result.append(position)
        position += size
    return result


CONF_OFFSETS = offsets(CONF_SIZES)
CONF_SIZE = sum(CONF_SIZES)
FEED_OFFSETS = offsets(FEED_SIZES)
FEED_SIZE = sum(FEED_SIZES)
assert CONF_SIZE == 484 and FEED_SIZE == 82


def mask_from_bytes(data, bits):
    mask = 0
    for i in range(min(bits, len(data) * 8)):
        if data[i // 8] >> (i % 8) & 1:
            mask |= 1 << i
    return mask


def masked_members(record, sizes, starts, mask):
    """The members of `record` whose mask bit is clear, packed in member order."""
    return b"".join(record[starts[i]:starts[i] + sizes[i]] for i in range(len(sizes)) if not mask >> i & 1)


class DeviceError(Exception):
    """A packet the firmware refuses by raising: no reply goes out."""


def read_masked(record, data, mask):
    """Reads the members whose mask bit is clear from `data` into a copy of `record`; bytes
    after the last member are ignored, as on the board (a full push carries one spare zero)."""
    result = bytearray(record)
    position = 0
    for i, size in enumerate(CONF_SIZES):
        if mask >> i & 1:
            continue
        if position + size > len(data):
            raise DeviceError("member %d: %s" % (i, "no data left" if position == len(data) else "cut short"))
        result[CONF_OFFSETS[i]:CONF_OFFSETS[i] + size] = data[position:position + size]
        position += size
    return result


def make_sample(index):
    """Sample `index` of a collection: phase_current_U = index, motor_current = -index,
    svm_sector = index mod 8, the rest zero."""
    return struct.pack("<9f5B", float(index), 0, 0, 0, 0, 0, 0, -float(index), 0, index % 8, 0, 0, 0, 0)


class FakeActuator:
    """One actuator: its configuration, feed, samples and faults. `send` takes the packets
    it emits (replies and unsolicited ones) together with the CAN id they come from."""

    def __init__(self, node, configuration, name):
        conf = bytearray(configuration if configuration else bytes(CONF_SIZE))
        conf[CONF_OFFSETS[CONF_CAN_BUS_ID]] = node
        self.ram = conf
        self.stored = bytearray(conf)
        self.defaults = bytes(configuration if configuration else bytes(CONF_SIZE))
        self.name = name
        self.volatile_changes = 0
        self.upload_mask = DEFAULT_UPLOAD_MASK
        self.feed_rate = 0.0
        self.next_feed = None
        self.state = bytearray(struct.pack("<6f", 30.0, 35.0, 0.5, 0.1, 12.0, 24.0) + b"\0" +
                               struct.pack("<5f", 90.0, 12.0, 0.0, 0.0, 0.0) + b"\x02" +
                               struct.pack("<8fI", 1.5, 12.0, 0.0, 0.0, 0.0, 0.0, 40.0, 1.0, 0))
        assert len(self.state) == FEED_SIZE
        self.fault = 0
        self.fault_feed = True
        self.applied = []        # (packet id, value or None) of every setpoint taken
        self.heartbeats = 0
        self.text_replies = {}
        self.silent = set()      # packet ids this actuator ignores
        self.fault_on = {}       # packet id -> fault reported just before answering it

    @property
    def node(self):
        return self.ram[CONF_OFFSETS[CONF_CAN_BUS_ID]]

    def version(self):
        return ACTUATOR_VERSION.format(name=self.name, node=self.node)

    # --- what it sends by itself ---

    def state_packet(self):
        return bytes([GET_STATE]) + masked_members(self.state, FEED_SIZES, FEED_OFFSETS, self.upload_mask)

    def poll(self, now):
        if self.next_feed is None or now < self.next_feed:
            return []
        period = 1.0 / self.feed_rate
        self.next_feed = max(self.next_feed + period, now)
        timestamp = struct.unpack_from("<I", self.state, FEED_OFFSETS[21])[0]
        struct.pack_into("<I", self.state, FEED_OFFSETS[21], timestamp + 1)
        return [self.state_packet()]

    def set_feed_rate(self, rate):
        self.feed_rate = rate
        self.next_feed = time.monotonic() + 1.0 / rate if rate > 0 else None

    def report_fault(self, fault):
        self.fault = fault
        self.state[FEED_OFFSETS[FEED_FAULT]] = fault & 0xFF
        return [bytes([FAULT_FEED, 5, fault & 0xFF])] if self.fault_feed else []

    # --- what it answers ---

    def handle(self, packet):
        """The packets sent in answer to `packet` (the CAN id may change on the way)."""
        packet_id = packet[0]
        if packet_id in self.silent:
            return []
        if packet_id in self.fault_on:
            return self.report_fault(self.fault_on.pop(packet_id)) + self.handle(packet)
        body = packet[1:]
        if packet_id in SETPOINTS:
            (value,) = struct.unpack_from("<f", body)
            self.applied.append((packet_id, value))
            return self.ack_if_requested(packet_id, body[4:])
        handler = {
            SCAN_BUS: self.on_scan,
            RELEASE: self.on_release,
            GET_STATE: lambda b: [self.state_packet()],
            CONFIGURE_STATE_UPLOAD: self.on_configure_feed,
            COLLECT_SAMPLES: self.on_collect_samples,
            FAULT_FEED: self.on_fault_feed,
            ASCII_PROTOCOL: self.on_text,
            GET_VERSION: lambda b: [bytes([GET_VERSION]) + self.version().encode()],
            HEARTBEAT_PULSE: self.on_heartbeat,
            REBOOT: self.on_reboot,
            INIT_SESSION: lambda b: [bytes([INIT_SESSION, 0x33, 0x00, self.node, self.volatile_changes])],
            SET_VORN_CONF: self.on_set_conf,
            GET_VORN_CONF: lambda b: self.answer_pull(GET_VORN_CONF, b),
            GET_VORN_CONF_DEFAULT: lambda b: self.answer_pull(GET_VORN_CONF_DEFAULT, b),
            SET_SPEED_PID: lambda b: self.set_floats(SET_SPEED_PID, CONF_SPEED_KP, 3, b),
            GET_SPEED_PID: lambda b: [bytes([GET_SPEED_PID]) + self.member(CONF_SPEED_KP, 3)],
            SET_MAX_CURRENT: lambda b: self.set_floats(SET_MAX_CURRENT, CONF_PHASE_CURRENT_MAX, 1, b),
            CLEAR_CONF: self.on_clear_conf,
            SET_POSITION_ZERO: self.on_position_zero,
            PULL_SINGLE_PARAM: self.on_pull_single,
            PUSH_SINGLE_PARAM: self.on_push_single,
            CAN_BAUDRATE: self.on_can_baudrate,
        }.get(packet_id)
        if handler is None:
            return [bytes([ASCII_PROTOCOL]) + b"unsupported packet ID: " + str(packet_id).encode()]
        return handler(body)

    @staticmethod
    def ack_if_requested(packet_id, rest):
        return [bytes([packet_id, 0])] if rest[:1] == b"\x01" else []

    def member(self, index, count=1, record=None):
        record = self.ram if record is None else record
        start = CONF_OFFSETS[index]
        return bytes(record[start:CONF_OFFSETS[index + count - 1] + CONF_SIZES[index + count - 1]])

    def apply(self, conf, store):
        """Makes `conf` the running configuration, stores it when asked; the status byte."""
        self.ram = bytearray(conf)
        self.volatile_changes = 1
        if store:
            self.stored = bytearray(conf)
            self.volatile_changes = 0
        return 0

    def on_scan(self, body):
        own = self.node
        if len(body) == 0:
            return [bytes([SCAN_BUS, own])]
        if len(body) == 2 and body[0] == own:
            if body[1] != own:
                conf = bytearray(self.ram)
                conf[CONF_OFFSETS[CONF_CAN_BUS_ID]] = body[1]
                self.apply(conf, True)
            return [bytes([SCAN_BUS, self.node])]
        return []

    def on_release(self, body):
        self.applied.append((RELEASE, None))
        return self.ack_if_requested(RELEASE, body)

    def on_heartbeat(self, body):
        self.heartbeats += 1
        return []

    def on_reboot(self, body):
        self.ram = bytearray(self.stored if self.stored is not None else self.defaults)
        self.volatile_changes = 0
        self.set_feed_rate(0.0)
        return []

    def on_configure_feed(self, body):
        if len(body) == 0:
            mask = self.upload_mask
            return [bytes([CONFIGURE_STATE_UPLOAD, mask & 0xFF, mask >> 8 & 0xFF, mask >> 16 & 0x3F])]
        (rate,) = struct.unpack_from("<f", body)
        if len(body) > 4:
            self.upload_mask = mask_from_bytes(body[4:7], 22)
        if rate >= 0:
            self.set_feed_rate(rate)
        return [bytes([CONFIGURE_STATE_UPLOAD, 0])]

    def on_collect_samples(self, body):
        if len(body) < 5:
            raise DeviceError("sampling request cut short")
        mode, count, decimation, send_mode = struct.unpack_from("<BhBB", body)
        return [bytes([COLLECT_SAMPLES]) + make_sample(i) for i in range(max(count, 0))]

    def on_fault_feed(self, body):
        if len(body) == 0:
            raise DeviceError("exceeding buffer capacity")
        action = body[0]
        if action in (0, 1):
            self.fault_feed = action == 1
        if action <= 2:
            return self.ack_if_requested(FAULT_FEED, body[1:])
        if action == 3:
            return [bytes([FAULT_FEED, 3, self.fault & 0xFF])]
        return []

    def on_text(self, body):
        command = bytes(body).split(b"\0", 1)[0].decode()
        words = command.split()
        if command in self.text_replies:
            return [bytes([ASCII_PROTOCOL]) + line.encode() for line in self.text_replies[command]]
        if not words:
            return [bytes([ASCII_PROTOCOL]) + b"No command received\n"]
        if words[0] == "echo":
            return [bytes([ASCII_PROTOCOL]) + (words[1].encode() if len(words) > 1 else b"choe\n")]
        return [bytes([ASCII_PROTOCOL]) + words[0].encode() + b": invalid command.\nType help for a command list\n"]

    def on_set_conf(self, body):
        store = len(body) < 1 or body[0] != 0
        conf = bytearray(self.ram)
        if len(body) >= 2:
            size = body[1]
            if size > len(body) - 2:
                raise DeviceError("mask size doesn't fit in buffer: %d > %d" % (size, len(body) - 2))
            mask = mask_from_bytes(body[2:2 + min(size, 17)], 129)
            conf = read_masked(conf, body[2 + min(size, 17):], mask)
        status = self.apply(conf, store)
        return [bytes([SET_VORN_CONF, status])]

    def source_record(self, packet_id, store):
        if packet_id == GET_VORN_CONF_DEFAULT:
            return self.defaults if not store else self.stored
        return self.stored if store else self.ram

    def answer_pull(self, packet_id, body):
        mask = 0
        store = len(body) >= 1 and body[0] != 0
        if len(body) >= 2:
            size = body[1]
            if size > len(body) - 2:
                raise DeviceError("mask size doesn't fit in buffer")
            mask = mask_from_bytes(body[2:2 + min(size, 17)], 129)
        record = self.source_record(packet_id, store)
        if record is None:
            return []
        return [bytes([packet_id]) + masked_members(record, CONF_SIZES, CONF_OFFSETS, mask)]

    def set_floats(self, packet_id, index, count, body):
        """Writes `count` float members from `index` on into RAM (not stored), then acknowledges."""
        size = 4 * count
        if len(body) < size:
            raise DeviceError("exceeding buffer capacity")
        start = CONF_OFFSETS[index]
        self.ram[start:start + size] = body[:size]
        self.volatile_changes = 1
        return self.ack_if_requested(packet_id, body[size:])

    def on_clear_conf(self, body):
        self.stored = None
        return [bytes([CLEAR_CONF, 0])]

    def on_position_zero(self, body):
        store = body[0] != 0
        conf = bytearray(self.ram)
        start = CONF_OFFSETS[CONF_POSITION_ZERO]
        if len(body) >= 5:
            conf[start:start + 4] = body[1:5]
        else:
            conf[start:start + 4] = self.state[FEED_OFFSETS[7]:FEED_OFFSETS[7] + 4]
        self.apply(conf, store)
        return [bytes([SET_POSITION_ZERO, 0]) + bytes(self.ram[start:start + 4])]

    def on_pull_single(self, body):
        if len(body) < 2:
            return self.answer_pull(PULL_SINGLE_PARAM, body)
        store, index = body[0] != 0, body[1]
        if index > 129:
            return []
        record = self.stored if store else self.ram
        if record is None:
            return []
        if index == 129:
            return [bytes([PULL_SINGLE_PARAM])]
        return [bytes([PULL_SINGLE_PARAM]) + self.member(index, record=record)]

    def on_push_single(self, body):
        store, index = body[0] != 0, body[1]
        conf = bytearray(self.ram)
        if index < 129:
            conf = read_masked(conf, body[2:], ((1 << 129) - 1) & ~(1 << index))
        status = self.apply(conf, store)
        return [bytes([PUSH_SINGLE_PARAM, status])]

    def on_can_baudrate(self, body):
        if len(body) == 1:
            conf = bytearray(self.ram)
            conf[CONF_OFFSETS[117]] = body[0]
            self.apply(conf, True)
            return []
        return [bytes([CAN_BAUDRATE]) + struct.pack("<I", self.ram[CONF_OFFSETS[117]])]

    def settings(self):
        return {"node": self.node, "ram": self.ram.hex(), "stored": None if self.stored is None else self.stored.hex(),
                "applied": self.applied, "heartbeats": self.heartbeats, "feed_rate": self.feed_rate,
                "upload_mask": self.upload_mask, "fault_feed": self.fault_feed}


class ActuatorCommands:
    """The parent's commands shared by both models; `actuators_at(node)` selects."""

    def cmd_setup(self, configuration_hex, nodes):
        configuration = bytes.fromhex(configuration_hex) if configuration_hex else None
        self.actuators = [FakeActuator(node, configuration, "actuator_%d" % i) for i, node in enumerate(nodes)]

    def cmd_actuator(self, node):
        return [actuator.settings() for actuator in self.actuators_at(node)]

    def cmd_set_state(self, node, state_hex):
        for actuator in self.actuators_at(node):
            actuator.state = bytearray(bytes.fromhex(state_hex))

    def cmd_set_text_reply(self, node, command, lines):
        for actuator in self.actuators_at(node):
            actuator.text_replies[command] = list(lines)

    def cmd_set_feed_rate(self, node, rate):
        for actuator in self.actuators_at(node):
            actuator.set_feed_rate(rate)

    def cmd_silence(self, node, packet_id, silent):
        for actuator in self.actuators_at(node):
            (actuator.silent.add if silent else actuator.silent.discard)(packet_id)

    def cmd_fault_on(self, node, packet_id, fault):
        for actuator in self.actuators_at(node):
            actuator.fault_on[packet_id] = fault

    def cmd_report_fault(self, node, fault):
        for actuator in self.actuators_at(node):
            self.pending_packets.extend(self.outgoing(actuator, packet) for packet in actuator.report_fault(fault))

    def is_acknowledgement(self, reply):
        inner = reply[2:] if reply[:1] == bytes([GATEWAY_WRAP]) else reply
        return len(inner) == 2 and inner[0] in SETPOINTS + (RELEASE,)

    def poll(self, now):
        packets, self.pending_packets = self.pending_packets, []
        for actuator in self.actuators:
            packets.extend(self.outgoing(actuator, packet) for packet in actuator.poll(now))
        return packets

    def next_event(self):
        times = [a.next_feed for a in self.actuators if a.next_feed is not None]
        return min(times) if times else None


class FakeActuatorModel(ActuatorCommands, FakeDeviceModel):
    """One actuator directly on the link: nothing is wrapped."""

    def __init__(self, version=DEFAULT_VERSION):
        super().__init__(version)
        self.pending_packets = []
        self.cmd_setup(None, [1])

    def actuators_at(self, node):
        return self.actuators

    def outgoing(self, actuator, packet):
        return packet

    def handle(self, packet):
        if packet[0] in (GET_VERSION, JUMP_TO_BOOTLOADER, 2, 3, 4):
            return super().handle(packet)
        try:
            return self.actuators[0].handle(packet)
        except DeviceError:
            return []


class FakeGatewayModel(ActuatorCommands, FakeDeviceModel):
    """A gateway with actuators on its CAN bus; several may share a CAN id."""

    def __init__(self, version=DEFAULT_VERSION):
        super().__init__(GATEWAY_VERSION if version == DEFAULT_VERSION else version)
        self.pending_packets = []
        self.name = bytes(32)
        self.node = 1
        self.baudrate = 3
        self.stored = (self.name, self.node, self.baudrate)
        self.selected = -1
        self.heartbeats = 0
        self.cmd_setup(None, [2])

    def actuators_at(self, node):
        return [actuator for actuator in self.actuators if actuator.node == node]

    def outgoing(self, actuator, packet):
        if packet[0] == SCAN_BUS:
            return packet
        return bytes([GATEWAY_WRAP, actuator.node]) + packet

    def to_can(self, node, packet):
        """Every actuator with CAN id `node` (all for 255) takes the packet; their answers
        come back wrapped from the id each has after answering."""
        replies = []
        for actuator in list(self.actuators):
            if node != 255 and actuator.node != node:
                continue
            try:
                answers = actuator.handle(packet)
            except DeviceError:
                answers = []
            for answer in answers:
                replies.append(self.outgoing(actuator, answer))
                if answer[0] == SCAN_BUS and self.selected < 0:
                    self.selected = answer[1]
        return replies

    def handle(self, packet):
        packet_id = packet[0]
        if packet_id in (SCAN_BUS, HEARTBEAT_PULSE):
            if packet_id == HEARTBEAT_PULSE:
                self.heartbeats += 1
            return self.to_can(packet[1] if len(packet) == 3 else 255, packet)
        if packet_id == GATEWAY_WRAP:
            if len(packet) == 2:
                self.selected = packet[1]
                return []
            return self.to_can(packet[1], packet[2:]) if len(packet) > 2 else []
        if packet_id == GET_VERSION:
            return self.to_can(packet[1], packet[:1]) if len(packet) > 1 else super().handle(packet)
        if packet_id == PULL_SINGLE_PARAM:
            return self.on_pull_param(packet)
        if packet_id == PUSH_SINGLE_PARAM:
            return self.on_push_param(packet)
        if packet_id == CAN_BAUDRATE:
            return self.on_baudrate(packet)
        if packet_id == ASCII_PROTOCOL:
            return self.on_gateway_text(packet)
        if packet_id in (JUMP_TO_BOOTLOADER, 2, 3, 4, REBOOT):
            return super().handle(packet)
        return self.to_can(self.selected, packet) if 1 <= self.selected <= 127 else []

    def on_pull_param(self, packet):
        if len(packet) < 3 or packet[2] > 2:
            return []
        value = [self.name, bytes([self.node]), bytes([self.baudrate])][packet[2]]
        return [bytes([PULL_SINGLE_PARAM]) + value]

    def on_push_param(self, packet):
        if len(packet) < 3 or packet[2] > 2:
            return []
        index, value = packet[2], packet[3:]
        size = 32 if index == 0 else 1
        if len(value) < size:
            return []
        if index == 0:
            self.name = bytes(value[:32])
        elif index == 1:
            self.node = value[0]
        else:
            self.baudrate = value[0]
        if packet[1] != 0:
            self.stored = (self.name, self.node, self.baudrate)
        return [bytes([PUSH_SINGLE_PARAM, 0])]

    def on_baudrate(self, packet):
        self.name, self.node, self.baudrate = self.stored
        if len(packet) == 2:
            self.to_can(255, packet)
            self.baudrate = packet[1]
            self.stored = (self.name, self.node, self.baudrate)
            return [bytes([CAN_BAUDRATE, 0])]
        return [bytes([CAN_BAUDRATE]) + struct.pack("<I", self.baudrate)]

    def on_gateway_text(self, packet):
        command = bytes(packet[1:]).split(b"\0", 1)[0].decode()
        if command in self.text_replies:
            return [bytes([ASCII_PROTOCOL]) + line.encode() for line in self.text_replies[command]]
        words = command.split()
        if not words:
            return []
        if words[0] == "echo":
            return [bytes([ASCII_PROTOCOL]) + (words[1].encode() if len(words) > 1 else b"choe\n")]
        invalid = [bytes([ASCII_PROTOCOL]) + words[0].encode() + b": invalid command.\nType help for a command list\n"]
        return invalid + (self.to_can(self.selected, packet) if 1 <= self.selected <= 127 else [])

    def settings(self):
        result = super().settings()
        result.update(gateway_node=self.node, gateway_name=self.name.hex(), heartbeats=self.heartbeats,
                      selected=self.selected)
        return result


class FakeGateway(FakeDevice):
    """A fake gateway process with actuators of the given CAN ids (repeat an id for a
    collision); `configuration` is every actuator's starting record (484 bytes)."""

    def __init__(self, folder, nodes=(2,), configuration=None, direct=False, version=None, name="ttyFAKEGW"):
        model = "fake_gateway:FakeActuatorModel" if direct else "fake_gateway:FakeGatewayModel"
        if version is None:
            version = ACTUATOR_VERSION.format(name="direct", node=1) if direct else GATEWAY_VERSION
        super().__init__(folder, version=version, name=name, model=model)
        self.call("setup", bytes(configuration).hex() if configuration else "", [1] if direct else list(nodes))

    def actuator(self, node):
        """The state of the (first) actuator with CAN id `node` (any id when direct)."""
        found = self.call("actuator", node)
        return found[0] if found else None

    def configuration(self, node, stored=False):
        found = self.actuator(node)
        data = found["stored" if stored else "ram"]
        return None if data is None else bytes.fromhex(data)

    def setpoints(self, node):
        return [(packet_id, value) for packet_id, value in self.actuator(node)["applied"]]

    def set_state(self, node, state):
        self.call("set_state", node, bytes(state).hex())

    def set_actuator_text_reply(self, node, command, lines):
        self.call("set_text_reply", node, command, lines)

    def set_feed_rate(self, node, rate):
        self.call("set_feed_rate", node, rate)

    def silence(self, node, packet_id, silent=True):
        """The actuator ignores requests of `packet_id` (no reply) while silenced."""
        self.call("silence", node, packet_id, silent)

    def report_fault(self, node, fault):
        """The actuator sends [20, 5, fault] and reports the fault in its state."""
        self.call("report_fault", node, fault)

    def fault_on(self, node, packet_id, fault):
        """The actuator reports `fault` just before it answers the next `packet_id`."""
        self.call("fault_on", node, packet_id, fault)

    def gateway(self):
        return self._call("settings")
