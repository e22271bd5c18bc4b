#include "dos_agreement.h"

#include <sstream>

namespace {

bool bus_line(const std::string &line)
{
    return line.compare(0, 3, "in ") == 0 || line.compare(0, 4, "out ") == 0 ||
           line.compare(0, 7, "int 1a ") == 0;
}

}  // namespace

std::vector<std::pair<std::string, uint64_t>> bus_lines(const std::string &trace)
{
    std::vector<std::pair<std::string, uint64_t>> lines;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        uint64_t count = 1;
        size_t open = line.rfind(" (x");
        if (open != std::string::npos && line.back() == ')') {
            count = std::stoull(line.substr(open + 3));
            line.erase(open);
        }
        if (!bus_line(line))
            continue;
        if (!lines.empty() && lines.back().first == line)
            lines.back().second += count;
        else
            lines.emplace_back(line, count);
    }
    return lines;
}

std::string bus_difference(const std::vector<std::pair<std::string, uint64_t>> &native,
                           const std::vector<std::pair<std::string, uint64_t>> &dos)
{
    for (size_t i = 0; i < native.size() || i < dos.size(); ++i) {
        std::string n = i < native.size() ? native[i].first + " x" + std::to_string(native[i].second)
                                          : "(end)";
        std::string d = i < dos.size() ? dos[i].first + " x" + std::to_string(dos[i].second) : "(end)";
        if (n != d)
            return "bus line " + std::to_string(i) + ": native " + n + ", KELVAROS.COM " + d;
    }
    return "";
}
