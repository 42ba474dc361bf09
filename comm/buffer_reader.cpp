#include "comm/buffer_reader.hpp"

#include <algorithm>
#include <cstdint>

namespace vorn::buffer {

void BufferReader::increment_index(size_t n) {
    // Compare against what is left, so a huge n cannot wrap the index around.
    const bool overruns = n > size_ - std::min(index_, size_);
    index_ = n > SIZE_MAX - index_ ? SIZE_MAX : index_ + n;
    if (overruns) APP_THROW(BufferOverrunException, "exceeding buffer capacity");
}

}  // namespace vorn::buffer
