# Every dependency is looked up here, so a missing package stops the configure
# step with a message that names what to install.

macro(vorn_require_package name hint)
  find_package(${name} ${ARGN})
  if(NOT ${name}_FOUND)
    message(FATAL_ERROR "${name} not found: ${hint}")
  endif()
endmacro()

find_package(Threads REQUIRED)
vorn_require_package(fmt "install the Debian package libfmt-dev" CONFIG)

find_path(VORN_UNITS_INCLUDE_DIR units.h)
if(NOT VORN_UNITS_INCLUDE_DIR)
  message(FATAL_ERROR "units.h not found: install the Debian package libunits-cpp-dev")
endif()
add_library(vorn_units_lib INTERFACE)
target_include_directories(vorn_units_lib SYSTEM INTERFACE "${VORN_UNITS_INCLUDE_DIR}")

find_library(VORN_CXX_SERIAL_LIB NAMES cxx-serial)
find_path(VORN_CXX_SERIAL_INCLUDE_DIR serial.h)
if(NOT VORN_CXX_SERIAL_LIB OR NOT VORN_CXX_SERIAL_INCLUDE_DIR)
  message(FATAL_ERROR "the serial library (serial.h, libcxx-serial) not found: install the Debian package libcxx-serial-dev")
endif()
add_library(vorn_serial_lib INTERFACE)
target_link_libraries(vorn_serial_lib INTERFACE ${VORN_CXX_SERIAL_LIB})
target_include_directories(vorn_serial_lib SYSTEM INTERFACE "${VORN_CXX_SERIAL_INCLUDE_DIR}")
target_compile_definitions(vorn_serial_lib INTERFACE HAVE_STDINT_H)

if(VORN_BUILD_TESTS)
  vorn_require_package(GTest "install the Debian package libgtest-dev" CONFIG)
endif()
if(VORN_BUILD_BENCH)
  vorn_require_package(benchmark "install the Debian package libbenchmark-dev" CONFIG)
endif()

if(VORN_BUILD_PYTHON)
  find_package(Python 3.10 COMPONENTS Interpreter Development.Module NumPy)
  if(NOT Python_FOUND OR NOT Python_NumPy_FOUND)
    message(FATAL_ERROR "Python with development headers and NumPy not found: run ./scripts/test, "
                        "or pass -DPython_EXECUTABLE=.venv/bin/python after installing numpy into it")
  endif()
  find_package(pybind11 CONFIG QUIET)
  if(NOT pybind11_FOUND)
    execute_process(COMMAND "${Python_EXECUTABLE}" -m pybind11 --cmakedir
                    OUTPUT_VARIABLE _pybind11_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE _pybind11_rc ERROR_QUIET)
    if(_pybind11_rc EQUAL 0)
      find_package(pybind11 CONFIG PATHS "${_pybind11_dir}" NO_DEFAULT_PATH)
    endif()
  endif()
  if(NOT pybind11_FOUND)
    message(FATAL_ERROR "pybind11 not found: pip install pybind11 into ${Python_EXECUTABLE}")
  endif()
endif()
