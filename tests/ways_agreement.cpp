#include "ways_agreement.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machines.h"
#include "platform/machine/tq3370.h"
#include "sim_harness.h"

namespace {

bool starts(const char *line, size_t length, const char *prefix)
{
    size_t n = std::strlen(prefix);
    return length >= n && std::memcmp(line, prefix, n) == 0;
}

bool bus_line(const char *line, size_t length)
{
    return starts(line, length, "in ") || starts(line, length, "out ") || starts(line, length, "int 1a ");
}

void add(BusLines &lines, const std::string &line, uint64_t count)
{
    if (!lines.empty() && lines.back().first == line)
        lines.back().second += count;
    else
        lines.emplace_back(line, count);
}

// A PCI BIOS write (AX=B10Bh: BX the function, DI the register, CL the
// value) as the Linux program's file write is traced.
std::string bios_write(const char *line, size_t length)
{
    unsigned ax, bx, cx, di;
    std::string text(line, length);
    if (std::sscanf(text.c_str(), "int 1a ax=%x bx=%x cx=%x di=%x", &ax, &bx, &cx, &di) != 4 || ax != 0xB10B)
        return "";
    char out[64];
    std::snprintf(out, sizeof out, "pci write %02x:%02x.%u %02x %02x", bx >> 8, (bx >> 3) & 0x1F, bx & 7,
                  di & 0xFF, cx & 0xFF);
    return out;
}

}  // namespace

BusLines bus_lines(const std::string &trace)
{
    BusLines lines;
    each_trace_line(trace, [&](const char *line, size_t length, uint64_t count) {
        if (bus_line(line, length))
            add(lines, std::string(line, length), count);
    });
    return lines;
}

namespace {

const char KEY_EVENT[] = "# tq3370: keyboard: ";
const size_t KEY_EVENT_LENGTH = sizeof KEY_EVENT - 1;

// "# tq3370: keyboard: 15 taken by the BIOS", "... 15 in 0x60": the code,
// and what became of it at its arrival; false for no arrival.
bool key_arrival(const char *line, size_t length, unsigned *code, bool *taken)
{
    if (!starts(line, length, KEY_EVENT) || length < KEY_EVENT_LENGTH + 3)
        return false;
    std::string rest(line + KEY_EVENT_LENGTH, length - KEY_EVENT_LENGTH);
    if (std::sscanf(rest.c_str(), "%x", code) != 1)
        return false;
    std::string fate = rest.substr(2);
    if (fate == " taken by the BIOS")
        *taken = true;
    else if (fate == " in 0x60")
        *taken = false;
    else
        return false;  // taken from 0x60 later: no arrival
    return true;
}

}  // namespace

std::vector<bool> key_codes_taken(const std::string &trace)
{
    std::vector<bool> taken;
    each_trace_line(trace, [&](const char *line, size_t length, uint64_t) {
        unsigned code;
        bool by_handler;
        if (key_arrival(line, length, &code, &by_handler))
            taken.push_back(by_handler);
    });
    return taken;
}

BusLines linux_bus_lines(const std::string &trace, const std::vector<bool> &taken_natively, uint64_t *drained)
{
    if (drained != nullptr)
        *drained = 0;
    BusLines lines;
    size_t arrivals = 0;
    int pending = -1;         // a code the native run's handler took, waiting in 0x60 here
    std::string held_status;  // the drain's status read of it, until its data read shows
    auto flush_held = [&] {
        if (!held_status.empty())
            add(lines, held_status, 1);
        held_status.clear();
    };
    // The Linux backend's own release of the keyboard before each bind of
    // the driver: from its port grant to the bind.
    // Each marker carries the controller's count of accesses ("@N"), which
    // the model's summary counts: those that reached it.
    size_t release_at = SIZE_MAX;
    uint64_t release_fold = 0, release_from = 0;
    uint64_t keys_in_release = 0;  // scan codes drained since the grant: in the count already
    auto model_count = [](const char *line, size_t length) {
        std::string text(line, length);
        size_t at = text.rfind(" @");
        return at == std::string::npos ? 0ull : std::strtoull(text.c_str() + at + 2, nullptr, 10);
    };
    auto drop_release = [&](uint64_t to) {
        if (release_at == SIZE_MAX)
            return;
        if (release_at > 0)
            lines[release_at - 1].second = release_fold;
        lines.resize(release_at);
        if (drained != nullptr)
            *drained += to - release_from - keys_in_release;
        release_at = SIZE_MAX;
    };
    each_trace_line(trace, [&](const char *line, size_t length, uint64_t count) {
        if (starts(line, length, "linux ioperm ")) {
            flush_held();
            release_at = lines.size();
            release_fold = lines.empty() ? 0 : lines.back().second;
            release_from = model_count(line, length);
            keys_in_release = 0;
            return;
        }
        if (starts(line, length, "linux bind ")) {
            flush_held();
            drop_release(model_count(line, length));
            return;
        }
        unsigned code;
        bool taken;
        if (key_arrival(line, length, &code, &taken)) {
            if (!taken && arrivals < taken_natively.size() && taken_natively[arrivals])
                pending = int(code);
            ++arrivals;
            return;
        }
        bool in = starts(line, length, "in "), out = starts(line, length, "out ");
        if (pending >= 0 && in && count == 1) {
            std::string text(line, length);
            unsigned port, value;
            if (std::sscanf(text.c_str(), "in %x %x", &port, &value) == 2) {
                if (port == 0x64 && (value & 1) && held_status.empty() && text.size() == 8) {
                    held_status = text;
                    return;
                }
                if (port == 0x60 && int(value) == pending && !held_status.empty()) {
                    held_status.clear();
                    pending = -1;
                    if (drained != nullptr)
                        *drained += 2;
                    if (release_at != SIZE_MAX)
                        keys_in_release += 2;
                    return;
                }
            }
        }
        if (in || out || starts(line, length, "pci write ") || starts(line, length, "int 1a ")) {
            flush_held();
            if (starts(line, length, "int 1a ")) {
                if (std::string write = bios_write(line, length); !write.empty())
                    add(lines, write, count);
            } else {
                add(lines, std::string(line, length), count);
            }
        }
    });
    flush_held();
    return lines;
}

std::string without_burner_hint(const std::string &err)
{
    static const char HINT[] = " (the burner code is read from the ";
    std::string out = err;
    for (size_t at = out.find(HINT); at != std::string::npos; at = out.find(HINT, at)) {
        size_t end = out.find(")\n", at);
        if (end == std::string::npos)
            break;
        out.erase(at, end + 1 - at);
    }
    return out;
}

std::string bus_difference(const BusLines &native, const BusLines &other, const std::string &other_name)
{
    for (size_t i = 0; i < native.size() || i < other.size(); ++i) {
        if (i < native.size() && i < other.size() && native[i] == other[i])
            continue;
        std::string n = i < native.size() ? native[i].first + " x" + std::to_string(native[i].second)
                                          : "(end)";
        std::string d = i < other.size() ? other[i].first + " x" + std::to_string(other[i].second) : "(end)";
        return "bus line " + std::to_string(i) + ": native " + n + ", " + other_name + " " + d;
    }
    return "";
}

std::string summary_with_more_accesses(const std::string &err, uint64_t more)
{
    const std::string mark = "tq3370: accesses ";
    size_t at = err.find(mark);
    if (at == std::string::npos || more == 0)
        return err;
    at += mark.size();
    size_t end = err.find(',', at);
    uint64_t n = std::strtoull(err.c_str() + at, nullptr, 10);
    return err.substr(0, at) + std::to_string(n + more) + err.substr(end);
}

void PrintTo(const WholeRunCase &c, std::ostream *os) { *os << c.name; }

const std::vector<std::string> BACKUP_1K = {"/B", "/S1", "backup.bin"};

const std::vector<uint8_t> &whole_run_image()
{
    static const std::vector<uint8_t> image = zero_sum_image(0x10000, "$Rev: 4.56 both ways $");
    return image;
}

std::vector<WholeRunCase> with_every_machine(const WholeRunCase *fixed, size_t count)
{
    static std::vector<std::string> names;  // the cases point at them
    std::vector<WholeRunCase> cases(fixed, fixed + count);
    names.clear();
    for (const MachineCase &m : every_machine()) {
        std::string name = "BackupOn_" + m.name;
        for (char &c : name)
            if (c == '-')
                c = '_';
        names.push_back(name);
    }
    size_t i = 0;
    for (const MachineCase &m : every_machine())
        cases.push_back({names[i++].c_str(), {"--chipset", m.name}, BACKUP_1K, NO_TARGET});
    return cases;
}

WholeRun run_whole(const WholeRunCase &c, const std::vector<std::string> &way)
{
    TempDir dir;
    dir.write("KELVAROS.B02", c.burner.empty() ? burner_hex(0xFE00, 0xFFFF) : c.burner);
    dir.write("fw.bin", whole_run_image());
    if (c.target == OLD_BACKUP)
        dir.write("backup.bin", std::string("an old backup"));
    std::vector<std::string> args{"--dir", dir.path(), "--flash", dir.file("flash.img"),
                                  "--trace", dir.file("trace.txt")};
    args.insert(args.end(), way.begin(), way.end());
    args.insert(args.end(), c.bench.begin(), c.bench.end());
    args.push_back("--");
    args.insert(args.end(), c.tool.begin(), c.tool.end());
    RunResult r = run_sim(args);
    WholeRun run{r.status,
                 sim().console.raw(),
                 r.stdout_text,
                 r.pre_clear,
                 "",
                 sim().machine_error,
                 dir.read("flash.img"),
                 dir.read("backup.bin"),
                 dir.read("trace.txt"),
                 sim().console.cleared_once()};
    if (const Tq3370 *model = tq3370())
        run.summary = model->summary();
    return run;
}
