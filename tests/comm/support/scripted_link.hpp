#pragma once
// An endpoint on an in-process link that a test scripts: what the device
// sends, when the link opens, breaks or goes away. Requests written by the
// endpoint are decoded back into packets and handed to an optional responder,
// which may answer at once or at a later time of the endpoint's clock.
//
// Thread use: the endpoint's reader calls read_once_impl; senders call
// send_impl under the endpoint's send lock; tests call the rest from any
// thread. One mutex guards the link state.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "comm/packet_handler_async.hpp"
#include "comm/support/bytes.hpp"

namespace vorn::testing {

class ScriptedLink : public vorn::AsyncPacketHandler {
public:
    using responder_t = std::function<void(ScriptedLink& link, const bytes_t& request)>;

    explicit ScriptedLink(receive_func_t on_receive = {});
    ~ScriptedLink() override;

    // --- the device side ---
    // Bytes that become readable now, or once the endpoint's clock reaches `at`.
    void push_bytes(std::span<const std::byte> data);
    void push_packet(std::span<const std::byte> packet) { push_bytes(frame_of(packet)); }
    void push_packet_at(time_point at, std::span<const std::byte> packet);
    // Called on the sending thread, under the endpoint's send lock, for every
    // whole request written; it may push replies but must not send.
    void set_responder(responder_t responder);

    // --- the link ---
    void set_openable(bool openable);  // connect_impl succeeds (default) or returns false
    void fail_next_open(std::exception_ptr error);
    void fail_reads(std::exception_ptr error);           // every read raises it (null: reads work again)
    void vanish_at_next_read(std::exception_ptr error);  // the next read finds the port gone: closed, and it raises
    void fail_writes(std::exception_ptr error);          // every write raises it (null: writes work again)
    void unplug();                                       // closed from the device side

    // --- what the endpoint did ---
    std::vector<bytes_t> requests() const;
    size_t num_requests() const;
    // Blocks (real time, at most 10 s) until `count` requests were written.
    bool wait_for_requests(size_t count) const;
    size_t num_opens() const;
    size_t num_closes() const;
    bool is_open() const;

    bool is_connected() const override;
    bool do_read() const override;

protected:
    bool connect_impl() override;
    void disconnect_impl() override;
    bool read_once_impl(bytes_t& buffer) override;
    void send_impl(const std::byte* data, size_t size) override;

private:
    struct Decoder : vorn::BufferedPacketHandler<65535> {
        std::vector<bytes_t> packets;
        void process_impl(const std::byte* data, size_t size) override { packets.emplace_back(data, data + size); }
    };
    void schedule(time_point at, bytes_t data);

    struct timed_bytes_t {
        time_point at;
        bytes_t data;
    };

    mutable std::mutex mutex;
    mutable std::condition_variable request_written;
    bool open = false;
    bool openable = true;
    std::exception_ptr open_error;
    std::exception_ptr read_error;
    std::exception_ptr vanish_error;
    std::exception_ptr write_error;
    std::deque<timed_bytes_t> incoming;
    std::unique_ptr<Decoder> decoder = std::make_unique<Decoder>();
    std::vector<bytes_t> written_requests;
    responder_t responder;
    size_t opens = 0;
    size_t closes = 0;
};

}  // namespace vorn::testing
