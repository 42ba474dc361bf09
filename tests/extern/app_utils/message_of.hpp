#pragma once
// The message of the app_utils::Exception a call raises: the text after its position
// line, so tests compare messages without depending on stacks, paths or line numbers.

#include <string>

#include "app_utils/exception.hpp"

template <class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const app_utils::Exception& e) {
        return std::string(app_utils::stripTrace(e.what()));
    }
    return "(nothing raised)";
}
