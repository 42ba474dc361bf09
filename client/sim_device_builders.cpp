// The registry's default builders: the simulated actuator and gateway of this
// program (mock/mc/mc_simulation.hpp, mock/gateway/gw_simulation.hpp).
#include "client/mock_serial_port.hpp"
#include "mock/gateway/gw_simulation.hpp"
#include "mock/mc/mc_simulation.hpp"

#include "app_utils/exception.hpp"

namespace vorn {

// Fills a table of callables that build simulated devices and join them. Each device is handed out
// as a shared CommSimController, so callers need no concrete simulation type; the joining callable
// casts back to the concrete types.
mock_device_builders_t simulated_device_builders() {
    mock_device_builders_t builders;
    builders.actuator = [](const vorn_mc_conf_t& conf, const motor_hw_params_t& hardware) {
        return std::static_pointer_cast<CommSimController>(
            std::make_shared<MCSimulation>(conf, hardware, std::function<void()>{}));
    };
    builders.gateway = [](std::string_view name, const gw_configuration& conf) {
        return std::static_pointer_cast<CommSimController>(std::make_shared<VornGatewaySim>(name, 0, &conf));
    };
    builders.add_actuator = [](CommSimController& gateway, std::shared_ptr<CommSimController> actuator, bool plug) {
        // Casting pointers gives null for another kind of device, where a reference cast would
        // throw std::bad_cast; both mismatches thus end in the one error below.
        auto* gateway_sim = dynamic_cast<VornGatewaySim*>(&gateway);
        auto actuator_sim = std::dynamic_pointer_cast<MCSimulation>(actuator);
        if (gateway_sim == nullptr || !actuator_sim) {
            APP_THROW(app_utils::Exception, "only a simulated actuator joins a simulated gateway:", actuator->name,
                      "behind", gateway.name);
        }
        // Shares ownership with the caller's pointer: the gateway is handed the same actuator
        // object, not a copy.
        gateway_sim->add_vorn_mc_sim(std::move(actuator_sim), plug);
    };
    return builders;
}

}  // namespace vorn
