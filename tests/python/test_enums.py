import copy
import pickle

import pytest

import _vorn_pybind as vorn

# class name: rows (name, scalar) in registration order
ENUM_TABLES = {
    "ConnectionType": [("USB", 0), ("UART", 1), ("CAN", 2)],
    "VornModel": [("VORN_K_140", 0), ("VORN_T_140", 1), ("VORN_T_280", 2), ("VORN_K_520", 3), ("VORN_GW", 4),
                  ("EVB_G4", 5)],
    "AsyncPacketHandlerVerbosityLevel": [("BASIC", 0), ("EXTRA", 1), ("BACKGROUND_THREAD", 2),
                                         ("POLLING_THREAD", 3)],
    "FaultType": [("NoFault", 0), ("OverVoltage", 1), ("UnderVoltage", 2), ("PowerStage", 3), ("OverCurrent", 4),
                  ("BoardOverheat", 5), ("MotorOverheat", 6), ("Watchdog", 7), ("Encoder", 8),
                  ("EEPROMStorage", 9), ("EEPROMRead", 10), ("EEPROMWrite", 11), ("MismatchedCurrents", 12),
                  ("Heartbeat", 13)],
    "VornPacketID": [
        ("ScanBus", 0), ("JumpToBootloader", 1), ("EraseNewApp", 2), ("WriteNewAppData", 3),
        ("BootloaderInstall", 4), ("SetVornConf", 13), ("GetVornConf", 14), ("GetVornConfDefault", 15),
        ("CollectSamples", 19), ("FaultFeed", 20), ("AsciiProtocol", 21), ("GetVersion", 230),
        ("SetDutyCycle", 231), ("SetSpeed", 232), ("Release", 233), ("SetLockBrake", 234), ("GetState", 235),
        ("SetSpeedPID", 236), ("GetSpeedPID", 237), ("HeartbeatPulse", 238), ("Reboot", 239),
        ("GatewayWrap", 34), ("SetPosition", 240), ("SetCurrent", 241), ("SetTorque", 242),
        ("ConfigureStateUpload", 243), ("InitSession", 244), ("ClearConf", 245), ("SetMaxCurrent", 246),
        ("GetMaxCurrent", 247), ("IcmuRawData", 248), ("IcmuCalibrationData", 249), ("SetMaxBrakeCurrent", 250),
        ("SetPositionZero", 251), ("PullSingleParam", 252), ("PushSingleParam", 253), ("PlotConfig", 75),
        ("PlotData", 76), ("CanBaudrate", 5)],
    "DeprecatedT": [("Deprecated", 0)],
    "sensor_mode_t": [("SENSORLESS", 0), ("ENCODER", 1), ("HFI", 2), ("HFI_START", 3)],
    "dq_decoupling_mode_t": [("DISABLED", 0), ("CROSS", 1), ("BEMF", 2), ("CROSS_BEMF", 3)],
    "sensor_port_mode": [("Sensorless", 0), ("iCMU_SPI", 1), ("AS5047P_SPI", 2)],
    "mc_hfi_style": [("HFI_ab", 0), ("HFI_45deg", 1), ("HFI_45deg_V0V7", 2), ("HFI_dqCoupling", 3),
                     ("HFI_dqCoupling_V0V7", 4)],
    "MTPA_mode": [("OFF", 0), ("IQ_TARGET", 1), ("IQ_MEASURED", 2)],
    "e_angle_observer_t": [("OBSERVER_LR", 0), ("OBSERVER_L", 1)],
    "CAN_Baudrate": [("125K", 0), ("250K", 1), ("500K", 2), ("1M", 3), ("2M", 4), ("3M", 5), ("5M", 6), ("8M", 7)],
    "hfi_sample_t": [("8", 0), ("16", 1), ("32", 2)],
    "ControlMode": [("None", 0), ("DutyCycle", 1), ("Speed", 2), ("Position", 3), ("Current", 4), ("Torque", 5),
                    ("ActiveBrake", 6), ("LockBrake", 7), ("Openloop", 8), ("OpenloopAngle", 9),
                    ("OpenloopDuty", 10), ("OpenloopDutyAngle", 11), ("TrackHFI", 12)],
    "SamplingMode": [("Off", 0), ("Immediate", 1), ("OnStart", 2), ("OnFault", 3), ("OnStop", 4), ("OnEvent", 5)],
    "SampleSendMode": [("NoSend", 0), ("ASAP", 1), ("AtEnd", 2)],
}

ENUM_TABLES["BootKey"] = [("system_bootloader", 1), ("update_app", 2)]

# class name: (lowest scalar, highest scalar)
SCALAR_RANGES = {"VornPacketID": (0, 255), "mc_hfi_style": (0, 255), "ControlMode": (0, 255),
                 "FaultType": (-128, 127), "BootKey": (0, 255)}
INT32 = (-2 ** 31, 2 ** 31 - 1)


@pytest.mark.parametrize("name, rows", ENUM_TABLES.items())
def test_value_table(name, rows):
    cls = getattr(vorn, name)
    assert cls.__module__ == "_vorn_pybind"
    assert [(n, m.value) for n, m in cls.__members__.items()] == rows
    for row, scalar in rows:
        member = getattr(cls, row)
        assert member.name == row and int(member) == scalar and member.__index__() == scalar
        assert str(member) == name + "." + row
        assert repr(member) == "<%s.%s: %d>" % (name, row, scalar)
        assert cls(scalar) == member and cls(scalar) is not member
        assert hash(member) == scalar
    assert cls.__doc__ == "Members:" + "".join("\n\n  " + row for row, _ in rows)


@pytest.mark.parametrize("name", ENUM_TABLES)
def test_scalar_range(name):
    cls = getattr(vorn, name)
    low, high = SCALAR_RANGES.get(name, INT32)
    assert cls(low).value == low and cls(high).value == high
    for bad in (low - 1, high + 1, 1.0, "1", None):
        with pytest.raises(TypeError):
            cls(bad)


def test_value_outside_the_table():
    member = vorn.ConnectionType(7)
    assert member.name == "???"
    assert str(member) == "ConnectionType.???"
    assert repr(member) == "<ConnectionType.???: 7>"


@pytest.mark.parametrize("a, b, equal", [
    (vorn.ConnectionType(1), vorn.ConnectionType.UART, True),
    (vorn.ConnectionType.USB, vorn.VornModel.VORN_K_140, False),
    (vorn.ConnectionType.UART, 1, False),
    (vorn.VornPacketID(253), vorn.VornPacketID.PushSingleParam, True),
    (vorn.FaultType.Watchdog, None, False),
])
def test_comparisons_are_strict(a, b, equal):
    assert (a == b) is equal and (a != b) is (not equal)


def test_no_ordering_no_export():
    with pytest.raises(TypeError):
        vorn.ConnectionType.USB < vorn.ConnectionType.UART
    assert not hasattr(vorn, "USB") and not hasattr(vorn, "GetVersion")


def test_names_that_are_not_identifiers():
    assert getattr(vorn.CAN_Baudrate, "1M").value == 3
    assert vorn.CAN_Baudrate.__members__["125K"].value == 0
    assert vorn.hfi_sample_t.__members__["32"].value == 2
    assert getattr(vorn.ControlMode, "None").value == 0


@pytest.mark.parametrize("member", [vorn.FaultType.Encoder, vorn.VornPacketID.GetVersion,
                                    vorn.FaultType(-5)])
def test_pickle_and_copy(member):
    assert pickle.loads(pickle.dumps(member)) == member
    assert copy.deepcopy(member) == member


def test_scalar_is_an_int_for_one_byte_enums():
    for member in (vorn.VornPacketID.GetVersion, vorn.ControlMode.Speed, vorn.mc_hfi_style.HFI_45deg):
        assert type(member.value) is int and type(member.__getstate__()) is int
