// The live view of the simulated PC.
#include "sim_live.h"

#include <time.h>

#include <cerrno>
#include <cstdio>

#include "../../seam/platform.h"
#include "../common/run_report.h"
#include "../common/run_signals.h"
#include "../common/term_view.h"

namespace {

// Pacing is checked every this many ticks (port accesses): often enough
// for a smooth bar, rarely enough to cost nothing.
const uint64_t PACE_EVERY_TICKS = 512;
// Sleeps shorter than this are not worth a system call.
const uint64_t PACE_MIN_SLEEP_US = 2000;

uint64_t now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

}  // namespace

SimLive::SimLive(bool paced, bool terminal_keys, bool plain)
    : paced_(paced), terminal_keys_(terminal_keys), plain_(plain)
{
}

void SimLive::show_lines_before_clear()
{
    const std::string &text = sim().pre_clear_text;
    if (lines_shown_ < text.size()) {
        std::fwrite(text.data() + lines_shown_, 1, text.size() - lines_shown_, stdout);
        lines_shown_ = text.size();
        std::fflush(stdout);
    }
}

// Text left without its line end before the clear gets one: what follows
// must not run on from it in a log.
void SimLive::end_lines_before_clear()
{
    const std::string &text = sim().pre_clear_text;
    if (!text.empty() && text.back() != '\n')
        std::fputc('\n', stdout);
}

void SimLive::show_final_screen()
{
    show_lines_before_clear();
    // A run that touched no port nor waited (an /I run) never polled: its
    // view starts here, so that plain lines stay plain lines.
    SimMachine &m = sim();
    if (!term_view_active() && m.console.cleared_once()) {
        end_lines_before_clear();
        term_view_start(&m.console, plain_, "kelvaros-sim");
    }
    term_show_final_screen(m.console, true);
}

void SimLive::poll()
{
    if (ending_)
        return;
    SimMachine &m = sim();
    int sig = run_signals_take_end();
    if (sig != 0) {
        ending_ = true;
        kelvaros_stop();  // the controller given back, as the real tool does
        m.trace_flush();
        show_final_screen();
        std::string error;  // the signal ends the run all the same
        if (!report_finish(128 + sig, error))
            std::fprintf(stderr, "kelvaros-sim: %s\n", error.c_str());
        run_signals_die(sig);
    }
    if (run_signals_take_held())
        run_signals_show_notice(m.console);
    if (!term_view_active()) {
        show_lines_before_clear();
        if (m.console.cleared_once()) {
            end_lines_before_clear();
            term_view_start(&m.console, plain_, "kelvaros-sim");
        }
    }
    term_view_update();
}

void SimLive::pace()
{
    SimMachine &m = sim();
    uint64_t now = now_us();
    if (!started_) {
        started_ = true;
        start_us_ = now;
        start_clock_ = m.st->clock;
    }
    paced_clock_ = m.st->clock;
    uint64_t due = start_us_ + (m.st->clock - start_clock_) * 1000 / SIM_TICKS_PER_MS;
    while (due > now + PACE_MIN_SLEEP_US) {
        uint64_t wait = due - now;
        timespec ts{time_t(wait / 1000000u), long(wait % 1000000u) * 1000L};
        if (nanosleep(&ts, nullptr) != 0 && errno == EINTR)
            poll();
        now = now_us();
    }
}

// As on the real tool, the burner download starts the time in which a
// signal must not stop the run.
void SimLive::download_begins() { run_signals_hold(); }

void SimLive::bus_access()
{
    if (paced_ && sim().st->clock - paced_clock_ >= PACE_EVERY_TICKS)
        pace();
    poll();
}

void SimLive::delayed()
{
    term_view_sync();
    if (paced_)
        pace();
    poll();
}

bool SimLive::key(uint8_t *key)
{
    poll();
    term_view_sync();
    if (!terminal_keys_)
        return false;
    // The end of the input is as a key script that ran out.
    return term_wait_key(key, [this] { poll(); });
}

// Standard input that is no terminal is dropped by nobody.
void SimLive::drop_typeahead()
{
    if (terminal_keys_)
        term_drop_typeahead();
}

void SimLive::finish()
{
    ending_ = true;
    show_final_screen();
}
