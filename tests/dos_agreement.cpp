#include "dos_agreement.h"

#include <cstdlib>
#include <cstring>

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

// Scanned in place rather than a line at a time through a stream: a whole
// flash run's trace has over a million lines, and a row reads two.
std::vector<std::pair<std::string, uint64_t>> bus_lines(const std::string &trace)
{
    std::vector<std::pair<std::string, uint64_t>> lines;
    const char *text = trace.data();
    for (size_t at = 0; at < trace.size();) {
        size_t end = trace.find('\n', at);
        if (end == std::string::npos)
            end = trace.size();
        const char *line = text + at;
        size_t length = end - at;
        at = end + 1;
        uint64_t count = 1;
        if (length > 0 && line[length - 1] == ')') {
            // " (xN)" at the end: the count of a folded line
            for (size_t open = length - 1; open >= 3; --open)
                if (std::memcmp(line + open - 3, " (x", 3) == 0) {
                    count = std::strtoull(line + open, nullptr, 10);
                    length = open - 3;
                    break;
                }
        }
        if (!bus_line(line, length))
            continue;
        if (!lines.empty() && lines.back().first.compare(0, std::string::npos, line, length) == 0)
            lines.back().second += count;
        else
            lines.emplace_back(std::string(line, length), count);
    }
    return lines;
}

std::string bus_difference(const std::vector<std::pair<std::string, uint64_t>> &native,
                           const std::vector<std::pair<std::string, uint64_t>> &dos)
{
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
