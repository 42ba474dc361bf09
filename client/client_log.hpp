#pragma once
// The actuator client's verbose log lines: the operation's shortened signature followed by
// the pieces, built only when the hub is verbose. For the client's own sources.

#include <optional>

#include "app_utils/block_indent.hpp"
#include "app_utils/make_string.hpp"

// One line.
#define CLIENT_LOG(...)                                                                                       \
    do {                                                                                                      \
        if (get_verbose())                                                                                    \
            app_utils::BlockIndent(app_utils::make_string(app_utils::parsePrettyFunction(__PRETTY_FUNCTION__) \
                                                              __VA_OPT__(, ) __VA_ARGS__),                    \
                                   false);                                                                    \
    } while (false)

// One line, and what the operation logs until it returns is indented below it.
#define CLIENT_LOG_BLOCK(...)                         \
    std::optional<app_utils::BlockIndent> log_block_; \
    if (get_verbose())                                \
    log_block_.emplace(                               \
        app_utils::make_string(app_utils::parsePrettyFunction(__PRETTY_FUNCTION__) __VA_OPT__(, ) __VA_ARGS__), true)
