// The switch table as help lines and as the note about two FW-Files.
#include "switch_help.h"

#include "../../maps/switches.h"

namespace {

const size_t SWITCH_COLUMN = 10;  // where the help begins, after the indent

}  // namespace

std::string switch_help_lines(int indent)
{
    std::string text;
    for (size_t i = 0; i < SWITCH_COUNT; ++i) {
        const SwitchRow &row = SWITCHES[i];
        std::string name = std::string("/") + row.letter + row.value;
        name.resize(SWITCH_COLUMN, ' ');
        text += std::string(size_t(indent), ' ') + name + row.help + "\n";
    }
    return text;
}

std::string fw_operands_note(const char *program, int argc, char **argv)
{
    const char *used, *passed_over;
    if (fw_operands(argc, argv, &used, &passed_over) < 2)
        return "";
    return std::string(program) + ": " + used + " is the FW-File; " + passed_over +
           " is not used (the last file name counts)\n";
}
