// Round trip of a setpoint with acknowledgement through a pseudo-terminal: the client sends
// [232, rpm, 1] over a real serial port and waits for [232, 0] from a minimal actuator on
// the terminal's master side. Reported: the median and the 99th percentile in microseconds.
//
//   build-bench/bench/client_bench --benchmark_min_time=2

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/vorn_client.hpp"
#include "comm/packet_handler.hpp"

namespace {

using namespace std::chrono_literals;

// An actuator that answers GetVersion and acknowledges setpoints, nothing else.
class PtyActuator : public vorn::BufferedPacketHandler<1024> {
public:
    PtyActuator() {
        char name[256] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        termios raw{};
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        path = name;
        reader = std::thread([this] { run(); });
    }
    ~PtyActuator() override {
        running = false;
        reader.join();
        close(slave);
        close(master);
    }

    std::string path;

    void process_impl(const std::byte* data, size_t size) override {
        const auto id = std::to_integer<uint8_t>(data[0]);
        if (id == static_cast<uint8_t>(vorn::VornPacketID::GetVersion)) {
            static const std::string version = "vorn_mc-2023.3.0-h725-vorn.v0.6_B_A1|GCC10.2.1-02|t|g|bench|0011";
            std::vector<std::byte> reply{data[0]};
            for (const char c : version) reply.push_back(static_cast<std::byte>(c));
            send_packet(reply.data(), reply.size());
        } else if (size == 6 && data[5] == std::byte{1}) {
            const std::byte ack[2] = {data[0], std::byte{0}};
            send_packet(ack, 2);
        }
    }
    void send_impl(const std::byte* data, size_t size) override {
        while (size > 0) {
            const ssize_t written = write(master, data, size);
            if (written <= 0) return;
            data += written;
            size -= static_cast<size_t>(written);
        }
    }

private:
    void run() {
        std::byte buffer[512];
        while (running) {
            pollfd fd{master, POLLIN, 0};
            if (poll(&fd, 1, 10) <= 0) continue;
            const ssize_t count = read(master, buffer, sizeof(buffer));
            for (ssize_t i = 0; i < count; ++i) process_byte(buffer[i]);
        }
    }

    int master = -1;
    int slave = -1;
    std::atomic<bool> running{true};
    std::thread reader;
};

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

void BM_SetpointRoundTripThroughPty(benchmark::State& state) {
    PtyActuator actuator;
    auto hub = std::make_shared<vorn::VornSerialHub>(actuator.path);
    if (!hub->connect()) {
        state.SkipWithError("no connection to the pseudo-terminal");
        return;
    }
    hub->set_auto_heartbeat(false);
    vorn::VornClient client(hub, 1);
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = client.command_speed(rpm_t(10.0f), 100ms);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (!ok) state.SkipWithError("setpoint not acknowledged");
    }
    state.counters["median_us"] = percentile(micros, 0.5);
    state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_SetpointRoundTripThroughPty)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
