"""Quick start: what the module does so far, without any hardware.

Run with the project's interpreter after a build:
    PYTHONPATH=build/python .venv/bin/python examples/quickstart.py
"""
import tempfile
from pathlib import Path

import _vorn_pybind as vorn

print(vorn.__doc__)
print("version:", vorn.__version__)

# Physical values carry their unit; arithmetic follows the units.
current = vorn.amperes(12.5)
period = vorn.seconds(0.25)
print("current:", current, "| doubled:", current * 2, "| as float:", float(current))
print("frequency of the period:", 1 / period, "| formatted:", format(vorn.hertz(1e3), ".1f"))

# A default configuration for an actuator model, with a device name.
config = vorn.get_default_configuration(vorn.VornModel.VORN_T_280, "left-arm")
print("name:", vorn.vorn_name_to_string(config.vorn_name), "| pole pairs:", config.pole_pairs[0],
      "| CAN baud rate:", config.can_baudrate)
config.phase_current_max = vorn.amperes(20)
config["can_bus_id"] = b"\x03"
print("changed from the model's defaults:",
      config.differing_members(vorn.get_default_configuration(vorn.VornModel.VORN_T_280, "left-arm")))

# The packed binary form that goes to a device, and back.
data = config.serialize()
copy = vorn.vorn_mc_conf_t()
copy.deserialize(data)
print(len(data), "bytes on the wire; read back equal:", copy == config)

# Configuration files: YAML-subset text, one "name: value" line per member.
with tempfile.TemporaryDirectory() as folder:
    path = Path(folder) / "left-arm.yaml"
    vorn.save_configuration_to_file(config, str(path))
    print("file lines:", len(path.read_text().splitlines()),
          "| loads back equal:", vorn.load_configuration_from_file(str(path)) == config)

# Records also describe themselves to NumPy.
print("state feed as a NumPy dtype:", vorn.feed_state_t.dtype.itemsize, "bytes,",
      len(vorn.feed_state_t.dtype.names), "fields")
# Vorn devices on serial ports: a gateway shows the actuators on its bus.
ports = vorn.VornSerialHub.list_vorn_ports()
print("Vorn ports:", [port.name for port in ports] or "none attached")
if ports:
    hub = vorn.VornSerialHub(ports[0].name)
    if hub.connect():
        print("connected to", hub.get_connected_app_info().app_full())
        for node in hub.scan_vorn_can(with_name=True):
            print("  actuator", node.id[0], repr(node.name))
        hub.disconnect(True)
print("The simulated devices are not built yet.")
