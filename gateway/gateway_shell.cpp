// The gateway's text shell: one command per AsciiProtocol packet, each output
// line one text reply. A command it does not know goes on to the selected
// actuator (the caller forwards the packet).
#include "gateway/app_gateway.hpp"
#include "gateway/board.hpp"

#include "comm/device/thread_table.hpp"
#include "mock/ChibiOS/ch_thread.hpp"
#include "mock/ChibiOS/ch_time.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>

namespace vorn::gateway {

namespace {

constexpr std::array<std::string_view, 16> help_lines = {
    "Valid commands are:",
    "help",
    "  Show this help",
    "echo",
    "  Print choe here to see if the reply works",
    "ram_profile",
    "  Show memory usage",
    "cpu_profile",
    "  Show threads usage",
    "new_style_can_packet",
    "auxiliary_power [0|1]",
    "  If no argument, print auxiliary power status",
    "  Else enable or disable auxiliary power supply",
    "main_power [0|1]",
    "  If no argument, print main power status",
    "  Else enable or disable main power supply",
};

// Reads one argument word with a scanf format. The word is a view into the
// packet, without a terminator; a word that does not convert leaves `value`
// as it was.
template <class T>
void scan_argument(std::string_view word, const char* format, T& value) {
    const std::string text(word);
    std::sscanf(text.c_str(), format, &value);
}

}  // namespace

bool AppGateway::process_one_ascii_command(std::string_view text) {
    parser_.parse(text);
    parser_.drop_closing_zero_word();
    if (parser_.word_count == 0) {
        return true;
    }
    const std::string_view command = parser_.words[0];
    const bool has_argument = parser_.word_count > 1;
    const std::string_view argument = has_argument ? parser_.words[1] : std::string_view();

    if (command == "help") {
        for (const std::string_view line : help_lines) {
            print(line);
        }
    } else if (command == "echo") {
        print(has_argument ? argument : std::string_view("choe\n"));
    } else if (command == "comm") {
        printf("CAN rx_frame_drop_count:       %d", static_cast<int>(can_.rx_frame_drop_count()));
        printf("CAN rx_invalid_crc_count:      %d", static_cast<int>(can_.rx_invalid_crc_count()));
        printf("CAN rx_multi_frame_drop_count: %d", static_cast<int>(can_.rx_multi_frame_drop_count()));
    } else if (command == "ram_profile") {
        // The simulated MCU has no heap of its own to report.
        printf("core free memory : %u bytes\nheap fragments   : %u\nheap free total  : %u bytes\n", 0u, 0u, 0u);
    } else if (command == "cpu_profile") {
        print_cpu_profile();
    } else if (command == "new_style_can_packet") {
        if (has_argument) {
            int value = 0;
            scan_argument(argument, "%d", value);
            can_.set_new_packet_style(value != 0);
            printf("set new can packet style to %d", static_cast<int>(can_.has_new_packet_style()));
        } else {
            printf("has new can packet style: %d", static_cast<int>(can_.has_new_packet_style()));
        }
    } else if (command == "main_power" || command == "auxiliary_power") {
        on_power_command(command == "main_power");
    } else {
        print(command, ": invalid command.\nType help for a command list\n");
        return false;
    }
    return true;
}

void AppGateway::on_power_command(bool main) {
    if (parser_.word_count > 1) {
        unsigned char value = 0;
        scan_argument(parser_.words[1], "%hhu", value);
        if (main) {
            set_main_power(value != 0);
        } else {
            set_auxiliary_power(value != 0);
        }
        // The supply settles before its state is reported.
        chThdSleepMilliseconds(1);
    }
    if (main) {
        print(get_main_power() ? "main power is activated" : "main power is NOT activated");
    } else {
        print(get_auxiliary_power() ? "auxiliary power is activated" : "auxiliary power is NOT activated");
    }
}

void AppGateway::print_cpu_profile() { commands::print_thread_table(*this); }

}  // namespace vorn::gateway
