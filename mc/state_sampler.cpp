/*
 * Records controller samples in a ring and sends them from a thread of its own. start_sampling
 * arms a capture or, with mode Off, asks for what the ring already holds; update_sampling_status
 * watches for the trigger; store_sample fills slots and counts the capture down. The sending
 * thread follows from send_pos. The sign of to_send tells it how to stop: a negative value makes
 * it chase write_pos while the capture runs, a positive one is the number of records still to
 * send. init must run first, as it starts the thread.
 */
#include "mc/state_sampler.hpp"

#include "app_utils/thread_local_address.hpp"
#include "mc/control/control_math.hpp"
#include "mc/hw/adc_adapter.hpp"
#include "mc/hw/board.hpp"
#include "mc/hw/sys_lock_scope.hpp"
#include "mc/vorn_mc.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/sim_log.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace vorn {

namespace {

// The thread that empties the ring, per device.
APP_MODULE_LOCAL thread_local sample_send_thread_t sample_send_thread;

// Controller angles are radians within [-pi, pi): coded from [0, 360), since
// a negative angle's low byte would not decode to its own angle.
uint8_t code_of_radians(float radians) {
    float degrees = radians * utils::deg_per_rad;
    // For -90 degrees this gives 270 and code 187; coded directly, the masked byte would be 194.
    if (degrees < 0.0f) degrees += 360.0f;
    return sample_angle_code::degree_to_byte(degrees);
}

}  // namespace

// A turn has 250 steps of 1.44 degrees, cut rather than rounded. NaN and infinity are caught first
// because converting them to an integer is undefined; the detour through int64_t lets values
// outside a byte wrap by the mask.
uint8_t sample_angle_code::degree_to_byte(float degrees) {
    const float steps = degrees * 250.0f / 360.0f;
    if (!std::isfinite(steps)) return 0;
    return static_cast<uint8_t>(static_cast<int64_t>(steps) & 0xFF);
}

// Codes are converter counts around 32767, about 124 per ampere and falling as the current rises:
// 10 A is -1240.9 counts, so code 31526, which decodes to about 10.001 A. Currents beyond roughly
// 264 A either way stick at the ends, and NaN reads as zero current.
uint16_t encode_sample_current(float amperes) {
    const float counts = hw::board::current_counts(amperes);
    if (std::isnan(counts)) return 32767;
    const float code = std::round(counts) + 32767.0f;
    if (code <= 0.0f) return 0;
    if (code >= 65535.0f) return 65535;
    return static_cast<uint16_t>(code);
}

float decode_sample_current(uint16_t code) {
    return -static_cast<float>(static_cast<int32_t>(code) - 32767) * hw::board::adc_vref / hw::board::adc_full_scale /
           hw::board::shunt_volts_per_ampere;
}

const raw_sample_t& StateSampler::slot(int index) const { return ring[static_cast<size_t>(index)]; }

void StateSampler::init() {
    mode = SamplingMode::OnFault;
    num_samples = ring_size;
    decimation = 1;
    decimation_counter = 0;
    ring_wrapped = false;
    send_mode = SampleSendMode::NoSend;
    write_pos = 0;
    stored_count = 0;
    remaining = 0;
    to_send = -1;
    send_pos = 0;
    pre_trigger = false;
    edge_armed = false;
    repeat = false;
    // Set before the thread starts, because its loop uses the pointer unchecked.
    sample_send_thread.sampler = this;
    sample_send_thread.start(NORMALPRIO - 1);
}

void StateSampler::deinit() {
    sample_send_thread.running = false;
    // The sending thread cannot wait for its own end, so it only clears the flag and returns.
    if (chThdGetSelfX() == sample_send_thread.thread) return;
    {
        // The signal wakes the thread so that it can see the cleared flag. The scope closes before
        // the wait below, which sleeps and so must not hold the lock.
        utils::sys_lock_scope_t lock;
        chEvtSignalI(sample_send_thread.thread, 1);
    }
    while (sample_send_thread.thread != nullptr) {
        chThdSleepMilliseconds(1);
    }
}

void StateSampler::wake_sender() {
    if (sample_send_thread.thread == nullptr) return;
    // chEvtSignalI may only be called with the system lock held; the scope picks the variant for
    // thread or interrupt.
    utils::sys_lock_scope_t lock;
    chEvtSignalI(sample_send_thread.thread, 1);
}

void StateSampler::start_sampling(SamplingMode new_mode, int num, uint64_t new_decimation, SampleSendMode new_send_mode,
                                  bool new_repeat) {
    if (::mock::log::enabled()) {
        ::mock::log::device_line("start_sampling", static_cast<int>(new_mode), num, new_decimation,
                                 static_cast<int>(new_send_mode), new_repeat, "@", ::mock::log::now());
    }
    repeat = new_repeat;
    send_mode = new_send_mode;
    mode = new_mode;

    // Mode Off ends a capture and can send what is stored: 0 asks for everything, a positive `num`
    // for the newest records, a negative one for the oldest. Once the ring has wrapped, write_pos
    // is the oldest slot. With write_pos at 10, a request for the newest 50 then starts 40 slots
    // before the ring's end.
    if (new_mode == SamplingMode::Off) {
        remaining = 0;
        if (new_send_mode == SampleSendMode::NoSend) return;
        // A window never spans more than the ring, so every record sent is
        // read from one of its slots.
        const int64_t count = std::min<int64_t>(std::abs(static_cast<int64_t>(num)), ring_size);
        if (num == 0) {
            if (ring_wrapped) {
                to_send = ring_size;
                send_pos = write_pos;
            } else {
                to_send = static_cast<int32_t>(write_pos);
                send_pos = 0;
            }
        } else if (num > 0) {
            to_send = static_cast<int32_t>(count);
            const auto wanted = static_cast<uint64_t>(count);
            if (write_pos >= wanted) {
                send_pos = write_pos - wanted;
            } else if (ring_wrapped) {
                send_pos = write_pos + ring_size - wanted;
            } else {
                send_pos = 0;
            }
        } else {
            to_send = static_cast<int32_t>(count);
            send_pos = ring_wrapped ? write_pos : 0;
        }
        wake_sender();
        return;
    }

    const bool history = num < 0;
    // Widened before abs, since the lowest int has no positive counterpart.
    const int64_t magnitude = std::abs(static_cast<int64_t>(num));
    // Samples stored while the previous capture kept history still count as history for this one;
    // otherwise the count starts anew.
    if (!pre_trigger) stored_count = 0;
    pre_trigger = history;
    num_samples = (magnitude == 0 || magnitude > ring_size) ? ring_size : static_cast<uint64_t>(magnitude);
    decimation = new_decimation;
    // Starting at the full value makes the next store_sample call store at once; with decimation
    // 4, every fourth call after it stores.
    decimation_counter = new_decimation;
    to_send = -static_cast<int32_t>(num_samples);
    ring_wrapped = false;
    edge_armed = false;

    if (new_mode == SamplingMode::Immediate) {
        if (!history) {
            remaining = static_cast<int32_t>(num_samples);
            // The capture starts here: a send position left by an earlier
            // capture would end it early, as if the ring were full.
            send_pos = write_pos;
        } else {
            // store_sample counts down positive values only, so this capture does not end by
            // itself and streams until it is replaced. The sender is woken whatever the send mode.
            remaining = static_cast<int32_t>(std::max<int64_t>(num, -ring_size));
            wake_sender();
        }
    } else {
        // The -1 marks a capture that records its history ahead of the trigger; it is not counted
        // down either.
        remaining = history ? -1 : 0;
    }
    if (send_mode == SampleSendMode::ASAP && sampling_triggered()) wake_sender();
}

// OnStart and OnStop need a change: the condition must first be seen false, which arms the edge,
// and then true. A capture armed with the motor already running therefore waits for a stop and a
// new start. For OnFault and OnEvent the inputs are themselves changes, so they arm and fire in
// the same call.
bool StateSampler::update_sampling_status(bool running, bool fault_changed, bool input_seen) {
    if (mode == SamplingMode::Off) return false;
    if (sampling_triggered()) return true;
    bool condition = false;
    switch (mode) {
        case SamplingMode::OnStart:
            condition = running;
            break;
        case SamplingMode::OnStop:
            condition = !running;
            break;
        case SamplingMode::OnFault:
            edge_armed = fault_changed;
            condition = fault_changed;
            break;
        case SamplingMode::OnEvent:
            edge_armed = fault_changed || input_seen;
            condition = edge_armed;
            break;
        default:  // Immediate never waits for a trigger
            edge_armed = true;
            break;
    }
    if (!condition) {
        edge_armed = true;
    } else if (edge_armed) {
        edge_armed = false;
        set_sampling_post_trigger();
        if (send_mode == SampleSendMode::ASAP) wake_sender();
    }
    return is_sampling_active();
}

void StateSampler::set_sampling_post_trigger() {
    if (!pre_trigger) {
        remaining = static_cast<int32_t>(num_samples);
        to_send = -static_cast<int32_t>(num_samples);
        send_pos = write_pos;
        return;
    }
    // History and the samples after the trigger together fill the ring once. With 100 samples of
    // history and write_pos at 300, sending starts at slot 200 and ring_size - 100 samples follow;
    // with write_pos at 30 in a wrapped ring it starts 70 slots before the end.
    const uint64_t history = std::min(stored_count, num_samples);
    if (history <= write_pos) {
        send_pos = write_pos - history;
        remaining = static_cast<int32_t>(ring_size - history);
        to_send = -ring_size;
    } else if (ring_wrapped) {
        send_pos = write_pos + ring_size - history;
        remaining = static_cast<int32_t>(ring_size - history);
        to_send = -ring_size;
    } else {
        send_pos = 0;
        remaining = static_cast<int32_t>(ring_size - write_pos);
        to_send = static_cast<int32_t>(write_pos) - ring_size;
    }
}

void StateSampler::complete_capture(bool ring_full) {
    if (ring_full) remaining = 0;
    if (send_mode == SampleSendMode::AtEnd) {
        // A positive count makes the sender stop after the captured window instead of chasing the
        // writer, so it is set before the wake-up.
        to_send = std::abs(to_send);
        wake_sender();
    }
    // With repeat the mode stays, so the next trigger starts another capture.
    if (!(repeat && mode != SamplingMode::Immediate)) mode = SamplingMode::Off;
}

void StateSampler::store_sample(float sampling_frequency, const vorn_mc_t& mc) {
    if (::mock::log::enabled(1)) ::mock::log::line("store_sample", "@", ::mock::log::now());
    decimation_counter += 1;
    if (decimation_counter < decimation) return;
    decimation_counter = 0;
    // The slot is remembered because write_pos moves on before the record is filled.
    const uint64_t w = write_pos;
    if (w + 1 > static_cast<uint64_t>(ring_size - 1)) {
        write_pos = 0;
        ring_wrapped = true;
    } else {
        write_pos = w + 1;
    }

    if (is_sampling_active()) {
        // A capture as long as the ring ends here: at its last sample write_pos comes round to
        // send_pos while remaining is still 1, hence the explicit zero in complete_capture.
        if (write_pos == send_pos && !pre_trigger) {
            complete_capture(true);
        } else if (remaining > 0) {
            remaining -= 1;
            if (remaining == 0) complete_capture(false);
        }
    }

    stored_count += 1;
    const foc_controller_t& controller = mc.get_controller();
    raw_sample_t& record = ring[static_cast<size_t>(w)];
    const std::array<float, 3>& currents = controller.get_phase_currents();
    record.current_u = encode_sample_current(currents[0]);
    record.current_v = encode_sample_current(currents[1]);
    record.current_w = encode_sample_current(currents[2]);
    record.current_total = encode_sample_current(controller.get_tot_current());
    record.adc_u = adc->group(0)[0];
    record.adc_v = adc->group(1)[0];
    record.adc_w = adc->group(2)[0];
    record.adc_mean = static_cast<uint16_t>((record.adc_u + record.adc_v + record.adc_w) / 3);
    const float tens_of_hertz = sampling_frequency / 10.0f;
    // Kept in tens of hertz, so 20 kHz is stored as 2000.
    record.loop_freq = std::isfinite(tens_of_hertz)
                           ? static_cast<uint16_t>(static_cast<int64_t>(tens_of_hertz) & 0xFFFF)
                           : uint16_t{0};
    record.svm_sector = static_cast<uint8_t>(controller.sector);
    record.angle_phase = code_of_radians(controller.get_phase());
    record.angle_encoder = code_of_radians(controller.get_phase_encoder());
    record.angle_observer = code_of_radians(controller.get_phase_observer());
    record.angle_hfi = code_of_radians(controller.get_phase_hfi());
}

mc_sample_t StateSampler::decode(int index) const {
    const raw_sample_t& record = slot(index);
    mc_sample_t sample;
    sample.phase_current_U = ampere_t(decode_sample_current(record.current_u));
    sample.phase_current_V = ampere_t(decode_sample_current(record.current_v));
    sample.phase_current_W = ampere_t(decode_sample_current(record.current_w));
    sample.motor_current = ampere_t(decode_sample_current(record.current_total));
    const phase_adc_offsets_t& offsets = adc->voltage_offsets;
    // Offsets are applied when the record is read, with the values the adapter holds then. The
    // subtraction is done in int, so a reading below its offset gives a negative voltage.
    sample.phase_voltage_U = volt_t(hw::board::divided_volts(static_cast<float>(record.adc_u - offsets.offset_u)));
    sample.phase_voltage_V = volt_t(hw::board::divided_volts(static_cast<float>(record.adc_v - offsets.offset_v)));
    sample.phase_voltage_W = volt_t(hw::board::divided_volts(static_cast<float>(record.adc_w - offsets.offset_w)));
    sample.virtual_ground = volt_t(hw::board::divided_volts(static_cast<float>(record.adc_mean)));
    sample.motor_control_freq = hertz_t(static_cast<float>(static_cast<int16_t>(record.loop_freq)) * 10.0f);
    sample.svm_sector = record.svm_sector;
    sample.e_angle = byte_degree_t(degree_t(sample_angle_code::byte_to_degree(record.angle_phase)));
    sample.e_angle_encoder = byte_degree_t(degree_t(sample_angle_code::byte_to_degree(record.angle_encoder)));
    sample.e_angle_observer = byte_degree_t(degree_t(sample_angle_code::byte_to_degree(record.angle_observer)));
    sample.e_angle_hfi = byte_degree_t(degree_t(sample_angle_code::byte_to_degree(record.angle_hfi)));
    return sample;
}

void StateSampler::send_one() {
    std::array<std::byte, 1 + reflexio::binary_size<mc_sample_t>()> packet{};
    packet[0] = std::byte{packet_id};
    reflexio::to_bytes(std::span<std::byte>(packet).subspan(1), decode(static_cast<int>(send_pos)));
    // Without a sender the record still counts as sent, so the loop moves on and can end.
    if (sender != nullptr) sender->send_packet(packet.data(), packet.size());
    send_pos = send_pos + 1 >= static_cast<uint64_t>(ring_size) ? 0 : send_pos + 1;
    if (to_send > 0) to_send -= 1;
}

void StateSampler::send_samples_loop() {
    uint64_t sent = 0;
    for (;;) {
        // While a capture is active, an empty ring only means waiting for the next sample. Once it
        // is over, catching up with the writer ends a negative count, whereas a positive count
        // runs down to 0 even where the positions meet, as they do for a full ring.
        if (is_sampling_active()) {
            if (to_send == 0) break;
            if (to_send < 0 && send_pos == write_pos) {
                chThdYield();
                continue;
            }
        } else if ((send_pos == write_pos && to_send <= 0) || to_send == 0) {
            break;
        }
        send_one();
        ++sent;
    }
    if (::mock::log::enabled()) ::mock::log::line("done sending", sent, "samples", "@", ::mock::log::now());
    // Puts a repeating capture back to recording history for its next trigger.
    if (pre_trigger && repeat) remaining = -1;
}

void sample_send_thread_t::run_inside_loop() {
    sampler->set_sender(vorn_mc.commandsHandler().get_sender(nullptr));
    heartbeat_t& heartbeat = vorn_mc.heartbeat;
    const auto timeout = heartbeat.get_timeout();
    // Sending a full ring can take long, so the heartbeat timeout is 60 s meanwhile; the previous
    // one was saved above and returns after the reset.
    heartbeat.configure(std::chrono::milliseconds(60000));
    sampler->send_samples_loop();
    heartbeat.reset();
    heartbeat.configure(timeout);
}

}  // namespace vorn
