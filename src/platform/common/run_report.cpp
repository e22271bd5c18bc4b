// The --report line of a run, gathered from its screen.
#include "run_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "../../seam/platform.h"

namespace {

// The step area and the label column, as the display lays them out.
const int STEP_FIRST_ROW = 7;
const int STEP_LAST_ROW = 17;
const int LABEL_COL = 10;
const int RESULT_COL = 65;

// One step line. Its time runs from its label to the next step's (or the
// end of the run): a result is written just before the next label, with
// no port access between them to look at.
struct Step {
    uint32_t line;  // the screen model's line number: it moves with the text
    std::string text;
    uint64_t start_us;
};

struct ReportState {
    int fd = -1;
    std::string path;
    const ConsoleModel *model = nullptr;
    std::function<uint64_t()> clock;
    ReportRun run;
    uint64_t generation = ~uint64_t(0);
    std::time_t started = 0;
    std::vector<Step> steps;
    std::map<uint32_t, size_t> step_of_line;
    std::vector<std::string> notes;
    std::string finished_by, saved_file;
    bool finished = false;
};

ReportState report;

// ---------------------------------------------------------------------------
// Watching the screen
// ---------------------------------------------------------------------------

// A step line has its label at column 10 and nothing before it: a failure
// text from column 1 is none.
bool holds_step(const ConsoleCell *cells)
{
    auto blank = [](const ConsoleCell &c) { return c.ch == ' ' || c.ch == 0x00; };
    return blank(cells[0]) && !blank(cells[LABEL_COL - 1]);
}

std::string step_text(int row)
{
    std::string text = report.model->row_text(row);
    return text.size() >= size_t(LABEL_COL) ? text.substr(LABEL_COL - 1) : "";
}

// The visible steps' texts, taken while they are on screen.
void take_texts()
{
    for (int r = STEP_FIRST_ROW; r <= STEP_LAST_ROW; ++r) {
        auto s = report.step_of_line.find(report.model->line_id(r));
        if (s != report.step_of_line.end())
            report.steps[s->second].text = step_text(r);
    }
}

// ---------------------------------------------------------------------------
// The line
// ---------------------------------------------------------------------------

// The fields in the order they are described, not sorted.
using json = nlohmann::ordered_json;

// The label: the text before its dot leader, or before its first ": "
// (the version lines), or the whole line.
std::string label_of(const std::string &text)
{
    size_t end = text.find("..");
    if (end == std::string::npos)
        end = text.find(": ");
    std::string label = text.substr(0, end);
    while (!label.empty() && (label.back() == ' ' || label.back() == '.'))
        label.pop_back();
    return label;
}

// The last word of a line with a dot leader that reaches the result
// column: the result word, or the end of a failure text (a compare's FAIL).
json result_of(const std::string &text)
{
    if (text.size() <= size_t(RESULT_COL - LABEL_COL) || text.find("..") == std::string::npos)
        return nullptr;
    return text.substr(text.find_last_of(" .") + 1);
}

const Step *step_labelled(const std::string &label)
{
    for (const Step &s : report.steps)
        if (label_of(s.text) == label)
            return &s;
    return nullptr;
}

json version_after(const char *prefix)
{
    for (const Step &s : report.steps)
        if (s.text.compare(0, std::strlen(prefix), prefix) == 0)
            return s.text.substr(std::strlen(prefix));
    return nullptr;
}

json steps_json(uint64_t end_us)
{
    json steps = json::array();
    for (size_t i = 0; i < report.steps.size(); ++i) {
        const Step &s = report.steps[i];
        uint64_t until = i + 1 < report.steps.size() ? report.steps[i + 1].start_us : end_us;
        steps.push_back({{"label", label_of(s.text)},
                         {"line", s.text},
                         {"result", result_of(s.text)},
                         {"ms", (until - s.start_us) / 1000}});
    }
    return steps;
}

// The compare of a compare or update run: identical, or the first
// difference and the count, or cut short.
json compare_json()
{
    const Step *s = step_labelled("Comparing with FW file");
    if (s == nullptr)
        return nullptr;
    // FAIL in a compare, DIFFERS in an update.
    static const std::regex diff("([0-9A-F]{4}) exp:([0-9A-F]{2}) ret:([0-9A-F]{2}) diff:([0-9A-F]{5}) "
                                 "(FAIL|DIFFERS)$");
    std::smatch m;
    if (std::regex_search(s->text, m, diff))
        return {{"completed", true},
                {"differences", std::stoul(m[4], nullptr, 16)},
                {"first_difference", {{"address", m[1]}, {"expected", m[2]}, {"read", m[3]}}}};
    bool passed = result_of(s->text) == "PASS";
    return {{"completed", passed}, {"differences", passed ? json(0) : json(nullptr)},
            {"first_difference", nullptr}};
}

// An update's copy of the old flash, when it was saved whole.
json saved_file_json()
{
    static const std::regex saved("^Saving flash to (\\S+) .* PASS$");
    std::smatch m;
    for (const Step &s : report.steps)
        if (std::regex_match(s.text, m, saved))
            return m[1].str();
    return nullptr;
}

// The texts that say a run failed or was refused: those of the framed
// screen, then those that come before the screen is cleared (the usage
// text, the open failures, a refused overwrite or backup).
const char *const FAILURE_TEXTS[] = {
    "General failure !", "Dump Task Failed!!", "Compare Task Failed!!",
    "Flash not saved: nothing erased, update stopped", "Last data not written: ",
    "Backup complete in ", "Exiting ...", "Backup refused: ", "Usage: KELVAROS FW-File",
    "Firmware image file open failure !", "open failure !", "is a device, not a file !",
    "is a wildcard, not a file name !",
};

// The whole line a failure text stands in, from the step lines (which keep
// what scrolled away) or the screen.
json failure_text()
{
    std::string screen = report.model != nullptr ? report.model->text() : "";
    for (const char *text : FAILURE_TEXTS) {
        for (const Step &s : report.steps)
            if (s.text.find(text) != std::string::npos)
                return s.text;
        for (size_t at = 0, end; at < screen.size(); at = end + 1) {
            end = screen.find('\n', at);
            if (end == std::string::npos)
                end = screen.size();
            std::string line = screen.substr(at, end - at);
            if (line.find(text) != std::string::npos)
                return line.substr(line.find_first_not_of(" \t"));
        }
    }
    return nullptr;
}

// Every run that does not end in success names its failure: its text, or
// for a run that showed none (a refusal on standard error, a signal, a key
// script that ran out) what ended it. A compare's "different" (2) is a
// verdict, no failure.
json failure_json(int exit_status)
{
    const int SIGNALLED = 128, COMPARE_DIFFERENT = 2, NO_KEY_LEFT = 3;
    if (exit_status == 0 || exit_status == COMPARE_DIFFERENT)
        return failure_text();
    json text = failure_text();
    if (!text.is_null())
        return text;
    for (auto note = report.notes.rbegin(); note != report.notes.rend(); ++note)
        if (note->compare(0, 10, "kelvaros: ") == 0)
            return note->substr(10);
    if (exit_status > SIGNALLED)
        return "ended by signal " + std::to_string(exit_status - SIGNALLED);
    if (exit_status == NO_KEY_LEFT && report.run.program == "kelvaros-sim")
        return "no key left for the tool to read";
    return "exit status " + std::to_string(exit_status);
}

// The operand, as the tool takes it: the last argument that is no switch.
std::string fw_name(const std::vector<std::string> &args)
{
    std::string name;
    for (const std::string &a : args)
        if (a.empty() || a[0] != '/')
            name = a;
    return name;
}

std::string mode_of(const std::vector<std::string> &args)
{
    std::string mode = "flash";
    bool compare = false, update = false;
    for (const std::string &a : args) {
        char letter = a.size() > 1 && a[0] == '/' ? char(a[1] & ~0x20) : '\0';
        compare |= letter == 'R';
        update |= letter == 'U';
        if (letter == 'B')
            mode = "backup";
        else if (letter == 'I')
            mode = "information";
    }
    return update ? "update" : compare ? "compare" : mode;
}

// FW-File's size and CRC-32 as it lies at the end of the run (a backup's
// as written), a plain file only.
json fw_file_json(const ReportRun &run)
{
    std::string name = fw_name(run.arguments);
    if (name.empty())
        return nullptr;
    json file = {{"name", name}, {"size", nullptr}, {"crc32", nullptr}};
    std::string path = run.dir.empty() || name[0] == '/' ? name : run.dir + "/" + name;
    struct stat st;
    std::ifstream in(path, std::ios::binary);
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !in)
        return file;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(bytes.data()), uInt(bytes.size()));
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08lX", crc);
    file["size"] = bytes.size();
    file["crc32"] = hex;
    return file;
}

std::string utc_time(std::time_t t)
{
    char text[32];
    std::tm tm;
    gmtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string host_name()
{
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0)
        return "";
    return name;
}

}  // namespace

// ---------------------------------------------------------------------------
// The file
// ---------------------------------------------------------------------------

bool report_open(const std::string &path, std::string &error)
{
    // O_NONBLOCK: a FIFO planted under the name must not hold the run.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY |
                                    O_NONBLOCK, 0644);
    if (fd < 0) {
        int e = errno;
        struct stat st;
        bool other = lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
        error = "--report " + path + ": " +
                (e == ELOOP ? "a link: refused" : other ? "not a plain file: refused" : std::strerror(e));
        return false;
    }
    struct stat st = {};
    std::string why;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        why = "not a plain file";
    else if (st.st_uid != geteuid())
        why = "owned by another user (uid " + std::to_string(st.st_uid) + ")";
    else if (geteuid() == 0 && st.st_nlink > 1)
        // Root's own file under a second name that someone else made (a
        // hard link in a shared directory to a file of root's elsewhere)
        // would be appended to where that name leads, as through a link.
        why = "a file with " + std::to_string(st.st_nlink) + " hard links";
    if (!why.empty()) {
        error = "--report " + path + ": " + why + ": refused";
        close(fd);
        return false;
    }
    report = ReportState();
    report.fd = fd;
    report.path = path;
    report.started = std::time(nullptr);
    return true;
}

bool report_active() { return report.fd >= 0 && !report.finished; }

void report_watch(const ConsoleModel *model, std::function<uint64_t()> clock_us, const ReportRun &run)
{
    report.model = model;
    report.clock = std::move(clock_us);
    report.run = run;
}

void report_look()
{
    const ConsoleModel *m = report.model;
    if (!report_active() || m == nullptr || m->generation() == report.generation)
        return;
    report.generation = m->generation();
    if (!m->cleared_once())
        return;
    uint64_t now = report.clock();
    bool fresh = false;
    for (int r = STEP_FIRST_ROW; r <= STEP_LAST_ROW; ++r) {
        uint32_t line = m->line_id(r);
        if (report.step_of_line.count(line) != 0 || !holds_step(m->row_cells(r)))
            continue;
        report.step_of_line[line] = report.steps.size();
        report.steps.push_back(Step{line, "", now});
        fresh = true;
    }
    if (fresh)
        take_texts();
}

void report_note(const std::string &text)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            report.notes.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

void report_finished_by(const std::string &who, const std::string &saved)
{
    report.finished_by = who;
    report.saved_file = saved;
}

std::string report_line(int exit_status)
{
    const ReportRun &run = report.run;
    if (report.model != nullptr && report.model->cleared_once())
        take_texts();
    std::vector<std::string> switches;
    for (const std::string &a : run.arguments)
        if (!a.empty() && a[0] == '/')
            switches.push_back(a);
    std::vector<std::string> notes = report.notes;
    std::string held = report.model != nullptr ? report.model->row_text(24) : "";
    if (!held.empty())
        notes.push_back(held.substr(held.find_first_not_of(' ')));
    const Step *usb = step_labelled("Finding USB controller");
    json line = {
        {"program", run.program},
        {"version", KELVAROS_VERSION},
        {"host", host_name()},
        {"time", utc_time(report.started)},
        {"arguments", run.arguments},
        {"mode", mode_of(run.arguments)},
        {"switches", switches},
        {"fw_file", fw_file_json(run)},
        {"versions", {{"fw_file", version_after("FW version (FW file): ")},
                      {"on_chip", version_after("FW version (on-chip): ")}}},
        {"chipset", usb != nullptr ? result_of(usb->text) : json(nullptr)},
        {"steps", steps_json(report.clock ? report.clock() : 0)},
        {"compare", compare_json()},
        {"saved_file", report.saved_file.empty() ? saved_file_json() : json(report.saved_file)},
        {"notes", notes},
        {"failure", failure_json(exit_status)},
        {"exit_status", exit_status},
    };
    if (!report.finished_by.empty())
        line["finished_by"] = report.finished_by;
    return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

// What the run showed last, for a line that could not be written: a
// flash that was done is still said to be done.
std::string last_step_text()
{
    if (report.model != nullptr && report.model->cleared_once())
        take_texts();
    return report.steps.empty() ? "" : report.steps.back().text;
}

bool report_finish(int exit_status, std::string &error)
{
    if (!report_active())
        return true;
    report_look();
    std::string line = report_line(exit_status) + "\n";
    report.finished = true;
    // One write: appends of other runs never land inside this line.
    ssize_t n = write(report.fd, line.data(), line.size());
    std::string why = n < 0 ? std::strerror(errno) : n != ssize_t(line.size()) ? "a short write" : "";
    if (close(report.fd) != 0 && why.empty())
        why = std::strerror(errno);
    report.fd = -1;
    if (why.empty())
        return true;
    std::string last = last_step_text();
    error = "--report " + report.path + ": the line could not be written (" + why +
            "); the run itself ended with exit status " + std::to_string(exit_status) +
            (last.empty() ? "" : " (" + last + ")");
    return false;
}

int report_status(int exit_status, bool written)
{
    return written || exit_status != 0 ? exit_status : EXIT_OUTPUT_LOST;
}
