# Source revision, branch and tag of the build, read from git at configure time.
# A source tree without git gets "unknown" stamps rather than a failed build.
function(_vorn_git out)
  execute_process(COMMAND git ${ARGN} WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                  OUTPUT_VARIABLE _v OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0)
    set(_v "")
  endif()
  set(${out} "${_v}" PARENT_SCOPE)
endfunction()

if(NOT TARGET vorn_build_stamps)
  _vorn_git(VORN_GIT_REV rev-parse --short HEAD)
  _vorn_git(VORN_GIT_BRANCH rev-parse --abbrev-ref HEAD)
  _vorn_git(VORN_GIT_TAG describe --tags --exact-match)
  if(VORN_GIT_REV STREQUAL "")
    set(VORN_GIT_REV "unknown")
  endif()
  if(VORN_GIT_BRANCH STREQUAL "")
    set(VORN_GIT_BRANCH "unknown")
  endif()
  add_library(vorn_build_stamps INTERFACE)
  target_compile_definitions(vorn_build_stamps INTERFACE
    VORN_GIT_REV="${VORN_GIT_REV}" VORN_GIT_BRANCH="${VORN_GIT_BRANCH}" VORN_GIT_TAG="${VORN_GIT_TAG}")
endif()
