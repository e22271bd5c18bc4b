// The help lines of the tool's switches, made from the switch table for
// the help texts of kelvaros and kelvaros-sim. Hosted code.
#ifndef KELVAROS_SWITCH_HELP_H
#define KELVAROS_SWITCH_HELP_H

#include <string>

// One line per switch, "  /Snn      backup size ..." (indent before the
// switch, the help at column indent + 12).
std::string switch_help_lines(int indent);

// Said on standard error when the command line names more than one
// FW-File: which one the tool uses (the last) and the one before it; ""
// otherwise. argv is the tool's own (its name first).
std::string fw_operands_note(const char *program, int argc, char **argv);

#endif
