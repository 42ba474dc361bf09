#pragma once
// Actuator configurations: the defaults of each actuator model and motor, and
// configuration files.
//
// Defaults. A configuration of a model is the record's own defaults with the
// model's values on top: the hardware-dependent members taken from the
// model's hardware record (mc/hwconf/vorn_profiles.hpp), the current limits
// derived from its motor's ratings under the model's current cap, and the
// model's power limits. The simulation builds its actuators from these, and
// Python's `get_default_configuration` and `update_configuration` return them.
//
// Files. A configuration file is the record's YAML-subset text: one
// "name: value" line per member in member order, the nested `icmu_config`
// as an indented block, '#' comment lines allowed. Saving writes every
// member so that the file reads back to an equal record; loading reads any
// subset of members, in any order, over a record.
//
// Every function may run on any thread; none keeps state.

#include <string_view>

#include "app_utils/reflexio_view.hpp"
#include "comm/records/sim_setup.hpp"
#include "comm/records/vorn_mc_conf.hpp"
#include "comm/vorn_enums.hpp"

namespace vorn {

/// Copies the hardware-dependent members of `hw` into `conf`, converting units
/// (gear ratio, encoder mounting, phase wiring, encoder offset, pole pairs,
/// dead time, phase resistance and inductances, flux linkage) and derives the
/// current-loop gains from them.
void set_defaults_from_hw(vorn_mc_conf_t& conf, const motor_hw_params_t& hw);

/// Sets every phase and supply current limit, and the fault threshold, to
/// the peak current of the model's motor (the minimums to its negative).
void set_peak_limits(vorn_mc_conf_t& conf, VornModel model);

/// Applies the defaults of `model` on top of what `conf` holds, and the name
/// when it is not empty. A model without motor (VORN_GW) raises
/// "Unknown motor type for", a name longer than 32 characters the name's
/// error; either is raised before `conf` changes. Members the model does not
/// set keep their values.
void set_defaults(vorn_mc_conf_t& conf, VornModel model, std::string_view name);

/// The record's own defaults with `set_defaults(conf, model, name)` applied.
vorn_mc_conf_t get_default_configuration(VornModel model, std::string_view name = {});

/// Raises std::invalid_argument, naming `what` and the member, when a member of `conf`
/// whose mask bit is clear is a float that is not a finite number (a NaN or an
/// infinity): hosts check a configuration with it before it goes to a device.
void check_finite_configuration(std::string_view what, const vorn_mc_conf_t& conf,
                                const vorn_mc_conf_t::mask_t& mask = {});

/// Prints the electrical time characteristics of `hw` as three log lines:
/// the phase inductance, the L/R time constant and the power stage's dead time.
void print_time_characteristics(const motor_hw_params_t& hw);

/// Prints, for every actuator model in enum order, a heading "<model> (<motor>):"
/// and the three lines of its default hardware; models without motor are skipped.
void print_time_characteristics();

/// Writes every member of `conf` to the file at `path`, replacing the file.
/// A FIFO or a socket at the path is refused at once ("<path> is a FIFO, not a
/// configuration file"), without waiting for a reader (app_utils/file_utils.hpp); a file
/// that cannot be opened or written raises an error naming the path. An enum member
/// holding a value without a name (its text would not load again) raises naming the
/// member and the value, before the file is touched.
void save_configuration_to_file(const vorn_mc_conf_t& conf, std::string_view path);
/// The same for the members `view` shows, after the lines of `preamble` (comment lines,
/// each ending in a newline).
void save_configuration_to_file(const reflexio::reflexio_view<const vorn_mc_conf_t>& view, std::string_view path,
                                std::string_view preamble);

/// Reads the members that the file at `path` names into `conf`; the others
/// keep their values. A missing path raises "<path> does not exist"; a path
/// that is no regular file (a directory, a FIFO, a device) or that cannot be
/// opened or read raises an error naming it; a malformed file
/// raises the YAML reader's error with its line number. On any error `conf`
/// is left as it was.
void load_from_file(std::string_view path, vorn_mc_conf_t& conf);

/// The record's own defaults (no model's values) with the file read over them.
vorn_mc_conf_t load_configuration_from_file(std::string_view path);

}  // namespace vorn
