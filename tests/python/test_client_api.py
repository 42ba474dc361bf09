"""The Python face of VornSerialHub and VornClientCpp: methods in their order, their
keyword names and defaults, and their docstrings."""

import pytest

import _vorn_pybind as vorn

HUB_METHODS = [
    "__init__", "list_vorn_ports", "connect", "get_time_source", "disconnect", "is_connected",
    "get_connected_version", "set_auto_connect", "reassign_client_id", "scan_vorn_can", "get_scanned_vorn_nodes",
    "set_id_auto_mapping", "get_id_auto_mapping", "get_node_id", "pull_can_id", "push_can_id",
    "wait_until_connected", "num_registered_clients", "has_direct_vorn_mc_connection", "set_verbose", "get_verbose",
    "pull_name", "push_name", "set_port_name", "get_port_name", "get_connected_app_info", "get_rx_tx_stats",
    "reset_rx_tx_stats", "received_stats", "clear_received_stats", "received_queue_size", "clear_received_queue",
    "received_queues_size", "clear_received_queues", "has_state_polling", "activate_state_polling",
    "deactivate_state_polling", "set_auto_heartbeat", "send_one_heartbeat", "start_heartbeat", "stop_heartbeat",
    "has_heartbeat", "reboot", "jump_to_bootloader", "update_firmware", "send_ascii_command",
]

CLIENT_METHODS = [
    "__init__", "get_vorn_hub", "connect", "is_connected", "disconnect", "set_verbose", "get_verbose",
    "set_node_id", "get_node_id", "push_node_id", "is_vorn_id_assigned", "send_ascii_command",
    "get_connected_version", "get_connected_app_info", "default_reply_timeout", "get_client_version",
    "push_name", "pull_name", "get_name", "pull_vorn_version", "pull_configuration", "push_configuration",
    "persist_vorn_local_configuration", "clear_configuration", "vorn_has_volatile_changes",
    "run_encoder_offset_detection", "is_in_fault_state", "get_latest_fault", "get_current_fault",
    "reset_fault_history", "set_on_fault_callback", "push_speed_pid", "pull_speed_pid", "push_position_pid",
    "pull_position_pid", "collect_samples", "collect_samples_async", "command_dutycycle", "command_speed",
    "reset_position_zero", "push_position_zero", "command_position", "push_multi_turn_position", "stop",
    "command_current", "command_brake_current", "push_max_current", "pull_max_current", "set_torque",
    "release_motor", "pull_state", "pull_state_async", "refresh_state", "get_latest_state", "is_state_feed_active",
    "stop_state_feed", "get_state_feed_freq", "configure_state_feed", "reboot", "jump_to_bootloader",
    "reboot_in_dfu", "update_firmware", "calibrate_icmu_encoder",
]


@pytest.mark.parametrize("cls, methods", [(vorn.VornSerialHub, HUB_METHODS), (vorn.VornClientCpp, CLIENT_METHODS)])
def test_methods_in_registration_order(cls, methods):
    assert [k for k in vars(cls) if not k.startswith("_") or k == "__init__"] == methods


PULL_STATE_DOC = (":return: internal state variables from the actuator like\n"
                  "            temperature, current drawn, observed speed etc.")

DOCSTRINGS = [
    (vorn.VornSerialHub, "activate_state_polling", "turns on automatic state refresh"),
    (vorn.VornSerialHub, "deactivate_state_polling", "turns off automatic state refresh"),
    (vorn.VornSerialHub, "start_heartbeat",
     "        Starts a regular stream of keep-alive messages\n        as a safety measure: the actuator stops unless"
     " it receives\n        those messages at regular intervals"),
    (vorn.VornSerialHub, "stop_heartbeat",
     "        stops stream of keep-alive messages.\n        This will cause the actuator to stop after a short while."),
    (vorn.VornSerialHub, "reboot", "reboots the gateway"),
    (vorn.VornSerialHub, "jump_to_bootloader", "Make the gateway boot to bootloader in the selected mode"),
    (vorn.VornClientCpp, "get_client_version", ":return: vorn client version"),
    (vorn.VornClientCpp, "push_name", ":param: name: new name for the actuator:param: persistent: whether the change"
     " should be persistent across a reboot"),
    (vorn.VornClientCpp, "pull_name", ":param: from_persistent_memory: pulls name from persistent memory (e.g. Flash"
     " as opposed to RAM):return: the pulled actuator name"),
    (vorn.VornClientCpp, "pull_vorn_version",
     ":return: vorn firmware version information (i.e. what's running on the actuator)"),
    (vorn.VornClientCpp, "pull_configuration",
     "pulls configuration from board\n:param store_it: read flash-persisted configuration else, volatile RAM version"),
    (vorn.VornClientCpp, "push_configuration",
     ":param configuration: configuration to push to vorn\n:param store_it: default True, make this configuration"
     " persistent across reboots (this will write on the flash)"),
    (vorn.VornClientCpp, "is_in_fault_state", "whether actuator is in a fault state"),
    (vorn.VornClientCpp, "get_latest_fault", "most recent fault state or NoFault"),
    (vorn.VornClientCpp, "get_current_fault", "current fault state or NoFault"),
    (vorn.VornClientCpp, "collect_samples", "collect samples"),
    (vorn.VornClientCpp, "collect_samples_async", "collect samples"),
    (vorn.VornClientCpp, "command_dutycycle",
     ":param dutycycle: 0.10 for 10% - a negative will reverse the rotation direction"),
    (vorn.VornClientCpp, "command_speed",
     ":param speed_rpm: speed in rpm. A negative number will reverse the rotation direction"),
    (vorn.VornClientCpp, "reset_position_zero", "resets the zero position to the current position"),
    (vorn.VornClientCpp, "push_position_zero", "resets the zero position to the given angle"),
    (vorn.VornClientCpp, "command_position", ":param position: angular position in degrees"),
    (vorn.VornClientCpp, "push_multi_turn_position", "use multi-turn position or limit position to [0-360["),
    (vorn.VornClientCpp, "command_current",
     "Sets a target current and switch to current control mode. Sign affects rotation direction"),
    (vorn.VornClientCpp, "command_brake_current",
     "Sets brake current value and switch to current control mode. Sign does not matter."),
    (vorn.VornClientCpp, "set_torque", "Sets a target torque in newton-meter. Sign affects rotation direction."),
    (vorn.VornClientCpp, "release_motor", "release motor - let the motor spin freely (no brake)"),
    (vorn.VornClientCpp, "pull_state", PULL_STATE_DOC),
    (vorn.VornClientCpp, "pull_state_async", PULL_STATE_DOC),
    (vorn.VornClientCpp, "get_latest_state",
     "the most recently state fetched from the actuator (stale if state feed if off)"),
    (vorn.VornClientCpp, "configure_state_feed", "configure state upload frequency"),
    (vorn.VornClientCpp, "reboot", "reboots the Actuator"),
    (vorn.VornClientCpp, "jump_to_bootloader", "Make the actuator boot to bootloader in the selected mode"),
    (vorn.VornClientCpp, "reboot_in_dfu", "Reboot the actuator in DFU mode - USB must be accessible"),
    (vorn.VornClientCpp, "calibrate_icmu_encoder", "Perform icmu encoder calibration"),
]


@pytest.mark.parametrize("cls, method, text", DOCSTRINGS)
def test_docstrings(cls, method, text):
    # pybind11 writes the signature, an empty line, the docstring and a line feed.
    assert ("\n\n" + text + "\n") in getattr(cls, method).__doc__


def test_methods_without_docstrings_show_only_their_signature():
    documented = {(cls, method) for cls, method, _ in DOCSTRINGS}
    for cls, methods in ((vorn.VornSerialHub, HUB_METHODS), (vorn.VornClientCpp, CLIENT_METHODS)):
        for method in methods:
            if (cls, method) in documented or method in ("__init__", "default_reply_timeout"):
                continue
            doc = getattr(cls, method).__doc__
            assert doc.count("\n") == 1 and doc.startswith(method + "("), (cls, method)


# keyword names and defaults as the signature shows them
SIGNATURES = [
    (vorn.VornSerialHub.connect, "port_name: str = ''"),
    (vorn.VornSerialHub.scan_vorn_can, "with_name: bool = False, with_version: bool = False"),
    (vorn.VornSerialHub.send_ascii_command, "text: str, timeout_sec: float = -1"),
    (vorn.VornClientCpp.send_ascii_command, "text: str, timeout_sec: float = -1"),
    (vorn.VornClientCpp.push_name, "name: str, persistent: bool = True"),
    (vorn.VornClientCpp.pull_name, "from_persistent_memory: bool = False"),
    (vorn.VornClientCpp.pull_configuration, "stored: bool = False"),
    (vorn.VornClientCpp.push_configuration, "configuration: _vorn_pybind.vorn_mc_conf_t, store_it: bool = True"),
    (vorn.VornClientCpp.run_encoder_offset_detection,
     "timeout: datetime.timedelta = datetime.timedelta(microseconds=200000)"),
    (vorn.VornClientCpp.push_speed_pid, "kp: float, ki: _vorn_pybind.hertz, kd: _vorn_pybind.seconds"),
    (vorn.VornClientCpp.push_position_pid, "kp: float, ki: _vorn_pybind.hertz, kd: _vorn_pybind.seconds"),
    (vorn.VornClientCpp.collect_samples, "num_samples: int = 100, step: int = 1"),
    (vorn.VornClientCpp.collect_samples_async, "num_samples: int = 100, step: int = 1"),
    (vorn.VornClientCpp.reset_position_zero, "store_to_flash: bool = False"),
    (vorn.VornClientCpp.push_position_zero, "zero_position: _vorn_pybind.degrees, store_to_flash: bool = False"),
    (vorn.VornClientCpp.push_multi_turn_position, "use_multi_turn: bool, store_to_flash: bool = False"),
    (vorn.VornClientCpp.configure_state_feed, "freq: _vorn_pybind.hertz"),
    (vorn.VornClientCpp.calibrate_icmu_encoder, "num_rotations: float = 3, manual: bool = False, debug: bool = False"),
]


@pytest.mark.parametrize("method, parameters", SIGNATURES)
def test_keyword_names_and_defaults(method, parameters):
    assert ", " + parameters + ")" in method.__doc__
