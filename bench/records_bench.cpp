// Costs of the shared records on the host's request path and of
// configuration text: packet building, binary forms, the state-feed read and
// the YAML-subset text of a whole configuration.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <vector>

#include "app_utils/reflexio_view.hpp"
#include "app_utils/serial_buffer.hpp"
#include "comm/records/feed_state.hpp"
#include "comm/records/vorn_mc_conf.hpp"

namespace {

using conf_view_t = reflexio::reflexio_view<const vorn::vorn_mc_conf_t>;

// The view is given no mask here, whereas the three-member push below hands one over. Packet id,
// flag and record are otherwise the same, so the gap between the two results is the cost of the
// members left out.
void BM_FullConfigurationPush(benchmark::State& state) {
    const vorn::vorn_mc_conf_t conf;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            app_utils::serial::make_buffer(vorn::VornPacketID::SetVornConf, true, conf_view_t(conf)));
    }
}
BENCHMARK(BM_FullConfigurationPush);

void BM_ThreeMemberConfigurationPush(benchmark::State& state) {
    const vorn::vorn_mc_conf_t conf;
    // Built once before the loop, so the time covers the view and the packet but not the making of
    // the mask.
    const auto mask = vorn::vorn_mc_conf_t::make_vars_mask(
        &vorn::vorn_mc_conf_t::speed_kp, &vorn::vorn_mc_conf_t::speed_ki, &vorn::vorn_mc_conf_t::speed_kd);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            app_utils::serial::make_buffer(vorn::VornPacketID::SetVornConf, true, conf_view_t(conf, mask)));
    }
}
BENCHMARK(BM_ThreeMemberConfigurationPush);

void BM_ConfigurationFromBytes(benchmark::State& state) {
    // The buffer is sized for the whole record and filled by to_bytes, so the loop decodes a
    // well-formed default configuration.
    std::vector<std::byte> bytes(reflexio::binary_size<vorn::vorn_mc_conf_t>());
    reflexio::to_bytes(std::span<std::byte>(bytes), vorn::vorn_mc_conf_t{});
    vorn::vorn_mc_conf_t conf;
    for (auto _ : state) {
        benchmark::DoNotOptimize(reflexio::from_bytes(std::span<const std::byte>(bytes), conf));
    }
}
BENCHMARK(BM_ConfigurationFromBytes);

void BM_StateFeedMaskedRead(benchmark::State& state) {
    const auto mask = vorn::default_state_upload_mask();
    // The body is 33 zero bytes. The length is a literal and does not follow the mask, so check it
    // whenever the default upload mask changes.
    const std::vector<std::byte> body(33);
    vorn::feed_state_t feed;
    for (auto _ : state) {
        benchmark::DoNotOptimize(reflexio::from_bytes(std::span<const std::byte>(body), feed, mask));
    }
}
BENCHMARK(BM_StateFeedMaskedRead);

void BM_ConfigurationYamlRoundTrip(benchmark::State& state) {
    const vorn::vorn_mc_conf_t conf;
    for (auto _ : state) {
        // Reading uses the stream up, so each pass needs a new one; its construction is part of
        // the measured time.
        std::stringstream text;
        reflexio::to_yaml(conf_view_t(conf), text);
        vorn::vorn_mc_conf_t back;
        reflexio::from_yaml(back, text);
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(BM_ConfigurationYamlRoundTrip);

}  // namespace

BENCHMARK_MAIN();
