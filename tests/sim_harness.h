// Runs the tool in-process on the simulated PC and looks at what it left.
#ifndef KELVAROS_TESTS_SIM_HARNESS_H
#define KELVAROS_TESTS_SIM_HARNESS_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/machine/sim_machine.h"
#include "platform/sim/sim_process.h"
#include "platform/sim_program/sim_options.h"

// A scratch directory of its own for each test, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    void write(const std::string &name, const std::string &bytes) const;
    void write(const std::string &name, const std::vector<uint8_t> &bytes) const;
    std::string read(const std::string &name) const;
    static std::string read_path(const std::string &path);  // any file's bytes
    bool exists(const std::string &name) const;

private:
    std::string path_;
};

// Every entry below root, by its path from root: "directory", "fifo", "link
// to TARGET", or "file MODE uid UID: " (mode in octal) and the file's bytes.
std::map<std::string, std::string> tree_snapshot(const std::string &root);
// A file's entry as tree_snapshot gives it.
std::string file_entry(const std::string &bytes, unsigned mode = 0644, unsigned owner = 0);

struct RunResult {
    int status;
    std::string stdout_text;  // everything written to standard output
    std::string pre_clear;    // what was written before the screen was cleared
};

// Runs kelvaros-sim's options (its own, then the tool's arguments)
// in-process; the machine is left as the run ended, for inspection. An
// observer watches the run as the live view would (a test's hook at a key
// wait).
RunResult run_sim(const std::vector<std::string> &args, SimObserver *observer = nullptr);

// Row r of the simulated screen (1-based), trailing blanks cut.
std::string screen_row(int row);
// Attribute of a cell.
uint8_t screen_attr(int col, int row);
// Characters of columns from..to of a row, blanks kept.
std::string screen_span(int row, int from, int to);

// count raw cell bytes from (col, row) on, in screen order (a row's end
// goes on to column 1 of the next): what was written there, glyph codes kept.
std::string screen_cells(int col, int row, size_t count);

// A well-formed Intel HEX burner file of contiguous 16-byte records from
// first to last (inclusive), with an end-of-file record.
std::string burner_hex(uint16_t first, uint16_t last, uint8_t fill_base = 0x11);

// A 64 KB-or-shorter image whose bytes sum to zero, optionally with a tag.
std::vector<uint8_t> zero_sum_image(size_t length, const std::string &tag = "");

// Each line of a --trace file in order, scanned in place (a whole flash
// run's trace has over a million lines): take(text, length, count) gets the
// line without its fold, and the count that " (xN)" at its end gives, else 1.
template <typename Take> void each_trace_line(const std::string &trace, Take take)
{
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
            for (size_t open = length - 1; open >= 3; --open)
                if (std::memcmp(line + open - 3, " (x", 3) == 0) {
                    count = std::strtoull(line + open, nullptr, 10);
                    length = open - 3;
                    break;
                }
        }
        take(line, length, count);
    }
}

// What a --trace file shows the host wrote to the burner's ports, by port
// and byte ("66 a0", "62 00") with the number of times, folded lines counted.
std::map<std::string, uint64_t> burner_writes(const std::string &trace);

#endif
