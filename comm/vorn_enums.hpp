#pragma once
// The system's declared enums, shared by host and device code. Each is an enum wrapper
// (app_utils/enumatic.hpp): `X_wrapper_t::EnumType`, also reachable as `X`, with its
// constant table of value names. The declaration texts fix the values on the wire and the
// names in text, YAML and Python: change neither.
//
// Underlying types are those of the records and packets that carry them: one unsigned
// byte for VornPacketID, ControlMode and mc_hfi_style, one signed byte for FaultType,
// 32 bits for the others.

#include <cstdint>

#include "app_utils/enumatic.hpp"

ENUMATIC_DEFINE(CAN_Baudrate, int32_t, _125K = 0, _250K, _500K, _1M, _2M, _3M, _5M, _8M);

ENUMATIC_DEFINE(CANPacketId, int32_t, MULTI_FRAME = 0, MULTI_FRAME_XL = 1, MULTI_FRAME_END = 2, SINGLE_FRAME = 3,
                MULTI_FRAME_PACKET = 5, MULTI_FRAME_PACKET_XL = 6, MULTI_FRAME_PACKET_END = 7, SINGLE_FRAME_PACKET = 8);

ENUMATIC_DEFINE(ConnectionType, int32_t, USB, UART, CAN);

namespace vorn {

ENUMATIC_DEFINE(VornPacketID, uint8_t, ScanBus = 0, JumpToBootloader = 1, EraseNewApp = 2, WriteNewAppData = 3,
                BootloaderInstall = 4, SetVornConf = 13, GetVornConf = 14, GetVornConfDefault = 15, CollectSamples = 19,
                FaultFeed = 20, AsciiProtocol = 21, GetVersion = 230, SetDutyCycle = 231, SetSpeed = 232, Release = 233,
                SetLockBrake = 234, GetState = 235, SetSpeedPID = 236, GetSpeedPID = 237, HeartbeatPulse = 238,
                Reboot = 239, GatewayWrap = 34, SetPosition = 240, SetCurrent = 241, SetTorque = 242,
                ConfigureStateUpload = 243, InitSession = 244, ClearConf = 245, SetMaxCurrent = 246,
                GetMaxCurrent = 247, IcmuRawData = 248, IcmuCalibrationData = 249, SetMaxBrakeCurrent = 250,
                SetPositionZero = 251, PullSingleParam = 252, PushSingleParam = 253, PlotConfig = 75, PlotData = 76,
                CanBaudrate = 5);

ENUMATIC_DEFINE(VornModel, int32_t, VORN_K_140, VORN_T_140, VORN_T_280, VORN_K_520, VORN_GW, EVB_G4);

ENUMATIC_DEFINE(AsyncPacketHandlerVerbosityLevel, int32_t, BASIC, EXTRA, BACKGROUND_THREAD, POLLING_THREAD);

ENUMATIC_DEFINE(FaultType, int8_t, NoFault = 0, OverVoltage, UnderVoltage, PowerStage, OverCurrent, BoardOverheat,
                MotorOverheat, Watchdog, Encoder, EEPROMStorage, EEPROMRead, EEPROMWrite, MismatchedCurrents,
                Heartbeat);

ENUMATIC_DEFINE(ControlMode, uint8_t, None = 0, DutyCycle, Speed, Position, Current, Torque, ActiveBrake, LockBrake,
                Openloop, OpenloopAngle, OpenloopDuty, OpenloopDutyAngle, TrackHFI);

ENUMATIC_DEFINE(SamplingMode, int32_t, Off = 0, Immediate, OnStart, OnFault, OnStop, OnEvent);

ENUMATIC_DEFINE(SampleSendMode, int32_t, NoSend, ASAP, AtEnd);

ENUMATIC_DEFINE(sensor_mode_t, int32_t, SENSORLESS = 0, ENCODER, HFI = 2, HFI_START);

ENUMATIC_DEFINE(sensor_port_mode, int32_t, Sensorless = 0, iCMU_SPI, AS5047P_SPI, );

ENUMATIC_DEFINE(hfi_sample_t, int32_t, _8 = 0, _16, _32);

ENUMATIC_DEFINE(mc_hfi_style, uint8_t, HFI_ab, HFI_45deg, HFI_45deg_V0V7, HFI_dqCoupling, HFI_dqCoupling_V0V7);

ENUMATIC_DEFINE(dq_decoupling_mode_t, int32_t, DISABLED = 0, CROSS, BEMF, CROSS_BEMF);

ENUMATIC_DEFINE(MTPA_mode, int32_t, OFF, IQ_TARGET, IQ_MEASURED);

ENUMATIC_DEFINE(e_angle_observer_t, int32_t, OBSERVER_LR = 0, OBSERVER_L);

ENUMATIC_DEFINE(DeprecatedT, int32_t, Deprecated);

ENUMATIC_DEFINE(MotorType, int32_t, RI50, RI60, RI80, RI100);

}  // namespace vorn
