// The actuator's text shell: one command of an AsciiProtocol packet, split
// into at most 8 blank-separated words, answered as text packets to the
// sender of the packet (one packet per line).
//
// The commands print state, run the measurements and calibrations, drive
// open-loop tests, reconfigure the CAN peripheral and connect the firmware's
// plant copy. A measurement blocks the thread that processes the packet for
// its whole length; no other packet of that link is handled meanwhile.
//
// Arguments are read the C way (a word that is no number reads as 0, see
// shell_parsers.hpp). Values the device cannot act on are refused with an
// error line before anything changes: numbers that are not finite, counts
// beyond what a measurement can sum (negative counts read as huge ones),
// waits beyond what the device can time, speeds beyond half a turn per
// control period, node ids beyond 8 bits; and commands that drive the motor
// while the controller has not been started.
#include "comm/device/thread_table.hpp"
#include "mc/calibration/mc_calib.hpp"
#include "mc/commands/commands_handler.hpp"
#include "mc/control/control_math.hpp"
#include "mc/hw/board.hpp"
#include "mc/hw/chrono_timer.hpp"
#include "mc/hw/hw.tim.common.hpp"
#include "mc/threads/printer.hpp"
#include "mc/vorn_mc.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/ChibiOS/ch_time.hpp"
#include "mock/devices/hw.can.hpp"
#include "mock/mc/hw.tim.hpp"
#include "mock/mc/mcu_identity.hpp"

#include "app_utils/enumatic.hpp"

// Last: its namespace vorn::utils hides the firmware's ::utils from code in
// namespace vorn that follows it.
#include "mc/commands/shell_parsers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

namespace vorn {

namespace {

// A packet's text enters at process_ascii_command, which lets the parser split it, binds the
// handler, the device and the words into a command_t and picks a handler function by the first
// word. The handlers share one pattern: compare the word count, read arguments by position, check
// them, then act on the device and answer through the CommandsHandler. The check helpers print
// their own error line and return false, so a caller just returns. No state is held here between
// commands; what lasts lives in the device: its configuration, the encoder flags, the HFI plot
// stride and the plant's environment.
constexpr float not_a_number = std::numeric_limits<float>::quiet_NaN();

// --- Limits of the arguments ---

// Samples, rounds and steps: the measurements' single-precision sums stop
// counting beyond 2^24.
constexpr unsigned long max_count = foc_controller_t::max_measurement_samples;
// The phase-current offsets sum 12-bit readings in 32 bits.
constexpr unsigned long max_offset_samples = 524288;
// "chrono" times with the chrono timer, whose 32-bit count wraps after
// 2^32 / 280 MHz = 15.3 s.
constexpr float max_chrono_seconds = 15.0f;
// A settling wait between phase steps runs under the input lock, which
// gives the heartbeat one minute.
constexpr unsigned long max_settle_ms = 59999;

// --- The command being executed ---

struct command_t {
    // A command_t owns nothing: it refers to the handler, its device and the parser's own word
    // array, so it must not outlive the call of process_ascii_command that built it, nor a further
    // parse.
    CommandsHandler& handler;
    vorn_mc_t& mc;
    int32_t n;  // words, the command word included
    const std::array<std::string_view, commands::AsciiCommandParser::max_words>& words;

    // The index is not checked here. A caller compares n first, because a slot at or beyond n
    // holds no word of this command.
    std::string_view w(int i) const { return words[static_cast<size_t>(i)]; }
    template <class T>
    T arg(int i) const {
        // T may be a plain number or a unit type such as ampere_t, whose value() the callers then
        // take.
        return vorn::utils::parsef<T>(w(i));
    }
    float number(int i) const { return vorn::utils::parsef<float>(w(i)); }
};

// Range checks alone let an infinity through where a bound is open, as with an acceleration that
// must be above 0; this closes that gap for several arguments at once and refuses NaN too.
bool finite(std::initializer_list<float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// The callers return nothing themselves, so they drop the result and return on the next line.
bool refuse_invalid(const command_t& c) {
    c.handler.print("Invalid argument(s).\n");
    return false;
}

// A count argument within [0, `max`]; an error line otherwise.
bool check_count(const command_t& c, unsigned long value, unsigned long max) {
    // The value is unsigned, so the upper bound is the whole check. 0 passes, which adc_offsets
    // uses to mean "print without sampling".
    if (value <= max) return true;
    c.handler.printf("Invalid count argument: must be in [0-%lu]\n", max);
    return false;
}

// The commands that run the controller need it started: without a stored
// configuration it read, the device starts without it.
bool check_controller(const command_t& c) {
    // Handlers that reach for foc_instance() to drive or measure call this first, so that a
    // refusal comes before the controller is touched.
    if (c.mc.controller_ready) return true;
    c.handler.print("Motor control is not initialized\n");
    return false;
}

// The open-loop vector turns by the speed times the control period; beyond
// half a turn per period it has no direction left.
bool check_openloop_speed(const command_t& c, float erpm) {
    // The vector turns by erpm / 60 / f turns in a control period; setting that to 0.5 gives erpm
    // = 30 x f. At 30 kHz the limit is 900000 e-rpm.
    const float limit = 30.0f * c.mc.get_sampling_frequency_now();
    // The comparison is strict, as exactly half a turn is the same in both directions. It is also
    // false for NaN, which therefore ends in the refusal.
    if (std::fabs(erpm) < limit) return true;
    c.handler.printf("Invalid speed argument: |erpm| must be below %.0f\n", static_cast<double>(limit));
    return false;
}

double d(float value) { return static_cast<double>(value); }

// Seconds as "%dd%2dh%2dm%2ds%3d": days, hours, minutes, seconds, ms.
void print_duration(const command_t& c, float seconds) {
    const double s = static_cast<double>(seconds);
    // A double outside the range of uint64_t must not be converted, so negative, NaN and huge
    // times become 0. The bound leaves room for the factor: 1e15 s are 1e18 ms, below the 1.8e19
    // that 64 bits hold.
    const uint64_t ms = s >= 0.0 && s < 1e15 ? static_cast<uint64_t>(s * 1000.0) : 0;
    // Each unit is the total divided down, less what the next larger unit already shows. 93784.5 s
    // are 93784500 ms: 1 day, 26 % 24 = 2 h, 1563 % 60 = 3 min, 93784 % 60 = 4 s and 500 ms,
    // printed as "1d 2h 3m 4s500".
    c.handler.printf("%dd%2dh%2dm%2ds%3d", static_cast<int>(ms / 86400000), static_cast<int>(ms / 3600000 % 24),
                     static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000));
}

// --- Information ---

void echo(command_t& c) {
    // One word comes back, the first after the command; further words are dropped because the
    // parser has already split the text at the blanks.
    if (c.n > 1) {
        c.handler.print(c.w(1));
    } else {
        c.handler.print("choe\n");
    }
}

void multi_turn(command_t& c) {
    if (c.n > 1) {
        // The check guards the change alone; the query below answers without a started controller.
        if (!check_controller(c)) return;
        // The change is made on a full copy and applied as a whole, so the other members keep
        // their present values. Any number but 0 switches the option on, and a word that is no
        // number switches it off.
        vorn_mc_conf_t next = c.mc.get_configuration();
        next.use_multi_turn_position = c.arg<int>(1) != 0;
        c.mc.set_configuration(reflexio::reflexio_view<const vorn_mc_conf_t>(next));
        return;
    }
    c.handler.printf("multi_turn: %d\n", c.mc.get_configuration().use_multi_turn_position ? 1 : 0);
}

void limits(command_t& c) {
    const vorn_mc_conf_t& conf = c.mc.get_configuration();
    // The temperatures below are the configured hard limits, but the currents come from the
    // device's current_limits and not from the configured maximum.
    const current_limits_t& lim = c.mc.current_limits;
    c.handler.printf(
        "motor temperature: %.2f C\nboard temperature: %.2f C\nmin/max phase current: %.2f/%.2f A\nmin/max bus "
        "current: %.2f/%.2f A\n",
        d(conf.motor_temp_limit_hard.value()), d(conf.board_temp_limit_hard.value()), d(lim.phase_min),
        d(lim.phase_max), d(lim.supply_min), d(lim.supply_max));
}

void stop(command_t& c) {
    // No check_controller stands before the release, so the command gets to release_motor whether
    // or not the controller has been started.
    c.mc.release_motor();
    c.handler.print("Motor stopped\n");
}

void isr_profile(command_t& c) {
    c.handler.printf(
        "ADC sampling duration     : %.3f us\nPWM update duration       : %.3f us\nControl ISR total duration: %.3f "
        "us\n",
        d(c.mc.get_last_adc_meas_duration()), d(c.mc.get_last_tim_update_duration()),
        d(c.mc.get_last_adc_isr_duration()));
}

void ram_profile(command_t& c) {
    c.handler.printf("core free memory : %u bytes\nheap fragments   : %u\nheap free total  : %u bytes\n", 0u, 0u, 0u);
}

void cpu_profile(command_t& c) { commands::print_thread_table(c.handler); }

void beep(command_t& c) {
    // Arguments go by position: to give a volume, the sender must also give the frequency and the
    // duration. Each missing one falls back to its own default.
    const float frequency = c.n > 1 ? c.number(1) : 440.0f;
    const float duration = c.n > 2 ? c.number(2) : 300.0f;
    const float volume = c.n > 3 ? c.number(3) : 0.1f;
    if (volume < 0.0f || volume > 1.0f) c.handler.print("invalid volume arg - must be in [0-1]\n");
    c.mc.say_bip(frequency, duration, volume);
}

void chrono(command_t& c) {
    if (c.n < 2) {
        c.handler.print("missing argument (seconds)\n");
        return;
    }
    const float seconds = c.number(1);
    // The sleep below takes whole seconds, so the limit applies to the truncated value: 15.9 is
    // accepted and sleeps 15 s, 16 is refused. NaN fails the first comparison and is refused as
    // well.
    if (!(seconds >= 0.0f && std::trunc(seconds) <= max_chrono_seconds)) {
        c.handler.printf("Invalid argument (seconds): must be in [0-%.0f]\n", d(max_chrono_seconds));
        return;
    }
    // The watch counts from its construction, so it has to be created directly before the sleep; a
    // print in between would be timed too.
    const chrono_timer::StopWatch watch;
    chThdSleepSeconds(static_cast<int64_t>(seconds));
    // The elapsed time is in microseconds, hence the division by 1000000 for a result in seconds.
    c.handler.printf("internal time elapsed: %.3fs\n", d(watch.time_elapsed() / 1000000.0f));
}

void fault(command_t& c) { c.handler.print(enumatic::to_string(c.mc.get_fault()), "\n"); }

void print_fault_entry(command_t& c, const fault_context_t& entry) {
    // The time goes out first and works as the heading of the entry; the lines after it follow as
    // packets of their own.
    print_duration(c, entry.time.value());
    c.handler.print("Fault            : ", enumatic::to_string(entry.fault));
    c.handler.printf("Motor Current    : %.1f A", d(entry.current.value()));
    c.handler.printf("Motor Curr filt. : %.1f A", d(entry.current_filtered.value()));
    c.handler.printf("Bus Voltage      : %.2f V", d(entry.bus_voltage.value()));
    // The stored duty cycle is a fraction: 0.25 prints as 25.000 %.
    c.handler.printf("Dutycycle        : %.3f %%", d(entry.dutycycle.value() * 100.0f));
    c.handler.printf("e_speed          : %.1f erpm", d(entry.e_speed.value()));
    c.handler.printf("Cycles running   : %d", static_cast<int>(entry.cycles_running));
    c.handler.printf("Board temp       : %.2f C", d(entry.board_temp.value()));
    // The two driver fault words are shown for a power stage fault alone; other fault types leave
    // them out.
    if (entry.fault == FaultType::PowerStage) {
        c.handler.printf("DRV faults 1: 0x%04X 2: 0x%04X", static_cast<unsigned>(entry.drv8353_fault1),
                         static_cast<unsigned>(entry.drv8353_fault2));
    }
    c.handler.print("");
}

void faults(command_t& c) {
    constexpr uint64_t ring = vorn_mc_t::fault_history_size;
    const uint64_t counter = c.mc.fault_history_counter;
    // The counter goes on counting once the ring is full, while the ring keeps the newest entries,
    // so the smaller of the two is what can still be read.
    const uint64_t held = std::min(counter, ring);
    // A count that is no number asks for every entry.
    unsigned long wanted = held;
    if (c.n > 1) vorn::utils::sscanf(c.w(1), wanted);
    // Asking for more entries than are held gives those held, which also keeps held - shown below
    // from wrapping under 0.
    const uint64_t shown = std::min<uint64_t>(wanted, held);
    if (counter == 0) {
        c.handler.print("No faults since startup\n");
        return;
    }
    c.handler.print("Faults since startup:\n");
    // Oldest first: from slot 0 while the ring fills, then from the slot
    // after the newest.
    const uint64_t first = counter < ring ? 0 : counter % ring;
    const auto& history = c.mc.get_fault_history();
    // Skipping the first held - shown entries leaves the newest ones. With a ring of 8 and a
    // counter of 11, held is 8 and first is 3; a request for 2 runs k from 6 to 7 and reads slots
    // 1 and 2, and slot 2 is the newest, since 10 % 8 = 2.
    for (uint64_t k = held - shown; k < held; ++k)
        print_fault_entry(c, history[(first + k) % ring]);
}

void uptime(command_t& c) { print_duration(c, c.mc.get_uptime()); }

void comm_state(command_t& c) { c.mc.print_comm_state(); }

void adc(command_t& c) {
    const ADCAdapter& adapter = c.mc.adcAdapter();
    const float vrefint = adapter.read_calibrated_vrefint().value();
    c.handler.printf("Input voltage: %.4f", d(c.mc.read_input_voltage()));
    c.handler.printf("vrefint      : %.4f", d(vrefint));
    // The internal reference voltage is known, so its raw reading gives the scale of the
    // converter: reference = vrefint x full scale / reading. With 1.2 V, a full scale of 4095 and
    // a reading of 1489 the result is about 3.30 V.
    c.handler.printf("vrefext      : %.4f\n",
                     d(vrefint * hw::board::adc_full_scale / static_cast<float>(adapter.group(2)[2])));
}

void temp(command_t& c) {
    c.handler.printf("MCU temperature  : %.2f C", d(c.mc.temp_mcu_filtered()));
    c.handler.printf("Motor temperature: %.2f C", d(c.mc.temp_motor_filtered()));
    c.handler.printf("Board temperature: %.2f C", d(c.mc.temp_fet_filtered()));
}

void e_speed(command_t& c) { c.handler.printf("Electrical speed: %.2f rpm\n", d(c.mc.get_e_speed())); }

// The command is not used: print_state gets no handler and prints by its own path.
void tim(command_t&) { hw::timer::print_state(); }

void vbus(command_t& c) { c.handler.printf("Input voltage: %.2fV\n", d(c.mc.read_input_voltage())); }

void control_state(command_t& c) {
    c.mc.print_control_state();
    c.handler.print(" ");
}

void hw_status(command_t& c) {
    constexpr std::string_view label = CommandsHandler::firmware_label;
    // The hardware name is the part of the label before the first '|'. Without a '|', find returns
    // npos and substr yields the whole label.
    const std::string_view hardware = label.substr(0, label.find('|'));
    // A string_view into the label is not zero-terminated at its end, so the length has to go
    // along through "%.*s".
    c.handler.printf("Hardware: %.*s", static_cast<int>(hardware.size()), hardware.data());
    c.handler.printf("Compiler: %s", "GCC10.2.1");
    // The line below reads 12 bytes, the 96-bit unique device id of an STM32.
    const uint8_t* id = hw::getSTM32_UUID();
    c.handler.printf("UUID: %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X", id[0], id[1], id[2], id[3],
                     id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11]);
    c.handler.print(" ");
}

// --- Measurements ---

void measure_res(command_t& c) {
    if (c.n < 2) {
        c.handler.print("This command requires one argument.\n");
        return;
    }
    const float current = c.number(1);
    // Samples are control ticks counted by the controller, not milliseconds. The default stands
    // when no second argument is given.
    unsigned long samples = 2000;
    if (c.n > 2) vorn::utils::sscanf(c.w(2), samples);
    const vorn_mc_conf_t conf = c.mc.get_configuration();
    // The test is written as the negation of the valid range, so that NaN, for which each
    // comparison is false, is refused too. The upper end is the configured phase maximum.
    if (!(current > 0.0f && current <= conf.phase_current_max.value())) {
        c.handler.print("Invalid current argument\n");
        return;
    }
    // The || stops at the first failed check, so the sender gets one error line and not two.
    if (!check_count(c, samples, max_count) || !check_controller(c)) return;
    // The result can be dropped, because measure_resistance prints the averages, the resistance
    // and the cause of a failure itself.
    c.mc.foc_instance().measure_resistance(current, samples);
}

void measure_ind(command_t& c) {
    if (c.n < 2) {
        c.handler.print("This command requires one argument.\n");
        return;
    }
    const float duty = c.number(1);
    // A round takes 10 ms in measure_inductance, so the default of 40 lasts about 0.4 s after the
    // start of the injection.
    const unsigned long rounds = c.n > 2 ? c.arg<unsigned long>(2) : 40;
    if (!(duty > 0.0f && duty < 0.9f)) {
        c.handler.print("Invalid argument(s).\n");
        return;
    }
    if (!check_count(c, rounds, max_count) || !check_controller(c)) return;
    float ripple = 0.0f;
    float lq_ld_diff = 0.0f;
    // A failed measurement returns NaN before it writes through the two pointers; the line below
    // then shows nan for the inductance and the initial 0 for the others.
    const float inductance = c.mc.foc_instance().measure_inductance(duty, rounds, &ripple, &lq_ld_diff);
    c.handler.printf("Inductance: %.2f uH, lq_ld_diff: %.2f uH (%.2f A)\n", d(inductance), d(lq_ld_diff), d(ripple));
}

void measure_res_ind(command_t& c) {
    if (!check_controller(c)) return;
    // NaN marks a value that was not measured. The resistance and inductance are assigned in every
    // case, but lq_ld_diff keeps its NaN when the final inductance run fails.
    float resistance = not_a_number;
    float inductance = not_a_number;
    float lq_ld_diff = not_a_number;
    // The call returns true on every path, so a failure shows as nan in the lines below. The 2000
    // samples serve the final resistance run; the final inductance run gets a tenth of them, 200
    // rounds or about 2 s. Nothing is written to the configuration.
    c.mc.foc_instance().measure_res_ind(resistance, inductance, &lq_ld_diff, 2000);
    c.handler.printf("Resistance: %.6f ohm", d(resistance));
    c.handler.printf("Inductance: %.2f uH (Lq-Ld: %.2f uH)\n", d(inductance), d(lq_ld_diff));
}

void measure_flux_linkage(command_t& c) {
    if (c.n != 2) {
        c.handler.print("This command requires one argument.\n");
        return;
    }
    const float duty = c.number(1);
    // The comparison refuses NaN, zero and negative duties; isfinite adds infinity, which would
    // pass the comparison.
    if (!(duty > 0.0f && std::isfinite(duty))) {
        refuse_invalid(c);
        return;
    }
    if (!check_controller(c)) return;
    // This blocks for about 2 s: a ramp of 100 steps of 10 ms, then 1000 samples 1 ms apart.
    c.handler.printf("Flux linkage: %.4f mWb\n", d(mc_calib::measure_flux_linkage(duty)));
}

void measure_flux_linkage_openloop(command_t& c) {
    if (c.n != 6) {
        c.handler.print("This command requires five arguments: curr, duty, erpm/s, R, L.\n");
        return;
    }
    const float current = c.number(1);
    const float duty = c.number(2);
    const float accel = c.number(3);
    // The fourth argument is in milliohm and the calibration expects ohm: 50 becomes 0.05. The
    // inductance is passed on in microhenry as typed.
    const float resistance = c.number(4) / 1000.0f;
    const float inductance = c.number(5);
    const float max_current = c.mc.get_configuration().phase_current_max.value();
    // The bounds follow from the run. The spin-up adds accel to the speed on every pass, so
    // without a positive value it would not speed up. The coasting phase stops sampling once the
    // output duty is below 0.02, so the spin-up has to aim above that.
    if (!finite({current, duty, accel, resistance, inductance}) || !(current > 0.0f && current <= max_current) ||
        !(accel > 0.0f) || !(duty > 0.02f) || !(resistance >= 0.0f) || !(inductance >= 0.0f)) {
        refuse_invalid(c);
        return;
    }
    if (!check_controller(c)) return;
    // Sent ahead because the run blocks for many seconds: more than 2 s of settling, a spin-up of
    // up to about 15 s and 10000 samples a tick apart.
    c.handler.print("Measuring flux linkage...");
    float driven = 0.0f;
    // The calibration leaves this untouched when it gets no coasting sample, so it must start at a
    // defined value; the reply then shows 0 next to a count of 0.
    float coasting = 0.0f;
    int samples = 0;
    // False means a fault that persisted at the start or a failed spin-up, and the spin-up has
    // then printed its cause. The previous configuration is applied again in either case.
    if (mc_calib::measure_flux_linkage_openloop(current, duty, accel, resistance, inductance, driven, coasting,
                                                samples)) {
        c.handler.printf(
            "Flux linkage            : %.7f mWb\nFlux Linkage (undriven) : %.7f mWb\nUndriven samples        : %d\n",
            d(driven), d(coasting), samples);
    } else {
        c.handler.print("Detection failed\n");
    }
}

// --- Open loop ---

void openloop(command_t& c) {
    if (c.n != 3) {
        c.handler.print("This command requires two arguments.\n");
        return;
    }
    const float current = c.arg<ampere_t>(1).value();
    const float erpm = c.arg<rpm_t>(2).value();
    if (!finite({current, erpm})) {
        refuse_invalid(c);
        return;
    }
    if (!check_controller(c) || !check_openloop_speed(c, erpm)) return;
    // The call sets the vector and returns; the controller keeps turning it after the command has
    // ended. The stop command releases the motor.
    c.mc.foc_instance().set_openloop(current, erpm);
}

void openloop_duty(command_t& c) {
    if (c.n != 3) {
        c.handler.print("This command requires two arguments.\n");
        return;
    }
    const float duty = c.arg<dutycycle_t>(1).value();
    const float erpm = c.arg<rpm_t>(2).value();
    if (!finite({duty, erpm})) {
        refuse_invalid(c);
        return;
    }
    // The speed limit is the same as for openloop, because it depends on the angle step per
    // control period and not on what sets the amplitude.
    if (!check_controller(c) || !check_openloop_speed(c, erpm)) return;
    c.mc.foc_instance().set_openloop_duty(duty, erpm);
}

void rotor_lock_openloop(command_t& c) {
    if (c.n != 4) {
        c.handler.print("This command requires two arguments.\n");
        return;
    }
    // A current above the phase maximum is lowered to it instead of refused. NaN survives std::min
    // in this argument order, so the check below still catches it.
    const float current = std::min(c.arg<ampere_t>(1).value(), c.mc.get_configuration().phase_current_max.value());
    const float degrees = c.number(2);
    if (!finite({current, degrees})) {
        refuse_invalid(c);
        return;
    }
    if (!check_controller(c)) return;
    // Any finite angle is accepted and brought into the normalized range first. The leading :: is
    // needed, as a plain utils would mean vorn::utils here.
    const float angle = ::utils::normalized_angle(::degree_t(degrees)).value();
    foc_controller_t& controller = c.mc.foc_instance();
    // A third argument other than 0 starts HFI tracking before the fixed vector is set.
    if (c.arg<int>(3) != 0) controller.set_track_hfi(0, false);
    controller.set_openloop_phase(current, angle);
}

// --- HFI ---

void track_hfi(command_t& c) {
    if (!check_controller(c)) return;
    foc_controller_t& controller = c.mc.foc_instance();
    // A running detection is not restarted. This comes before the arguments are read, so the
    // command then ends without a reply even if its count is out of range.
    if (controller.get_control_mode() == ControlMode::TrackHFI) return;
    const unsigned long samples = c.n > 1 ? c.arg<unsigned long>(1) : 0;
    if (!check_count(c, samples, max_count)) return;
    const bool set = c.n > 2 && c.arg<int>(2) != 0;
    controller.set_track_hfi(samples, set);
}

void plot_hfi(command_t& c) {
    // The reference goes to the controller's own member, so the assignments below take effect
    // directly, without a configuration change.
    int32_t& stride = c.mc.foc_instance().hfi_plot_stride;
    if (c.n > 1) {
        stride = c.arg<int>(1);
    } else {
        // Without an argument the command toggles: 0 becomes -1, and any other stride, a positive
        // one included, becomes 0.
        stride = stride == 0 ? -1 : 0;
    }
    c.handler.printf("plot hfi %d", static_cast<int>(stride));
}

// --- ADC ---

void print_adc_offsets(const command_t& c) {
    // The offsets are read from the adapter at each call, which lets adc_offsets print them before
    // and after a recalibration with the same function.
    const ADCAdapter& adapter = c.mc.adcAdapter();
    const phase_adc_offsets_t& i = adapter.current_offsets;
    const phase_adc_offsets_t& v = adapter.voltage_offsets;
    c.handler.printf("current offsets: %d %d %d\n", i.offset_u, i.offset_v, i.offset_w);
    c.handler.printf("voltage offsets: %d %d %d\n", v.offset_u, v.offset_v, v.offset_w);
}

void adc_offsets(command_t& c) {
    // 0 stands for "print the offsets and change nothing", which is also what the command does
    // without an argument.
    unsigned long samples = 0;
    if (c.n > 1) vorn::utils::sscanf(c.w(1), samples);
    // At the limit, 524288 readings of at most 4095 add up to 2146959360, just below 2^31, so the
    // sum fits even a signed 32-bit integer.
    if (!check_count(c, samples, max_offset_samples)) return;
    // The old offsets go out before the recalibration replaces them, so the sender can compare
    // both sets.
    print_adc_offsets(c);
    if (samples == 0) return;
    // The offsets are sampled in the timer's interrupt.
    if (!hw::timer::is_started()) {
        c.handler.print("offset recalibration needs the PWM timer running\n");
        return;
    }
    c.mc.adcAdapter().calibrate_phase_adc_offsets(samples);
    c.handler.printf("offset recalibration (%d samples):", static_cast<int>(samples));
    print_adc_offsets(c);
}

// --- The firmware's plant copy ---

void activate_motor_model(command_t& c) {
    if (!check_controller(c)) return;
    env_state_t& env = c.mc.motor_model().env;
    // Missing arguments take the plant's present values, so that one check below covers the
    // complete set, whether typed or kept.
    const float load = c.n > 1 ? c.number(1) : env.external_load.value();
    // The argument is in kg m2 and the plant stores g cm2, with 1 g cm2 = 1e-7 kg m2: 0.00002 is
    // stored as 200.
    const float inertia = c.n > 2 ? c.number(2) : env.inertia.value() * 1e-7f;
    const float supply = c.n > 3 ? c.number(3) : env.v_supply.value();
    // A plant without inertia accelerates without bound.
    if (!finite({load, inertia, supply}) || !(inertia > 0.0f)) {
        refuse_invalid(c);
        return;
    }
    // The plant is written after all values have passed, so a refused command leaves it as it was.
    // Members without an argument are skipped, which spares the inertia a rounding trip through
    // both conversions.
    if (c.n > 1) env.external_load = newton_meter_t(load);
    if (c.n > 2) env.inertia = gram_cm2_t(inertia * 1e7f);
    if (c.n > 3) env.v_supply = volt_t(supply);
    if (c.n > 4) c.handler.print("expects at most 3 arguments");
    // The plant takes over the device's present phase before it is connected, so that the angle
    // does not jump at the moment of the switch.
    c.mc.motor_model().set_phase(radian_t(c.mc.get_phase()));
    c.mc.motor_model_connect();
    c.handler.print("virtual motor connected");
}

void deactivate_motor_model(command_t& c) {
    c.mc.motor_model_disconnect();
    c.handler.print("virtual motor disconnected\n");
}

// --- Encoder ---

void encoder_detect(command_t& c) {
    // The first word selects the variant. encoder_detect finds ratio and offset, a word beginning
    // with encoder_detect_set also applies the offset, encoder_detect_ratio stops after the ratio,
    // and encoder_detect_offset takes the ratio from the configuration. Another word with the same
    // prefix passes the argument checks and then ends without a result, because ok stays false.
    const std::string_view word = c.w(0);
    // These start as NaN so that a value the chosen variant does not measure prints as nan instead
    // of a plausible 0.
    float angle = not_a_number;
    const float reverse_angle = not_a_number;
    float ratio = not_a_number;
    if (!c.mc.encoder().is_configured()) c.handler.print("Encoder not enabled.\n");
    if (c.n < 2) {
        c.handler.print("This command requires one argument.\n");
        return;
    }
    const float current = c.arg<ampere_t>(1).value();
    if (!(current > 0.0f && current <= c.mc.get_configuration().phase_current_max.value())) {
        refuse_invalid(c);
        return;
    }
    // The settling time and the step count are optional; without them the detection runs with 400
    // ms and 0 steps.
    unsigned long settle_ms = 400;
    unsigned long steps = 0;
    if (c.n >= 3) {
        settle_ms = c.arg<unsigned long>(2);
        steps = c.n > 3 ? c.arg<unsigned long>(3) : 0;
    }
    if (settle_ms > max_settle_ms) {
        c.handler.printf("Invalid settle time argument: must be in [0-%lu] ms\n", max_settle_ms);
        return;
    }
    if (!check_count(c, steps, max_count) || !check_controller(c)) return;

    foc_controller_t& controller = c.mc.foc_instance();
    const bool detect = word == "encoder_detect";
    const bool set = word.starts_with("encoder_detect_set");
    bool ok = false;
    if (detect || set || word == "encoder_detect_ratio") ok = controller.encoder_detect_ratio(current, true, ratio);
    // The offset detection needs the ratio found just before, so ok && skips it when that step has
    // failed.
    if (detect || set) ok = ok && controller.encoder_detect_offset(current, true, angle, ratio, settle_ms, steps);
    if (word == "encoder_detect_offset") {
        // The offset alone turns one encoder turn of the configured ratio.
        ratio = vorn_mc_t::encoder_e_ratio(c.mc.get_configuration());
        ok = controller.encoder_detect_offset(current, true, angle, ratio, settle_ms, steps);
    }
    if (!ok) return;
    ::degree_t mid(angle);
    ::utils::normalize_sum(mid, ::degree_t(reverse_angle), ::degree_t(angle));
    c.handler.printf("Ratio     : %.2f", d(ratio));
    c.handler.printf("Offset    : %.2f", d(angle));
    c.handler.printf("Offset rev: %.2f", d(reverse_angle));
    c.handler.printf("Offset mid: %.2f\n", d(mid.value() / 2.0f));
    if (set) {
        // One offset comes out of both directions; no detection measures a
        // separate reverse offset, so that member stays as it is.
        vorn_mc_conf_t next = c.mc.get_configuration();
        // The offset alone is taken over into the configuration; the ratio is just printed.
        next.encoder_e_offset = ::degree_t(angle);
        c.mc.set_configuration(reflexio::reflexio_view<const vorn_mc_conf_t>(next));
    }
}

// Records raw encoder data without driving the motor, so the shaft has to be turned from outside
// during the recording. The countdown gives time to start that.
void manual_icmu_recording(command_t& c, uint64_t count) {
    EncoderAdapter& encoder = c.mc.encoder();
    c.handler.print("Entering in manual calibration mode");
    c.handler.print("Raw data record will start in 3 seconds...");
    chThdSleepSeconds(1);
    c.handler.print("2 seconds...");
    chThdSleepSeconds(1);
    c.handler.print("1 seconds...");
    // The switch comes before the last second of the countdown, so the encoder has been in raw
    // mode for a second when the first sample is taken.
    encoder.switch_to_calibration_mode();
    chThdSleepSeconds(1);
    c.handler.print("Starting sampling");
    // One packet follows each 100 us sleep: the 24960 samples of the default 3 turns take at least
    // 2.5 s.
    for (uint64_t k = 0; k < count; ++k) {
        chThdSleepMicroseconds(100);
        c.handler.send_icmu_raw_data();
    }
    // The raw tracks carry no position, so the encoder must go back to normal mode before anything
    // relies on its angle again.
    encoder.switch_to_normal_mode();
    c.handler.print("End of sampling");
}

void calibrate_icmu_encoder(command_t& c) {
    const float turns = c.n > 1 ? c.number(1) : 3.0f;
    // A turn counts as 64 x 130 = 8320 readings: 3 turns ask for 24960, and a fraction of a
    // reading is cut off.
    const float count = std::trunc(turns * 64.0f * 130.0f);
    // The range is checked while the count is still a float, because converting a negative, NaN or
    // too large value to an integer is undefined. The error line gives the limit in turns, the
    // unit of the argument.
    if (!(count >= 0.0f && count <= static_cast<float>(max_count))) {
        c.handler.printf("Invalid argument (turns): must be in [0-%.1f]\n",
                         d(static_cast<float>(max_count) / (64.0f * 130.0f)));
        return;
    }
    // Manual mode branches off before check_controller, since it reads the encoder and does not
    // drive the motor.
    if (c.n >= 3 && c.w(2) == "manual") {
        manual_icmu_recording(c, static_cast<uint64_t>(count));
        return;
    }
    if (!check_controller(c)) return;
    c.handler.print("Starting calibration in automatic mode");
    // The return value is not needed: when the motor does not reach its duty, calibrate_encoder
    // prints that itself.
    mc_calib::calibrate_encoder(static_cast<uint64_t>(count));
}

void encoder_reinit(command_t& c) {
    const vorn_mc_conf_t& conf = c.mc.get_configuration();
    EncoderAdapter& encoder = c.mc.encoder();
    // The encoder is shut down first and then started with the sensor type and iC-MU settings of
    // the live configuration, so settings changed since the last start take effect here.
    encoder.deinit();
    encoder.init(conf.position_sensor, conf.icmu_config);
}

void encoder_status(command_t& c) {
    const EncoderAdapter& encoder = c.mc.encoder();
    c.handler.printf("latest acquisition took: %.2f us", d(encoder.get_acquisition_time()));
    c.handler.printf("SPI error counter: %d", static_cast<int>(encoder.get_read_failures()));
    // This is the offset the controller holds, in degrees, and not the member of the
    // configuration.
    c.handler.printf("Effective offset: %.2f deg", d(c.mc.get_controller().encoder_e_offset));
}

void encoder_init_status(command_t& c) {
    // The index points into the encoder's list of configuration results. The table picks 9 of
    // them, with a gap from 6 to 29, so the position in the table is not the index.
    struct entry_t {
        const char* format;
        size_t index;
    };
    // Each format is handed to printf with a single string, so a new entry needs exactly one %s
    // and an index that lies within the results.
    static constexpr entry_t entries[] = {
        {"Encoder revision: ......................... %s", 0},  {"Bias current step: ........................ %s", 1},
        {"Rotative target type configured: .......... %s", 2},  {"Target poles number set: .................. %s", 3},
        {"Encder output as absolute position mode: .. %s", 4},  {"Automatic allowed: ........................ %s", 5},
        {"Errors accumulated status set: ............ %s", 30}, {"CRC calculated with calibration parameters: %s", 31},
        {"Absolute interface reset: ................. %s", 32},
    };
    const auto& results = c.mc.encoder().get_configuration_results();
    c.handler.print("IcHaus initialization status:");
    for (const entry_t& e : entries)
        c.handler.printf(e.format, results[e.index] == 0 ? "OK" : "NOK");
}

void encoder_error_status(command_t& c) {
    struct bit_t {
        unsigned bit;
        std::string_view text;
    };
    // The table order is the order of the output: the low byte from bit 7 down, then bits 12 to 8.
    // A status of 0x0081 prints CRC_ERROR and then CMD_EXE. Bits 13 to 15 have no text, so one of
    // them alone gives just the heading.
    static constexpr bit_t bits[] = {
        {7, "CRC_ERROR: Invalid check sum internal RAM"},
        {6, "EPR_ERROR: No EEPROM detected"},
        {5, "MT_ERROR: Multiturn communication error"},
        {4, "MT_CTR: Multiturn consistency error"},
        {3, "NON_CTR: Period consistency error"},
        {2, "FRQ_ABZ: Excessive signal frequency for ABZ-converter"},
        {1, "FRQ_CNV: Excessive signal frequency for internal 12 bit converter"},
        {0, "CMD_EXE: Command execution in progress"},
        {12, "STUP: Error occur during iC-MU start up"},
        {11, "AN_MAX: Nonius signal error (clipping)"},
        {10, "AN_MIN: Nonius signal error (poor level)"},
        {9, "AM_MAX: Master signal error (clipping)"},
        {8, "AM_MIN: Master signal error (poor level)"},
    };
    // The status is read once, so that the lines printed belong to the same moment.
    const uint16_t errors = c.mc.encoder().get_icmu_errors();
    c.handler.print("iC-MU status:");
    if (errors == 0) {
        c.handler.print("No icmu error");
        return;
    }
    for (const bit_t& b : bits)
        if ((errors >> b.bit) & 1u) c.handler.print(b.text);
}

void encoder_reset_errors(command_t& c) {
    c.mc.encoder().reset_errors();
    c.handler.print("Encoder_errors reset");
}

void encoder_accumulated_mode(command_t& c) {
    EncoderAdapter& encoder = c.mc.encoder();
    if (c.n > 1) {
        encoder.accumulate_errors = c.arg<unsigned char>(1) != 0;
        return;
    }
    c.handler.printf("Accumulated mode is %s", encoder.accumulate_errors ? "set" : "cleared");
}

void ignore_enc_fault(command_t& c) {
    EncoderAdapter& encoder = c.mc.encoder();
    if (c.n > 1) {
        // The two check selections are left alone, so ignoring faults and then clearing this flag
        // returns to the selection that was active before.
        encoder.ignore_faults = c.arg<unsigned char>(1) != 0;
        return;
    }
    c.handler.printf("ENCODER mc_fault is %sraised upon encoder error.", encoder.ignore_faults ? "NOT " : "");
}

// Both check switches share the answer to 0: no fault at all.
void check_only(command_t& c, bool nonius, bool relative, bool set_only, std::string_view only_text) {
    EncoderAdapter& encoder = c.mc.encoder();
    if (c.n > 1) {
        // The two callers pass opposite values for nonius and relative, so choosing one check
        // clears the other. Fault raising is switched on as well, since a selection would have no
        // effect while faults are ignored.
        if (c.arg<unsigned char>(1) != 0) {
            encoder.ignore_faults = false;
            encoder.nonius_check_only = nonius;
            encoder.relative_check_only = relative;
            return;
        }
        // 0 clears both selections too, so none is left over when fault raising is switched on
        // again later with ignore_enc_fault.
        encoder.ignore_faults = true;
        encoder.nonius_check_only = false;
        encoder.relative_check_only = false;
        c.handler.print("mc_fault no longer raised upon icmu errors");
        return;
    }
    c.handler.print(set_only ? only_text : "All iC-MU error raise an mc_fault");
}

void encoder_nonius_check(command_t& c) {
    check_only(c, true, false, c.mc.encoder().nonius_check_only, "NON_CTR error only raises an mc_fault");
}

void encoder_relative_check(command_t& c) {
    check_only(c, false, true, c.mc.encoder().relative_check_only, "A[N|M]_[MIN|MAX] only raises an mc_fault");
}

// --- CAN ---

void print_can_init_result(const command_t& c) {
    // The result is read back from the adapter after init, so the line reports the state reached
    // and not the one requested.
    c.handler.print(c.mc.canAdapter().is_configured() ? "CAN periph initialized" : "/!\\ CAN periph NOT initialized!");
}

void can_init(command_t& c) {
    if (c.n < 2) {
        c.handler.print("missing controller_id arg");
        return;
    }
    // Read as a signed int, so that negative and too large ids are seen and refused before the
    // cast to the controller id could cut them to 8 bits.
    const int id = c.arg<int>(1);
    if (id < 0 || id > 255) {
        c.handler.print("Invalid controller_id arg: must be in [0-255]\n");
        return;
    }
    // The second argument is the automatic retransmission, the setting can_autoretransmission_mode
    // toggles; can_init therefore switches it on each time.
    c.mc.canAdapter().init(static_cast<::comm::can::ControllerID>(id), true);
    print_can_init_result(c);
}

void can_basic_frame(command_t& c) {
    // Sending needs an initialized peripheral, so without one the command answers with an error
    // instead of transmitting.
    if (c.mc.canAdapter().is_configured()) {
        ::comm::can::transmit_basic_frame();
        return;
    }
    c.handler.print("/!\\ CAN periph NOT initialized!");
}

void can_autoretransmission_mode(command_t& c) {
    ::comm::can::CANAdapter& can = c.mc.canAdapter();
    // The mode is changed by initializing the peripheral again with the opposite of its present
    // setting; the last line reads it back to show what is now in force.
    can.init(1, !can.autoretry_on_error());
    print_can_init_result(c);
    c.handler.printf("autoretransmission mode is : %d", can.autoretry_on_error() ? 1 : 0);
}

// --- Help ---

void help(command_t& c) {
    // This text is kept by hand, apart from command_table: a command added there does not show up
    // here until its lines are added as well.
    static constexpr std::string_view lines[] = {
        "Valid commands are:",
        "help",
        "  Show this help",
        "echo",
        "  Print choe here to see if the reply works",
        "stop",
        "  Stop the motor",
        "isr_profile",
        "  Show timing for the interrupt-based control logic",
        "ram_profile",
        "  Show memory usage",
        "cpu_profile",
        "  Show threads usage",
        "fault",
        "  Prints the current fault code",
        "faults",
        "  Prints all stored fault codes and conditions when they arrived",
        "e_speed",
        "  Prints the current electrical speed",
        "tim",
        "  Prints pwm and sample timers settings",
        "vbus",
        "  Prints the bus voltage",
        "encoder_detect [current]",
        "  Run the motor at 1Hz on open loop and compute encoder settings",
        "measure_res [current]",
        "  Lock the motor with a current and calculate its resistance",
        "measure_ind [duty]",
        "  Send short voltage pulses, measure the current and calculate the motor inductance",
        "measure_res_ind",
        "  Measure the motor resistance and inductance with an incremental adaptive algorithm.",
        "measure_flux_linkage [duty]",
        "  Run the motor with FOC and measure the flux linkage.",
        "foc_state",
        "  Print some FOC state variables.",
        "hw_status",
        "  Print some hardware status information.",
        "openloop [current] [erpm]",
        "  Create an open loop rotating current vector.",
        "encoder_reinit",
        "  Reinitialize encoder",
        "encoder_status",
        "encoder_init_status",
        "encoder_error_status",
        "encoder_reset_errors",
        "encoder_accumulated_mode [0|1]",
        "ignore_enc_fault [0|1]",
        "encoder_nonius_check [0|1]",
        "encoder_relative_check [0|1]",
    };
    for (const std::string_view line : lines)
        c.handler.print(line);
}

// --- Dispatch ---

struct entry_t {
    // The word is compared as a whole. The handler returns nothing, because it sends its answers
    // and errors itself.
    std::string_view word;
    void (*run)(command_t&);
};

// In the order the words are compared; the words beginning with
// "encoder_detect" are handled between "vbus" and "calibrate_icmu_encoder".
constexpr entry_t command_table[] = {
    {"echo", echo},
    {"multi_turn", multi_turn},
    {"limits", limits},
    {"stop", stop},
    {"isr_profile", isr_profile},
    {"ram_profile", ram_profile},
    {"cpu_profile", cpu_profile},
    {"beep", beep},
    {"bip", beep},
    {"chrono", chrono},
    {"fault", fault},
    {"faults", faults},
    {"uptime", uptime},
    {"comm", comm_state},
    {"adc", adc},
    {"temp", temp},
    {"e_speed", e_speed},
    {"tim", tim},
    {"vbus", vbus},
    {"calibrate_icmu_encoder", calibrate_icmu_encoder},
    {"encoder_reinit", encoder_reinit},
    {"encoder_status", encoder_status},
    {"encoder_init_status", encoder_init_status},
    {"encoder_error_status", encoder_error_status},
    {"encoder_reset_errors", encoder_reset_errors},
    {"track_hfi", track_hfi},
    {"plot_hfi", plot_hfi},
    {"encoder_accumulated_mode", encoder_accumulated_mode},
    {"ignore_enc_fault", ignore_enc_fault},
    {"encoder_nonius_check", encoder_nonius_check},
    {"encoder_relative_check", encoder_relative_check},
    {"measure_res", measure_res},
    {"measure_ind", measure_ind},
    {"measure_res_ind", measure_res_ind},
    {"measure_flux_linkage", measure_flux_linkage},
    {"measure_flux_linkage_openloop", measure_flux_linkage_openloop},
    {"control_state", control_state},
    {"hw_status", hw_status},
    {"openloop", openloop},
    {"openloop_duty", openloop_duty},
    {"rotor_lock_openloop", rotor_lock_openloop},
    {"adc_offsets", adc_offsets},
    {"can_init", can_init},
    {"can_basic_frame", can_basic_frame},
    {"can_autoretransmission_mode", can_autoretransmission_mode},
    {"activate_motor_model", activate_motor_model},
    {"deactivate_motor_model", deactivate_motor_model},
    {"help", help},
};

}  // namespace

void CommandsHandler::process_ascii_command(std::string_view command) {
    command_parser.parse(command);
    // This has to run before the count is tested, so that a word it drops no longer counts as a
    // command.
    command_parser.drop_closing_zero_word();
    // The return also protects the code below, which reads word 0 without a check.
    if (command_parser.word_count == 0) {
        print("No command received\n");
        return;
    }
    command_t c{*this, mc, command_parser.word_count, command_parser.words};
    const std::string_view word = c.w(0);
    // The prefix is tested ahead of the table because one function serves the whole family. A
    // table entry beginning with encoder_detect would therefore not be reached.
    if (word.starts_with("encoder_detect")) {
        encoder_detect(c);
        return;
    }
    // A linear search for an exact match, so fault does not run faults, and capital letters do not
    // match. The first hit ends the search; if a word stood in the table twice, the later entry
    // would be dead.
    for (const entry_t& entry : command_table) {
        if (entry.word == word) {
            entry.run(c);
            return;
        }
    }
    mc.printer().print(word, ": invalid command.\nType help for a command list\n");
}

}  // namespace vorn
