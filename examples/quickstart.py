"""Quick start: a gateway and two actuators, driven from Python, without any hardware.

The module simulates the devices in this process: their firmware runs against a motor
model, behind a mock serial port that carries the same packets as a real one. Everything
after the port is the code that drives real devices.

Run it with ./scripts/demo, which installs the module into .venv first; after that:
    .venv/bin/python examples/quickstart.py
or, to drive a real gateway (this moves its first actuator!):
    .venv/bin/python examples/quickstart.py /dev/ttyACM0
The module that ./scripts/test builds (into build/python) runs it too:
    PYTHONPATH=build/python .venv/bin/python examples/quickstart.py
"""
import sys
import time
from datetime import timedelta

import _vorn_pybind as vorn


def section(title):
    print()
    print(title)


def watch(actuator, seconds, show):
    """Prints the actuator's state a few times while it follows its setpoint."""
    start = time.monotonic()
    for _ in range(int(seconds / 0.25)):
        time.sleep(0.25)
        state = actuator.get_latest_state()  # the newest record of the state feed
        print(f"  t = {time.monotonic() - start:4.2f} s   {show(state)}")


print(vorn.__doc__, "-", vorn.__version__.split("|")[0])

# Physical values carry their unit; records are typed, printable and serializable.
section("Units and records")
print("  12.5 A doubled:", vorn.amperes(12.5) * 2, "| 1 / 0.25 s:", 1 / vorn.seconds(0.25))
defaults = vorn.get_default_configuration(vorn.VornModel.VORN_K_520)
print("  an actuator configuration has", len(defaults), "members,", len(defaults.serialize()),
      "bytes on the wire; pole pairs:", ord(defaults.pole_pairs), "| gear ratio:", defaults.gear_ratio)

# A mock port stands for a serial port with devices behind it: here a gateway and two
# actuators of different models on its CAN bus, each running its own firmware.
if len(sys.argv) > 1:
    port = sys.argv[1]
    section(f"A real port: {port}")
else:
    port = "COM_MOCK"
    section("A simulated set-up behind the mock port " + port)
    vorn.register_mock_device(port + "=VORN_GW:gateway_1+VORN_K_520:actuator_1+VORN_T_280:actuator_2")
    print(" ", vorn.mock_device_state().strip())

# From here on the code is the same for a real port.
section("Connect, scan the CAN bus")
hub = vorn.VornSerialHub(port)
try:
    connected = hub.connect()
except RuntimeError as error:
    # A port that cannot be opened, or where nothing answers the version check. The
    # error's last line says which; the lines above it tell where the module raised it.
    sys.exit(f"no Vorn device answers on {port} ({str(error).strip().splitlines()[-1].strip()})")
if not connected:
    sys.exit(f"no Vorn device answers on {port}")
print("  connected to", hub.get_connected_app_info().app_full())
nodes = hub.scan_vorn_can(with_name=True, with_version=True)
for node in nodes:
    print(f"  node {ord(node.id)}: {node.name} ({node.version.app_full()})")
if not nodes:
    sys.exit("no actuator answers behind the gateway")

arm = vorn.VornClientCpp(hub, nodes[0].id)
arm.connect()
faults = []
arm.set_on_fault_callback(lambda fault: fault != vorn.FaultType.NoFault and faults.append(fault))

# Configurations go to the device as records: pull, change members, push, read back.
section(f"Configure {nodes[0].name}")
conf = arm.pull_configuration()
print("  speed loop on the device: kp", round(conf.speed_kp, 3), "ki", conf.speed_ki,
      "| acceleration limit", conf.speed_pid_max_accel)
conf.speed_ki = vorn.hertz(1)  # an integral term that removes the steady-state error
conf.speed_pid_max_accel = vorn.rpms_per_second(2000)
print("  pushing:", conf.differences(arm.pull_configuration()).strip().replace("\n", "; "))
arm.push_configuration(conf, store_it=False)  # applied now; not stored in flash
print("  read back equal:", arm.pull_configuration() == conf)

# The state feed: the actuator sends its state 100 times a second.
arm.configure_state_feed(vorn.hertz(100))

section("Speed: 300 rpm")
arm.command_speed(vorn.revolutions_per_minute(300), timedelta(milliseconds=100))
watch(arm, 1.0, lambda s: f"speed {float(s.speed):6.1f} rpm   input power {float(s.input_power):5.1f} W")

# Samples of the control loop, taken at the PWM rate and sent in a burst.
samples = arm.collect_samples(300, 1)
peak = max(abs(float(s.phase_current_U)) for s in samples)
print(f"  {len(samples)} control-loop samples at {samples[0].motor_control_freq}: peak phase current {peak:.2f} A")

section("Position: 90 deg")
arm.command_position(vorn.degrees(90), timedelta(milliseconds=100))
watch(arm, 1.0, lambda s: f"position {float(s.position):6.1f} deg   speed {float(s.speed):6.1f} rpm")

arm.release_motor(timedelta(milliseconds=100))
arm.stop_state_feed()
print()
print("faults reported:", [f.name for f in faults] or "none")
hub.disconnect(True)
