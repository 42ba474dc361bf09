# What the contract checks (cmake -P scripts in this folder) share.

# Sets `out` to TRUE when `text` begins with one of the `prefixes`, else FALSE.
function(starts_with_any out text prefixes)
  foreach(prefix IN LISTS prefixes)
    string(FIND "${text}" "${prefix}" at)
    if(at EQUAL 0)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()
