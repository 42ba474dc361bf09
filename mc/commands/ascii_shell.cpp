// The actuator's text shell: the commands of AsciiProtocol packets.
//
// Only the frame of the shell is here: the words of a command are split into
// `command_parser`, an empty command is answered and every command word is
// refused as the shell refuses an unknown one. The commands themselves come
// with the shell's own work, which replaces this file.
#include "mc/commands/commands_handler.hpp"
#include "mc/threads/printer.hpp"
#include "mc/vorn_mc.hpp"

namespace vorn {

void CommandsHandler::process_ascii_command(std::string_view command) {
    command_parser.parse(command);
    if (command_parser.word_count == 0) {
        print("No command received\n");
        return;
    }
    mc.printer().print(command_parser.words[0], ": invalid command.\nType help for a command list\n");
}

}  // namespace vorn
