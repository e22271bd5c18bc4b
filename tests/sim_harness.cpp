#include "sim_harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "platform/common/image_files.h"

TempDir::TempDir()
{
    char pattern[] = "/tmp/kelvaros-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // A test may have left the directory read-only, and its entries could then not be removed.
    // Errors go to ec because a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string &name, const std::string &bytes) const
{
    std::ofstream out(file(name), std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

void TempDir::write(const std::string &name, const std::vector<uint8_t> &bytes) const
{
    write(name, std::string(bytes.begin(), bytes.end()));
}

std::string TempDir::read(const std::string &name) const { return read_path(file(name)); }

std::string TempDir::read_path(const std::string &path)
{
    // In one piece: a character at a time is most of a sanitizer run's time
    // for a whole run's trace.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    // A file that cannot be opened reads as an empty string, just as an empty file does.
    if (in)
        bytes << in.rdbuf();
    return bytes.str();
}

bool TempDir::exists(const std::string &name) const { return std::filesystem::exists(file(name)); }

std::string file_entry(const std::string &bytes, unsigned mode, unsigned owner)
{
    char head[48];
    std::snprintf(head, sizeof head, "file %04o uid %u: ", mode, owner);
    return head + bytes;
}

std::map<std::string, std::string> tree_snapshot(const std::string &root)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        std::string name = e.path().lexically_relative(root).string();
        struct stat st;
        lstat(e.path().c_str(), &st);
        if (S_ISLNK(st.st_mode))
            out[name] = "link to " + fs::read_symlink(e.path()).string();
        else if (S_ISDIR(st.st_mode))
            out[name] = "directory";
        else if (S_ISFIFO(st.st_mode))
            out[name] = "fifo";  // never opened: with no writer it would wait
        else
            out[name] = file_entry(TempDir::read_path(e.path()), st.st_mode & 07777, st.st_uid);
    }
    return out;
}

RunResult run_sim(const std::vector<std::string> &args, SimObserver *observer)
{
    SimOptions options;
    std::string error;
    if (!sim_parse_options(args, options, error))
        throw std::runtime_error("bad kelvaros-sim options: " + error);
    std::vector<std::string> tool_args{"KELVAROS"};
    tool_args.insert(tool_args.end(), options.tool_args.begin(), options.tool_args.end());
    sim_reset(options.config);
    sim().observer = observer;
    int status = sim_run_tool(options, tool_args);
    sim().observer = nullptr;
    return RunResult{status, sim_process().stdout_text, sim().pre_clear_text};
}

std::string screen_row(int row) { return sim().console.row_text(row); }

uint8_t screen_attr(int col, int row) { return sim().console.cell(col, row).attr; }

std::string screen_span(int row, int from, int to)
{
    // Glyphs are converted to UTF-8, so the string can have more bytes than the span has columns.
    std::string s;
    for (int c = from; c <= to; ++c)
        s += cp437_utf8(sim().console.cell(c, row).ch);
    return s;
}

std::string screen_cells(int col, int row, size_t count)
{
    std::string s;
    // Running past the last row ends the loop early, and the result is then shorter than count.
    for (; count > 0 && row <= ConsoleModel::ROWS; --count) {
        s += char(sim().console.cell(col, row).ch);
        if (++col > ConsoleModel::COLS) {
            col = 1;
            ++row;
        }
    }
    return s;
}

std::string burner_hex(uint16_t first, uint16_t last, uint8_t fill_base)
{
    // Both ends count: 0xFE00 to 0xFFFF gives 512 bytes. last must not lie below first.
    std::vector<uint8_t> code(size_t(last - first + 1));
    for (size_t i = 0; i < code.size(); ++i)
        code[i] = uint8_t(fill_base + first + i);  // each byte names its address
    return intel_hex(code, first, "\n");
}

std::vector<uint8_t> zero_sum_image(size_t length, const std::string &tag)
{
    std::vector<uint8_t> image(length);
    for (size_t i = 0; i < length; ++i)
        image[i] = uint8_t(i * 7 + 3);
    if (!tag.empty() && tag.size() + 16 < length)
        std::copy(tag.begin(), tag.end(), image.begin() + 64);
    // Done after the tag is copied in, since the tag changes the sum. With length 0, length - 1
    // would wrap.
    if (length > 0)
        set_checksum_byte(image, length - 1);
    return image;
}

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::map<std::string, uint64_t> burner_writes(const std::string &trace)
{
    std::map<std::string, uint64_t> writes;
    // A folded line such as "out 66 a0 (x3)" arrives as its first 9 characters with count 3, and
    // adds 3 under "66 a0".
    each_trace_line(trace, [&](const char *line, size_t length, uint64_t count) {
        // "out 62 xx" or "out 66 xx"
        if (length == 9 && std::memcmp(line, "out 6", 5) == 0 && (line[5] == '2' || line[5] == '6') &&
            line[6] == ' ' && hex_digit(line[7]) && hex_digit(line[8]))
            writes[std::string(line + 4, 5)] += count;
    });
    return writes;
}
