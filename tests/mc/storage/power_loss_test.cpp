// Power loss during configuration stores. For a random sequence of stores on
// a simulated device, power is cut at each write step in turn (a program or
// erase of its flash); the device restarts, and what the store reads back must
// be the configuration before or after the interrupted store, whole: never a
// mixture and never nothing. Half of the runs lose power a second time soon
// after the restart, which may hit the start-up recovery of a page swap. The
// sequence starts close to a full page, so that one store in it swaps pages.
//
// VORN_POWER_LOSS_SEEDS sets the number of random sequences (default 12). Seeds run side
// by side: most of a trial is hand-overs between the test's thread and the simulation's.
#include "tests/mock/flash_fixtures.hpp"

#include "comm/records/vorn_mc_conf.hpp"
#include "mc/hw/sys_lock_scope.hpp"
#include "mc/storage/conf_store.hpp"
#include "mc/storage/eeprom.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vorn::testing {
namespace {

using conf_t = vorn_mc_conf_t;

bool same_image(const conf_t& a, const conf_t& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Members spread over the 21 chunks of the image, the ADC offsets among them.
const std::vector<std::function<void(conf_t&, std::mt19937&)>>& mutations() {
    static const std::vector<std::function<void(conf_t&, std::mt19937&)>> all = {
        [](conf_t& c, std::mt19937& r) { c.phase_current_max = ampere_t(float(r() % 1000) / 10.0f); },
        [](conf_t& c, std::mt19937& r) { c.motor_speed_max = rpm_t(float(r() % 100000)); },
        [](conf_t& c, std::mt19937& r) { c.board_temp_limit_soft = celsius_t(float(r() % 120)); },
        [](conf_t& c, std::mt19937& r) { c.max_motor_power = watt_t(float(r() % 500)); },
        [](conf_t& c, std::mt19937& r) { c.phase_adc_offsets[r() % 3] = int32_t(1900 + r() % 300); },
        [](conf_t& c, std::mt19937& r) { c.vorn_name[r() % 32] = char('a' + r() % 26); },
        [](conf_t& c, std::mt19937& r) { c.heartbeat_timeout = millisecond_t(float(r() % 5000)); },
        [](conf_t& c, std::mt19937& r) { c.hfi_gain = hertz_t(float(r() % 100) / 10.0f); },
        [](conf_t& c, std::mt19937& r) { c.position_kd_proc = second_t(float(r() % 100) / 1000.0f); },
        [](conf_t& c, std::mt19937& r) { c.pole_pairs = uint8_t(1 + r() % 30); },
    };
    return all;
}

// The configurations to store in turn: unchanged ones, one member, several,
// and every member at once.
std::vector<conf_t> store_sequence(std::mt19937& random, const conf_t& first, size_t count) {
    std::vector<conf_t> sequence;
    conf_t conf = first;
    for (size_t i = 0; i < count; ++i) {
        const unsigned kind = random() % 4;
        const size_t changes = kind == 0 ? 0 : kind == 1 ? 1 : kind == 2 ? 2 + random() % 4 : mutations().size() * 2;
        for (size_t k = 0; k < changes; ++k) {
            mutations()[random() % mutations().size()](conf, random);
        }
        sequence.push_back(conf);
    }
    return sequence;
}

// What the firmware did, shared with the test thread.
struct run_log_t {
    struct boot_t {
        bool init_ok = false;
        bool read_ok = false;
        conf_t read;
        size_t next = 0;  // the store in progress, or the next one
    };

    std::mutex mutex;
    std::vector<boot_t> boots;
    size_t next = 0;
    bool done = false;
    bool failed = false;  // a store or the final read failed
    conf_t final_read;
};

// Stores the sequence from where the log says, recording what every start
// reads; after the first restart, arms `second_cut` when it is set.
std::function<void()> storing_firmware(const std::vector<conf_t>& sequence, run_log_t& log, FlashDevice*& device,
                                       std::optional<uint64_t> second_cut) {
    return [&sequence, &log, &device, second_cut] {
        utils::sys_lock_scope_t::init();
        run_log_t::boot_t boot;
        boot.init_ok = conf_store::init();
        boot.read_ok = conf_store::read_configuration(boot.read);
        {
            std::lock_guard<std::mutex> lock(log.mutex);
            boot.next = log.next;
            log.boots.push_back(boot);
            if (log.boots.size() == 2 && second_cut) {
                device->cut_power_after(*second_cut);
            }
        }
        for (;;) {
            size_t index = 0;
            {
                std::lock_guard<std::mutex> lock(log.mutex);
                if (log.next >= sequence.size()) {
                    break;
                }
                index = log.next;
            }
            const bool stored = conf_store::store_configuration(sequence[index]);
            EXPECT_TRUE(stored);
            std::lock_guard<std::mutex> lock(log.mutex);
            log.failed = log.failed || !stored;
            log.next = index + 1;
        }
        conf_t final_read;
        const bool read = conf_store::read_configuration(final_read);
        EXPECT_TRUE(read);
        {
            std::lock_guard<std::mutex> lock(log.mutex);
            log.final_read = final_read;
            log.failed = log.failed || !read;
            log.done = true;
        }
        for (;;) {
            chThdSleepMilliseconds(100);
        }
    };
}

// The flash a sequence starts from: `first` stored, then the page filled with
// records of another value until only `free_records` are left.
FlashSimInterface::flash_image_t starting_flash(const conf_t& first, unsigned free_records) {
    TestFlash flash;
    on_device_thread(flash, [&] {
        utils::sys_lock_scope_t::init();
        ASSERT_TRUE(conf_store::init());
        ASSERT_TRUE(conf_store::store_configuration(first));
        const std::vector<std::byte> other(30, std::byte{0x3C});
        const unsigned end = 131072 - 32 * free_records;
        for (unsigned offset = eeprom::get_first_free_address(eeprom::PageIndex::page_0); offset < end; offset += 32) {
            ASSERT_EQ(eeprom::write_var(eeprom::PageIndex::page_0, offset, other, 2000), eeprom::RetCode::success);
        }
    });
    return flash.snapshot_flash();
}

struct outcome_t {
    uint64_t write_steps = 0;
    int reboots = 0;
    bool ok = false;  // every check of the run held
};

outcome_t run_sequence(const FlashSimInterface::flash_image_t& start, const std::vector<conf_t>& sequence,
                       const conf_t& first, std::optional<uint64_t> cut, std::optional<uint64_t> second_cut,
                       const std::string& trial) {
    run_log_t log;
    FlashDevice* device = nullptr;
    FlashDevice sim(storing_firmware(sequence, log, device, second_cut), "power");
    device = &sim;
    sim.restore_flash(start);
    if (cut) {
        sim.cut_power_after(*cut);
    }
    sim.run_while([&log] {
        std::lock_guard<std::mutex> lock(log.mutex);
        return !log.done;
    });
    outcome_t outcome{sim.flash_write_steps(), sim.reboots.load()};
    sim.stop();

    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_TRUE(log.done) << trial;
    outcome.ok = log.done && !log.failed;
    for (size_t b = 0; b < log.boots.size(); ++b) {
        const run_log_t::boot_t& boot = log.boots[b];
        const conf_t& before = boot.next == 0 ? first : sequence[boot.next - 1];
        const conf_t& after = boot.next < sequence.size() ? sequence[boot.next] : before;
        const bool whole = same_image(boot.read, before) || same_image(boot.read, after);
        EXPECT_TRUE(boot.init_ok) << trial << ", start " << b;
        EXPECT_TRUE(boot.read_ok) << trial << ", start " << b;
        EXPECT_TRUE(whole) << trial << ", start " << b << " during store " << boot.next;
        outcome.ok = outcome.ok && boot.init_ok && boot.read_ok && whole;
    }
    const bool last = same_image(log.final_read, sequence.back());
    EXPECT_TRUE(last) << trial;
    outcome.ok = outcome.ok && last;
    return outcome;
}

unsigned seed_count() {
    const char* text = std::getenv("VORN_POWER_LOSS_SEEDS");
    return text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 12;
}

// One seed's sequence without a cut, then cut at every write step of that run; false at
// the first trial that fails.
bool check_seed(unsigned seed) {
    std::mt19937 random(seed);
    conf_t first;
    for (size_t k = 0; k < mutations().size(); ++k) {
        mutations()[k](first, random);
    }
    const std::vector<conf_t> sequence = store_sequence(random, first, 8);
    const auto start = starting_flash(first, static_cast<unsigned>(random() % 32));

    const outcome_t clean = run_sequence(start, sequence, first, std::nullopt, std::nullopt,
                                         "seed " + std::to_string(seed) + " without a cut");
    EXPECT_EQ(clean.reboots, 0) << "seed " << seed;
    if (!clean.ok || clean.reboots != 0) return false;
    for (uint64_t step = 0; step < clean.write_steps; ++step) {
        const std::optional<uint64_t> second =
            random() % 2 == 0 ? std::optional<uint64_t>(random() % 48) : std::nullopt;
        const std::string trial = "seed " + std::to_string(seed) + ", cut at write step " + std::to_string(step) +
                                  (second ? ", again " + std::to_string(*second) + " steps after" : "");
        const outcome_t cut = run_sequence(start, sequence, first, step, second, trial);
        EXPECT_GE(cut.reboots, 1) << trial;
        if (!cut.ok || cut.reboots < 1) return false;
    }
    return true;
}

TEST(PowerLoss, AStoreInterruptedAtAnyWriteStepReadsBackOldOrNewWhole) {
    const unsigned seeds = seed_count();
    std::atomic<unsigned> next{1};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < std::min(seeds, 4u); ++w) {
        workers.emplace_back([&] {
            for (unsigned seed = next++; seed <= seeds && !failed.load(); seed = next++) {
                if (!check_seed(seed)) failed = true;
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
}

}  // namespace
}  // namespace vorn::testing
