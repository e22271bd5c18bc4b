// The answers to the tool's two questions, as an operator or a script
// gives them: Y or y goes on; N or n, Esc, Ctrl-C, Ctrl-Break and the end of
// a redirected input refuse; every other key or byte is passed over, up to
// a bound. A refused overwrite leaves the old backup and no temporary file;
// a refused flash leaves the flash. Each row runs on the native core and
// through KELVAROS.COM on the emulated CPU, which must agree.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sim_harness.h"

namespace {

enum Question { OVERWRITE, FLASH };

struct AnswerRow {
    const char *name;
    Question question;
    std::string keys;  // typed (the key script), or with redirected the input's bytes
    bool redirected;   // KELVAROS.COM reads them from --stdin; the native core from the script
    std::string target;  // the backup's FW-File
    int status;
    const char *row;   // a screen row, whole, that must be there
};

const std::string OLD = "an old backup, maybe the only copy of the factory firmware";
const std::string STRAY_KEYS(64, 'x');  // as many keys that answer nothing as are taken

const AnswerRow ROWS[] = {
    {"EscRefuses", OVERWRITE, "\x1b", false, "OLD.BIN", 1, "Overwrite OLD.BIN?(Y/N)N"},
    {"EnterIsPassedOver", OVERWRITE, "\rn", false, "OLD.BIN", 1, "Overwrite OLD.BIN?(Y/N)n"},
    {"BlankIsPassedOver", OVERWRITE, " n", false, "OLD.BIN", 1, "Overwrite OLD.BIN?(Y/N)n"},
    {"CtrlCRefuses", OVERWRITE, "x\x03", false, "OLD.BIN", 1, "Overwrite OLD.BIN?(Y/N)N"},
    // The BIOS puts Ctrl-Break in its buffer as 0000h: two zero codes.
    {"CtrlBreakRefuses", OVERWRITE, std::string("\0\0", 2), false, "OLD.BIN", 1,
     "Overwrite OLD.BIN?(Y/N)N"},
    // Shift-F6 is 0 and scan code 59h, which is no Y.
    {"ExtendedKeyIsNoAnswer", OVERWRITE, std::string("\0Yn", 3), false, "OLD.BIN", 1,
     "Overwrite OLD.BIN?(Y/N)n"},
    {"ByteOrderMarkAndLineEndPassedOver", OVERWRITE, "\xEF\xBB\xBF\r\nn", true, "OLD.BIN", 1,
     "Overwrite OLD.BIN?(Y/N)n"},
    {"KeysThatAnswerNothingEndAsNo", OVERWRITE, STRAY_KEYS + "y", true, "OLD.BIN", 1,
     "Overwrite OLD.BIN?(Y/N)N"},
    {"KeysRunOutLeavingNoTemporaryFile", OVERWRITE, "", false, "OLD.BIN", SIM_EXIT_NO_KEY,
     "Overwrite OLD.BIN?(Y/N)"},
    // A directory is refused after the answer: on lines of their own.
    {"AnswerEndsTheQuestionsLine", OVERWRITE, "y", false, "SUB", 1, "Overwrite SUB?(Y/N)y"},
    {"EscRefusesTheFlash", FLASH, "\x1b", false, "", 1, "         Exiting ..."},
    {"KeysThatAnswerNothingRefuseTheFlash", FLASH, STRAY_KEYS + "y", true, "", 1,
     "         Exiting ..."},
};

void PrintTo(const AnswerRow &row, std::ostream *os) { *os << row.name; }

struct Ended {
    int status;
    std::string screen;
};

Ended run_row(const AnswerRow &row, const std::string &program)
{
    TempDir dir;
    dir.write("KELVAROS.B02", burner_hex(0xFE00, 0xFFFF));
    std::vector<uint8_t> image = zero_sum_image(0x10000, "$Rev: 3.00 new $");
    std::vector<uint8_t> old_flash = zero_sum_image(0x10000, "$Rev: 2.00 old $");
    dir.write("fw.bin", image);
    dir.write("flash.img", old_flash);
    dir.write("OLD.BIN", OLD);
    mkdir(dir.file("SUB").c_str(), 0755);
    dir.write("answers.txt", row.keys);
    std::vector<std::string> args{"--dir", dir.path(), "--flash", dir.file("flash.img")};
    if (!program.empty())
        args.insert(args.end(), {"--dos-program", program});
    if (row.redirected && !program.empty())
        args.insert(args.end(), {"--stdin", "answers.txt"});
    else
        args.insert(args.end(), {"--keys", row.keys});
    args.push_back("--");
    if (row.question == OVERWRITE)
        args.insert(args.end(), {"/B", "/S1", row.target});
    else
        args.push_back("fw.bin");
    RunResult r = run_sim(args);
    EXPECT_EQ(sim().machine_error, "");
    EXPECT_EQ(r.status, row.status) << sim().console.text();
    bool shown = false;
    for (int n = 1; n <= ConsoleModel::ROWS; ++n)
        shown |= screen_row(n) == row.row;
    EXPECT_TRUE(shown) << "no row '" << row.row << "':\n" << sim().console.text();
    EXPECT_TRUE(dir.read("OLD.BIN") == OLD) << "the old backup changed";
    EXPECT_FALSE(dir.exists("KELVAROS.$00")) << "a temporary file was left";
    EXPECT_TRUE(dir.read("flash.img") == std::string(old_flash.begin(), old_flash.end()))
        << "the flash changed";
    return Ended{r.status, sim().console.raw()};
}

class Answers : public ::testing::TestWithParam<AnswerRow> {};

TEST_P(Answers, EndAsTheOperatorMeantBothWays)
{
    Ended native = run_row(GetParam(), "");
#ifdef KELVAROS_COM
    // Under CI's memcheck the emulated CPU stays out, as everywhere there:
    // valgrind would watch its code generator, not the tool.
    if (std::getenv("KELVAROS_CI_MEMCHECK") != nullptr)
        return;
    SCOPED_TRACE("KELVAROS.COM");
    Ended dos = run_row(GetParam(), KELVAROS_COM);
    EXPECT_EQ(dos.status, native.status);
    EXPECT_TRUE(dos.screen == native.screen) << "the final screens differ";
#endif
}

std::string row_name(const ::testing::TestParamInfo<AnswerRow> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Questions, Answers, ::testing::ValuesIn(ROWS), row_name);

}  // namespace
