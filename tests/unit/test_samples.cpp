// The sample files of examples/ and the tools that make and mend images.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <numeric>

#include "maps/ports.h"
#include "sim_harness.h"

namespace {

// Runs the sample generator and the checksum tool as child processes, judging them by exit status
// and by the files they leave in a temporary directory. Two tests in between start no program:
// they parse the committed samples in examples/ directly. Since the first test holds those samples
// byte for byte to fresh generator output, the format checks speak for the generator too.
const std::string EXAMPLES = KELVAROS_SOURCE_DIR "/examples";

// The shell runs the command, so spaces split arguments. Output is discarded, leaving only the
// status; -1 means there was no normal exit.
int run(const std::string &command)
{
    int rc = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The total is cut to its low 8 bits, the sum modulo 256: bytes 10 20 30 01 (hex) give 0x61.
uint8_t sum_of(const std::string &bytes)
{
    return uint8_t(std::accumulate(bytes.begin(), bytes.end(), 0u,
                                   [](unsigned s, char c) { return s + uint8_t(c); }));
}

TEST(Samples, GeneratorGivesTheCommittedFiles)
{
    TempDir dir;
    ASSERT_EQ(run(std::string(KELVAROS_MAKE_SAMPLES_BIN) + " " + dir.path()), 0);
    for (const char *name : {"KELVAROS.B02", "demo.bin"}) {
        SCOPED_TRACE(name);
        std::string made = dir.read(name);
        EXPECT_FALSE(made.empty());
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both binary files.
        EXPECT_TRUE(made == TempDir::read_path(EXAMPLES + "/" + name))
            << "examples/ is stale: run `make samples`";
    }
}

// Checked record by record here, since the loader itself judges nothing.
TEST(Samples, BurnerFileIsWellFormedIntelHex)
{
    std::string text = TempDir::read_path(EXAMPLES + "/KELVAROS.B02");
    std::vector<std::vector<uint8_t>> recs;
    size_t at = 0;
    while (at < text.size()) {
        // The last record needs its CR LF too, or the search fails here.
        size_t end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(at, end - at);
        ASSERT_EQ(line[0], ':');
        ASSERT_EQ(line.size() % 2, 1u) << line;
        std::vector<uint8_t> rec;
        for (size_t i = 1; i < line.size(); i += 2)
            rec.push_back(uint8_t(std::stoul(line.substr(i, 2), nullptr, 16)));
        // Five bytes surround the data: count, two of address, type and checksum. A count of 16
        // thus means 21 bytes. Stopping here also keeps the fixed indexes used below in range.
        ASSERT_EQ(rec.size(), rec[0] + 5u) << line;
        EXPECT_EQ(std::accumulate(rec.begin(), rec.end(), 0u) & 0xFF, 0u) << line;
        recs.push_back(rec);
        at = end + 2;
    }
    // One record per 16 bytes of the window, plus the end record.
    ASSERT_EQ(recs.size(), BURNER_WINDOW / 16 + 1);
    std::string code;
    for (size_t i = 0; i + 1 < recs.size(); ++i) {
        EXPECT_EQ(recs[i][0], 16);
        // The address is stored high byte first and must rise by 16 per record, so the window has
        // no gap or overlap.
        EXPECT_EQ(recs[i][1] << 8 | recs[i][2], BURNER_BASE + 16 * i);
        EXPECT_EQ(recs[i][3], 0x00);
        code.append(recs[i].begin() + 4, recs[i].end() - 1);
    }
    EXPECT_EQ(recs.back(), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x01, 0xFF}));
    EXPECT_EQ(code.compare(0, 22, "KELVAROS sample burner"), 0);
}

TEST(Samples, DemoImageHasATagAndAZeroSum)
{
    std::string image = TempDir::read_path(EXAMPLES + "/demo.bin");
    EXPECT_EQ(image.size(), FLASH_SIZE);
    EXPECT_EQ(sum_of(image), 0);
    size_t tag = image.find("$Rev: ");
    ASSERT_NE(tag, std::string::npos);
    // Starting one past the tag skips its own opening dollar sign.
    size_t close = image.find('$', tag + 1);
    ASSERT_NE(close, std::string::npos);
    // For "$Rev: 7 $" at offset 0 the closing sign is at 8, giving 4. The tag's six characters
    // keep the subtraction from wrapping.
    EXPECT_LE(close - tag - 4, 76u);  // the whole text shows
    EXPECT_LE(close + 4, image.size());
}

// kelvaros-checksum sets one byte, the last unless --at names it.
TEST(ChecksumTool, SetsTheNamedByteOnly)
{
    struct Case {
        const char *what;
        std::string image;
        const char *options;
        int status;
        long changed;  // offset of the byte set, or -1: the file stays as it was
    };
    // Sums to 0x61, so balancing through the last byte turns 0x01 into 0xA0.
    const std::string odd("\x10\x20\x30\x01", 4);
    // Status 1 is kept for a failed --check; bad options, offsets or sizes give 2.
    const Case cases[] = {
        {"last byte", odd, "", 0, 3},
        {"named byte, hex", odd, "--at 0x1", 0, 1},
        {"named byte, decimal", odd, "--at 2", 0, 2},
        {"a full 64 KB image", std::string(FLASH_SIZE, '\x5A'), "", 0, long(FLASH_SIZE) - 1},
        {"already zero", std::string("\x01\xFF", 2), "", 0, -1},
        // A leading 0 is no octal: 010 is ten.
        {"named byte, leading zero", std::string(12, '\x01'), "--at 010", 0, 10},
        {"check, balanced", std::string("\x01\xFF", 2), "--check", 0, -1},
        {"check, unbalanced", odd, "--check", 1, -1},
        {"check beside --at", odd, "--check --at 1", 2, -1},
        {"offset past the end", odd, "--at 4", 2, -1},
        {"offset not a number", odd, "--at x", 2, -1},
        {"offset negative", odd, "--at -1", 2, -1},
        {"unknown option", odd, "--hepl", 2, -1},
        {"empty image", "", "", 2, -1},
        {"longer than the flash", std::string(FLASH_SIZE + 1, '\x01'), "", 2, -1},
        {"longer than the flash, check", std::string(FLASH_SIZE + 1, '\x01'), "--check", 2, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.write("fw.bin", c.image);
        EXPECT_EQ(run(std::string(KELVAROS_CHECKSUM_BIN) + " " + c.options + " " + dir.file("fw.bin")),
                  c.status);
        std::string after = dir.read("fw.bin");
        ASSERT_EQ(after.size(), c.image.size());
        // With changed at -1 no index is exempt, so the whole file must match. Otherwise the named
        // byte is skipped here and judged by the sum below.
        for (size_t i = 0; i < after.size(); ++i)
            if (long(i) != c.changed && after[i] != c.image[i])
                ADD_FAILURE() << "byte " << i << " changed";
        if (c.status == 0) {
            EXPECT_EQ(sum_of(after), 0);
        }
    }
    EXPECT_EQ(run(std::string(KELVAROS_CHECKSUM_BIN)), 2);  // no image named
    EXPECT_EQ(run(std::string(KELVAROS_CHECKSUM_BIN) + " --help"), 0);
    EXPECT_EQ(run(std::string(KELVAROS_CHECKSUM_BIN) + " --version"), 0);
}

}  // namespace
