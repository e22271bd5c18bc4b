// What the native core and KELVAROS.COM on the emulated CPU must agree on:
// the helpers that put two runs' records side by side.
#ifndef KELVAROS_TESTS_DOS_AGREEMENT_H
#define KELVAROS_TESTS_DOS_AGREEMENT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A trace's port accesses and PCI BIOS calls, in order, each with its
// repeat count, folded again once the other lines (INT 10h and 21h calls,
// which only the DOS program makes) are left out.
std::vector<std::pair<std::string, uint64_t>> bus_lines(const std::string &trace);

// The first place where two such records part, as a message; "" if none.
std::string bus_difference(const std::vector<std::pair<std::string, uint64_t>> &native,
                           const std::vector<std::pair<std::string, uint64_t>> &dos);

#endif
