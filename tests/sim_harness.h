// Runs the tool in-process on the simulated PC and looks at what it left.
#ifndef KELVAROS_TESTS_SIM_HARNESS_H
#define KELVAROS_TESTS_SIM_HARNESS_H

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_options.h"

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

struct RunResult {
    int status;
    std::string stdout_text;  // everything written to standard output
    std::string pre_clear;    // what was written before the screen was cleared
};

// Runs kelvaros-sim's options (its own, then the tool's arguments)
// in-process; the machine is left as the run ended, for inspection.
RunResult run_sim(const std::vector<std::string> &args);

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

#endif
