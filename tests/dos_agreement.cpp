/*
 * Reduces a run's trace to its bus traffic and finds the first entry where two such records
 * differ. Both runs' traces go through bus_lines, and bus_difference then compares the results
 * entry by entry, repeat counts included.
 */
#include "dos_agreement.h"

#include <cstring>

#include "sim_harness.h"

namespace {

bool bus_line(const char *line, size_t length)
{
    auto starts = [&](const char *prefix) {
        size_t n = std::strlen(prefix);
        return length >= n && std::memcmp(line, prefix, n) == 0;
    };
    return starts("in ") || starts("out ") || starts("int 1a ");
}

}  // namespace

std::vector<std::pair<std::string, uint64_t>> bus_lines(const std::string &trace)
{
    std::vector<std::pair<std::string, uint64_t>> lines;
    each_trace_line(trace, [&](const char *line, size_t length, uint64_t count) {
        if (!bus_line(line, length))
            return;
        // Dropping a line can leave equal neighbours: a read counted 2, an int 21 line, then the
        // same read counted 3 become one entry of 5.
        if (!lines.empty() && lines.back().first.compare(0, std::string::npos, line, length) == 0)
            lines.back().second += count;
        else
            lines.emplace_back(std::string(line, length), count);
    });
    return lines;
}

std::string bus_difference(const std::vector<std::pair<std::string, uint64_t>> &native,
                           const std::vector<std::pair<std::string, uint64_t>> &dos)
{
    // Runs to the longer record's end, so a record that merely stops early is reported, with
    // "(end)" on its side.
    for (size_t i = 0; i < native.size() || i < dos.size(); ++i) {
        if (i < native.size() && i < dos.size() && native[i] == dos[i])
            continue;
        std::string n = i < native.size() ? native[i].first + " x" + std::to_string(native[i].second)
                                          : "(end)";
        std::string d = i < dos.size() ? dos[i].first + " x" + std::to_string(dos[i].second) : "(end)";
        return "bus line " + std::to_string(i) + ": native " + n + ", KELVAROS.COM " + d;
    }
    return "";
}
