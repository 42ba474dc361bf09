#pragma once
// Every shared record in one include: what the Python layer binds and what
// code that handles several of them includes.

#include "comm/records/fault_context.hpp"
#include "comm/records/feed_state.hpp"
#include "comm/records/gw_configuration.hpp"
#include "comm/records/icmu_calib_configuration.hpp"
#include "comm/records/mc_sample.hpp"
#include "comm/records/sim_setup.hpp"
#include "comm/records/vorn_mc_conf.hpp"
