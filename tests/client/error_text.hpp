#pragma once
// The message of an app_utils::Exception without its position lines.

#include <string>

#include "app_utils/exception.hpp"
#include "app_utils/string_utils.hpp"

namespace vorn::testing {

template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const app_utils::Exception& e) {
        return std::string(app_utils::strutils::strip(app_utils::stripTrace(e.what())));
    }
    return "<nothing raised>";
}

}  // namespace vorn::testing
