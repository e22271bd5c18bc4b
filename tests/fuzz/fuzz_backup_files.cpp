// libFuzzer target: a backup over whatever the input puts in its directory.
// The input picks the FW-File (a plain file, a link to one, a link to
// nothing, a directory, a read-only file, or nothing), the answer to the
// overwrite question and the controller's fault, then fills any of the
// names KELVAROS.$00 .. KELVAROS.$FF with a file, a directory, a link to
// nothing, a link to a file elsewhere or a read-only file.
//
// The oracle is what the README promises: nothing but the backup's own
// file ever changes (no temporary name that was taken, no file a link
// leads to, nothing outside the directory); a backup that ends with status
// 0 holds exactly the bytes the controller answered, with the old file's
// mode, in the place of the file the FW-File leads to (a link stays a
// link); any other end leaves an old file byte for byte as it was, no new
// file under the backup's name, and no temporary file behind.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostile_controller.h"
#include "sim_harness.h"
#include "steps/image.h"

using namespace hostile;

namespace {

namespace fs = std::filesystem;

void promise(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_backup_files: %s\n", what);
        std::abort();
    }
}

enum Target { ABSENT, PLAIN, LINK_TO_PLAIN, LINK_TO_NOTHING, DIRECTORY, READ_ONLY, TARGET_KINDS };
enum Entry { FILE_ENTRY, DIRECTORY_ENTRY, DANGLING, LINK_ELSEWHERE, READ_ONLY_ENTRY, ENTRY_KINDS };

const std::string OLD = "the old backup";

void make_file(const std::string &path, const std::string &bytes, mode_t mode = 0644)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    promise(f != nullptr, "the set-up cannot make a file");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    chmod(path.c_str(), mode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    umask(022);  // a new backup's mode: 0644
    TempDir top;
    std::string work = top.file("work"), elsewhere = top.file("elsewhere");
    fs::create_directory(work);
    fs::create_directory(elsewhere);
    make_file(elsewhere + "/real.bin", OLD, 0600);
    make_file(elsewhere + "/other", "someone else's");
    make_file(work + "/KELVAROS.B02", burner_hex(0xFE00, 0xFE3F));

    // Byte 0: the target's kind (bits 0-2), the answer N (bit 3), a
    // controller that stops answering in the dump (bit 4) at a read that
    // byte 1 picks. Then pairs: a temporary name's number and what it is.
    Target target = Target((data[0] & 7) % TARGET_KINDS);
    bool answer_no = data[0] & 8;
    bool fault = data[0] & 16;
    std::string target_place = "OLD.BIN";  // the file a complete backup must be
    switch (target) {
    case ABSENT: break;
    case PLAIN: make_file(work + "/OLD.BIN", OLD, 0640); break;
    case LINK_TO_PLAIN:
        fs::create_symlink("../elsewhere/real.bin", work + "/OLD.BIN");
        target_place = "../elsewhere/real.bin";
        break;
    case LINK_TO_NOTHING:
        fs::create_symlink("../elsewhere/new.bin", work + "/OLD.BIN");
        target_place = "../elsewhere/new.bin";
        break;
    case DIRECTORY: fs::create_directory(work + "/OLD.BIN"); break;
    case READ_ONLY: make_file(work + "/OLD.BIN", OLD, 0444); break;
    default: break;
    }
    for (size_t i = 2; i + 1 < size; i += 2) {
        char name[16];
        std::snprintf(name, sizeof name, "/KELVAROS.$%02X", data[i]);
        std::string path = work + name;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(path, ec)))
            continue;
        switch (Entry(data[i + 1] % ENTRY_KINDS)) {
        case FILE_ENTRY: make_file(path, std::string(1, char(data[i + 1]))); break;
        case DIRECTORY_ENTRY: fs::create_directory(path); break;
        case DANGLING: fs::create_symlink("../elsewhere/planted", path); break;
        case LINK_ELSEWHERE: fs::create_symlink("../elsewhere/other", path); break;
        case READ_ONLY_ENTRY: make_file(path, "read-only", 0444); break;
        default: break;
        }
    }
    auto before = tree_snapshot(top.path());

    SimConfig config;
    config.dir = work;
    config.keys = answer_no ? "n" : "y";
    sim_reset(config);
    std::vector<Perturbation> perturbations;
    if (fault)  // a reply held past the host's patience: the dump fails there
        perturbations.push_back(Perturbation{uint64_t(data[1]) * 64 + 1, K_HOLD, 0xFF});
    auto device = std::make_shared<HostileController>(perturbations);
    sim().devices.insert(sim().devices.begin(), device);
    int status = sim_run({"KELVAROS", "/B", "/S1", "OLD.BIN"});
    promise(status == 0 || status == 1 || status == 255, "an exit status the tool has no path for");

    auto after = tree_snapshot(top.path());
    std::string place_key = target_place[0] == '.' ? target_place.substr(3) : "work/" + target_place;
    std::string dump(device->dump_replies.begin(), device->dump_replies.end());
    bool complete = status == 0 && dump.size() == 1024;
    for (const auto &entry : before) {
        if (entry.first == place_key && complete) {
            // The old file's mode and owner, its contents the controller's answers.
            std::string head = entry.second.substr(0, entry.second.find(": ") + 2);
            promise(after[entry.first] == head + dump, "the complete backup is not in its place");
            continue;
        }
        promise(after.count(entry.first) == 1 && after[entry.first] == entry.second,
              "a file that the backup must not touch changed");
    }
    for (const auto &entry : after) {
        if (before.count(entry.first) != 0)
            continue;
        // Only a complete new backup under its own name may appear.
        promise(entry.first == place_key && (target == ABSENT || target == LINK_TO_NOTHING) &&
                    status == 0,
                "the backup left a file of its own");
        promise(entry.second == file_entry(dump, 0644, geteuid()), "the new backup is not what was answered");
    }
    // The question comes for any name that is there.
    if (target == DIRECTORY || target == READ_ONLY || (answer_no && target != ABSENT))
        promise(status == 1, "a backup that had to be refused ran");
    return 0;
}
