/*
 * Holds the calling thread's port pointer, null until set, and the throw get_actuator_port falls
 * back on.
 */
#include "mock/mc/plant_port.hpp"

#include "app_utils/exception.hpp"
#include "app_utils/thread_local_address.hpp"

namespace vorn::mock {

APP_MODULE_LOCAL constinit thread_local actuator_port_t* actuator_port = nullptr;

void no_actuator_port() { APP_THROW(app_utils::Exception, "instance ptr not initialized"); }

}  // namespace vorn::mock
