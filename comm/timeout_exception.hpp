#pragma once
// Raised when a reply does not arrive within a positive time-out.

#include "app_utils/exception.hpp"

namespace vorn {

class TimeoutException : public app_utils::Exception {
public:
    using app_utils::Exception::Exception;
};

}  // namespace vorn
