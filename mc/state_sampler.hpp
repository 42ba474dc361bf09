// vorn::StateSampler: captures control-loop samples of the actuator into a
// ring of 2000 compact records, and streams them to the host as
// CollectSamples (19) packets, one `mc_sample_t` each.
//
// A capture is armed with a trigger (now, motor start, motor stop, a change of
// the fault state, a fault change or an incoming command) and may keep a
// history from before its trigger (a negative sample count). After `init` the
// sampler is armed to capture 2000 samples on every fault change and keep them
// for a later send request (mode Off).
//
// `remaining` tells the state: 0 idle (or armed without history while `mode`
// is not Off), negative armed and recording history, positive triggered with
// that many samples still to take. `to_send` is negative while the capture
// runs (its magnitude the expected count) and positive once it may be sent.
//
// Threads: `update_sampling_status` and `store_sample` run in the control
// interrupt; `send_samples_loop` on the low-priority "comm::trace" thread;
// `start_sampling` on a command-processing thread or a measurement routine.
// Recorder and sender share the ring through `write_pos` and `send_pos`; all
// of them are fibers of the device's sim thread, which switch only where they
// block, so the positions need no lock. The wake-ups of "comm::trace" are
// signalled under the system lock.
#pragma once

#include "comm/packet_handler.hpp"
#include "comm/records/mc_sample.hpp"
#include "comm/vorn_enums.hpp"
#include "mc/threads/looping_thread.hpp"

#include <array>
#include <cstdint>

namespace vorn {

class ADCAdapter;
class vorn_mc_t;
class StateSampler;

// 250 steps per turn: the angle in degrees x 250 / 360, truncated toward zero,
// kept as its low byte; read back as a record's byte angle is.
//
// The sample's own encoder, not the record member's: that one wraps an angle
// into one turn and then takes the step whose decoded angle is at or below
// it, so it writes 360 degrees as 0 where this code gives 250, and 131.04 and
// 262.08 degrees one step higher. Codes 0 to 249 pass through a sample record
// unchanged; 250 goes out as 0, the same direction.
struct sample_angle_code {
    static uint8_t degree_to_byte(float degrees);
    static float byte_to_degree(uint8_t code) { return reflexio::member_kind<byte_degree_t>::decode(code); }
};

// A phase current as the 16-bit code of a sample: the shunt's ADC counts
// around mid-scale, with the sign inverted, saturated at 0 and 65535.
uint16_t encode_sample_current(float amperes);
float decode_sample_current(uint16_t code);

// One stored sample: currents as codes, raw phase-voltage conversions, the
// loop frequency in tens of hertz, the modulation sector and four angle codes.
struct raw_sample_t {
    uint16_t current_u, current_v, current_w, current_total;
    uint16_t adc_u, adc_v, adc_w, adc_mean;
    uint16_t loop_freq;
    uint8_t svm_sector;
    uint8_t angle_phase, angle_encoder, angle_observer, angle_hfi;
};
static_assert(sizeof(raw_sample_t) <= 24, "a stored sample must stay compact");

inline constexpr int sample_ring_size = 2000;

// The thread "comm::trace", woken to send what the sampler holds.
class sample_send_thread_t final : public EventDrivenThread {
public:
    sample_send_thread_t() : EventDrivenThread("comm::trace") {}
    void run_inside_loop() override;
    StateSampler* sampler = nullptr;
};

class StateSampler {
public:
    static constexpr int ring_size = sample_ring_size;
    static constexpr uint8_t packet_id = 19;  // CollectSamples

    explicit StateSampler(const ADCAdapter& adc) : adc(&adc) {}
    StateSampler(const StateSampler&) = delete;
    StateSampler& operator=(const StateSampler&) = delete;

    // Back to the defaults (armed on a fault change, 2000 samples, kept);
    // starts "comm::trace" unless it runs.
    void init();
    // Ends "comm::trace".
    void deinit();

    void start_sampling(SamplingMode new_mode, int num, uint64_t new_decimation, SampleSendMode new_send_mode,
                        bool new_repeat);
    // Once per control interrupt; true while a sample is to be stored.
    bool update_sampling_status(bool running, bool fault_changed, bool input_seen);
    void store_sample(float sampling_frequency, const vorn_mc_t& mc);
    void set_sampling_post_trigger();
    // On "comm::trace": sends the capture's records until it has none left.
    void send_samples_loop();

    bool is_sampling_active() const { return remaining != 0; }
    bool sampling_triggered() const { return remaining > 0; }
    void set_sender(PacketSender* new_sender) { sender = new_sender; }

    // The stored record of a ring slot.
    const raw_sample_t& slot(int index) const;
    // Slot `index` as the host receives it.
    mc_sample_t decode(int index) const;

    SamplingMode mode = SamplingMode::OnFault;
    uint64_t num_samples = sample_ring_size;
    uint64_t decimation = 1;
    uint64_t decimation_counter = 0;
    bool ring_wrapped = false;
    SampleSendMode send_mode = SampleSendMode::NoSend;
    uint64_t write_pos = 0;
    uint64_t stored_count = 0;
    int32_t remaining = 0;
    int32_t to_send = -1;
    uint64_t send_pos = 0;
    bool pre_trigger = false;
    bool edge_armed = false;
    bool repeat = false;
    const ADCAdapter* adc;
    PacketSender* sender = nullptr;

private:
    std::array<raw_sample_t, sample_ring_size> ring{};

    void wake_sender();
    void send_one();
    void complete_capture(bool ring_full);
};

}  // namespace vorn
