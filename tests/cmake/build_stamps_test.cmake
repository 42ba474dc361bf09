# The git stamps of cmake/VornBuildStamps.cmake, outside any configured tree:
#   cmake -DMODULE_DIR=<cmake folder> -DWORK_DIR=<scratch folder> -P build_stamps_test.cmake
include("${MODULE_DIR}/VornBuildStamps.cmake")

function(expect name actual expected)
  if(NOT "${actual}" STREQUAL "${expected}")
    message(FATAL_ERROR "${name}: got '${actual}', expected '${expected}'")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/plain")
# The scratch folder lies in the build tree, inside the project's own
# repository: git must not look above it.
set(ENV{GIT_CEILING_DIRECTORIES} "${WORK_DIR}")

# A tree without git: the fall-backs.
vorn_git_stamps("${WORK_DIR}/plain" rev branch tag)
expect("revision without git" "${rev}" "unknown")
expect("branch without git" "${branch}" "unknown")
expect("tag without git" "${tag}" "")

# A branch and a tag whose names hold the version texts' separator and a
# quote.
find_program(GIT git)
if(NOT GIT)
  message(STATUS "git not found: only the fall-backs were checked")
  return()
endif()
set(repo "${WORK_DIR}/repo")
file(MAKE_DIRECTORY "${repo}")
foreach(args
    "init;-q"
    "-c;user.name=t;-c;user.email=t@t;commit;-q;--allow-empty;-m;first"
    "checkout;-q;-b;feature|x\"y"
    "tag;v1|2")
  execute_process(COMMAND "${GIT}" ${args} WORKING_DIRECTORY "${repo}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git ${args} failed")
  endif()
endforeach()
vorn_git_stamps("${repo}" rev branch tag)
expect("branch" "${branch}" "feature_x_y")
expect("tag" "${tag}" "v1_2")
if(NOT rev MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "revision: got '${rev}'")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
