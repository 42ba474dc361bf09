// One PWM period of the numeric core: the motor model (average-value inverter,
// adaptive sub-steps) and the control interrupt's current references and
// current loop, apart and together. The 140 mm actuator's motor and default
// configuration in Current mode at 2 A, rotor turning, 30 kHz.
#include <benchmark/benchmark.h>

#include <utility>

#include "mc/configuration_utils.hpp"
#include "mc/hwconf/vorn_profiles.hpp"
#include "tests/mc/control/foc_fixture.hpp"

// Results go through the const overload of DoNotOptimize: g++ 12 compiles the
// read-write overload's "+m,r" on a float member into a store of an
// uninitialised stack slot, which corrupts the plant's state.

namespace {

using namespace vorn;
using namespace vorn::testing;

/// A loop settled at 2 A on a rotor turning at about 1000 rpm.
struct running_loop_t {
    running_loop_t() : conf(get_default_configuration(VornModel::VORN_K_140)), loop(conf) {
        env_state_t env;
        env.friction = newton_meter_per_rpm_t(8e-5f);
        initial_state_t initial;
        initial.init_speed = rpm_t(1000.0f);
        loop.plant.init(get_defaults(VornModel::VORN_K_140), initial, env);
        loop.controller.control_mode = ControlMode::Current;
        loop.controller.iq_setpoint = 2.0f;
        for (int k = 0; k < 3000; ++k)
            loop.step();
    }
    vorn_mc_conf_t conf;
    plant_loop_t loop;
};

void BM_PlantPeriod(benchmark::State& state) {
    running_loop_t setup;
    motor_model_t& plant = setup.loop.plant;
    const microsecond_t period(setup.loop.period_us());
    for (auto _ : state) {
        plant.pwm_counting_down = !plant.pwm_counting_down;
        plant.run_motor_simulation(period);
        benchmark::DoNotOptimize(std::as_const(plant.i_u));
    }
    state.counters["substeps"] = period.value() / plant.step_dt;
}
BENCHMARK(BM_PlantPeriod);

void BM_CurrentLoopPeriod(benchmark::State& state) {
    running_loop_t setup;
    test_controller_t& c = setup.loop.controller;
    const float dt = setup.loop.period_us();
    for (auto _ : state) {
        c.calc_current_targets(dt);
        c.control_current(dt);
        benchmark::DoNotOptimize(std::as_const(c.compare));
    }
}
BENCHMARK(BM_CurrentLoopPeriod);

void BM_PlantAndCurrentLoopPeriod(benchmark::State& state) {
    running_loop_t setup;
    for (auto _ : state) {
        setup.loop.step();
        benchmark::DoNotOptimize(std::as_const(setup.loop.plant.i_u));
    }
    state.counters["rpm"] = setup.loop.plant.motor_speed;
    state.counters["iq"] = setup.loop.plant.iq;
}
BENCHMARK(BM_PlantAndCurrentLoopPeriod);

}  // namespace

BENCHMARK_MAIN();
