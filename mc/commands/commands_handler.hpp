// vorn::CommandsHandler: the actuator's command layer. Every packet that a
// transport (USB, UART, CAN) decodes reaches it through the base
// (commands::CommandsHandler), which records the transport as the reply path.
// The handler checks and reads the body, drives the firmware core and answers
// on the path the packet came from; it also sends what the firmware emits on
// its own: the state feed, fault notifications, HFI inductance points and raw
// iC-MU samples.
//
// Replies begin with the id of their request; a status byte is SUCCESS_CODE
// (0) or ERROR_CODE (1); a setpoint is acknowledged only when the byte after
// its value is 1. A packet whose body is malformed (a value or a record cut
// short, a mask longer than the body, an id alone where a body is needed) is
// dropped by the base; when its reply is a status, the base answers
// [id, ERROR_CODE]. Requests whose reply carries data (configuration pulls,
// versions, states, the bus scan) get no reply then: an error byte would read
// as data.
//
// Setpoints are applied only while `vorn_mc_t::is_input_allowed` holds
// (DutyCycle, Speed, Release, LockBrake, Position, Current, Torque); a dropped
// one gets no reply at all. While input is not allowed the motor belongs to
// the firmware: a fault countdown has already stopped it, and a measurement
// or calibration drives it until it ends. The brake current and the heartbeat
// are never gated. A setpoint that is not a finite number is not applied; its
// acknowledgement, when asked for, is [id, ERROR_CODE].
//
// Every configuration change starts from a copy of the live configuration
// (`scratch_conf`), changes the requested members, is checked
// (configuration_checks.hpp: a refused change leaves the live configuration
// as it was, logs why on the console and is answered [id, ERROR_CODE] where
// the request has a status reply) and is applied whole with
// `vorn_mc_t::set_configuration`; it is stored only when the request asks.
//
// The packets: commands_handler.cpp (dispatch, setpoints, state, faults,
// versions), configuration_commands.cpp (configuration, CAN identity,
// firmware update), ascii_shell.cpp (the text shell).
//
// Threads: packets are handled on the processing thread of the transport that
// delivered them ("usb::process", "uart::process", "can::process");
// `upload_state` and `send_fault_state` also run on "control::feed",
// `send_hfi_L` on "control::hfi". All are fibers of the device's sim thread
// and switch only where they block. Binary replies are built in the reply
// buffer under `reply_mutex` (a reply blocked in a busy transport keeps
// another thread's reply out of the buffer); state uploads in the upload
// buffer under `upload_mutex`; `scratch_conf` under `conf_mutex` (the text
// shell included). The parser belongs to the text command being executed.
#pragma once

#include "comm/buffer_reader.hpp"
#include "comm/device/commands_handler.hpp"
#include "comm/records/vorn_mc_conf.hpp"
#include "mock/ChibiOS/ch_thread.hpp"

#include "app_utils/reflexio_view.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vorn {

class vorn_mc_t;

class CommandsHandler : public commands::CommandsHandler {
public:
    static constexpr std::byte ascii_reply_id{21};
    // Firmware type and version, MCU and board, '|', compiler: the first
    // field of the version text, 49 bytes.
    static constexpr std::string_view firmware_label = "vorn_mc-2023.3.0-h725-vorn.v0.6_B_A1|GCC10.2.1-02";

    explicit CommandsHandler(vorn_mc_t& core);

    // [235][the feed members whose upload-mask bit is clear] to the recorded
    // sender.
    void upload_state();
    // [20, 5, present fault] to the recorded sender.
    void send_fault_state();
    // [76, index, float32 uH] through the handler's own sender.
    void send_hfi_L(uint8_t index, float inductance_uh);
    // [248, uint16, uint16]: one raw sample pair of the iC-MU, through the
    // handler's own sender; nothing when the read fails.
    void send_icmu_raw_data();

    // The text shell: one command of an AsciiProtocol packet, answered as
    // text packets to the recorded sender (ascii_shell.cpp).
    void process_ascii_command(std::string_view command) override;

protected:
    void process_packet_impl(std::span<const std::byte> packet, PacketSender* sender) override;
    bool has_reply(std::byte packet_id) const override;

private:
    // The packet being handled: its id, its reply path (null: the recorded
    // sender) and a reader over its body.
    struct request_t {
        std::byte id;
        PacketSender* sender;
        buffer::BufferReader body;
    };

    // One binary reply being built in the reply buffer: [id] and what is put
    // after it. Holds the reply mutex from construction to destruction; a
    // value that would not fit is left out.
    class reply_t {
    public:
        reply_t(CommandsHandler& handler, const request_t& request);
        ~reply_t();
        reply_t(const reply_t&) = delete;
        reply_t& operator=(const reply_t&) = delete;

        template <class T>
        void put(const T& value) {
            put_bytes(std::as_bytes(std::span(&value, 1)));
        }
        void put_bytes(std::span<const std::byte> bytes);
        // The free part of the buffer, for a writer that fills it in place;
        // `commit` then adds what it wrote.
        std::span<std::byte> space();
        void commit(size_t n);
        void send();

    private:
        CommandsHandler& handler_;
        const request_t& request_;
        size_t size_ = 1;
    };

    // --- reply helpers ---
    void reply_status(const request_t& request, bool ok);
    // [id, 0] when the unread rest of the body begins with 1; else nothing.
    void ack_if_requested(const request_t& request);
    // [id, 0 or 1] when the unread rest of the body begins with 1.
    void ack_status_if_requested(const request_t& request, bool ok);
    void log_packet(std::string_view what, std::span<const std::byte> packet) const;

    // --- setpoints, state, faults, identity (commands_handler.cpp) ---
    void handle_setpoint(request_t& request);
    void handle_set_position_zero(request_t& request);
    void handle_configure_state_upload(request_t& request);
    void handle_collect_samples(request_t& request);
    void handle_fault_feed(request_t& request);
    void handle_gateway_wrap(request_t& request);
    void handle_get_version(request_t& request);
    void handle_init_session(request_t& request);

    // --- configuration, CAN identity, firmware update
    // (configuration_commands.cpp) ---
    // SetVornConf (13) and PushSingleParam (253): true when the configuration
    // was checked, applied and, when asked, stored.
    bool set_conf_from_data(std::byte id, buffer::BufferReader& body);
    void handle_pull(request_t& request);
    void handle_scan_bus(request_t& request);
    void handle_can_baudrate(request_t& request);
    void handle_speed_pid(request_t& request);
    void handle_max_current(request_t& request);
    void handle_icmu_calibration(request_t& request);
    void handle_jump_to_bootloader(request_t& request);
    void handle_flash_operation(request_t& request);
    void handle_write_app_data(request_t& request);
    // `scratch_conf` passed the checks and was applied; false, with the
    // reason on the console, when the checks refused it.
    bool apply_scratch();
    // The live configuration, then the failure logged; false when it failed.
    bool store_live();

    vorn_mc_t& mc;
    commands::AsciiCommandParser command_parser;
    vorn_mc_conf_t scratch_conf;
    reflexio::reflexio_view<vorn_mc_conf_t> scratch_view;
    // Held from filling `scratch_conf` to the end of its use: applying a
    // configuration may block (an encoder starting up), and a packet from
    // another link must not change the record meanwhile. Taken before
    // reply_mutex, never inside it.
    mutex_t conf_mutex{};
    mutex_t reply_mutex{};
    std::array<std::byte, reply_buffer_size> reply_buffer{};
    mutex_t upload_mutex{};
};

}  // namespace vorn
