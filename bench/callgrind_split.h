// A callgrind profile of kelvaros-sim, its instruction counts split by who
// pays for them: the tool's core, the console model (with the simulated
// PC's console and standard-output glue), and the controller model (the
// simulated TQ3370, the chipset and the simulated bus).
#ifndef KELVAROS_BENCH_CALLGRIND_SPLIT_H
#define KELVAROS_BENCH_CALLGRIND_SPLIT_H

#include <cstdint>
#include <istream>
#include <map>
#include <string>

enum CostShare { SHARE_CORE, SHARE_CONSOLE, SHARE_MODEL, SHARE_OTHER, SHARE_COUNT };

const char *share_name(CostShare share);

// The share of a function of the program by its home file (a path relative
// to the source tree) and its name. SHARE_OTHER for the rest of the
// program: options, start-up, files, the live view.
CostShare share_of(const std::string &file, const std::string &function);

struct CallgrindPart {
    std::string trigger;  // what ended the part ("--dump-before=...", "Program termination")
    uint64_t total = 0;   // every instruction of the part
    uint64_t share[SHARE_COUNT] = {};
    // Own instructions per home file of the program's functions (relative
    // paths), without what they paid for in libraries.
    std::map<std::string, uint64_t> by_file;
};

// Reads one part (one output file) of callgrind's output. A function's own
// instructions, inlined lines included, go to the share of its home: the
// file of the source tree that holds most of its lines (a .cpp before a
// header). A call from such a function into a helper (a library, or a
// template instantiated from a header outside the tree) charges the
// helper's whole cost to the caller's share. What no share claims is
// SHARE_OTHER, so the shares add up to the total. source_dir is the source
// tree as the profile names it; program the path of the profiled
// executable (only its last component is compared).
bool callgrind_read(std::istream &in, const std::string &source_dir, const std::string &program,
                    CallgrindPart &part, std::string &error);

#endif
