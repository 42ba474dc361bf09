#include "app_utils/block_indent.hpp"

#include <iostream>

namespace app_utils {

std::atomic<uint32_t> AutoIndent::m_depth{0};

BlockIndent::BlockIndent(const std::string& text, bool indent) : m_indented(indent) {
    if (!text.empty()) {
        // One write per line, so lines of concurrent threads do not interleave mid-line.
        std::string line(2 * static_cast<std::size_t>(AutoIndent::m_depth.load()), ' ');
        line += text;
        line += '\n';
        std::cout << line << std::flush;
    }
    if (m_indented) ++AutoIndent::m_depth;
}

BlockIndent::~BlockIndent() {
    if (m_indented) --AutoIndent::m_depth;
}

std::string parsePrettyFunction(std::string prettyFunction) {
    const std::size_t paren = std::min(prettyFunction.find('('), prettyFunction.size());
    const std::size_t colons = prettyFunction.rfind("::", paren);
    // Without a qualification the name begins after the last blank before the '('.
    const std::size_t blank = prettyFunction.rfind(' ', colons == std::string::npos ? paren : colons);
    const std::size_t start = blank == std::string::npos ? 0 : blank + 1;
    return prettyFunction.substr(start, paren - start);
}

}  // namespace app_utils
