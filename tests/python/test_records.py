"""The record classes of the shared records: sizes, layouts, texts and the members the
module's users rely on. The generic behaviour of record classes is pinned down in
test_record_classes.py."""
import gc
import math
import os
import re
import socket

import numpy as np
import pytest

import _vorn_pybind as vorn
from conftest import run_guarded

CAST_FAILURE = "Unable to cast Python instance to C++ type (compile in debug mode for details)"

# class, members, serial size, dtype itemsize
RECORDS = [
    ("env_state_t", 8, 32, 32), ("motor_hw_params_t", 19, 67, 68), ("initial_state_t", 3, 12, 12),
    ("initial_sim_state_t", 4, 112, 116), ("vorn_mc_conf_t", 129, 484, 612), ("icmu_calib_configuration", 10, 24, 24),
    ("feed_state_t", 22, 82, 88), ("mc_sample_t", 14, 41, 56), ("mc_sample_spec_t", 4, 5, 12),
    ("fault_context_t", 12, 41, 44),
]


@pytest.mark.parametrize("name, members, serial_size, itemsize", RECORDS)
def test_record_class(name, members, serial_size, itemsize):
    cls = getattr(vorn, name)
    record = cls()
    assert cls.__name__ == name and cls.__module__ == "_vorn_pybind"
    assert len(record) == members == len(record.as_dict()) == len(cls.__doc__.splitlines())
    assert cls.get_serial_size() == record.get_serial_size() == serial_size == len(record.serialize())
    assert cls.dtype.itemsize == itemsize and list(cls.dtype.names) == list(record.as_dict())
    view_class = getattr(vorn, name + "_fview")
    assert view_class.__doc__ == cls.__doc__


def test_only_the_device_simulations_have_a_base_of_the_module():
    for value in vars(vorn).values():
        if isinstance(value, type) and not issubclass(value, BaseException):
            bases = [base for base in value.__mro__[1:] if base.__module__ == "_vorn_pybind"]
            expected = [vorn.SimulationController] if value in (vorn.VornMCSim, vorn.VornGatewaySim) else []
            assert bases == expected, value


def test_an_object_has_the_docstring_of_its_class():
    # The texts themselves are in the API snapshot (test_api_snapshot.py).
    assert vorn.feed_state_t().__doc__ == vorn.feed_state_t.__doc__


@pytest.mark.parametrize("record, field, dtype, offset", [
    ("env_state_t", "v_supply", "<f4", 0), ("env_state_t", "mcu_temp", "<f4", 28),
    ("mc_sample_t", "svm_sector", "u1", 36), ("mc_sample_t", "e_angle", "<f4", 40),
    ("feed_state_t", "fault", "i1", 24), ("feed_state_t", "control_mode", "u1", 48),
    ("feed_state_t", "timestamp", "<u4", 84), ("initial_sim_state_t", "had_watchdog_reset", "?", 112),
    ("vorn_mc_conf_t", "hfi_flavor", "u1", None), ("vorn_mc_conf_t", "can_baudrate", "<i4", None),
    ("vorn_mc_conf_t", "vorn_name", "S32", None), ("icmu_calib_configuration", "enc_spo_table", ("u1", (15,)), None),
])
def test_dtype_fields(record, field, dtype, offset):
    field_type, field_offset = getattr(vorn, record).dtype.fields[field][:2]
    assert field_type == np.dtype(dtype)
    if offset is not None:
        assert field_offset == offset


def test_nested_dtypes():
    fields = vorn.initial_sim_state_t.dtype.fields
    assert fields["hardware"] == (vorn.motor_hw_params_t.dtype, 0)
    assert vorn.vorn_mc_conf_t.dtype.fields["icmu_config"] == (vorn.icmu_calib_configuration.dtype, 488)
    assert vorn.icmu_calib_configuration.dtype.alignment == 1


def test_env_state_binary_form():
    assert vorn.env_state_t().serialize() == bytes.fromhex(
        "00004042" "0000fa43" + "00" * 12 + "6f12833a" "0000c841" "00002042")


@pytest.mark.parametrize("length, message", [
    (0, "v_supply: no data left for deserialization of vorn::env_state_t"),
    (28, "mcu_temp: no data left for deserialization of vorn::env_state_t"),
    (30, "mcu_temp: not enough data for deserialization of vorn::env_state_t required 32 bytes, found 30"),
])
def test_env_state_deserialize_errors(length, message):
    record = vorn.env_state_t()
    data = bytes(range(1, 33))
    with pytest.raises(RuntimeError) as caught:
        record.deserialize(data[:length])
    # The message follows the position line after one blank.
    assert str(caught.value).endswith("():\n " + message)
    assert float(record.mcu_temp) == 40.0
    if length:
        assert record.serialize()[:28] == data[:28]


@pytest.mark.parametrize("length, message, v_supply_read", [
    (67, "environment: no data left for deserialization of vorn::initial_sim_state_t", False),
    # A nested record is read from the bytes that remain, as a record of its own.
    (70, "v_supply: not enough data for deserialization of vorn::env_state_t required 4 bytes, found 3", False),
    (71, "inertia: no data left for deserialization of vorn::env_state_t", True),
])
def test_initial_sim_state_deserialize_errors(length, message, v_supply_read):
    source = vorn.initial_sim_state_t()
    source.hardware.gear_ratio = 3.0
    source.environment.v_supply = vorn.volts(24)
    source.environment.inertia = vorn.grams_cm2(900)
    record = vorn.initial_sim_state_t()
    with pytest.raises(RuntimeError) as caught:
        record.deserialize(source.serialize()[:length])
    assert str(caught.value).endswith(message)
    assert " from_bytes():" in str(caught.value)
    assert record.hardware == source.hardware
    assert record.environment.v_supply == (vorn.volts(24) if v_supply_read else vorn.volts(48))
    assert record.environment.inertia == vorn.grams_cm2(500)


def test_texts():
    env = str(vorn.env_state_t()).splitlines()
    assert env[0] == "v_supply: 48 V" and env[-1] == "mcu_temp: 40 degC" and len(env) == 8
    sim = str(vorn.initial_sim_state_t()).splitlines()
    assert sim[0] == "hardware: " and sim[1].startswith("  gear_ratio: ") and sim[20] == "environment: "
    assert sim[-1] == "had_watchdog_reset: false" and len(sim) == 4 + 19 + 8 + 3
    assert len(str(vorn.vorn_mc_conf_t()).splitlines()) == 139


def test_feed_state_is_unequal_to_itself():
    state = vorn.feed_state_t()
    assert not (state == state) and state != state
    differing = state.differing_members(vorn.feed_state_t())
    assert len(differing) == 19 and "fault" not in differing and "timestamp" not in differing
    assert len(state.differences(state).splitlines()) == 19
    assert state.non_default_values((1 << 22) - 1) == [] and state.has_all_default_values((1 << 22) - 1)


def test_configuration_members():
    config = vorn.vorn_mc_conf_t()
    assert config.pole_pairs == b"\x07" == config["pole_pairs"] and config.can_bus_id == b"\x01"
    assert config.vorn_name == ["\x00"] * 32
    with pytest.raises(TypeError):
        config.phase_current_max = 5.0
    config.phase_current_max = vorn.amperes(5)
    assert config.phase_current_max == vorn.amperes(5)
    with pytest.raises(RuntimeError, match=re.escape(CAST_FAILURE)):
        config["pole_pairs"] = 5
    config["pole_pairs"] = b"\x05"
    assert config.pole_pairs == b"\x05"
    with pytest.raises(RuntimeError, match=re.escape(CAST_FAILURE)):
        config["vorn_name"] = ["a"] * 31
    with pytest.raises(TypeError, match=r"vorn_name: incompatible value \['a', "):
        config.vorn_name = ["a"] * 31
    assert type(config.icmu_config.enc_spo_table[0]) is bytes


class BrokenRepr:
    def __repr__(self):
        raise ValueError("repr boom")


class LongRepr:
    def __repr__(self):
        return "x" * 10_000_000


@pytest.mark.parametrize("value, shown", [(BrokenRepr(), "<BrokenRepr object>"), (LongRepr(), "x" * 200 + "..."),
                                          (10 ** 5000, "<int object>")], ids=["broken", "long", "huge int"])
def test_a_refused_property_write_shows_a_short_repr_of_the_value(value, shown):
    config = vorn.vorn_mc_conf_t()
    with pytest.raises(TypeError) as caught:
        config.phase_current_max = value
    assert str(caught.value).startswith(f"phase_current_max: incompatible value {shown}; it takes ")
    assert config.phase_current_max == vorn.vorn_mc_conf_t().phase_current_max


def test_unit_property_reads_are_copies_item_reads_refer_into_the_record():
    config = vorn.vorn_mc_conf_t()
    config.phase_current_max = vorn.amperes(5)
    a = config.phase_current_max
    config.phase_current_max = vorn.amperes(8)
    assert a == vorn.amperes(5)
    b = config.phase_current_max
    b += vorn.amperes(1)
    assert b == vorn.amperes(9) and config.phase_current_max == vorn.amperes(8)
    item = config["phase_current_max"]
    config.phase_current_max = vorn.amperes(3)
    assert item == vorn.amperes(3)
    item += vorn.amperes(1)
    assert config.phase_current_max == vorn.amperes(4)
    copy = config.phase_current_max
    del config
    gc.collect()
    assert copy == vorn.amperes(4) and item == vorn.amperes(4)


def test_duty_cycle_members_take_floats():
    config = vorn.vorn_mc_conf_t()
    duty = [name for name, value in config.as_dict().items() if type(value) is vorn.dutycycles]
    assert duty
    setattr(config, duty[0], 0.5)
    assert getattr(config, duty[0]) == vorn.dutycycles(0.5)


def test_nested_configuration_member_keeps_the_configuration_alive():
    config = vorn.vorn_mc_conf_t()
    icmu = config.icmu_config
    icmu.enc_spo_base = b"\x09"
    assert config.icmu_config.enc_spo_base == b"\x09"
    del config
    gc.collect()
    assert icmu.enc_spo_base == b"\x09"


def test_feed_state_fault_refers_into_the_record():
    state = vorn.feed_state_t()
    fault = state.fault
    state.fault = vorn.FaultType.Heartbeat
    assert fault == vorn.FaultType.Heartbeat


def test_sample_angles_are_degrees():
    sample = vorn.mc_sample_t()
    for name in ("e_angle", "e_angle_encoder", "e_angle_observer", "e_angle_hfi"):
        assert type(getattr(sample, name)) is vorn.degrees and type(sample[name]) is vorn.degrees
        setattr(sample, name, vorn.degrees(36))
    assert sample.serialize()[-4:] == bytes([25] * 4)


def test_env_state_item_assignment():
    record = vorn.env_state_t()
    assert record["v_supply"] == record[0] and record[7] == record.mcu_temp
    for value in (None, vorn.amperes(24)):
        with pytest.raises(TypeError if value is None else RuntimeError) as caught:
            record["v_supply"] = value
        if value is None:       # matches no overload of the assignment
            assert str(caught.value).startswith("__setitem__(): incompatible function arguments")
        else:
            assert str(caught.value) == CAST_FAILURE
    assert record == vorn.env_state_t()
    with pytest.raises(RuntimeError) as caught:
        record["v_supply"] = 24.0
    assert str(caught.value) == CAST_FAILURE
    record["v_supply"] = vorn.volts(24)
    assert record.differing_members(vorn.env_state_t()) == ["v_supply"]
    assert record.differences(vorn.env_state_t()) == "v_supply: 24 V vs 48 V\n"


# ---------------------------------------------------------------------------
# Configuration functions
# ---------------------------------------------------------------------------

ACTUATORS = ["VORN_K_140", "VORN_T_140", "VORN_T_280", "VORN_K_520", "EVB_G4"]


@pytest.mark.parametrize("model", ACTUATORS)
def test_default_configuration(model):
    config = vorn.get_default_configuration(getattr(vorn.VornModel, model))
    assert type(config) is vorn.vorn_mc_conf_t and vorn.vorn_name_to_string(config.vorn_name) == ""
    named = vorn.get_default_configuration(vorn_model=getattr(vorn.VornModel, model), name="left-arm")
    assert vorn.vorn_name_to_string(named.vorn_name) == "left-arm"


@pytest.mark.parametrize("call", [
    lambda: vorn.get_default_configuration(vorn.VornModel.VORN_GW),
    lambda: vorn.get_default_configuration(vorn.VornModel.VORN_K_140, "x" * 33),
    lambda: vorn.update_configuration(vorn.vorn_mc_conf_t(), vorn.VornModel.VORN_GW),
])
def test_default_configuration_errors(call):
    with pytest.raises(RuntimeError):
        call()


def test_model_without_motor_names_the_model():
    with pytest.raises(RuntimeError, match="Unknown motor type for VORN_GW"):
        vorn.get_default_configuration(vorn.VornModel.VORN_GW)
    with pytest.raises(TypeError):
        vorn.get_default_configuration(4)


def test_update_configuration():
    config = vorn.vorn_mc_conf_t()
    updated = vorn.update_configuration(config=config, vorn_model=vorn.VornModel.VORN_T_280, name="t280")
    assert updated is not config and updated == config
    assert config == vorn.get_default_configuration(vorn.VornModel.VORN_T_280, "t280")
    unchanged = vorn.vorn_mc_conf_t()
    with pytest.raises(RuntimeError):
        vorn.update_configuration(unchanged, vorn.VornModel.VORN_GW)
    assert unchanged == vorn.vorn_mc_conf_t()


def test_configuration_files(tmp_path):
    config = vorn.get_default_configuration(vorn.VornModel.VORN_K_520, "k520")
    path = tmp_path / "k520.yaml"
    assert vorn.save_configuration_to_file(config, str(path)) is None
    assert vorn.load_configuration_from_file(str(path)) == config
    assert vorn.load_configuration_from_file(os.fsencode(path)) == config
    path.write_text("can_bus_id: 9\n")
    loaded = vorn.load_configuration_from_file(str(path))
    assert loaded.can_bus_id == b"\x09" and loaded.differing_members(vorn.vorn_mc_conf_t()) == ["can_bus_id"]


def test_configuration_file_errors(tmp_path):
    missing = tmp_path / "missing.yaml"
    with pytest.raises(RuntimeError, match="does not exist"):
        vorn.load_configuration_from_file(str(missing))
    with pytest.raises(RuntimeError):
        vorn.save_configuration_to_file(vorn.vorn_mc_conf_t(), str(tmp_path / "no-folder" / "c.yaml"))
    assert not (tmp_path / "no-folder").exists()
    with pytest.raises(TypeError):
        vorn.load_configuration_from_file(path=str(missing))


@pytest.mark.parametrize("count", [1, 40])
def test_a_name_of_another_length_in_a_file_says_so(tmp_path, count):
    path = tmp_path / "config.yaml"
    path.write_text("vorn_name: [" + ", ".join(["97"] * count) + "]\n")
    with pytest.raises(RuntimeError) as caught:
        vorn.load_configuration_from_file(str(path))
    assert str(caught.value).splitlines()[-1] == f" vorn_name takes 32 elements, found {count}"


def test_configuration_files_must_be_regular_files(tmp_path):
    # A device reads for ever (/dev/zero) and a FIFO blocks until someone writes to it: both
    # are refused before reading, in a child interpreter, since a regression hangs.
    fifo = tmp_path / "fifo.yaml"
    os.mkfifo(fifo)
    script = """
import sys
import _vorn_pybind as vorn
for path in sys.argv[1:]:
    try:
        vorn.load_configuration_from_file(path)
    except RuntimeError as error:
        print(str(error).splitlines()[-1])
"""
    finished = run_guarded(script, "/dev/zero", fifo)
    assert finished.stdout.splitlines() == [
        " /dev/zero is not a regular file, not a configuration file",
        f" {fifo} is not a regular file, not a configuration file"]


def test_saving_refuses_fifos_and_sockets_at_once(tmp_path):
    # Nobody may ever read a FIFO, and a socket is no file: a save onto either is refused
    # before it writes, also when a reader holds the FIFO open. In a child interpreter, since
    # a regression hangs.
    fifo, sock, regular = tmp_path / "fifo.yaml", tmp_path / "socket.yaml", tmp_path / "regular.yaml"
    os.mkfifo(fifo)
    with socket.socket(socket.AF_UNIX) as bound:
        bound.bind(str(sock))
    script = """
import os
import sys
import _vorn_pybind as vorn
fifo, sock, regular = sys.argv[1:]
config = vorn.get_default_configuration(vorn.VornModel.VORN_K_520, "k520")
def save(path):
    try:
        vorn.save_configuration_to_file(config, path)
        print("saved")
    except RuntimeError as error:
        print(str(error).splitlines()[-1])
save(fifo)
save(sock)
reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
save(fifo)
save("/dev/null")
save(regular)
"""
    finished = run_guarded(script, fifo, sock, regular)
    assert finished.stdout.splitlines() == [
        f" {fifo} is a FIFO, not a configuration file", f" {sock} is a socket, not a configuration file",
        f" {fifo} is a FIFO, not a configuration file", "saved", "saved"], finished.stderr
    assert vorn.load_configuration_from_file(str(regular)) == vorn.get_default_configuration(
        vorn.VornModel.VORN_K_520, "k520")


def test_other_threads_run_while_a_save_waits_for_its_file():
    # A terminal whose output is stopped (XOFF) holds a write until XON. The main thread
    # goes on until it sees the terminal opened by the save, which cannot end before XON;
    # a save that kept the interpreter lock meanwhile would hang the child.
    script = """
import os
import threading
import _vorn_pybind as vorn

def times_open(path):
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}") == path
        except OSError:
            pass
    return count

def drain(master, text):
    try:
        while chunk := os.read(master, 1 << 16):
            text.append(chunk)
    except OSError:     # EIO: no end of the terminal is open any more
        pass

master, slave = os.openpty()
name = os.ttyname(slave)
os.write(master, b"\\x13")
saving = threading.Thread(target=vorn.save_configuration_to_file, args=(vorn.vorn_mc_conf_t(), name))
saving.start()
while times_open(name) < 2:
    pass
print("ran while the save waited", flush=True)
text = []
draining = threading.Thread(target=drain, args=(master, text))
draining.start()
os.write(master, b"\\x11")
saving.join()
os.close(slave)
draining.join()
print("saved", b"".join(text).count(b"can_bus_id: "))
"""
    finished = run_guarded(script)
    assert finished.stdout.splitlines() == ["ran while the save waited", "saved 1"], finished.stderr


def test_configuration_file_errors_quote_bytes_that_are_not_utf8(tmp_path):
    path = tmp_path / "bad.yaml"
    path.write_bytes(b"can_bus_id: 5\nna\xffme: 1\n")
    with pytest.raises(RuntimeError) as caught:
        vorn.load_configuration_from_file(str(path))
    assert str(caught.value).endswith("unrecognized member name na\\xffme at line 2: na\\xffme: 1")


def test_saving_refuses_enum_values_without_a_name(tmp_path):
    path = tmp_path / "config.yaml"
    config = vorn.vorn_mc_conf_t()
    config.e_angle_observer_type = vorn.e_angle_observer_t(200)
    assert str(config).count("<INVALID ENUM VALUE>") == 1       # the text form stays as it is
    with pytest.raises(RuntimeError, match=f"{path} is not written: the member e_angle_observer_type holds 200, "
                                           "a value without a name in e_angle_observer_t$"):
        vorn.save_configuration_to_file(config, str(path))
    assert not path.exists()

    # Bytes from a device: every enum member 0xFF. The first in member order is named.
    config = vorn.vorn_mc_conf_t()
    config.deserialize(bytes(config.serialize()[:4]) + b"\xff" * 480)
    with pytest.raises(RuntimeError, match="the member e_angle_sensor_mode holds 255, a value without a name in sensor_mode_t"):
        vorn.save_configuration_to_file(config, str(path))
    assert not path.exists()
