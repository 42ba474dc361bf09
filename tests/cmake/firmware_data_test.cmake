# The firmware libraries keep every mutable global per device and reach the
# simulation only through the MCU's RTOS and peripherals (mock/firmware.hpp):
# nm finds no writable data outside thread-local storage in their archives,
# and no reference to the simulation's runner, devices, links, plant or
# scheduler.
#   cmake -DNM=<nm> -DLIBRARIES=<archive;...> -P firmware_data_test.cmake
#
# Writable data is an object in a .data or .bss section (not .data.rel.ro,
# which is read-only once relocated); thread-local objects live in .tdata and
# .tbss. Allowed there, because none of it is a device's state:
# - std::__ioinit (the iostream initialiser of a translation unit) and the
#   DW.ref.* words the exception tables refer through;
# - data of the extern/app_utils templates that firmware code instantiates
#   (namespaces app_utils and reflexio, with their guard variables): type
#   names and hooks built once per process and only read after that;
# - the constant tables below, const but filled in at start-up because their
#   values need a library call, named by archive member and symbol.
set(allowed_tables
  "hfi.cpp.o _ZN4vorn12_GLOBAL__N_1L10directionsE"  # the HFI pulse directions, cos and sin
)
set(allowed_prefixes _ZN9app_utils _ZZN9app_utils _ZGVZN9app_utils _ZN8reflexio _ZZN8reflexio _ZGVZN8reflexio)
# The simulation's side as mangled name fragments: the runner, the device
# simulations, the links and their ports, the plant and its ports, the
# scheduler.
set(simulation_names
  20SimulationController 23ThreadSimulationContext 17CommSimController 12MCSimulation 14VornGatewaySim
  18FlashSimInterface 14MockConnection 6CANBus 10bus_port_t 18serial_pipe_port_t 8link_ptr
  12plant_port_t 15actuator_port_t 13actuator_port 18motor_model_port_t 4marl)

if(NOT LIBRARIES)
  message(FATAL_ERROR "no LIBRARIES to check")
endif()

include("${CMAKE_CURRENT_LIST_DIR}/contract_helpers.cmake")

# Sets `out` to the lines nm prints for `library` with the options that
# follow; a failed listing stops the check.
function(nm_lines out library)
  execute_process(COMMAND "${NM}" ${ARGN} "${library}"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${library}: ${error}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

set(breaches)
set(checked 0)
foreach(library IN LISTS LIBRARIES)
  get_filename_component(archive "${library}" NAME)
  nm_lines(lines "${library}" --format=sysv --defined-only)
  set(member "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^Symbols from [^[]*\\[([^]]+)\\]:")
      set(member "${CMAKE_MATCH_1}")
      continue()
    endif()
    # name|value|class|type|size|line|section
    if(NOT line MATCHES "^([^| ]+) *\\|[^|]*\\|[^|]*\\| *([A-Z_]+)\\|[^|]*\\|[^|]*\\|([^|]+)$")
      continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    set(type "${CMAKE_MATCH_2}")
    set(section "${CMAKE_MATCH_3}")
    math(EXPR checked "${checked} + 1")
    if(NOT type STREQUAL "OBJECT" OR NOT section MATCHES "^\\.(data|bss)" OR section MATCHES "^\\.data\\.rel\\.ro")
      continue()
    endif()
    if(name STREQUAL "_ZStL8__ioinit" OR name MATCHES "^DW\\.ref\\.")
      continue()
    endif()
    starts_with_any(allowed "${name}" "${allowed_prefixes}")
    if(allowed OR "${member} ${name}" IN_LIST allowed_tables)
      continue()
    endif()
    list(APPEND breaches "  ${archive}[${member}]: ${name} in ${section}")
  endforeach()

  nm_lines(lines "${library}" --undefined-only)
  set(member "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^(.+):$")
      set(member "${CMAKE_MATCH_1}")
      continue()
    endif()
    if(NOT line MATCHES "^ +U +(.+)$")
      continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    foreach(fragment IN LISTS simulation_names)
      string(FIND "${name}" "${fragment}" at)
      if(NOT at EQUAL -1)
        list(APPEND breaches "  ${archive}[${member}]: refers to ${name}")
        break()
      endif()
    endforeach()
  endforeach()
endforeach()

if(breaches)
  list(REMOVE_DUPLICATES breaches)
  list(JOIN breaches "\n" text)
  message(FATAL_ERROR "the firmware libraries break their contract (c++filt reads the names):\n${text}")
endif()
message(STATUS "${checked} symbols of the firmware libraries: no shared writable data, no simulation reference")
