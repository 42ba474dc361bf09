// The stamps that identify a build: source revision, tag and branch as git
// reported them when the tree was configured, and the date and time the
// stamps were compiled. Fixed for the life of the module; any thread.
//
// None of them contains '|', which separates the fields of version texts.
#pragma once

#include <string_view>

namespace version {

// Short revision; "unknown" for a tree without git.
std::string_view git_rev();
// Tag of that revision; empty when it has none.
std::string_view git_tag();
// "unknown" for a tree without git; "HEAD" for a detached one.
std::string_view git_branch();
// Month abbreviation, day (blank-padded) and year, ':' and hh:mm:ss: 20
// characters, as in "Mar  7 2023:14:05:09".
std::string_view compilation_timestamp();

}  // namespace version
