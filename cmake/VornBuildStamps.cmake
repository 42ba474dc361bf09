# The build stamps: source revision, tag and branch, read from git when the
# tree is configured, and the compilation date and time. They become the
# static library vorn_build_stamps (the `version` functions of
# mc/build_info.hpp).
#
# A tree without git (a source package) gets the revision and branch
# "unknown" and an empty tag rather than a failed build. The stamps end up in
# '|'-separated version texts and in a C string literal, so '|' and '"' in a
# branch or tag name become '_'.

# One git query in the source tree; empty when it fails or there is no git.
function(_vorn_git_query source_dir out)
  execute_process(COMMAND git ${ARGN} WORKING_DIRECTORY "${source_dir}"
                  OUTPUT_VARIABLE _value OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0)
    set(_value "")
  endif()
  string(REGEX REPLACE "[|\"]" "_" _value "${_value}")
  set(${out} "${_value}" PARENT_SCOPE)
endfunction()

# vorn_git_stamps(<source dir> <rev var> <branch var> <tag var>)
function(vorn_git_stamps source_dir rev_var branch_var tag_var)
  _vorn_git_query("${source_dir}" _rev rev-parse --short HEAD)
  _vorn_git_query("${source_dir}" _branch rev-parse --abbrev-ref HEAD)
  _vorn_git_query("${source_dir}" _tag describe --tags --exact-match)
  if(_rev STREQUAL "")
    set(_rev "unknown")
  endif()
  if(_branch STREQUAL "")
    set(_branch "unknown")
  endif()
  set(${rev_var} "${_rev}" PARENT_SCOPE)
  set(${branch_var} "${_branch}" PARENT_SCOPE)
  set(${tag_var} "${_tag}" PARENT_SCOPE)
endfunction()

if(NOT TARGET vorn_build_stamps AND PROJECT_SOURCE_DIR)
  vorn_git_stamps("${PROJECT_SOURCE_DIR}" VORN_GIT_REV VORN_GIT_BRANCH VORN_GIT_TAG)
  configure_file("${PROJECT_SOURCE_DIR}/mc/build_info.cpp.in" "${PROJECT_BINARY_DIR}/generated/build_info.cpp" @ONLY)
  add_library(vorn_build_stamps STATIC "${PROJECT_BINARY_DIR}/generated/build_info.cpp")
  target_include_directories(vorn_build_stamps PUBLIC "${PROJECT_SOURCE_DIR}")
endif()
