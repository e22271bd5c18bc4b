// The fault matrix: each row runs kelvaros-sim as a process, with one fault
// of the simulated TQ3370 at one step of a flash, backup or compare run, or
// with one bad file, and judges what the operator is left with:
//   - the exit status, and the last step line the screen shows;
//   - "Flashing successfully !!!" and a zero exit status only when the
//     controller's flash (read back through --flash) holds the image, and a
//     complete backup only when the file holds the controller's flash;
//   - a compare: "identical" only when the flash holds the FW-File's bytes;
//     nothing but the set-address, read and finish commands sent to the
//     burner (from the trace); the flash as it was; the tool's files
//     (read-only, so that a write-open would fail the run) unchanged to
//     their modification times, and no file made;
//   - the protocol violations of the model's summary line (see Violations);
//   - the FW-File of a flash run never modified;
//   - an update: nothing erased unless the whole old flash was saved first
//     (KVOLD000.BIN holds it), the saved name on screen after a failure
//     once it erased, no copy left behind when it erased nothing;
//   - the row ends: the CTest timeout is the guard against a hang.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ways_agreement.h"
#include "maps/ports.h"
#include "name_tables.h"
#include "platform/machine/tq3370_config.h"
#include "sim_harness.h"
#include "steps/image.h"

extern char **environ;

namespace {

// A compare row names its /R among its switches, an update row its /U, so
// that every run of the row (whichever way it is run) gets it; COMPARE and
// UPDATE say how its files are made and judged.
enum RunKind { FLASH, BACKUP, COMPARE, UPDATE };

// How the row's files are made; PLAIN is a good image and burner file.
enum Files {
    PLAIN,
    FW_MISSING,
    FW_EMPTY,
    FW_DIRECTORY,
    FW_LONG_ZERO_SUM,  // 65,537 bytes whose whole sum is zero
    FW_LONG_BAD_TAIL,  // 65,537 bytes: a zero-sum 64 KB and one more byte
    FW_BAD_SUM,
    BURNER_GARBAGE,
    BURNER_MISSING,
    TARGET_READ_ONLY,
    TARGET_FULL_DEVICE,
    TARGET_DIRECTORY_GONE,
    FLASH_FACTORY,  // a compare against the model's factory image, not the row's
    FLASH_HOLDS_IMAGE,  // an update of a controller that already holds the row's image
    SAVE_NAMES_TAKEN,   // an update where every name its copy could take is taken
};

// Protocol violations that the model counts. A wait that timed out is
// followed, by design, by the next access all the same wherever the result
// of the wait is not looked at: the input waits of the command-byte rewrite
// of the mask and the restore, into a controller that no longer answers (its
// firmware stopped for the burner, or one command of it is silent). Rows
// whose run gets there have their count REPORTED only; every other row
// must show NONE.
enum Violations { NONE, REPORTED };

struct Row {
    const char *name;
    RunKind run;
    Files files;
    std::vector<std::string> sim_args;  // kelvaros-sim's own options, the faults among them
    std::vector<std::string> switches;  // the tool's switches before the file operand
    int status;
    const char *last_step;  // the last step line (from column 10, trailing blanks cut); "" none
    const char *message;    // a failure text the run must show; "" for none at all
    Violations violations;
    long backup_bytes;      // backup run: what the file holds at the end; -1 not judged;
                            // NOT_MADE: a failed backup into a new name leaves none
    const char *shows;      // a step line some row of the step area must show; "" none
    bool ci_memcheck = false;  // one of the rows CI runs under memcheck (make test-memcheck-ci)
};

const long NOT_MADE = -2;

// CI's memcheck share: one row of each kind (success, each step failing, the
// retries, the bad files, a compare), as whole runs under valgrind take long.
const bool CI_MEMCHECK = true;

// A row by its name in GoogleTest's messages, not as a dump of its bytes.
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

const char GENERAL[] = "General failure !";
const char DUMP_FAILED[] = "Dump Task Failed!!";
const char IMAGE_OPEN[] = "Firmware image file open failure !";
const char COMPARE_FAILED[] = "Compare Task Failed!!";
const char USAGE[] = "\tUsage: KELVAROS FW-File\n";
const char NO_COMMAND_BYTE[] = "The keyboard controller gives no command byte !!";

const char DOWNLOAD_AT_FIRST[] = "Downloading burner code into the controller \\.{4}00000";
const char DOWNLOAD_DONE[] = "Downloading burner code into the controller \\.{9}";
const char ERASE_LABEL[] = "Erasing \\.{5}";
const char PROGRAM_CUT[] = "Programming \\.{5}\\.+";
const char BLANK_PASS[] = "Blanking check \\.+ PASS";
const char LOADED_BURNER[] = "Loading burner code\\.+last addr:FFFF,length:00200\\.\\. PASS";
const char LOADED_IMAGE[] = "Loading FW file \\.+length:10000\\.\\. PASS";
const char SUCCESS[] = "Flashing successfully !!!";
const char DUMPED[] = "Dumping firmware image to file \\.{9}length:10000\\.\\. PASS";
const char DUMP_CUT[] = "Dumping firmware image to file \\.{9}length:\\.{5}";
const char COMPARED[] = "Comparing with FW file \\.{17}length:10000\\.\\. PASS";
const char COMPARE_CUT[] = "Comparing with FW file \\.{17}length:\\.{5}";
const char CRC_LINE[] = "FW file CRC-32 \\.{39} [0-9A-F]{8}";
const char ALREADY_THERE[] = "The controller already holds this firmware";
const char NOT_SAVED[] = "Flash not saved: nothing erased, update stopped";
const char OLD_AT[] = "Old firmware is in KVOLD000.BIN: flash it back";
const char SAVED[] = "Saving flash to KVOLD000.BIN \\.{11}length:10000\\.\\. PASS";

std::vector<std::string> fault(const char *what) { return {"--fault", what}; }
std::vector<std::string> faults(const char *a, const char *b)
{
    return {"--fault", a, "--fault", b};
}

// The flash run answers the question with Y; no row asks anything twice.
const Row ROWS[] = {
    // name, run, files, sim_args, switches, status, last step, message, violations, backup bytes, shows
    // [, CI_MEMCHECK]
    {"FlashHealthy", FLASH, PLAIN, {}, {}, 0, SUCCESS, "", NONE, -1, "", CI_MEMCHECK},

    // Download: the stream's first, a middle and its last byte (the checksum),
    // the loader's refusal, a firmware that ignores 0xB4.
    {"DownloadStallAtFirstByte", FLASH, PLAIN, fault("stall=b4:1"), {}, 1, DOWNLOAD_AT_FIRST,
     GENERAL, REPORTED, -1, ""},
    {"DownloadStallAtMiddleByte", FLASH, PLAIN, fault("stall=b4:256"), {}, 1,
     "Downloading burner code into the controller \\.{4}000FF", GENERAL, REPORTED, -1, ""},
    {"DownloadStallAtChecksum", FLASH, PLAIN, fault("stall=b4:512"), {}, 1, DOWNLOAD_DONE, GENERAL,
     REPORTED, -1, "", CI_MEMCHECK},
    {"DownloadRefused", FLASH, PLAIN, fault("burner-refuse"), {}, 1, DOWNLOAD_DONE, GENERAL, NONE,
     -1, "", CI_MEMCHECK},
    {"DownloadCommandIgnored", FLASH, PLAIN, fault("kbc-silent=b4"), {}, 1, DOWNLOAD_DONE, GENERAL,
     NONE, -1, ""},
    // The host preempted for 2 ms in the stream: the loader sees its end.
    {"DownloadHostPreempted", FLASH, PLAIN, fault("host-stall=b4:256:2000"), {}, 1, DOWNLOAD_DONE,
     GENERAL, NONE, -1, ""},

    // Version query: an unknown version does not stop the run.
    {"VersionRevisionSilent", FLASH, PLAIN, fault("kbc-silent=d5"), {}, 0, SUCCESS, "", NONE, -1,
     "FW version \\(on-chip\\):"},
    {"VersionBytesSilent", FLASH, PLAIN, fault("kbc-silent=d7"), {}, 0, SUCCESS, "", NONE, -1,
     "FW version \\(on-chip\\): Revision:   1\\.5", CI_MEMCHECK},

    // The command byte and the keyboard interface, around the whole run.
    // No command byte at the start: nothing true to hand back, so the run
    // ends before the version lines.
    {"CommandByteReadSilent", FLASH, PLAIN, fault("kbc-silent=20"), {}, 1, LOADED_IMAGE,
     NO_COMMAND_BYTE, NONE, -1, ""},
    {"KeyboardDisableIgnored", FLASH, PLAIN, fault("kbc-silent=ad"), {}, 0, SUCCESS, "", NONE, -1, ""},
    {"CommandByteWriteIgnored", FLASH, PLAIN, fault("kbc-silent=60"), {}, 0, SUCCESS, "", NONE, -1,
     ""},
    {"KeyboardEnableIgnored", FLASH, PLAIN, fault("kbc-silent=ae"), {}, 0, SUCCESS, "", NONE, -1, ""},
    {"KeyboardControllerDead", FLASH, PLAIN, fault("kbc-dead"), {}, 1, LOADED_IMAGE, GENERAL, NONE, -1,
     "", CI_MEMCHECK},
    // The trap answers no command byte: the controller is never reached.
    {"UsbTrapStaysIch9", FLASH, PLAIN, fault("usb-trap-stays"), {}, 1, LOADED_IMAGE, NO_COMMAND_BYTE,
     NONE, -1, "", CI_MEMCHECK},
    {"UsbTrapStaysCx700", FLASH, PLAIN, {"--chipset", "cx700", "--fault", "usb-trap-stays"}, {}, 1,
     LOADED_IMAGE, NO_COMMAND_BYTE, NONE, -1, ""},

    // Erase: the first erase, and the one after a failed verify.
    {"EraseStallFirst", FLASH, PLAIN, fault("stall=a2:1"), {}, 1, ERASE_LABEL, GENERAL, REPORTED, -1,
     "", CI_MEMCHECK},
    {"EraseStallAfterFailedVerify", FLASH, PLAIN, faults("weak=8000:1", "stall=a2:2"), {}, 1,
     ERASE_LABEL, GENERAL, REPORTED, -1, ""},

    // Blank check: a byte that will not erase at the first, a middle and the
    // last address; its address command and its first and last reads stalled.
    {"BlankCheckStuckFirstByte", FLASH, PLAIN, fault("stuck=0:00"), {}, 1,
     "Blanking check \\.+0000 ret:00 FAIL", GENERAL, REPORTED, -1, ""},
    {"BlankCheckStuckMiddleByte", FLASH, PLAIN, fault("stuck=8000:7f"), {}, 1,
     "Blanking check \\.+8000 ret:7F FAIL", GENERAL, REPORTED, -1, "", CI_MEMCHECK},
    {"BlankCheckStuckLastByte", FLASH, PLAIN, fault("stuck=ffff:00"), {}, 1,
     "Blanking check \\.+FFFF ret:00 FAIL", GENERAL, REPORTED, -1, ""},
    {"BlankCheckAddressStall", FLASH, PLAIN, fault("stall=a4:1"), {}, 1, ERASE_LABEL, GENERAL,
     REPORTED, -1, ""},
    {"BlankCheckStallFirstRead", FLASH, PLAIN, fault("stall=a0:1"), {}, 1, ERASE_LABEL, GENERAL,
     REPORTED, -1, ""},
    {"BlankCheckStallLastRead", FLASH, PLAIN, fault("stall=a0:65536"), {}, 1, ERASE_LABEL, GENERAL,
     REPORTED, -1, ""},

    // Program: its address command; the first, a middle and the last byte
    // stalled; weak bytes there that take one, two or three programs.
    {"ProgramAddressStall", FLASH, PLAIN, fault("stall=a4:2"), {}, 1, PROGRAM_CUT, GENERAL, REPORTED,
     -1, ""},
    {"ProgramStallFirstByte", FLASH, PLAIN, fault("stall=a1:1"), {}, 1, PROGRAM_CUT, GENERAL, REPORTED,
     -1, ""},
    {"ProgramStallMiddleByte", FLASH, PLAIN, fault("stall=a1:32769"), {}, 1, PROGRAM_CUT, GENERAL,
     REPORTED, -1, "", CI_MEMCHECK},
    {"ProgramStallLastByte", FLASH, PLAIN, fault("stall=a1:65536"), {}, 1, PROGRAM_CUT, GENERAL,
     REPORTED, -1, ""},
    {"ProgramWeakFirstByteOnce", FLASH, PLAIN, fault("weak=0:1"), {}, 0, SUCCESS, "", NONE, -1,
     "Verifying \\.+0000 exp:[0-9A-F]{2} ret:FF FAIL"},
    {"ProgramWeakMiddleByteOnce", FLASH, PLAIN, fault("weak=8000:1"), {}, 0, SUCCESS, "", NONE, -1,
     "Verifying \\.+8000 exp:[0-9A-F]{2} ret:FF FAIL", CI_MEMCHECK},
    {"ProgramWeakLastByteOnce", FLASH, PLAIN, fault("weak=ffff:1"), {}, 0, SUCCESS, "", NONE, -1,
     "Verifying \\.+FFFF exp:[0-9A-F]{2} ret:FF FAIL"},
    {"ProgramWeakMiddleByteTwice", FLASH, PLAIN, fault("weak=8000:2"), {}, 0, SUCCESS, "", NONE, -1,
     ""},
    // Three failed verifies, then one more erase and blank check: erased.
    {"ProgramWeakMiddleByteThrice", FLASH, PLAIN, fault("weak=8000:3"), {}, 1, BLANK_PASS, GENERAL,
     REPORTED, -1, ""},
    {"ProgramStuckErasedByte", FLASH, PLAIN, fault("stuck=8000:ff"), {}, 1, BLANK_PASS, GENERAL,
     REPORTED, -1, ""},

    // Verify: its address command, its first, a middle and its last read.
    // The flash then holds the image, yet the run fails safe.
    {"VerifyAddressStall", FLASH, PLAIN, fault("stall=a4:3"), {}, 1, ERASE_LABEL, GENERAL, REPORTED,
     -1, ""},
    {"VerifyStallFirstRead", FLASH, PLAIN, fault("stall=a0:65537"), {}, 1, ERASE_LABEL, GENERAL,
     REPORTED, -1, ""},
    {"VerifyStallMiddleRead", FLASH, PLAIN, fault("stall=a0:98304"), {}, 1, ERASE_LABEL, GENERAL,
     REPORTED, -1, "", CI_MEMCHECK},
    {"VerifyStallLastRead", FLASH, PLAIN, fault("stall=a0:131072"), {}, 1, ERASE_LABEL, GENERAL,
     REPORTED, -1, ""},

    // Backup runs.
    {"BackupHealthy", BACKUP, PLAIN, {}, {}, 0, DUMPED, "", NONE, 65536, "", CI_MEMCHECK},
    {"BackupOneKilobyte", BACKUP, PLAIN, {}, {"/S1"}, 0,
     "Dumping firmware image to file \\.{9}length:00400\\.\\. PASS", "", NONE, 1024, ""},
    {"BackupDownloadStallAtFirstByte", BACKUP, PLAIN, fault("stall=b4:1"), {}, 1, DOWNLOAD_AT_FIRST,
     GENERAL, REPORTED, NOT_MADE, ""},
    {"BackupDownloadStallAtChecksum", BACKUP, PLAIN, fault("stall=b4:512"), {}, 1, DOWNLOAD_DONE,
     GENERAL, REPORTED, NOT_MADE, ""},
    {"BackupDownloadRefused", BACKUP, PLAIN, fault("burner-refuse"), {}, 1, DOWNLOAD_DONE, GENERAL,
     NONE, NOT_MADE, ""},
    {"BackupDownloadCommandIgnored", BACKUP, PLAIN, fault("kbc-silent=b4"), {}, 1, DOWNLOAD_DONE,
     GENERAL, NONE, NOT_MADE, ""},
    {"BackupVersionRevisionSilent", BACKUP, PLAIN, fault("kbc-silent=d5"), {}, 0, DUMPED, "", NONE,
     65536, "FW version \\(on-chip\\):"},
    {"BackupKeyboardControllerDead", BACKUP, PLAIN, fault("kbc-dead"), {}, 1, LOADED_BURNER, GENERAL,
     NONE, NOT_MADE, ""},
    {"BackupUsbTrapStays", BACKUP, PLAIN, fault("usb-trap-stays"), {}, 1, LOADED_BURNER,
     NO_COMMAND_BYTE, NONE, NOT_MADE, ""},
    // Dump: its address command, its first, a middle and its last read. No
    // partial backup is left under the new name; the run fails.
    {"DumpAddressStall", BACKUP, PLAIN, fault("stall=a4:1"), {}, 1, DUMP_CUT, DUMP_FAILED, REPORTED,
     NOT_MADE, ""},
    {"DumpStallFirstRead", BACKUP, PLAIN, fault("stall=a0:1"), {}, 1, DUMP_CUT, DUMP_FAILED, REPORTED,
     NOT_MADE, ""},
    {"DumpStallMiddleRead", BACKUP, PLAIN, fault("stall=a0:32768"), {}, 1,
     "Dumping firmware image to file \\.{9}length:07FFE", DUMP_FAILED, REPORTED, NOT_MADE, "",
     CI_MEMCHECK},
    {"DumpStallLastRead", BACKUP, PLAIN, fault("stall=a0:65536"), {}, 1,
     "Dumping firmware image to file \\.{9}length:0FFFE", DUMP_FAILED, REPORTED, NOT_MADE, ""},
    {"DumpOneKilobyteStallLastRead", BACKUP, PLAIN, fault("stall=a0:1024"), {"/S1"}, 1,
     "Dumping firmware image to file \\.{9}length:003FE", DUMP_FAILED, REPORTED, NOT_MADE, ""},
    // A byte the controller holds as it is: backed up as it is.
    {"DumpStuckByte", BACKUP, PLAIN, fault("stuck=8000:7f"), {}, 0, DUMPED, "", NONE, 65536, ""},

    // Bad files.
    {"FwFileMissing", FLASH, FW_MISSING, {}, {}, 1, "", IMAGE_OPEN, NONE, -1, ""},
    {"FwFileEmpty", FLASH, FW_EMPTY, {}, {}, 1, "Loading FW file \\.+length:00000\\.\\.",
     "No enough memory to load FW file !!", NONE, -1, "", CI_MEMCHECK},
    {"FwFileUnreadable", FLASH, PLAIN, {"--read-error", "fw.bin:100"}, {}, 1,
     "Loading FW file \\.+length:10000\\.\\.", "FW file read error !!", NONE, -1, "", CI_MEMCHECK},
    {"FwFileIsADirectory", FLASH, FW_DIRECTORY, {}, {}, 1, "", IMAGE_OPEN, NONE, -1, ""},
    {"FwFile65537BytesZeroSum", FLASH, FW_LONG_ZERO_SUM, {}, {}, 0, SUCCESS, "", NONE, -1, "",
     CI_MEMCHECK},
    {"FwFile65537BytesBadTail", FLASH, FW_LONG_BAD_TAIL, {}, {}, 1,
     "Loading FW file \\.+length:10000\\.\\.", "Checksum byte is incorrect !!", NONE, -1, ""},
    {"FwFileBadSum", FLASH, FW_BAD_SUM, {}, {}, 1, "Loading FW file \\.+length:10000\\.\\.",
     "Checksum byte is incorrect !!", NONE, -1, ""},
    // No record in it: refused before anything reaches the controller.
    {"BurnerFileGarbage", FLASH, BURNER_GARBAGE, {}, {}, 1,
     "Loading burner code\\.+last addr:0000,length:00201\\.\\.", "KELVAROS.B02 line 1: ", NONE,
     -1, "", CI_MEMCHECK},
    // Loaded as it is with /C: the last address stays 0 and the block is
    // 0x201 bytes, more than the burner's window, so the controller refuses it.
    {"BurnerFileGarbageUnchecked", FLASH, BURNER_GARBAGE, {}, {"/C"}, 1, DOWNLOAD_DONE, GENERAL,
     NONE, -1, "Loading burner code\\.+last addr:0000,length:00201\\.\\. PASS"},
    {"BurnerFileMissing", FLASH, BURNER_MISSING, {}, {}, 1, "",
     "Firmware burner code (KELVAROS.B02) open failure !", NONE, -1, ""},
    {"BurnerFileUnreadable", FLASH, PLAIN, {"--read-error", "KELVAROS.B02:100"}, {}, 1,
     "Loading burner code\\.+", "Burner code file read error !!", NONE, -1, ""},
    {"BackupTargetReadOnly", BACKUP, TARGET_READ_ONLY, {}, {}, 1, "", IMAGE_OPEN, NONE, -1, ""},
    {"BackupTargetOnFullDevice", BACKUP, TARGET_FULL_DEVICE, {}, {}, 1,
     "Dumping firmware image to file \\.{9}length:[0-9A-F]{5}", DUMP_FAILED, NONE, -1, "",
     CI_MEMCHECK},
    {"BackupTargetDirectoryGone", BACKUP, TARGET_DIRECTORY_GONE, {}, {}, 1, "", IMAGE_OPEN, NONE, -1,
     ""},

    // Compare runs, against a controller that holds the image: every fault
    // again. Erase and program faults never strike, as nothing is erased
    // or programmed; a byte that reads wrong is a difference.
    {"CompareHealthy", COMPARE, PLAIN, {}, {"/R"}, 0, COMPARED, "", NONE, -1, CRC_LINE},
    {"CompareDownloadStallAtFirstByte", COMPARE, PLAIN, fault("stall=b4:1"), {"/R"}, 1,
     DOWNLOAD_AT_FIRST, GENERAL, REPORTED, -1, ""},
    {"CompareDownloadStallAtMiddleByte", COMPARE, PLAIN, fault("stall=b4:256"), {"/R"}, 1,
     "Downloading burner code into the controller \\.{4}000FF", GENERAL, REPORTED, -1, ""},
    {"CompareDownloadStallAtChecksum", COMPARE, PLAIN, fault("stall=b4:512"), {"/R"}, 1, DOWNLOAD_DONE,
     GENERAL, REPORTED, -1, ""},
    {"CompareDownloadRefused", COMPARE, PLAIN, fault("burner-refuse"), {"/R"}, 1, DOWNLOAD_DONE, GENERAL,
     NONE, -1, ""},
    {"CompareDownloadCommandIgnored", COMPARE, PLAIN, fault("kbc-silent=b4"), {"/R"}, 1, DOWNLOAD_DONE,
     GENERAL, NONE, -1, ""},
    {"CompareVersionRevisionSilent", COMPARE, PLAIN, fault("kbc-silent=d5"), {"/R"}, 0, COMPARED, "",
     NONE, -1, "FW version \\(on-chip\\):"},
    {"CompareVersionBytesSilent", COMPARE, PLAIN, fault("kbc-silent=d7"), {"/R"}, 0, COMPARED, "", NONE,
     -1, "FW version \\(on-chip\\): Revision:   1\\.5"},
    {"CompareCommandByteReadSilent", COMPARE, PLAIN, fault("kbc-silent=20"), {"/R"}, 1, CRC_LINE,
     NO_COMMAND_BYTE, NONE, -1, ""},
    {"CompareCommandByteWriteIgnored", COMPARE, PLAIN, fault("kbc-silent=60"), {"/R"}, 0, COMPARED, "",
     NONE, -1, ""},
    {"CompareKeyboardEnableIgnored", COMPARE, PLAIN, fault("kbc-silent=ae"), {"/R"}, 0, COMPARED, "",
     NONE, -1, ""},
    {"CompareKeyboardControllerDead", COMPARE, PLAIN, fault("kbc-dead"), {"/R"}, 1, CRC_LINE, GENERAL,
     NONE, -1, ""},
    {"CompareUsbTrapStaysIch9", COMPARE, PLAIN, fault("usb-trap-stays"), {"/R"}, 1, CRC_LINE,
     NO_COMMAND_BYTE, NONE, -1, ""},
    {"CompareUsbTrapStaysCx700", COMPARE, PLAIN, {"--chipset", "cx700", "--fault", "usb-trap-stays"},
     {"/R"}, 1, CRC_LINE, NO_COMMAND_BYTE, NONE, -1, ""},
    {"CompareEraseStallNeverStrikes", COMPARE, PLAIN, fault("stall=a2:1"), {"/R"}, 0, COMPARED, "", NONE,
     -1, ""},
    {"CompareProgramStallNeverStrikes", COMPARE, PLAIN, fault("stall=a1:1"), {"/R"}, 0, COMPARED, "",
     NONE, -1, ""},
    {"CompareWeakByteNeverStrikes", COMPARE, PLAIN, fault("weak=8000:3"), {"/R"}, 0, COMPARED, "", NONE,
     -1, ""},
    // Its address command, its first, a middle and its last read stalled.
    {"CompareAddressStall", COMPARE, PLAIN, fault("stall=a4:1"), {"/R"}, 1, COMPARE_CUT, COMPARE_FAILED,
     REPORTED, -1, ""},
    {"CompareStallFirstRead", COMPARE, PLAIN, fault("stall=a0:1"), {"/R"}, 1, COMPARE_CUT,
     COMPARE_FAILED, REPORTED, -1, ""},
    {"CompareStallMiddleRead", COMPARE, PLAIN, fault("stall=a0:32768"), {"/R"}, 1,
     "Comparing with FW file \\.{17}length:07FFE", COMPARE_FAILED, REPORTED, -1, ""},
    {"CompareStallLastRead", COMPARE, PLAIN, fault("stall=a0:65536"), {"/R"}, 1,
     "Comparing with FW file \\.{17}length:0FFFE", COMPARE_FAILED, REPORTED, -1, ""},
    // A lying controller: bytes that read other than the flash holds.
    {"CompareStuckFirstByte", COMPARE, PLAIN, fault("stuck=0:00"), {"/R"}, 2,
     "Comparing with FW file \\.{13}0000 exp:[0-9A-F]{2} ret:00 diff:00001 FAIL", "", NONE, -1, ""},
    {"CompareStuckMiddleByte", COMPARE, PLAIN, fault("stuck=8000:7f"), {"/R"}, 2,
     "Comparing with FW file \\.{13}8000 exp:[0-9A-F]{2} ret:7F diff:00001 FAIL", "", NONE, -1, "",
     CI_MEMCHECK},
    {"CompareStuckLastByte", COMPARE, PLAIN, fault("stuck=ffff:00"), {"/R"}, 2,
     "Comparing with FW file \\.{13}FFFF exp:[0-9A-F]{2} ret:00 diff:00001 FAIL", "", NONE, -1, ""},
    {"CompareStuckFirstAndLastByte", COMPARE, PLAIN, faults("stuck=ffff:00", "stuck=0:00"), {"/R"}, 2,
     "Comparing with FW file \\.{13}0000 exp:[0-9A-F]{2} ret:00 diff:00002 FAIL", "", NONE, -1, ""},
    {"CompareAnotherImage", COMPARE, FLASH_FACTORY, {}, {"/R"}, 2,
     "Comparing with FW file \\.{13}[0-9A-F]{4} exp:[0-9A-F]{2} ret:[0-9A-F]{2} diff:[0-9A-F]{5} "
     "FAIL",
     "", NONE, -1, ""},
    // Bad files, and the switches that make no compare.
    {"CompareFwFileMissing", COMPARE, FW_MISSING, {}, {"/R"}, 1, "", IMAGE_OPEN, NONE, -1, ""},
    {"CompareFwFileEmpty", COMPARE, FW_EMPTY, {}, {"/R"}, 1, "Loading FW file \\.+length:00000\\.\\.",
     "No enough memory to load FW file !!", NONE, -1, ""},
    {"CompareFwFileUnreadable", COMPARE, PLAIN, {"--read-error", "fw.bin:100"}, {"/R"}, 1,
     "Loading FW file \\.+length:10000\\.\\.", "FW file read error !!", NONE, -1, ""},
    {"CompareFwFileIsADirectory", COMPARE, FW_DIRECTORY, {}, {"/R"}, 1, "", IMAGE_OPEN, NONE, -1, ""},
    {"CompareFwFile65537BytesZeroSum", COMPARE, FW_LONG_ZERO_SUM, {}, {"/R"}, 0, COMPARED, "", NONE, -1,
     ""},
    {"CompareFwFile65537BytesBadTail", COMPARE, FW_LONG_BAD_TAIL, {}, {"/R"}, 1,
     "Loading FW file \\.+length:10000\\.\\.", "Checksum byte is incorrect !!", NONE, -1, ""},
    {"CompareFwFileBadSum", COMPARE, FW_BAD_SUM, {}, {"/R"}, 1, "Loading FW file \\.+length:10000\\.\\.",
     "Checksum byte is incorrect !!", NONE, -1, ""},
    {"CompareFwFileBadSumUnchecked", COMPARE, FW_BAD_SUM, {}, {"/R", "/C"}, 2,
     "Comparing with FW file \\.{13}1234 exp:[0-9A-F]{2} ret:[0-9A-F]{2} diff:00001 FAIL", "", NONE,
     -1, ""},
    {"CompareBurnerFileGarbage", COMPARE, BURNER_GARBAGE, {}, {"/R"}, 1,
     "Loading burner code\\.+last addr:0000,length:00201\\.\\.", "KELVAROS.B02 line 1: ", NONE,
     -1, ""},
    {"CompareBurnerFileGarbageUnchecked", COMPARE, BURNER_GARBAGE, {}, {"/R", "/C"}, 1, DOWNLOAD_DONE,
     GENERAL, NONE, -1, ""},
    {"CompareBurnerFileMissing", COMPARE, BURNER_MISSING, {}, {"/R"}, 1, "",
     "Firmware burner code (KELVAROS.B02) open failure !", NONE, -1, ""},
    {"CompareBurnerFileUnreadable", COMPARE, PLAIN, {"--read-error", "KELVAROS.B02:100"}, {"/R"}, 1,
     "Loading burner code\\.+", "Burner code file read error !!", NONE, -1, ""},
    {"CompareWithBackupSwitch", COMPARE, PLAIN, {}, {"/R", "/B"}, 1, "", USAGE, NONE, -1, ""},
    {"CompareWithInformationSwitch", COMPARE, PLAIN, {}, {"/R", "/I"}, 1, "", USAGE, NONE, -1, ""},

    // Update runs, of a controller that holds an older image: the compare,
    // the copy and the flash steps each failing, and the copy refused.
    {"UpdateHealthy", UPDATE, PLAIN, {}, {"/U"}, 0, SUCCESS, "", NONE, -1, SAVED},
    {"UpdateAlreadyThere", UPDATE, FLASH_HOLDS_IMAGE, {}, {"/U", "/V"}, 0, ALREADY_THERE, "", NONE,
     -1, COMPARED},
    {"UpdateDownloadRefused", UPDATE, PLAIN, fault("burner-refuse"), {"/U", "/V"}, 1, DOWNLOAD_DONE,
     GENERAL, NONE, -1, ""},
    {"UpdateCompareStallMiddleRead", UPDATE, PLAIN, fault("stall=a0:32768"), {"/U", "/V"}, 1,
     "Comparing with FW file \\.{17}length:07FFE", COMPARE_FAILED, REPORTED, -1, ""},
    {"UpdateSaveStallFirstRead", UPDATE, PLAIN, fault("stall=a0:65537"), {"/U", "/V"}, 1, NOT_SAVED,
     "", REPORTED, -1, "Saving flash to KVOLD000.BIN \\.{11}length:\\.{5} +FAILED"},
    {"UpdateSaveStallLastRead", UPDATE, PLAIN, fault("stall=a0:131072"), {"/U", "/V"}, 1, NOT_SAVED,
     "", REPORTED, -1, "Saving flash to KVOLD000.BIN \\.{11}length:0FFFE +FAILED"},
    {"UpdateSaveOnFullDisk", UPDATE, PLAIN, {"--write-error", "KELVAROS.$00:40000"}, {"/U", "/V"}, 1,
     NOT_SAVED, "", NONE, -1, "Saving flash to KVOLD000.BIN \\.{11}length:09DFF +FAILED",
     CI_MEMCHECK},
    {"UpdateSaveOnDiskFullAtTheClose", UPDATE, PLAIN, {"--write-error", "KELVAROS.$00:65535"},
     {"/U", "/V"}, 1, NOT_SAVED, "", NONE, -1, "Saving flash to KVOLD000.BIN \\.{11}length:0FFFF +FAILED"},
    {"UpdateSaveRefused", UPDATE, SAVE_NAMES_TAKEN, {}, {"/U", "/V"}, 1, NOT_SAVED, "", NONE, -1,
     "Saving flash to a new file \\.+ FAILED"},
    {"UpdateEraseStall", UPDATE, PLAIN, fault("stall=a2:1"), {"/U", "/V"}, 1, OLD_AT, GENERAL,
     REPORTED, -1, SAVED},
    {"UpdateBlankCheckStuckMiddleByte", UPDATE, PLAIN, fault("stuck=8000:7f"), {"/U", "/V"}, 1,
     OLD_AT, GENERAL, REPORTED, -1, ""},
    {"UpdateProgramStallMiddleByte", UPDATE, PLAIN, fault("stall=a1:32769"), {"/U", "/V"}, 1, OLD_AT,
     GENERAL, REPORTED, -1, ""},
    {"UpdateProgramWeakMiddleByteOnce", UPDATE, PLAIN, fault("weak=8000:1"), {"/U"}, 0, SUCCESS, "",
     NONE, -1, "Verifying \\.+8000 exp:[0-9A-F]{2} ret:FF FAIL"},
    {"UpdateProgramWeakMiddleByteThrice", UPDATE, PLAIN, fault("weak=8000:3"), {"/U", "/V"}, 1,
     OLD_AT, GENERAL, REPORTED, -1, ""},
    {"UpdateVerifyStallLastRead", UPDATE, PLAIN, fault("stall=a0:262144"), {"/U", "/V"}, 1, OLD_AT,
     GENERAL, REPORTED, -1, ""},
    {"UpdateFwFileBadSum", UPDATE, FW_BAD_SUM, {}, {"/U"}, 1, "Loading FW file \\.+length:10000\\.\\.",
     "Checksum byte is incorrect !!", NONE, -1, ""},
    {"UpdateWithBackupSwitch", UPDATE, PLAIN, {}, {"/B", "/U"}, 1, "", USAGE, NONE, -1, ""},
};

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

// A 64 KB zero-sum image; the bytes that the rows' faults hit at the first,
// a middle and the last address are neither erased (0xFF) nor the values
// the stuck faults hold, so every such fault shows.
std::vector<uint8_t> matrix_image()
{
    std::vector<uint8_t> image = zero_sum_image(FLASH_SIZE, "$Rev: fault matrix $");
    for (uint32_t a : {0u, 0x8000u, FLASH_SIZE - 1}) {
        uint8_t b = image[a];
        if (b == FLASH_BLANK || b == 0x00 || b == 0x7F)
            ADD_FAILURE() << "image byte at " << a << " hides a fault";
    }
    return image;
}

// Binary junk without a single hexadecimal digit, so that no line of it
// holds a record header.
std::string garbage()
{
    std::string junk;
    for (uint32_t state = 12345; junk.size() < 600;) {
        state = state * 1103515245u + 12345u;
        char c = char(state >> 16);
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            junk += c;
    }
    return junk;
}

// Writes the row's files; returns the file operand the tool is given.
std::string make_files(const TempDir &dir, const Row &row, const std::vector<uint8_t> &image)
{
    std::string operand = row.run == BACKUP ? "backup.bin" : "fw.bin";
    std::string fw(image.begin(), image.end());
    if (row.files != BURNER_MISSING)
        dir.write(BURNER_FILE_NAME,
                  row.files == BURNER_GARBAGE ? garbage() : burner_hex(BURNER_BASE, 0xFFFF));
    switch (row.files) {
    case FW_EMPTY: fw.clear(); break;
    case FW_DIRECTORY: mkdir(dir.file("fw.bin").c_str(), 0755); break;
    case FW_LONG_ZERO_SUM: fw += '\0'; break;
    case FW_LONG_BAD_TAIL: fw += '\x01'; break;
    case FW_BAD_SUM: fw[0x1234] ^= 0x40; break;
    case TARGET_READ_ONLY:
        operand = "ro.bin";
        dir.write("ro.bin", std::string("an old backup"));
        chmod(dir.file("ro.bin").c_str(), 0444);
        break;
    case TARGET_FULL_DEVICE:
        operand = "full.bin";
        if (symlink("/dev/full", dir.file("full.bin").c_str()) != 0)
            ADD_FAILURE() << "no symlink to /dev/full";
        break;
    case TARGET_DIRECTORY_GONE:
        operand = "gone/backup.bin";
        mkdir(dir.file("gone").c_str(), 0755);
        rmdir(dir.file("gone").c_str());
        break;
    default: break;
    }
    if (row.run != BACKUP && row.files != FW_MISSING && row.files != FW_DIRECTORY)
        dir.write("fw.bin", fw);
    if (row.run == UPDATE) {
        std::vector<uint8_t> old = zero_sum_image(FLASH_SIZE, "$Rev: older firmware $");
        dir.write("model-flash.bin", row.files == FLASH_HOLDS_IMAGE ? image : old);
    }
    for (int n = 0; row.files == SAVE_NAMES_TAKEN && n < 1000; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "KVOLD%03d.BIN", n);
        dir.write(name, std::string("taken"));
    }
    if (row.run == COMPARE) {
        if (row.files != FLASH_FACTORY)
            dir.write("model-flash.bin", image);
        for (const char *name : {"fw.bin", BURNER_FILE_NAME})
            chmod(dir.file(name).c_str(), 0444);
    }
    return operand;
}

// The size of a backup run in KB, as /Snn gives it.
size_t backup_kb(const Row &row)
{
    size_t kb = 64;
    for (const std::string &s : row.switches)
        if (s.size() > 2 && (s[1] == 'S' || s[1] == 's'))
            kb = std::strtoul(s.c_str() + 2, nullptr, 10);
    return kb;
}

// ---------------------------------------------------------------------------
// The process
// ---------------------------------------------------------------------------

struct Outcome {
    int status = -1;
    std::string out, err, screen;
};

Outcome run_sim_process(const TempDir &dir, const std::vector<std::string> &args)
{
    std::vector<std::string> argv_text{KELVAROS_SIM_BIN};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_text)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, dir.file("sim.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, dir.file("sim.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    Outcome o;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int wstatus;
        if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
            o.status = WEXITSTATUS(wstatus);
    }
    posix_spawn_file_actions_destroy(&actions);
    o.out = dir.read("sim.out");
    o.err = dir.read("sim.err");
    o.screen = dir.read("screen.txt");
    return o;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The step lines of the framed screen, from column 10: the label column.
std::vector<std::string> step_lines(const std::string &screen)
{
    std::vector<std::string> rows = lines_of(screen), steps;
    if (rows.empty() || rows[0] != std::string(80, '*'))
        return steps;  // never framed: the run ended at its command line
    for (size_t r = 7; r <= 17 && r <= rows.size(); ++r) {
        const std::string &row = rows[r - 1];
        if (row.size() > 9 && row.compare(0, 9, std::string(9, ' ')) == 0 && row[9] != ' ')
            steps.push_back(row.substr(9));
    }
    return steps;
}

bool any_matches(const std::vector<std::string> &lines, const std::string &pattern)
{
    std::regex re(pattern);
    for (const std::string &l : lines)
        if (std::regex_match(l, re))
            return true;
    return false;
}

long violations_of(const std::string &err)
{
    std::smatch m;
    static const std::regex re("tq3370: accesses [0-9]+, violations ([0-9]+)");
    return std::regex_search(err, m, re) ? std::stol(m[1]) : -1;
}

struct Stamp {
    bool present;
    timespec mtime;
    std::string bytes;
};

Stamp stamp(const std::string &path)
{
    struct stat st;
    Stamp s{stat(path.c_str(), &st) == 0, {}, ""};
    if (s.present && S_ISREG(st.st_mode)) {
        s.mtime = st.st_mtim;
        s.bytes = TempDir::read_path(path);
    }
    return s;
}

// The tool's files in the row's directory, by name: bytes and modification
// time. The bench's own files are left out.
std::map<std::string, std::pair<std::string, long long>> tool_files(const TempDir &dir)
{
    static const char *const BENCH_FILES[] = {"sim.out", "sim.err", "screen.txt", "model-flash.bin",
                                              "trace.txt"};
    std::map<std::string, std::pair<std::string, long long>> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
        std::string name = entry.path().filename().string();
        bool bench = false;
        for (const char *b : BENCH_FILES)
            bench |= name == b;
        if (bench)
            continue;
        Stamp s = stamp(entry.path());
        files[name] = {s.bytes, s.mtime.tv_sec * 1000000000LL + s.mtime.tv_nsec};
    }
    return files;
}

// The flash as the tool reads it: a stuck cell reads its value whatever
// the file holds (and the file never takes it).
std::string with_stuck_cells(std::string flash, const Row &row)
{
    SimOptions options;
    std::string error;
    if (!sim_parse_options(row.sim_args, options, error))
        ADD_FAILURE() << error;
    for (const Tq3370CellFault &f : options.config.tq3370.faults.stuck)
        flash.at(f.address) = char(f.value);
    return flash;
}

// A compare sends the burner the address once, a read per byte and the
// finish, and nothing else; an empty string when it kept to that.
std::string beyond_reads(const std::string &trace)
{
    const std::map<std::string, uint64_t> allowed{
        {"66 a4", 1}, {"62 00", 2}, {"66 a0", FLASH_SIZE}, {"66 a5", 1}};
    std::string wrong;
    for (const auto &w : burner_writes(trace)) {
        auto a = allowed.find(w.first);
        if (a == allowed.end() || w.second > a->second)
            wrong += "out " + w.first + " x" + std::to_string(w.second) + "; ";
    }
    return wrong;
}

// kelvaros-sim's command line for a row: its directory, the model's flash,
// a Y for the question, the final screen (in FORMAT) into screen.txt, the
// caller's options, then the row's own options, switches and operand.
std::vector<std::string> row_command(const TempDir &dir, const Row &row, const std::string &operand,
                                     const char *format, const std::vector<std::string> &options)
{
    std::vector<std::string> args{"--dir", dir.path(), "--flash", dir.file("model-flash.bin"),
                                  "--keys", "y", "--screen", format, "--screen-file",
                                  dir.file("screen.txt")};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), row.sim_args.begin(), row.sim_args.end());
    args.push_back("--");
    if (row.run == BACKUP)
        args.push_back("/B");
    args.insert(args.end(), row.switches.begin(), row.switches.end());
    args.push_back(operand);
    return args;
}

// ---------------------------------------------------------------------------
// The matrix
// ---------------------------------------------------------------------------

class FaultMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, Run)
{
    const Row &row = GetParam();
    if (std::getenv("KELVAROS_CI_MEMCHECK") != nullptr && !row.ci_memcheck)
        GTEST_SKIP() << "not one of CI's memcheck rows";
    TempDir dir;
    const std::vector<uint8_t> image = matrix_image();
    const std::string operand = make_files(dir, row, image);
    Stamp fw_before = stamp(dir.file("fw.bin"));
    Stamp target_before;  // never of the full device: it reads without end
    if (row.files == TARGET_READ_ONLY)
        target_before = stamp(dir.file(operand));
    auto files_before = tool_files(dir);
    Stamp flash_before = stamp(dir.file("model-flash.bin"));

    std::vector<std::string> traced;
    if (row.run == COMPARE || row.run == UPDATE)
        traced = {"--trace", dir.file("trace.txt")};
    Outcome o = run_sim_process(dir, row_command(dir, row, operand, "text", traced));
    SCOPED_TRACE(o.out + o.screen + o.err);

    EXPECT_EQ(o.status, row.status);

    std::vector<std::string> steps = step_lines(o.screen);
    if (*row.last_step == '\0') {
        EXPECT_TRUE(steps.empty());
    } else {
        ASSERT_FALSE(steps.empty());
        std::string last = steps.back();
        last.erase(last.find_last_not_of(' ') + 1);
        EXPECT_TRUE(std::regex_match(last, std::regex(row.last_step))) << "last step line: " << last;
    }
    if (*row.shows != '\0') {
        EXPECT_TRUE(any_matches(steps, row.shows)) << row.shows;
    }

    std::string shown = o.out + o.screen;
    if (*row.message != '\0') {
        EXPECT_NE(shown.find(row.message), std::string::npos) << row.message;
    } else {
        for (const char *text : {GENERAL, DUMP_FAILED, COMPARE_FAILED, USAGE, "open failure !",
                                 "No enough memory", "read error !!", "Checksum byte is incorrect"})
            EXPECT_EQ(shown.find(text), std::string::npos) << text;
    }

    // The controller's flash, as the model wrote it back at the end.
    std::string flash = dir.read("model-flash.bin");
    ASSERT_EQ(flash.size(), FLASH_SIZE);
    if (row.run == FLASH || row.run == UPDATE) {
        bool success = shown.find(SUCCESS) != std::string::npos ||
                       shown.find(ALREADY_THERE) != std::string::npos;
        EXPECT_EQ(success, o.status == 0);
        if (success || o.status == 0) {
            EXPECT_TRUE(flash == std::string(image.begin(), image.end()))
                << "success claimed, but the controller holds something else";
        }
        Stamp fw_after = stamp(dir.file("fw.bin"));
        EXPECT_EQ(fw_after.present, fw_before.present);
        EXPECT_EQ(fw_after.bytes, fw_before.bytes) << "the FW-File was modified";
        EXPECT_TRUE(fw_after.mtime.tv_sec == fw_before.mtime.tv_sec &&
                    fw_after.mtime.tv_nsec == fw_before.mtime.tv_nsec)
            << "the FW-File was written to";
    }
    if (row.run == UPDATE) {
        const std::string before = with_stuck_cells(flash_before.bytes, row);
        const bool erased = dir.read("trace.txt").find("out 66 a2") != std::string::npos;
        Stamp saved = stamp(dir.file("KVOLD000.BIN"));
        if (erased) {
            EXPECT_TRUE(saved.present && saved.bytes == before)
                << "erased without a whole copy of the old flash";
            if (o.status != 0) {
                EXPECT_NE(o.screen.find(OLD_AT), std::string::npos) << "the saved name is not shown";
            }
        } else {
            EXPECT_TRUE(flash == before) << "the flash changed, yet nothing was erased";
            if (row.files != SAVE_NAMES_TAKEN) {
                EXPECT_FALSE(saved.present) << "a copy left behind by a run that erased nothing";
            }
        }
    } else if (row.run == COMPARE) {
        if (o.status == 0) {
            std::string fw = dir.read("fw.bin").substr(0, FLASH_SIZE);
            EXPECT_TRUE(flash.compare(0, fw.size(), fw) == 0)
                << "identical claimed, but the controller holds something else";
        }
        if (flash_before.present) {
            EXPECT_TRUE(flash == flash_before.bytes) << "the compare changed the flash";
        }
        EXPECT_EQ(beyond_reads(dir.read("trace.txt")), "") << "the burner got more than reads";
        EXPECT_TRUE(tool_files(dir) == files_before) << "a file was written, touched or made";
    } else if (row.run == BACKUP && (o.status == 0 || row.backup_bytes != -1)) {
        flash = with_stuck_cells(flash, row);
        std::string backup = dir.exists(operand) ? dir.read(operand) : "";
        if (o.status == 0) {
            EXPECT_TRUE(backup == flash.substr(0, backup_kb(row) * 1024))
                << "a complete backup that is not the controller's flash";
        }
        if (row.backup_bytes == NOT_MADE) {
            EXPECT_FALSE(dir.exists(operand)) << "a failed backup left a file under its new name";
        } else if (row.backup_bytes >= 0) {
            ASSERT_EQ(long(backup.size()), row.backup_bytes);
            EXPECT_TRUE(backup == flash.substr(0, backup.size()))
                << "the backup's bytes are not the controller's";
        }
    }
    if (row.files == TARGET_READ_ONLY) {
        EXPECT_EQ(stamp(dir.file(operand)).bytes, target_before.bytes);
    }
    // No run leaves a temporary file behind, and the host's device that a
    // row reaches through its link is still a device.
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().filename().string().rfind("KELVAROS.$", 0), 0u)
            << "left behind: " << entry.path().filename();
    struct stat full;
    EXPECT_TRUE(lstat("/dev/full", &full) == 0 && S_ISCHR(full.st_mode));

    long violations = violations_of(o.err);
    ASSERT_GE(violations, 0) << "no summary line";
    if (row.violations == NONE) {
        EXPECT_EQ(violations, 0);
    } else {
        RecordProperty("protocol_violations", int(violations));
        std::printf("%s: protocol violations (reported) %ld\n", row.name, violations);
    }
}

std::string row_name(const ::testing::TestParamInfo<Row> &info) { return info.param.name; }

#if !defined(KELVAROS_COM) && !defined(KELVAROS_LINUX_PROGRAM)
INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(ROWS), row_name);

// Every fault the simulator knows strikes in some row.
TEST(FaultMatrixRows, CoverEveryFault)
{
    std::vector<std::string> faults;
    for (const Row &row : ROWS)
        for (size_t i = 0; i + 1 < row.sim_args.size(); ++i)
            if (row.sim_args[i] == "--fault")
                faults.push_back(row.sim_args[i + 1].substr(0, row.sim_args[i + 1].find('=')));
    expect_every_name(sim_fault_list(), faults, "the fault matrix");
}
#else
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FaultMatrix);

// ---------------------------------------------------------------------------
// Both ways: the native core and the shipped program, KELVAROS.COM on the
// emulated CPU or the Linux program with its port instructions trapped
// ---------------------------------------------------------------------------
// The same row, in two directories made alike, must leave the same exit
// status, screen (all 4,000 bytes), controller flash, files, model summary
// and bus traffic; the native run is judged by the matrix above.

struct BothOutcome {
    Outcome o;
    std::string flash, target, trace, saved;
};

BothOutcome run_row(const Row &row, const std::vector<std::string> &extra)
{
    TempDir dir;
    const std::string operand = make_files(dir, row, matrix_image());
    std::vector<std::string> options{"--trace", dir.file("trace.txt")};
    options.insert(options.end(), extra.begin(), extra.end());
    BothOutcome b{run_sim_process(dir, row_command(dir, row, operand, "raw", options)), dir.read("model-flash.bin"), "",
                  dir.read("trace.txt"), ""};
    b.target = stamp(dir.file(operand)).bytes;  // a plain file's bytes, else none
    b.saved = stamp(dir.file("KVOLD000.BIN")).bytes;
    return b;
}

class BothWays : public ::testing::TestWithParam<Row> {};

#ifdef KELVAROS_COM
// Standard error without the native core's cause line: the DOS program has
// no second channel, its screen is all it says.
std::string without_cause_line(const std::string &err)
{
    std::string kept;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("kelvaros: ", 0) != 0)
            kept += line + "\n";
    return kept;
}

const std::vector<std::string> OTHER_WAY = {"--dos-program", KELVAROS_COM};

void expect_same_bus(const BothOutcome &native, const BothOutcome &other)
{
    EXPECT_EQ(other.o.err, without_cause_line(native.o.err));
    EXPECT_EQ(bus_difference(bus_lines(native.trace), bus_lines(other.trace)), "");
}
#else
const std::vector<std::string> OTHER_WAY = {"--linux-program", KELVAROS_LINUX_PROGRAM};

// A row whose controller stops answering (its protocol violations are
// REPORTED) makes the run wait out eight to twelve handshake time-outs of a
// million polls each: 25 to 50 s of the trapped program's CPU apiece, all
// of it the kernel's delivery of the traps. CI runs six of them, one for
// each phase the silence strikes in; KELVAROS_LINUX_TRAP_ALL_ROWS=1 (make
// test-linux-trap) runs them all.
bool runs_in_ci(const Row &row)
{
    static const char *const SILENT_ROWS_IN_CI[] = {
        "DownloadStallAtChecksum", "EraseStallFirst",        "ProgramWeakMiddleByteThrice",
        "DumpStallMiddleRead",     "CompareStallMiddleRead", "UpdateEraseStall",
    };
    if (row.violations != REPORTED || std::getenv("KELVAROS_LINUX_TRAP_ALL_ROWS") != nullptr)
        return true;
    for (const char *name : SILENT_ROWS_IN_CI)
        if (std::strcmp(row.name, name) == 0)
            return true;
    return false;
}

// The Linux program says on standard error what the native core's
// kelvaros-sim says for it (the failure's cause, in the same words); its
// summary counts the scan codes it drained where no driver took them.
void expect_same_bus(const BothOutcome &native, const BothOutcome &other)
{
    uint64_t drained;
    BusLines linux = linux_bus_lines(other.trace, key_codes_taken(native.trace), &drained);
    EXPECT_EQ(without_burner_hint(other.o.err),
              without_burner_hint(summary_with_more_accesses(native.o.err, drained)));
    EXPECT_EQ(bus_difference(linux_bus_lines(native.trace), linux, "the Linux program"), "");
}
#endif

TEST_P(BothWays, Agree)
{
    const Row &row = GetParam();
#ifdef KELVAROS_LINUX_PROGRAM
    if (!runs_in_ci(row))
        GTEST_SKIP() << "a silent controller's row: KELVAROS_LINUX_TRAP_ALL_ROWS=1 runs it";
#endif
    BothOutcome native = run_row(row, {});
    BothOutcome other = run_row(row, OTHER_WAY);
    SCOPED_TRACE(other.o.out + other.o.err);
    EXPECT_EQ(other.o.status, native.o.status);
    EXPECT_EQ(other.o.out, native.o.out);
    ASSERT_EQ(other.o.screen.size(), 4000u);
    EXPECT_TRUE(other.o.screen == native.o.screen) << "the final screens differ";
    EXPECT_TRUE(other.flash == native.flash) << "the controllers' flash differs";
    EXPECT_TRUE(other.target == native.target) << "the FW-File or backup differs";
    EXPECT_TRUE(other.saved == native.saved) << "an update's copy of the flash differs";
    expect_same_bus(native, other);
}

// Left out: KELVAROS.COM refuses every device by asking DOS, where the
// native core, like the Linux tool, writes a host's device (through its
// link) as it is. The DOS refusal has its row in the emulated CPU's
// devices table.
std::vector<Row> both_ways_rows()
{
    std::vector<Row> rows;
    for (const Row &row : ROWS)
        if (row.files != TARGET_FULL_DEVICE)
            rows.push_back(row);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, BothWays, ::testing::ValuesIn(both_ways_rows()), row_name);
#endif

}  // namespace
