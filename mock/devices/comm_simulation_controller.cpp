/*
 * Ties a simulated firmware to the host side of its USB, UART and CAN links. Host bytes enter one
 * pipe per serial link, the firmware's output comes back through the single device_to_host pipe,
 * and CAN frames travel over a bus object that controllers can share. The init hook points the
 * slots at the firmware's link variables and the deinit hook clears them, so plugging throws
 * outside that span. A table of member pointers drives the link operations, which reach slots and
 * bus under links_mutex_, while logs_mutex_ guards the payload and packet logs. Links plugged when
 * a run ends are plugged again at the next start.
 */
#include "mock/devices/comm_simulation_controller.hpp"

#include "mock/devices/hw.uart.hpp"

#include "app_utils/block_indent.hpp"
#include "app_utils/exception.hpp"
#include "app_utils/make_string.hpp"

#include <algorithm>
#include <iostream>

namespace vorn {

CommSimController::CommSimController(std::function<void()> firmware_main, std::string_view name)
    : SimulationController(std::move(firmware_main), name),
      usb_host_to_device(*this),
      uart_host_to_device(*this),
      device_to_host(*this),
      can_adapter(*this, can_rx_ring, can_rx_buffers_storage) {}

// By the time this body runs the derived part is already destroyed, so a virtual call made during
// the stop can reach no override below this class.
CommSimController::~CommSimController() {
    // The derived device stops first; this is the last chance before the pipes
    // and logs the sim thread uses go away.
    if (is_running()) stop_and_log_error();
}

// An error that stop() throws ends here as a line on std::cerr. The destructor and the noexcept
// methods depend on that: an exception leaving them would terminate the process.
void CommSimController::stop_and_log_error() noexcept {
    try {
        stop();
    } catch (const std::exception& e) {
        std::cerr << app_utils::make_string("ERROR: simulation", name, "ended with an error:", e.what()) << std::endl;
    } catch (...) {
        std::cerr << app_utils::make_string("ERROR: simulation", name, "ended with an unknown error") << std::endl;
    }
}

void CommSimController::shut_down() noexcept {
    // The flag goes up before the ending begins, so whoever looks at it while end_for_good() runs
    // already sees the shutdown.
    shut_down_begun.store(true);
    end_for_good();
}

void CommSimController::stop_and_unplug() noexcept {
    stop_and_log_error();
    // The ended sim thread's deinit hook took the firmware's adapter off the
    // bus and cleared the link variables; what it saved for the next start
    // is all that is left of the links.
    {
        // Clearing the flags before the stop would have no effect: the deinit hook writes them
        // anew from the links as they stand.
        std::lock_guard lock(links_mutex_);
        for (const link_t& link : links())
            this->*link.was_plugged = false;
    }
    // As an unplug does: a host writer waiting for room in a pipe finds the
    // link gone at once.
    usb_host_to_device.wake_writers();
    uart_host_to_device.wake_writers();
}

// --- MockCommInterface -------------------------------------------------------------------------

bool CommSimController::has_serial(ConnectionType type) const {
    // CAN has a null host_pipe in the table, so the answer for it is false even on a device that
    // offers CAN.
    const link_t* link = find_link(type);
    return link != nullptr && link->host_pipe != nullptr && (this->*link->offered)();
}

bool CommSimController::is_plugged(ConnectionType type) const {
    const link_t* link = find_link(type);
    if (link == nullptr) return false;
    std::lock_guard lock(links_mutex_);
    return (this->*link->plugged_locked)();
}

void CommSimController::plug(ConnectionType type) {
    const link_t* link = find_link(type);
    if (link == nullptr) APP_THROW(app_utils::Exception, "unsupported");
    // Logged before the plug is tried, so with verbosity on the line appears even when the plug
    // then throws.
    log_link_operation(link->plug_name);
    std::lock_guard lock(links_mutex_);
    (this->*link->plug_locked)();
}

void CommSimController::unplug(ConnectionType type) {
    const link_t* link = find_link(type);
    if (link == nullptr) APP_THROW(app_utils::Exception, "unsupported");
    log_link_operation(link->unplug_name);
    std::lock_guard lock(links_mutex_);
    (this->*link->unplug_locked)();
}

// The caller holds links_mutex_. An unplugged link gives null, and only a plugged link without a
// host pipe throws. The pipe is a member of this controller, so the pointer stays valid after the
// lock is released; only the answer that the link is plugged can go stale.
mock::MockConnection* CommSimController::host_pipe_locked(ConnectionType type) {
    const link_t* link = find_link(type);
    if (link == nullptr || !(this->*link->plugged_locked)()) return nullptr;
    if (link->host_pipe == nullptr) APP_THROW(app_utils::Exception, "wrong connection type:", type);
    return &(this->*link->host_pipe);
}

// The result tells whether the link was there, not whether everything fitted: true with `taken`
// below the size means that the time ran out, false that the link was found unplugged, perhaps
// after part of the bytes went in. With 100 bytes and room for 60, the first round takes 60 and
// then waits for room for the other 40.
bool CommSimController::receive_bytes(ConnectionType type, std::span<const std::byte> bytes, size_t& taken,
                                      std::chrono::milliseconds room_wait) {
    taken = 0;
    // One deadline for all rounds, so that wake-ups which free only a little room do not stretch
    // the total wait.
    const auto deadline = std::chrono::steady_clock::now() + room_wait;
    for (;;) {
        mock::MockConnection* pipe = nullptr;
        {
            // The link is looked up again in every round, so an unplug during the wait ends the
            // call instead of filling a pipe nobody is connected to.
            std::lock_guard lock(links_mutex_);
            pipe = host_pipe_locked(type);
            if (pipe == nullptr) return false;
            taken += pipe->add_data(bytes.subspan(taken));
        }
        if (taken == bytes.size()) return true;
        // Waited for without the links' lock: the firmware's reboot hooks take it.
        if (!pipe->wait_for_room(bytes.size() - taken, deadline) && std::chrono::steady_clock::now() >= deadline)
            return true;
    }
}

bool CommSimController::receive_bytes(ConnectionType type, std::span<const std::byte> bytes) {
    size_t taken = 0;
    if (!receive_bytes(type, bytes, taken, std::chrono::milliseconds::zero())) return false;
    // The bytes that fitted stay in the pipe when this throws, so sending the whole span again
    // would repeat its beginning.
    if (taken != bytes.size()) {
        APP_THROW(app_utils::Exception, name, "took", taken, "of", bytes.size(), "bytes: its", type,
                  "pipe is full with bytes its firmware has not read");
    }
    return true;
}

void CommSimController::discard_host_link(ConnectionType type) {
    // Both serial links share this one output pipe, so it is emptied whatever `type` says; the
    // type only selects which host pipe is cleared as well.
    device_to_host.clear();
    if (const link_t* link = find_link(type); link != nullptr && link->host_pipe != nullptr)
        (this->*link->host_pipe).clear();
}

// On an unplugged link `count` keeps the value the caller gave it, so it means something only when
// the result is true.
bool CommSimController::available_bytes(ConnectionType type, size_t& count) const {
    if (!is_plugged(type)) return false;
    count = device_to_host.available_data();
    return true;
}

bool CommSimController::pop_bytes(ConnectionType type, std::span<std::byte>& buffer) {
    if (!is_plugged(type)) return false;
    // The caller's span shrinks to the part that was filled. A caller that polls in a loop must
    // pass its full buffer again each time, or the span can only get smaller.
    buffer = buffer.first(device_to_host.pop_data(buffer));
    return true;
}

// --- links ---------------------------------------------------------------------------------------

std::span<const CommSimController::link_t> CommSimController::links() {
    using C = CommSimController;
    // Static storage keeps the spans and pointers handed out by links() and find_link() valid
    // after they return. A null host_pipe marks a link that carries frames rather than a byte
    // stream, and the code that walks the table tests for it before using the pipe.
    static constexpr std::array<link_t, 3> table{{
        {ConnectionType::USB, "plug_usb", "unplug_usb", &C::has_usb, &C::usb_host_to_device, &C::usb_plugged_locked,
         &C::plug_usb_locked, &C::unplug_usb_locked, &C::usb_was_plugged},
        {ConnectionType::UART, "plug_uart", "unplug_uart", &C::has_uart, &C::uart_host_to_device,
         &C::uart_plugged_locked, &C::plug_uart_locked, &C::unplug_uart_locked, &C::uart_was_plugged},
        {ConnectionType::CAN, "plug_can", "unplug_can", &C::has_can, nullptr, &C::can_plugged_locked,
         &C::plug_can_locked, &C::unplug_can_locked, &C::can_was_plugged},
    }};
    static_assert(table[0].type == ConnectionType::USB && table[1].type == ConnectionType::UART &&
                  table[2].type == ConnectionType::CAN);
    return table;
}

const CommSimController::link_t* CommSimController::find_link(ConnectionType type) {
    // The enum's numeric value is the table index, so each entry must stand at the position of its
    // type's value. A value past the end gives null, and a negative one becomes a huge size_t and
    // does so too.
    const auto index = static_cast<size_t>(type);
    return index < links().size() ? &links()[index] : nullptr;
}

void CommSimController::log_link_operation(std::string_view operation) const {
    if (get_verbose() == 0) return;
    app_utils::BlockIndent("[" + name + "] vorn::CommSimController::" + std::string(operation), false);
}

// Two cases count as unplugged: no slot, because no simulation run has set it, and a slot whose
// variable holds null. The caller holds links_mutex_, as for the other methods ending in _locked.
bool CommSimController::usb_plugged_locked() const {
    return usb_connection_slot != nullptr && usb_connection_slot->get() != nullptr;
}

bool CommSimController::uart_plugged_locked() const {
    return uart_connection_slot != nullptr && uart_connection_slot->get() != nullptr;
}

bool CommSimController::can_plugged_locked() const {
    return plugged_can_bus_slot != nullptr && plugged_can_bus_slot->get() != nullptr;
}

bool CommSimController::is_usb_plugged() const { return is_plugged(ConnectionType::USB); }
bool CommSimController::is_uart_plugged() const { return is_plugged(ConnectionType::UART); }
bool CommSimController::is_can_plugged() const { return is_plugged(ConnectionType::CAN); }
void CommSimController::plug_usb() { plug(ConnectionType::USB); }
void CommSimController::plug_uart() { plug(ConnectionType::UART); }
void CommSimController::plug_can() { plug(ConnectionType::CAN); }
void CommSimController::unplug_usb() { unplug(ConnectionType::USB); }
void CommSimController::unplug_uart() { unplug(ConnectionType::UART); }
void CommSimController::unplug_can() { unplug(ConnectionType::CAN); }

void CommSimController::plug_usb_locked() {
    // Both slots are checked before anything is written, so a plug that throws leaves the link as
    // it was.
    if (usb_connection_slot == nullptr || usb_reader_slot == nullptr)
        APP_THROW(app_utils::Exception, "sim init not done");
    *usb_connection_slot = &usb_host_to_device;
    // A reader that has not started yet is handed the pipe by the firmware's
    // own USB start.
    if (HybridThread* reader = usb_reader_slot->get()) {
        usb_host_to_device.set_reader_thread(reader);
        inject_custom_task_ll(
            [this] {
                if (mock::usb_connection.get() != nullptr) usb_host_to_device.on_plug();
            },
            run_now_value);
    }
}

void CommSimController::plug_uart_locked() {
    if (uart_connection_slot == nullptr) APP_THROW(app_utils::Exception, "sim init not done");
    *uart_connection_slot = &uart_host_to_device;
    // A UART that the firmware started while the link was unplugged starts
    // reading now.
    inject_custom_task_ll([] { mock::on_uart_plugged(); }, run_now_value);
}

void CommSimController::unplug_usb_locked() {
    if (usb_connection_slot == nullptr) APP_THROW(app_utils::Exception, "sim init not done");
    *usb_connection_slot = nullptr;
    // The link is cleared before the writers are woken: a writer in receive_bytes() then looks it
    // up again, finds it gone and returns false. Woken earlier, it could find the old link and go
    // back to waiting.
    usb_host_to_device.wake_writers();
    // The plug and unplug tasks act on the link as it is when they run: of an
    // unplug and a plug in the same step the later injected runs first, and
    // the reader must end up as the link stands.
    inject_custom_task_ll(
        [this] {
            if (mock::usb_connection.get() == nullptr) usb_host_to_device.on_unplug();
        },
        run_now_value);
    // A read blocked on the pipe looks at its link again and ends.
    usb_host_to_device.wake_reader();
}

void CommSimController::unplug_uart_locked() {
    if (uart_connection_slot == nullptr) APP_THROW(app_utils::Exception, "sim init not done");
    *uart_connection_slot = nullptr;
    uart_host_to_device.wake_writers();
    uart_host_to_device.wake_reader();
}

void CommSimController::init_mock_sim(bool track_real_time, const ConnectionType* link) {
    // One turn: another thread's run in between would lose its condition to the resume.
    const run_turn_t turn(*this);
    // The slots have to be set before plug() is called, which throws without them. A null `link`
    // leaves the links as they are.
    run_until_init_done();
    if (link != nullptr) plug(*link);
    set_track_real_time(track_real_time);
    resume(true);
}

// --- CAN -------------------------------------------------------------------------------------------

std::shared_ptr<comm::can::CANBus> CommSimController::get_can_bus() const {
    std::lock_guard lock(links_mutex_);
    return can_bus;
}

void CommSimController::set_can_bus(std::shared_ptr<comm::can::CANBus> bus) {
    std::lock_guard lock(links_mutex_);
    // The bus can be set only once, and one that plug_can_locked() created counts as set. A shared
    // bus therefore has to be given before the first CAN plug.
    if (can_bus) APP_THROW(app_utils::Exception, "can bus already set");
    can_bus = bus ? std::move(bus) : std::make_shared<comm::can::CANBus>();
    // A verbosity of 0 leaves the bus's level alone, so a quiet controller that joins a shared bus
    // does not silence what another one switched on.
    if (const int verbosity = get_verbose(); verbosity != 0) can_bus->set_verbose_level(verbosity);
}

void CommSimController::set_can_bus_from(const CommSimController& other) {
    if (get_can_bus()) APP_THROW(app_utils::Exception, "can bus already set");
    auto bus = other.get_can_bus();
    // A null bus must not go on to set_can_bus(), which would take it as a request for a new one
    // and leave the two controllers on separate buses.
    if (!bus) APP_THROW(app_utils::Exception, "can bus not set on", other.name);
    set_can_bus(std::move(bus));
}

void CommSimController::plug_can_locked() {
    if (plugged_can_bus_slot == nullptr) APP_THROW(app_utils::Exception, "sim init not done");
    if (!can_bus) {
        can_bus = std::make_shared<comm::can::CANBus>();
        if (const int verbosity = get_verbose(); verbosity != 0) can_bus->set_verbose_level(verbosity);
    }
    *plugged_can_bus_slot = can_bus.get();
    // The slot and the adapter get raw pointers; can_bus keeps the ownership, so it has to hold
    // the bus for as long as they use it.
    can_adapter.set_bus(can_bus.get());
    // An adapter not started yet joins the bus from its own hardware start.
    if (comm::can::BusAdapter* adapter = initialized_can_adapter_slot->get()) can_bus->connect_node(*adapter, *this);
}

void CommSimController::unplug_can_locked() {
    if (plugged_can_bus_slot == nullptr) APP_THROW(app_utils::Exception, "sim init not done");
    // The adapter leaves the bus first, because the removal finds the bus through the slot that is
    // cleared next. The other way round it would return early and leave the adapter connected.
    remove_from_can_bus_locked();
    *plugged_can_bus_slot = nullptr;
}

void CommSimController::remove_from_can_bus() {
    std::lock_guard lock(links_mutex_);
    remove_from_can_bus_locked();
}

// Does nothing without slots, adapter or bus, or when the adapter is no longer connected. An
// unplug, a reboot and the end of the sim thread can therefore each call it, in whatever order
// they come.
void CommSimController::remove_from_can_bus_locked() {
    if (plugged_can_bus_slot == nullptr || initialized_can_adapter_slot == nullptr) return;
    comm::can::BusAdapter* adapter = initialized_can_adapter_slot->get();
    comm::can::bus_port_t* bus = plugged_can_bus_slot->get();
    if (adapter != nullptr && bus != nullptr && bus->is_connected(*adapter)) bus->disconnect_node(*adapter);
}

void CommSimController::process_can() {
    std::shared_ptr<comm::can::CANBus> bus;
    {
        // Only the shared pointer is copied under the lock. It keeps the bus alive while the
        // frames are processed, and link operations on other threads need not wait for that.
        std::lock_guard lock(links_mutex_);
        if (!can_plugged_locked()) return;
        bus = can_bus;
    }
    // Taken and emptied in one step: a frame published meanwhile stays for
    // the next call instead of being cleared unseen.
    for (const auto& entry : bus->take_history())
        can_adapter.process_frame(*entry.frame);
}

std::vector<CommSimController::payload_t> CommSimController::received_can_packets() const {
    // Returned as a copy, so the caller can walk the packets while more arrive.
    std::lock_guard lock(logs_mutex_);
    return can_packets;
}

void CommSimController::process_packet(std::span<const std::byte> packet, PacketSender* /*sender*/) {
    std::lock_guard lock(logs_mutex_);
    can_packets.emplace_back(packet.begin(), packet.end());
}

// --- harness packet endpoint -------------------------------------------------------------------

void CommSimController::process_byte(std::byte b) {
    // The raw byte is stored before the packet handler sees it, so pop_bytes() also delivers bytes
    // that never make up a valid packet.
    device_to_host.add_data(b);
    BufferedPacketHandler<512>::process_byte(b);
}

void CommSimController::process_impl(const std::byte* data, size_t size) {
    {
        std::lock_guard lock(logs_mutex_);
        log_payload(sent_usb_payloads, {data, size});
    }
    // Notified after the lock is released, so a woken thread that reads the logs does not block on
    // it at once.
    notify_waiting_threads();
}

void CommSimController::send_impl(const std::byte* data, size_t size) { receive_bytes_serial({data, size}); }

bool CommSimController::receive_bytes_serial(std::span<const std::byte> bytes) {
    // USB goes first when both links are plugged. The link can still go away between this test and
    // the lookup in receive_bytes(), which then returns false.
    if (is_usb_plugged()) return receive_bytes(ConnectionType::USB, bytes);
    if (is_uart_plugged()) return receive_bytes(ConnectionType::UART, bytes);
    APP_THROW(app_utils::Exception, "board not plugged-in");
}

// `log` only decides where the payload is recorded and has no influence on the sending. The entry
// is made first, so it stays even if send_packet() throws, and the lock is released before the
// send.
void CommSimController::send_logged(std::deque<payload_t>& log, std::span<const std::byte> payload, bool wait) {
    {
        std::lock_guard lock(logs_mutex_);
        log_payload(log, payload);
    }
    send_packet(payload.data(), payload.size());
    if (wait) wait_messages_processed();
}

void CommSimController::send_to_vorn_USB(std::span<const std::byte> payload, bool wait) {
    send_logged(received_usb_payloads, payload, wait);
}

void CommSimController::send_to_vorn_UART(std::span<const std::byte> payload, bool wait) {
    send_logged(received_uart_payloads, payload, wait);
}

void CommSimController::log_payload(std::deque<payload_t>& log, std::span<const std::byte> payload) {
    // A full log loses its oldest entry, so the num_ methods stop rising at payload_log_capacity
    // and cannot serve as totals. The caller holds logs_mutex_.
    if (log.size() >= payload_log_capacity) log.pop_front();
    log.emplace_back(payload.begin(), payload.end());
}

// Hands out the oldest payload first. An empty log throws instead of waiting, so the caller must
// know that a payload has arrived.
CommSimController::payload_t CommSimController::pop_log(std::deque<payload_t>& log) {
    std::lock_guard lock(logs_mutex_);
    if (log.empty()) APP_THROW(app_utils::Exception);
    payload_t payload = std::move(log.front());
    log.pop_front();
    return payload;
}

CommSimController::payload_t CommSimController::pop_sent_usb_payloads() { return pop_log(sent_usb_payloads); }
CommSimController::payload_t CommSimController::pop_received_usb_payloads() { return pop_log(received_usb_payloads); }
CommSimController::payload_t CommSimController::pop_received_uart_payloads() { return pop_log(received_uart_payloads); }

size_t CommSimController::num_sent_usb_payloads() const {
    std::lock_guard lock(logs_mutex_);
    return sent_usb_payloads.size();
}

size_t CommSimController::num_received_usb_payloads() const {
    std::lock_guard lock(logs_mutex_);
    return received_usb_payloads.size();
}

size_t CommSimController::num_received_uart_payloads() const {
    std::lock_guard lock(logs_mutex_);
    return received_uart_payloads.size();
}

void CommSimController::clear_sent_usb_payloads() {
    std::lock_guard lock(logs_mutex_);
    sent_usb_payloads.clear();
}

void CommSimController::clear_received_usb_payloads() {
    std::lock_guard lock(logs_mutex_);
    received_usb_payloads.clear();
}

// --- reboots and statistics ----------------------------------------------------------------------

void CommSimController::wait_num_reboots(size_t n) {
    const run_turn_t turn(*this);
    // `n` is compared with the running total, not with the reboots since this call: after 2
    // reboots, waiting for one more takes n = 3.
    run_while([this, n] { return reboot_count.load() < n; });
    // The count rises while the old run is still ending, so the simulation has to go on until the
    // new one has finished its init.
    run_until_init_done();
}

void CommSimController::print_comm_status() const {
    const rx_tx_stats_t stats = get_stats();
    const auto line = [](const char* label, uint64_t value) {
        app_utils::BlockIndent(app_utils::make_string(label, value), false);
    };
    line("# rx packets        :", stats.num_rx_packets);
    line("# tx packets        :", stats.num_tx_packets);
    line("# resets on timeout :", stats.num_resets_on_timeout);
    line("# invalid count     :", stats.invalid_count);
    line("# out of space      :", stats.num_out_of_space);
    line("rx max write pos    :", stats.rx_max_write_pos);
}

void CommSimController::validate_comm_stats() const {
    const rx_tx_stats_t stats = get_stats();
    if (stats.num_resets_on_timeout != 0) APP_THROW(app_utils::Exception, "resets_on_timeout");
    if (stats.num_out_of_space != 0) APP_THROW(app_utils::Exception, "num_out_of_space");
    if (stats.invalid_count != 0) APP_THROW(app_utils::Exception, "invalid_count");
    std::lock_guard lock(links_mutex_);
    // Without a slot, outside a run of the sim thread, the CAN drop count cannot be reached and
    // only the serial statistics are checked.
    if (initialized_can_adapter_slot == nullptr) return;
    if (const comm::can::BusAdapter* adapter = initialized_can_adapter_slot->get()) {
        if (const uint64_t dropped = adapter->rx_frame_drop_count(); dropped != 0)
            APP_THROW(app_utils::Exception, dropped, "CAN dropped frames");
    }
}

void CommSimController::run_until_input_processed(const std::function<bool()>& firmware_done, microseconds limit) {
    // The links to wait for are fixed at the start. The pipes are members, so the pointers outlive
    // the lock, and a link unplugged during the run still has to have its data processed.
    std::vector<const mock::MockConnection*> served;
    {
        std::lock_guard lock(links_mutex_);
        for (const link_t& link : links()) {
            if (link.host_pipe != nullptr && (this->*link.plugged_locked)() && (this->*link.offered)())
                served.push_back(&(this->*link.host_pipe));
        }
    }
    if (served.empty()) APP_THROW(app_utils::Exception, "no serial connection found");
    // Counted in simulated time, so a slow host does not cause a timeout: from 2,000,000 us with a
    // limit of 500,000 us, the run gives up at 2,500,000 us.
    const microseconds deadline = simulated_time() + limit;
    std::atomic<bool> timed_out{false};
    run_while([&] {
        const bool done = firmware_done() && std::all_of(served.begin(), served.end(), [](const auto* pipe) {
                              return pipe->is_all_data_processed();
                          });
        // Tested before the deadline, so input that is finished just as the limit is reached still
        // counts as processed.
        if (done) return false;
        if (simulated_time() >= deadline) {
            timed_out.store(true);
            return false;
        }
        return true;
    });
    if (timed_out.load())
        APP_THROW(app_utils::Exception, name, "did not process its input within", limit, "of simulated time");
}

// --- kernel hooks ----------------------------------------------------------------------------------

void CommSimController::sim_thread_local_init_hook() {
    std::lock_guard lock(links_mutex_);
    usb_reader_slot = &mock::usb_reader;
    usb_connection_slot = &mock::usb_connection;
    uart_connection_slot = &mock::uart_connection;
    initialized_can_adapter_slot = &mock::initialized_can_adapter;
    plugged_can_bus_slot = &mock::plugged_can_bus;
    // The waiters of the pipes' events were fibers of the ended thread.
    usb_host_to_device.reset();
    uart_host_to_device.reset();
    // The sim thread's CAN adapter (CANAdapter::instance) until the firmware
    // starts its own.
    can_adapter.init_base(harness_can_node_id, true);
    // The slots set above must be in place before this loop, since plugging writes through them.
    // It calls plug_locked directly because links_mutex_ is already held here, and plug() would
    // lock it again.
    for (const link_t& link : links()) {
        if (!(this->*link.was_plugged)) continue;
        log_link_operation(link.plug_name);
        (this->*link.plug_locked)();
    }
}

void CommSimController::sim_thread_local_deinit_hook() {
    // The order matters: the plugged state is read through the slots, so it is saved before they
    // are cleared.
    std::lock_guard lock(links_mutex_);
    for (const link_t& link : links())
        this->*link.was_plugged = (this->*link.plugged_locked)();
    if (usb_connection_slot != nullptr) *usb_connection_slot = nullptr;
    if (uart_connection_slot != nullptr) *uart_connection_slot = nullptr;
    usb_connection_slot = nullptr;
    uart_connection_slot = nullptr;
    // Needs both CAN slots, so it comes before they are nulled; afterwards it would return early
    // and leave the ended run's adapter on the bus.
    remove_from_can_bus_locked();
    if (plugged_can_bus_slot != nullptr) *plugged_can_bus_slot = nullptr;
    plugged_can_bus_slot = nullptr;
    initialized_can_adapter_slot = nullptr;
}

// True means that the error was a reboot and has been dealt with here; no error or one of another
// type gives false. Rethrowing is the way to learn the type behind an exception_ptr.
bool CommSimController::filter_out_error(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const reboot_exception_t& e) {
        app_utils::BlockIndent(app_utils::make_string("-------", name, "is rebooting -------"), false);
        reboot_count.fetch_add(1);
        on_reboot_exception(e);
        return true;
    } catch (...) {
        return false;
    }
}

// Only the adapter leaves the bus; the plugged bus variable keeps its value. The deinit hook
// therefore still records CAN as plugged, and the next start plugs it again.
void CommSimController::on_reboot_exception(const reboot_exception_t& /*error*/) { remove_from_can_bus(); }

}  // namespace vorn
