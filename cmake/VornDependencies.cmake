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
  # The module is for CPython 3.10 and no other version: a newer interpreter found on
  # PATH would build a module that the project's Python cannot import. With none named,
  # the project's .venv (made by ./scripts/test and ./scripts/demo) comes first.
  if(NOT DEFINED Python_EXECUTABLE AND EXISTS "${PROJECT_SOURCE_DIR}/.venv/bin/python")
    set(Python_EXECUTABLE "${PROJECT_SOURCE_DIR}/.venv/bin/python" CACHE FILEPATH "CPython 3.10 of the module")
  endif()
  find_package(Python 3.10...<3.11 COMPONENTS Interpreter Development.Module NumPy)
  if(NOT Python_FOUND OR NOT Python_NumPy_FOUND)
    set(_looked_at "")
    if(Python_EXECUTABLE)
      set(_looked_at " (looked at ${Python_EXECUTABLE})")
    endif()
    message(FATAL_ERROR "CPython 3.10 with its development headers and NumPy not found${_looked_at}. "
                        "Run ./scripts/test, which makes .venv; or pass "
                        "-DPython_EXECUTABLE=/path/to/python3.10 with numpy and pybind11 installed "
                        "into it; or build the C++ core alone with -DVORN_BUILD_PYTHON=OFF")
  endif()
  # pybind11 of that Python first: the pinned 2.13, not a newer one installed elsewhere,
  # whose other docstrings the API snapshot would refuse.
  execute_process(COMMAND "${Python_EXECUTABLE}" -m pybind11 --cmakedir
                  OUTPUT_VARIABLE _pybind11_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _pybind11_rc ERROR_QUIET)
  if(_pybind11_rc EQUAL 0)
    find_package(pybind11 2.13 CONFIG QUIET PATHS "${_pybind11_dir}" NO_DEFAULT_PATH)
  endif()
  if(NOT pybind11_FOUND)
    find_package(pybind11 2.13 CONFIG QUIET)
  endif()
  if(NOT pybind11_FOUND OR pybind11_VERSION VERSION_GREATER_EQUAL 2.14)
    set(_looked_at "")
    if(pybind11_FOUND)
      set(_looked_at " (found ${pybind11_VERSION} in ${pybind11_DIR})")
    endif()
    message(FATAL_ERROR "pybind11 2.13 not found${_looked_at}: pip install 'pybind11~=2.13.6' "
                        "into ${Python_EXECUTABLE}")
  endif()
endif()
