// The record classes of the shared records, each with its masked view class. The classes
// of their member types (units, enums, the nested calibration record, the two arrays)
// are registered on the way, by the first record that has such a member.

#include "comm/records/records.hpp"
#include "binding.hpp"
#include "record_binder.hpp"

namespace vorn::python {

void register_simulation_records(py::module_& m) {
    wrap_with_pybind<vorn::env_state_t>(m);
    wrap_with_pybind<vorn::motor_hw_params_t>(m);
    wrap_with_pybind<vorn::initial_state_t>(m);
    wrap_with_pybind<vorn::initial_sim_state_t>(m);
}

void register_device_records(py::module_& m) {
    wrap_with_pybind<vorn::vorn_mc_conf_t>(m);
    wrap_with_pybind<vorn::feed_state_t>(m);
    wrap_with_pybind<vorn::mc_sample_t>(m);
    wrap_with_pybind<vorn::mc_sample_spec_t>(m);
}

void register_fault_record(py::module_& m) { wrap_with_pybind<vorn::fault_context_t>(m); }

}  // namespace vorn::python
