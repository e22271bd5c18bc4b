// kelvaros: the tool on Linux.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <string>

#include "../common/run_signals.h"
#include "../common/term_view.h"
#include "linux_backend.h"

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
    // The glyphs of the screen follow the locale's character set.
    std::setlocale(LC_CTYPE, "");
    run_signals_install();
    linux_start(terminal);
    int status = kelvaros_main(argc, argv) & 0xFF;
    linux_finish(status);
}
