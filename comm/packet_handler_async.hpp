#pragma once
// vorn::AsyncPacketHandler: the host side of one link to one device.
//
// Callers on any thread send requests and block until the reply arrives or a
// time-out ends. A reader thread of the endpoint's own reads the link, decodes
// frames and routes every packet either to the reply queue of a waiting caller
// or to the receive callback; what nobody takes is queued as orphaned under its
// reply identifier. A polling thread calls an installed function at a fixed
// period while connected, an auto-connect thread brings the link back when it
// drops, and the reader calls a run-in-loop function (the heartbeat) whenever
// its period has passed. Every wait, sleep and time stamp goes through the time
// source, which a simulation may replace.
//
// A derived class supplies the link through the hooks at the end of the class
// (connect_impl, disconnect_impl, is_connected, do_read, read_once_impl and
// send_impl of the framing, and wait_readable_impl when the link can wait for
// its bytes) and, when it addresses nodes, the reply identifiers
// (to_reply_identifier and the extract/name hooks).
//
// Reply identifier: an int naming what a caller waits for, source node x 256 +
// packet id (make_reply_id). The base knows no nodes: a packet's identifier is
// its first byte.
//
// Time-outs (t, milliseconds) of reply waits:
//   t > 0  the reply, or vorn::TimeoutException once a reader pass that
//          started later than start + t has ended;
//   t < 0  the reply, or an empty reply, quietly, at the same moment for |t|;
//   t = 0  what is queued already or arrives before the next reader pass ends.
// Waits expire in time-source time, at the granularity of reader passes. On a
// link whose devices keep clocks of their own (set_device_clocks: the simulated
// set-up behind a mock port), a wait with t != 0 also needs a reader pass to have
// started after every device that runs has moved on by more than |t| since the
// wait began, so a set-up that falls behind the endpoint's clock because its
// threads get no processor still has its time to answer; a paused device holds
// nothing up. When a pass saw a device behind the endpoint's clock meanwhile (by
// more than a tenth of |t|), a message it sent late may still have to pass the
// devices after it: the wait goes on until every device has moved on by |t| again,
// at most once per device that a request and its reply pass in turn. A device whose
// count of runs moved on was reset (or rebooted) and started afresh: the wait counts
// |t| again from where its new run began, on every clock, as if it had begun there.
// A real-time guard of max(|t|, 10 s) on the steady clock ends any wait with
// "failed real-time timeout waiting for", followed by why the devices stand still
// when they know it (a paused device). Time-outs too long for the clocks
// saturate: they wait as if for ever instead of expiring at once. A waiting
// thread that installed an interruption check (comm/interruption.hpp) runs it
// at least every interruption_slice.
//
// A reply is only ever matched to a request that went out before the reply's
// bytes were read: each announced request takes a number from a sequence, each
// read batch is stamped with the sequence as it stands after the read, and a
// packet stamped before a request cannot answer it (a late reply of an expired
// request, held back, is not taken for the answer to a newer one).
//
// Reception: the decoder of the framing holds everything behind a frame start
// until the frame it announces is complete. After every read the reader looks
// past an incomplete frame for a complete valid one; when one is there, the
// incomplete start was noise (a stray byte, a frame cut short) and decoding
// resumes at the valid frame, so a stray 02 FF cannot stall reception.
// A packet that the receive callback cannot read (it raises: a body cut short,
// a malformed record) is dropped and counted (malformed_stats); the link stays.
//
// Threads and locks:
//   callers        send, wait, connect, disconnect, configure;
//   reader thread  the devices' clocks (no endpoint lock held), read_once ->
//                  process_impl -> receive callback, run-in-loop;
//   polling thread the polling function;
//   auto-connect   connect() while the link is down.
// Lock order: connect lock (recursive) -> send lock -> receive-queue lock. The
// receive callback runs with no endpoint lock held; `done` functions of
// wait_for_reply run under the receive-queue lock and must not send. The
// reader never waits for the connect lock, the polling lock or the thread
// locks, and never joins a thread; no thread ever joins itself. So the receive
// callback and the run-in-loop function (both on the reader) must not call
// connect() or disconnect(). The auto-connect thread only tries the connect
// lock: whoever holds it may switch auto-connect off and join that thread.
//
// Errors: the endpoint's own threads never let an error escape. A reader error
// is kept before it takes the link down (when the connect lock is free): the
// next send on any thread raises it, also one that comes while the link is being
// closed; connect() discards it. A failed write raises on the thread that sent,
// after disconnecting the link when that thread is not one of the endpoint's
// own. The polling thread and the auto-connect thread log what they catch.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app_utils/block_indent.hpp"
#include "app_utils/circular_vector.hpp"
#include "app_utils/enumatic.hpp"
#include "app_utils/make_string.hpp"
#include "comm/packet_handler.hpp"
#include "comm/time_source.hpp"
#include "comm/timeout_exception.hpp"
#include "comm/vorn_enums.hpp"

namespace vorn {

class AsyncPacketHandler : public BufferedPacketHandler<512> {
public:
    using source_id_t = uint8_t;
    using milliseconds = std::chrono::milliseconds;
    using microseconds = std::chrono::microseconds;
    using time_point = TimeSourceInterface::time_point;
    using bytes_t = std::vector<std::byte>;
    using packet_view_t = std::span<const std::byte>;
    using polling_func_t = std::function<void()>;
    using receive_func_t = std::function<bool(packet_view_t)>;
    // Takes one reply; true ends the collection.
    using collect_func_t = std::function<bool(bytes_t)>;
    using verbosity_t = app_utils::EnumBitset<AsyncPacketHandlerVerbosityLevel>;
    using counts_t = std::unordered_map<int, size_t>;

    struct stat_record_t {
        time_point last_reset{};
        uint64_t bytes = 0;
    };

    static constexpr milliseconds default_reply_timeout{500};
    static constexpr milliseconds real_time_guard{10000};
    static constexpr milliseconds default_polling_period{20};
    static constexpr milliseconds default_auto_connect_period{1500};
    // The most a reader pass that finds nothing to read lasts: a sleep on the
    // time source or, on the real clock, a wait for the link (wait_readable_impl).
    static constexpr microseconds idle_step{1000};
    // Packets kept per identifier for nobody in particular; the oldest go first.
    static constexpr size_t default_max_queue_size = 256;

    // No thread is started; the clock is a new real TimeSource.
    explicit AsyncPacketHandler(receive_func_t on_receive = {});
    // Removes the receive callback, then stops polling and auto-connect. A
    // derived class must stop the reader (disconnect) in its own destructor:
    // the reader calls the link hooks, which are gone by the time this runs.
    ~AsyncPacketHandler() override;

    static int make_reply_id(source_id_t source, uint8_t packet_id) { return source * 256 + packet_id; }

    // --- Time --------------------------------------------------------------
    // Replaces the clock and restarts time_since_start. Meant for a link that
    // is not being read yet (a connect adopting a simulation's clock).
    void set_time_source(std::shared_ptr<const TimeSourceInterface> source);
    // The clock the link follows now: the devices' choice (DeviceClocksInterface::
    // host_clock: a set-up switched between paced and not takes the link along), else
    // the one set.
    std::shared_ptr<const TimeSourceInterface> get_time_source() const;
    // The link's one time line over that clock: it goes on, never back, across a switch
    // of the clock and a fresh start of a simulation that is the clock (ContinuousTime),
    // so the heartbeat and the waits go on through them. set_time_source starts it
    // again on the new clock.
    time_point time_now() const;
    microseconds time_since_start() const;
    void reset_time_start();
    bool is_on_main_thread() const { return std::this_thread::get_id() == main_thread_id; }
    // The clocks of the devices behind the link (null: none of their own, as on a
    // real port); they hold expiries back as the top of the file says. Meant for a
    // link that is not being read yet, as set_time_source.
    void set_device_clocks(std::shared_ptr<const DeviceClocksInterface> clocks);
    std::shared_ptr<const DeviceClocksInterface> get_device_clocks() const;
    // The devices behind the link, as of its latest connect, were taken down for good
    // (DeviceClocksInterface::taken_down); false for a link to real devices.
    bool devices_taken_down() const;

    // --- Connection ----------------------------------------------------------
    // Opens the link under the connect lock, runs on_connect, starts polling
    // (when a function is installed) and the reader. False when the link did
    // not open; raises "background thread not started" when it opened but has
    // nothing to read.
    bool connect();
    // Ends auto-connect when it is off or when `stop_auto_connect` is set (an
    // attempt in flight completes first), stops polling and the reader, closes
    // the link and runs on_disconnect. No polling thread starts until it returns:
    // the next connect starts the polling that is still installed.
    void disconnect(bool stop_auto_connect);
    std::unique_lock<std::recursive_mutex> get_connect_lock(bool try_only);
    // How many links were found broken (a device gone from its port, a cable pulled; not
    // a disconnect): a caller that sees the count move while it waited knows why.
    uint64_t links_broken() const { return links_broken_count.load(); }
    // An empty function removes the callback. Meant to be set while the reader
    // is not running; a reader that runs sees either the old or the new one.
    void setOnConnect(std::function<void()> f);
    void setOnDisconnect(std::function<void()> f);
    void setOnReceive(receive_func_t f);

    // --- Sending and waiting ---------------------------------------------------
    // Sends one packet; with a reply identifier, announces one expected reply
    // first so that a reply arriving before the wait starts is kept for it.
    // Returns the given identifier, else the packet's.
    int send_bytes(packet_view_t packet, const int* reply_id = nullptr);

    // One request, one reply (empty when a t <= 0 wait ended quietly). Queued
    // packets of the identifier that no waiting caller can claim (orphans and
    // late replies of expired requests) are dropped before sending.
    bytes_t send_bytes_wait_reply(packet_view_t packet, const int* reply_id, milliseconds t);
    bytes_t send_bytes_wait_reply(packet_view_t packet, milliseconds t = default_reply_timeout);
    // One request, n waits (empty entries for quiet ends); always n entries.
    std::vector<bytes_t> send_bytes_wait_reply(packet_view_t packet, const int* reply_id, size_t n, milliseconds t);
    std::vector<bytes_t> send_bytes_wait_reply(packet_view_t packet, size_t n, milliseconds t);
    // One request; every reply goes to `collect` until it returns true or a
    // wait ends empty.
    void send_bytes_wait_reply(packet_view_t packet, const int* reply_id, const collect_func_t& collect,
                               milliseconds t);
    void send_bytes_wait_reply(packet_view_t packet, const collect_func_t& collect, milliseconds t);
    // One request whose one reply may come under any of `reply_ids` (a device that
    // answers from another address when it took a change of its own); `answered` is
    // set to the identifier of the reply taken, the first one after a quiet end.
    // Time-outs as above.
    bytes_t send_bytes_wait_any_reply(packet_view_t packet, std::span<const int> reply_ids, int& answered,
                                      milliseconds t);

    // The next queued packet of the identifier, address bytes stripped. Callers
    // waiting on one identifier are served in the order they announced (or,
    // without an announcement, started waiting), so with replies arriving in
    // request order every caller gets its own.
    bytes_t wait_for_reply(int reply_id, milliseconds t);
    void wait_for_reply(const collect_func_t& collect, int reply_id, milliseconds t);
    // Evaluates `done` under the receive-queue lock until it is true, waking on
    // every queued packet and every reader pass; ends at the latest after
    // max(t, 10 s) of steady-clock time. Returns the last value of `done`.
    bool wait_for_reply(const std::function<bool()>& done, milliseconds t);
    // The same for packets that stream in under `reply_id` with nobody waiting for each
    // (a sample collection) after a request sent on the link `asked_on` (current_link()
    // read before the send): while `done` is false, a link that goes down ends the wait
    // as it ends a reply wait, with "connection was lost while waiting for" the
    // identifier, also one that was up again before the wait looked.
    bool wait_for_stream(const std::function<bool()>& done, int reply_id, uint64_t asked_on, milliseconds t);
    // The link a request sent now goes out on: every link taken down, however soon one is
    // up again, is followed by another.
    uint64_t current_link() const { return link_generation.load(); }

    // The queue operations take the receive-queue lock themselves: not for use
    // while holding get_rx_queue_lock() or inside a `done` function.
    bool pop_received_queue(int reply_id, bytes_t& out);
    size_t received_queue_size(int reply_id) const;
    size_t received_queues_size() const;
    void clear_received_queue(int reply_id);
    void clear_received_queues();
    std::unique_lock<std::mutex> get_rx_queue_lock() const { return std::unique_lock(rx_queue_mutex); }
    // Callers currently inside a reply wait.
    size_t num_reply_waiters() const;
    void set_max_queue_size(size_t packets);
    size_t get_max_queue_size() const;

    // --- Reader thread ---------------------------------------------------------
    void start_background_thread(bool wait);
    bool stop_background_thread();
    void start_background_thread_if_needed(bool wait);
    void stop_background_thread_if_not_needed();
    bool has_background_thread() const;
    bool needs_background_thread() const;
    // Returns after the reader has completed that many passes, or at once when
    // no reader loop runs. Raises when another caller's countdown is running.
    void wait_background_thread(size_t passes);
    // Reads what the link holds and feeds it to the decoder; true when a byte
    // was read.
    bool read_once();

    std::string reply_id_to_str(int reply_id) const;

    // --- Polling -----------------------------------------------------------------
    void set_polling(polling_func_t f);
    void reset_polling();
    void start_polling_thread();
    void stop_polling_thread();
    bool is_polling() const { return polling_active.load(); }
    bool has_polling() const;
    // Raises std::invalid_argument for a period that is not positive.
    void set_polling_period(milliseconds period);
    milliseconds get_polling_period() const { return milliseconds(polling_period_ms.load()); }
    // Mean duration of the latest (up to 10) polling calls; 0 when none.
    microseconds get_polling_acquisition_time() const;

    // --- Auto-connect --------------------------------------------------------------
    // Raises std::invalid_argument for a period that is not positive.
    void set_auto_connect(bool on, milliseconds period = default_auto_connect_period);
    bool get_auto_connect() const { return auto_connect.load(); }
    milliseconds get_auto_connect_period() const { return milliseconds(auto_connect_period_ms.load()); }
    bool has_auto_connect_thread() const;
    // True once connected; false when the time-out (if given) passed first.
    bool wait_until_connected(milliseconds poll, const milliseconds* timeout);

    // --- Run-in-loop -----------------------------------------------------------------
    // Called by the reader, over a readable link, whenever more than `period`
    // has passed since its last call. Installing one starts the reader and
    // returns after a new reader's first pass; with start_reader false it is only
    // installed, for a caller that holds a lock a callback on the reader may take:
    // it starts the reader once that lock is free (start_background_thread_if_needed).
    // An empty function removes it (the reader keeps running).
    void setRunInLoop(const std::function<void()>& f, milliseconds period, bool start_reader = true);
    bool has_run_in_loop_func() const;

    // --- Statistics (copies, taken under the lock that guards them) -----------------
    counts_t sent_stats() const;
    counts_t received_stats() const;
    // Packets dropped unread: the oldest of a full queue, and stale packets
    // cleared before a request or found older than the request waiting.
    counts_t dropped_stats() const;
    // Packets the receive callback refused by raising, dropped.
    counts_t malformed_stats() const;
    void clear_sent_stats();
    void clear_received_stats();
    void clear_dropped_stats();
    void clear_malformed_stats();
    void print_received_stats() const;
    void print_sent_stats() const;
    void print_comm_stats() const;
    // Bytes per second received for the identifier since the previous call.
    float receive_rate_read_reset(int reply_id);

    // --- Verbosity -------------------------------------------------------------------
    // The levels of a non-const endpoint, changed in place. The reader and polling
    // threads read them at every log line, so each change is one atomic operation
    // on the stored set, never a copy written back.
    class verbosity_ref_t {
    public:
        using level_t = AsyncPacketHandlerVerbosityLevel;
        operator verbosity_t() const { return levels_of(bits.load()); }  // NOLINT: stands for the set
        verbosity_ref_t& operator=(const verbosity_t& levels) {
            bits.store(levels.to_ullong());
            return *this;
        }
        bool test(level_t level) const { return verbosity_t(*this).test(level); }
        bool empty() const { return verbosity_t(*this).empty(); }
        verbosity_ref_t& set(level_t level, bool on = true);
        verbosity_ref_t& set() { return *this = verbosity_t{}.set(); }
        verbosity_ref_t& reset(level_t level) { return set(level, false); }
        verbosity_ref_t& reset() { return *this = verbosity_t{}; }

    private:
        friend class AsyncPacketHandler;
        explicit verbosity_ref_t(std::atomic<uint64_t>& stored) : bits(stored) {}
        std::atomic<uint64_t>& bits;
    };

    void set_verbose(bool on);
    void set_verbosity_level(const verbosity_t& levels) { verbosity_bits.store(levels.to_ullong()); }
    verbosity_t get_verbosity_level() const { return levels_of(verbosity_bits.load()); }
    verbosity_ref_t get_verbosity_level() { return verbosity_ref_t(verbosity_bits); }
    // Any level on the constructing thread; BACKGROUND_THREAD on every thread.
    bool get_verbose() const;

    // Frames the packet and writes it with one send_impl call (the same bytes as
    // the three pieces of the framing), under the send lock of send_bytes.
    bool send_packet(const std::byte* data, size_t size) override;

    // --- Hooks of a derived class ------------------------------------------------------
    virtual bool is_connected() const { return false; }
    // Raises to refuse a message before anything is sent.
    virtual void validate_message_pre_send(packet_view_t) const {}
    // The packet's identifier; with `consume` a class that addresses nodes
    // advances the view past its address bytes. Raises on an empty packet.
    virtual int to_reply_identifier(packet_view_t& packet, bool consume) const;
    virtual int extract_packet_id(int reply_id) const { return reply_id; }
    virtual int extract_source_id(int reply_id) const { return reply_id >> 8; }
    virtual std::string packet_id_to_str(uint8_t packet_id) const;
    virtual std::string source_id_to_str(uint8_t source_id) const;
    // Raises (and clears) the error kept by the reader thread; nothing when none.
    virtual void process_background_thread_exception();

protected:
    // Opens the link; false when it cannot be opened.
    virtual bool connect_impl() { return false; }
    // Under the connect lock, before a link is opened again: closes a link the
    // reader found lost and has not closed yet, and forgets its error.
    void close_link_if_lost();
    // True inside disconnect_impl when it closes a link lost to an error (not the
    // user's disconnect): what was switched on is kept for the link's return.
    bool closing_lost_link() const;
    virtual void disconnect_impl() {}
    // Replaces the buffer's contents with the bytes available now, without
    // waiting; true when there were any.
    virtual bool read_once_impl(bytes_t& buffer) = 0;
    // The end of an idle pass on the real clock, on the reader thread: waits at
    // most about `limit` for the link to become readable; true when it did. The
    // default sleeps `limit` on the time source and returns false. A link that
    // can wait for its bytes overrides it, so that a reply is read the moment it
    // arrives; one that cannot wait at the moment calls the default. On any other
    // clock the reader always sleeps on the time source and never calls this.
    virtual bool wait_readable_impl(microseconds limit);

public:
    // True while the link can be read.
    virtual bool do_read() const = 0;

protected:
    // A decoded frame, on the reader thread: routes it to a waiting caller, the
    // receive callback or the orphan queue.
    void process_impl(const std::byte* data, size_t size) override;

    // Verbose log line: the shortened signature and the pieces, when get_verbose().
    template <class... Pieces>
    void log(const char* pretty_function, Pieces&&... pieces) const {
        if (get_verbose())
            app_utils::BlockIndent(app_utils::make_string(app_utils::parsePrettyFunction(pretty_function),
                                                          std::forward<Pieces>(pieces)...),
                                   false);
    }

private:
    static verbosity_t levels_of(uint64_t bits);

    struct queued_packet_t {
        bytes_t bytes;
        bool orphan;       // nobody announced it when it arrived
        uint64_t arrival;  // send_sequence when its bytes were read
    };
    // Everything known about one reply identifier; guarded by rx_queue_mutex.
    struct reply_slot_t {
        std::deque<queued_packet_t> queue;
        std::deque<uint64_t> expected;  // sequence numbers of announced requests whose reply has not come
        std::deque<uint64_t> line;      // tickets of the callers served next, in order
    };
    // What a request that waits for its reply took when it was announced.
    struct announcement_t {
        uint64_t ticket = 0;  // its place in the identifier's line
        uint64_t sent = 0;    // its number in send_sequence; 0 for a wait without a request
        uint64_t link = 0;    // the link_generation it was sent on
    };
    class device_expiry_t;
    struct run_in_loop_t {
        std::function<void()> f;
        milliseconds period;
        time_point last_call;
    };

    template <class T>
    std::shared_ptr<T> load_handle(const std::shared_ptr<T>& handle) const;

    // Sending
    // Announces one expected reply under each of `reply_ids`; with `announcements` (one
    // per identifier) also takes the waiting caller's place in each line.
    int send_bytes_impl(packet_view_t packet, std::span<const int> reply_ids, std::span<announcement_t> announcements);
    void drop_stale_packets(reply_slot_t& slot, int reply_id);
    int derive_reply_id(packet_view_t packet, const int* reply_id) const;
    // Under the send lock, right after a caller's write failed: marks the link lost when
    // it is still up and still the one the write went to (`link`, its link_generation);
    // true when it did.
    bool mark_link_lost(uint64_t link);
    // `lost`: mark_link_lost marked the link the write went to.
    void handle_failed_write(std::exception_ptr error, bool lost);
    void drop_broken_link();
    // Counts the link taken down (link_generation), under link_mutex.
    void count_link_gone();
    bytes_t wait_for_ticket(int reply_id, announcement_t announcement, milliseconds t);
    // Under the receive-queue lock, in a wait: raises "connection was lost while waiting
    // for" `id_text` once the link is down or lost to an error.
    void check_link_for(const std::string& id_text) const;
    // The first reply under any of the identifiers; `answered_index` tells which.
    bytes_t wait_for_tickets(std::span<const int> reply_ids, std::span<const announcement_t> announcements,
                             milliseconds t, size_t& answered_index);
    uint64_t take_ticket(reply_slot_t& slot);

    // Receiving
    void queue_packet(reply_slot_t& slot, int reply_id, packet_view_t packet, bool orphan, uint64_t arrival);
    bool offer_to_receive_callback(int reply_id, packet_view_t whole, packet_view_t stripped);

    // Threads
    bool on_endpoint_thread() const;
    void launch_background_thread();
    void background_loop();
    void background_pass();
    // With `devices`, the devices' clocks read at the same moment, for the waits on them.
    // The clock followed now is the real one: a sleep on it lasts its whole length.
    bool on_real_clock() const;
    void stamp_loop_time(time_point stamp, uint64_t generation, const DeviceClocksInterface::reading_t* devices);
    // Takes the reader's error whole: the reader keeps no reference to it once a caller
    // can take it, so the caller that raises it holds the last one.
    void handle_background_exception(std::exception_ptr error);
    void close_lost_link();
    void tick_rx_timeout(bool bytes_read);
    void call_run_in_loop();
    void idle_wait();
    void idle_sleep();
    void polling_loop(std::stop_token stop);
    void request_polling_stop();
    void join_polling_thread(std::unique_lock<std::mutex>& polling_lock);
    void auto_connect_loop(std::stop_token stop);
    void auto_connect_pause(milliseconds period, const std::function<bool()>& off);
    void report_polling_error(const std::string& text);

    // --- fields ---

    // Handles replaced whole; every use copies one under handles_mutex.
    mutable std::mutex handles_mutex;
    std::shared_ptr<const TimeSourceInterface> time_source;
    std::shared_ptr<std::function<void()>> on_connect;
    std::shared_ptr<std::function<void()>> on_disconnect;
    std::shared_ptr<receive_func_t> on_receive;
    std::shared_ptr<run_in_loop_t> run_in_loop_func;
    std::shared_ptr<polling_func_t> polling_func;
    std::shared_ptr<const DeviceClocksInterface> device_clocks;

    const std::thread::id main_thread_id;
    std::atomic<time_point::rep> time_start_ns{0};
    std::atomic<uint64_t> verbosity_bits{0};

    // Connection and auto-connect.
    std::recursive_mutex connect_mutex;
    std::atomic<bool> auto_connect{false};
    std::atomic<milliseconds::rep> auto_connect_period_ms{default_auto_connect_period.count()};
    std::mutex auto_connect_mutex;  // with both: the waits of the auto-connect thread
    std::condition_variable auto_connect_cv;
    // The pause between attempts wakes only for a switch-off, not for the reader's
    // reports of a link that is down, which come every idle pass.
    std::condition_variable auto_connect_pause_cv;
    mutable std::mutex auto_connect_thread_mutex;  // guards auto_connect_thread; held while joining it
    std::unique_ptr<std::jthread> auto_connect_thread;
    std::atomic<std::thread::id> auto_connect_thread_id{};
    std::atomic<bool> auto_connect_loop_running{false};

    // Reader thread.
    mutable std::mutex background_thread_mutex;  // guards background_thread; held while joining it
    std::unique_ptr<std::jthread> background_thread;
    std::atomic<bool> background_thread_exists{false};  // mirrors background_thread for lock-free queries
    std::atomic<std::thread::id> background_thread_id{};
    std::atomic<size_t> background_check_downcounter{0};
    std::atomic<bool> background_running{false};
    std::mutex background_exception_mutex;
    std::exception_ptr background_exception;          // guarded by background_exception_mutex
    std::atomic<bool> link_lost{false};               // a link error that nobody could act on yet
    std::atomic<std::thread::id> lost_link_closer{};  // the thread inside close_lost_link
    uint64_t rx_arrival = 0;                          // reader only: the stamp of the batch being decoded
    bool rx_in_read = false;                          // reader only: read_once is decoding a batch
    time_point rx_tick_mark{};                        // reader only
    uint64_t rx_tick_generation = 0;                  // reader only: clock_generation of rx_tick_mark
    std::atomic<uint64_t> clock_generation{0};        // bumped by set_time_source
    // Bumped as a link is taken down: what was asked on it is never answered on the next
    // one, whose replies go to the requests sent on it.
    std::atomic<uint64_t> link_generation{0};
    // Held to bump link_generation, and by mark_link_lost while it compares the count
    // and marks the link lost. Taken under the send lock; a leaf otherwise.
    std::mutex link_mutex;
    std::atomic<uint64_t> links_broken_count{0};    // counted before link_lost is set
    mutable ContinuousTime time_line;               // of time_now
    bool woken_without_bytes = false;               // reader only: the last wait said readable in vain
    DeviceClocksInterface::reading_t pass_devices;  // reader only: the devices' clocks at its pass's start
    // The readings of the devices' clocks begun by reader passes; pass_devices is the one
    // numbered pass_reading. A wait numbers its own reading after it.
    std::atomic<uint64_t> readings_begun{0};
    uint64_t pass_reading = 0;  // reader only

    // Polling.
    std::mutex polling_mutex;                      // serialises start/stop/reset; held while joining
    std::unique_ptr<std::jthread> polling_thread;  // guarded by polling_mutex
    // Disconnects between their stop of polling and their end (guarded by polling_mutex):
    // no polling thread starts meanwhile.
    int disconnects_under_way = 0;
    std::atomic<bool> polling_thread_exists{false};
    std::mutex polling_stop_mutex;                    // leaf lock: lets the reader stop polling without joining
    std::stop_source polling_stop{std::nostopstate};  // guarded by polling_stop_mutex
    std::atomic<bool> polling_active{false};
    std::atomic<std::thread::id> polling_thread_id{};
    std::atomic<milliseconds::rep> polling_period_ms{default_polling_period.count()};
    mutable std::mutex polling_times_mutex;
    circular_vector_t<microseconds> polling_acquisition_times{10};  // guarded by polling_times_mutex
    std::string last_polling_error;                                 // polling thread only
    size_t polling_error_repeats = 0;

    // Sending; guarded by send_mutex.
    mutable std::mutex send_mutex;
    counts_t sent_counts;
    // Numbers every announced request; stamps read batches (see the top of the file).
    std::atomic<uint64_t> send_sequence{0};

    // Receiving; guarded by rx_queue_mutex.
    mutable std::mutex rx_queue_mutex;
    std::condition_variable rx_queue_cv;
    time_point last_loop_time{};
    std::vector<device_expiry_t*> device_waits;  // of the waits in progress, judged at every pass
    std::unordered_map<int, reply_slot_t> reply_slots;
    std::unordered_map<int, stat_record_t> receive_rates;
    counts_t received_counts;
    counts_t dropped_counts;
    counts_t malformed_counts;
    size_t max_queue_size = default_max_queue_size;
    uint64_t next_ticket = 0;
    size_t reply_waiters = 0;
};

}  // namespace vorn
