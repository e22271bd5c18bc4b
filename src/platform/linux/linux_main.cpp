// kelvaros: the tool on Linux.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../common/run_signals.h"
#include "../common/term_view.h"
#include "linux_backend.h"

namespace {

// The Linux tool's own option: run where the kernel's ACPI EC driver owns
// the burner's ports, and flash on battery power.
const char *const ACCEPT_RISK = "--accept-risk";

// Whether the run flashes: with /B or /I anywhere on the command line it
// backs up or only reads the image, whichever comes last (and /R, a
// compare, writes nothing either).
bool run_flashes(const std::vector<char *> &args)
{
    for (size_t i = 1; i < args.size(); ++i) {
        const char *a = args[i];
        if (a[0] == '/' && a[1] != '\0' && std::strchr("BbIiRr", a[1]) != nullptr)
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    TermSize size;
    bool terminal = term_is_terminal(&size);
    // Refused before anything else, the ports above all.
    std::string refusal = terminal ? term_size_refusal("kelvaros", size) : "";
    if (!refusal.empty()) {
        std::fprintf(stderr, "%s\n", refusal.c_str());
        return 1;
    }
    // The tool's own arguments without --accept-risk (given before any --).
    std::vector<char *> args{argv[0]};
    bool accept_risk = false, operands = false;
    for (int i = 1; i < argc; ++i) {
        operands = operands || std::strcmp(argv[i], "--") == 0;
        if (!operands && std::strcmp(argv[i], ACCEPT_RISK) == 0)
            accept_risk = true;
        else
            args.push_back(argv[i]);
    }
    linux_set_run(run_flashes(args), accept_risk);
    // The screen follows the locale's character set.
    std::setlocale(LC_CTYPE, "");
    run_signals_install();
    term_input_quiet();
    linux_start(terminal);
    linux_check_instance();
    args.push_back(nullptr);
    int status = kelvaros_main(int(args.size() - 1), args.data()) & 0xFF;
    linux_finish(status);
}
