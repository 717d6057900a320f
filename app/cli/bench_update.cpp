/*
 * Updates several units at once, with one child process per unit, and reports them as a live
 * table, a log or JSON lines. Spawn starts each child with its output on a pipe; Run then loops:
 * Read collects the events, OnLine folds them into the Child's fields, Reap takes the exit status
 * and Draw shows the state. Without --yes, Ask puts one question for the whole group and sends the
 * answer down each waiting child's input pipe. Once every child has ended, Summary derives the
 * results and the exit status from those same fields. The interrupt handler shares nothing with
 * the loop but the locked pid list.
 */
#include "app/cli/bench_update.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "app/cli/exit_codes.h"
#include "app/cli/json_reader.h"
#include "app/cli/json_text.h"
#include "app/cli/signals.h"
#include "app/cli/text_table.h"
#include "platform/clock.h"
#include "res/strings.h"

namespace {

using Clock = std::chrono::steady_clock;

// After Ctrl-C: how long the units are given (their own bound, and a second),
// and this process's bound, above both.
constexpr int64_t kWaitAfterStopMs = cli_signals::kBoundMs + 1000;
// One second beyond kWaitAfterStopMs, which leaves GiveUp and Summary time to run before the bound
// on this process is reached.
constexpr int64_t kParentBoundMs = cli_signals::kBoundMs + 2000;

// One unit's child process and what its events said.
struct Child {
    Unit unit;
    // Stays -1 when Spawn fails. Run marks such a child ended, so waitpid and kill are never
    // reached with -1, which to kill means every process this user may signal.
    pid_t pid = -1;
    // Goes back to -1 at end of output, which Reap takes as the sign that the last event has been
    // read.
    int out = -1;     // its standard output (events)
    // It is -1 under --yes and again once the answer has been sent, so Answer writes at most once.
    int answer = -1;  // its standard input, where it waits for an answer
    // The bytes after the last newline, kept until a later read brings the rest of the line.
    std::string pending;
    bool ended = false;
    // The exit status, or 128 plus the signal number when a signal ended the process.
    int code = 0;
    Clock::time_point started;
    double seconds = 0;
    // From its events.
    std::string state = "reading versions";
    // Each version event with an image overwrites both, so the last area reported is the one
    // shown.
    std::string from, to;  // MAIN (or the areas it writes)
    std::string plan;      // what its question said it would change: "MAIN 1.02 → 1.10"
    bool asked = false;
    bool skipped = false;
    // Needed besides the exit status: Reap accepts a status of 0 as success only with this or
    // skipped set.
    bool completed = false;
    bool incomplete = false;
    // Keeps the log to one erase line, and also tells GiveUp whether a unit killed without a last
    // word may have lost its MAIN.
    bool saidErasing = false;
    bool noResult = false;  // still running when the parent stopped waiting after Ctrl-C
    // The last percentage divided by ten. It starts at -1 so that a first 0% differs from it and
    // is logged.
    int lastTenth = -1;
    std::string message, detail;
};

// Children's pids for the signal watcher, which passes a stop on to them.
std::mutex g_pidsLock;
// Holds just the children not yet waited for or given up, since a pid may be reused by the system
// after that.
std::vector<pid_t> g_pids;

// Starts the unit's process with a pipe for its events and, without --yes, a second one for the
// answer. On failure it closes whatever it had opened and returns false, leaving the child's
// descriptors at -1.
bool Spawn(Child& child, const BenchOptions& options) {
    int out[2], in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (!options.yes && pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    std::vector<std::string> args = {options.program, "update", "--device", child.unit.id, "--json",
                                     options.yes ? "--yes" : "--confirm-on-stdin"};
    if (options.reinstall) args.push_back("--reinstall");
    // The pointers lead into the strings of args, so they are collected only after its last
    // push_back, which could move those strings.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Taken before the fork, so that the child can tell whether its parent is still the same
    // process.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only what is safe between fork and exec. A group of its own: a Ctrl-C
        // on the terminal reaches the parent alone, which passes one SIGTERM on
        // (two would end the child at once, without its last words). It ends
        // with the parent, should the parent be killed.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after the prctl. If it died earlier, the
        // child has already been handed to another parent and no signal would come, so the child
        // ends here.
        if (getppid() != parent) _exit(kExitInterrupted);
        // The copies made by dup2 do not carry O_CLOEXEC: descriptors 0 and 1 survive the exec,
        // while the pipes' original ends close by themselves.
        dup2(out[1], STDOUT_FILENO);
        const int devnull = options.yes ? open("/dev/null", O_RDONLY | O_CLOEXEC) : in[0];
        dup2(devnull, STDIN_FILENO);
        if (devnull > STDIN_FILENO) close(devnull);  // its copy on 0 is the one it keeps
        execv(argv[0], argv.data());
        // Reached only if execv failed. _exit leaves the stdio buffers inherited from the parent
        // unflushed, so nothing is printed twice; Reap then sees status 127 and reports a failed
        // unit.
        _exit(127);
    }
    // The parent has to drop its copy of the write end. Otherwise the pipe would never reach end
    // of file, out would stay open and Reap would pass over the child forever.
    close(out[1]);
    if (in[0] >= 0) close(in[0]);
    if (pid < 0) {
        close(out[0]);
        if (in[1] >= 0) close(in[1]);
        return false;
    }
    child.pid = pid;
    child.out = out[0];
    child.answer = in[1];
    child.started = Clock::now();
    std::lock_guard<std::mutex> lock(g_pidsLock);
    g_pids.push_back(pid);
    return true;
}

// Sends one line and closes the pipe. A second call, or a call for a unit started with --yes,
// returns at the first test.
void Answer(Child& child, bool yes) {
    if (child.answer < 0) return;
    const char* line = yes ? "yes\n" : "no\n";
    (void)!write(child.answer, line, std::strlen(line));
    close(child.answer);
    child.answer = -1;
}

// The child list is filled before the loop starts and keeps its size afterwards, so the Child
// pointers that Read and Ask collect stay valid.
class Bench {
public:
    Bench(const BenchOptions& options, std::FILE* out) : m_options(options), m_out(out) {}

    int Run(const std::vector<Unit>& units) {
        for (const Unit& unit : units) {
            Child child;
            child.unit = unit;
            // A unit that cannot be started stays in the list as ended, so it still gets its row,
            // counts as failed and weighs in the exit status.
            if (!Spawn(child, m_options)) {
                child.ended = true;
                child.code = kExitPortError;
                child.state = "not started";
                child.message = "The system gave no process for the unit.";
            }
            m_children.push_back(std::move(child));
        }
        // After Ctrl-C each unit ends within its bound; this process waits a
        // second longer and then reports, within a bound of its own above theirs.
        cli_signals::SetBound(kParentBoundMs);
        // The handler only passes SIGTERM on. The loop keeps reading, so the units' closing events
        // still reach the table and the summary.
        cli_signals::OnInterrupt([] {
            std::lock_guard<std::mutex> lock(g_pidsLock);
            for (const pid_t pid : g_pids) kill(pid, SIGTERM);
        });
        bool questionDone = m_options.yes;
        std::optional<std::chrono::steady_clock::time_point> giveUp;
        // Read comes before Reap because a child is reaped only after its output has closed. Read
        // also waits up to 100 ms, which keeps the loop from spinning.
        while (!AllEnded()) {
            Read(100);
            Reap();
            Draw(false);
            if (!questionDone && AllLookedAt()) {
                // Set before asking, so the question is put once whatever the answer.
                questionDone = true;
                Ask();
            }
            // The deadline is fixed on the first pass that sees the interrupt; later passes do not
            // push it back.
            if (cli_signals::Interrupted() && !giveUp) giveUp = platform::Clock::RealDeadline(kWaitAfterStopMs);
            if (giveUp && platform::Clock::Now() >= *giveUp) GiveUp();
        }
        // By now each pid has been taken out of g_pids by Reap or GiveUp, so the handler has
        // nothing left to stop.
        cli_signals::OnInterrupt(nullptr);
        Draw(true);
        return Summary();
    }

private:
    bool AllEnded() const {
        for (const Child& c : m_children) {
            if (!c.ended) return false;
        }
        return true;
    }
    // Every unit has asked its question or ended.
    bool AllLookedAt() const {
        for (const Child& c : m_children) {
            // A unit that failed or was skipped without asking counts as looked at; otherwise it
            // would hold up the question for the others.
            if (!c.ended && !c.asked) return false;
        }
        return true;
    }

    // Waits up to waitMs for output, then does one read of at most 8192 bytes per ready unit, so a
    // talkative unit cannot keep the others waiting.
    void Read(int waitMs) {
        std::vector<pollfd> fds;
        std::vector<Child*> whose;
        for (Child& c : m_children) {
            if (c.out < 0) continue;
            fds.push_back({c.out, POLLIN, 0});
            whose.push_back(&c);
        }
        // All outputs are closed but some process has not been reaped yet: sleeping here stands in
        // for the wait in poll.
        if (fds.empty()) {
            platform::SleepRealMs(waitMs);
            return;
        }
        // A timeout and a signal both end up here; the next pass of Run's loop polls again.
        if (poll(fds.data(), fds.size(), waitMs) <= 0) return;
        for (size_t i = 0; i < fds.size(); ++i) {
            // POLLHUP and POLLERR lead to a read as well: the read fetches what is left in the
            // pipe, and then its 0 or error closes the descriptor.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            Child& c = *whose[i];
            char buffer[8192];
            const ssize_t got = read(c.out, buffer, sizeof buffer);
            if (got <= 0) {
                if (got < 0 && errno == EINTR) continue;
                close(c.out);
                c.out = -1;
                continue;
            }
            c.pending.append(buffer, static_cast<size_t>(got));
            // One read may hold several lines or part of one. From {"a":1}, a newline and {"b,
            // OnLine gets the first object and {"b stays in pending for the next read.
            for (size_t end; (end = c.pending.find('\n')) != std::string::npos;) {
                const std::string line = c.pending.substr(0, end);
                c.pending.erase(0, end + 1);
                OnLine(c, line);
            }
        }
    }

    // Collects exit statuses without blocking and settles each ended unit's code, state and
    // duration.
    void Reap() {
        for (Child& c : m_children) {
            if (c.ended || c.out >= 0) continue;  // its events first
            int status = 0;
            // With WNOHANG the result is 0 while the process still runs, so the unit is simply
            // tried again on the next pass.
            const pid_t done = waitpid(c.pid, &status, WNOHANG);
            if (done != c.pid) continue;
            c.ended = true;
            c.seconds = std::chrono::duration<double>(Clock::now() - c.started).count();
            // A process ended by SIGTERM (15) gets 143 and one ended by SIGKILL (9) gets 137, as
            // shells report them.
            c.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            if (c.answer >= 0) close(c.answer), c.answer = -1;
            // Done only where its events said so: a status of 0 alone (a process
            // that lost its output, or not ours) is no result.
            if (c.code == kExitCompleted && !c.completed && !c.skipped) {
                c.code = kExitTransferError;
                if (c.message.empty()) c.message = "The unit's process ended without a result.";
            }
            if (c.code == kExitCompleted) {
                c.state = c.skipped ? "up to date" : "completed";
            } else {
                c.state = "failed (exit " + std::to_string(c.code) + ")";
            }
            std::lock_guard<std::mutex> lock(g_pidsLock);
            std::erase(g_pids, c.pid);
        }
    }

    // Units still running this long after Ctrl-C (a process stopped, or stuck
    // in the kernel) end without a result: ended here, so that the summary comes.
    void GiveUp() {
        for (Child& c : m_children) {
            if (c.ended) continue;
            // SIGKILL cannot be caught or held back and also ends a process that is stopped. The
            // wait after it does not block, as a process stuck in the kernel may not end yet.
            kill(c.pid, SIGKILL);
            (void)waitpid(c.pid, nullptr, WNOHANG);
            if (c.out >= 0) close(c.out), c.out = -1;
            if (c.answer >= 0) close(c.answer), c.answer = -1;
            c.ended = true;
            c.noResult = true;
            // The same code as for an interrupted unit; noResult is what lets Summary tell the two
            // apart.
            c.code = kExitInterrupted;
            c.incomplete = c.saidErasing;  // the erase may have begun: MAIN may be incomplete
            c.seconds = std::chrono::duration<double>(Clock::now() - c.started).count();
            c.state = "no result";
            c.message = FormatText("No result: its process had not ended %lld s after Ctrl-C.",
                                   static_cast<long long>(kWaitAfterStopMs / 1000));
            std::lock_guard<std::mutex> lock(g_pidsLock);
            std::erase(g_pids, c.pid);
        }
    }

    // A line of a unit's own, for a log.
    void Say(const Child& c, const std::string& text) {
        if (m_options.style != CliFeedback::Style::Plain) return;
        std::fprintf(m_out, "%s: %s\n", c.unit.id.c_str(), text.c_str());
        std::fflush(m_out);
    }

    // For a script the line is passed on unchanged before it is parsed, so it goes out even if
    // this program does not understand it. The parsed event then updates the fields that Draw,
    // Reap and Summary read.
    void OnLine(Child& c, const std::string& line) {
        if (m_options.style == CliFeedback::Style::Json) {
            std::fprintf(m_out, "%s\n", line.c_str());
            std::fflush(m_out);
        }
        const std::optional<JsonValue> parsed = ParseJson(line);
        // Anything that is not a JSON object leaves the unit's state untouched.
        if (!parsed || parsed->type != JsonValue::Type::Object) return;
        const JsonValue& e = *parsed;
        const std::string event = e.String("event");
        // An area without an image version is one the update leaves alone, so it does not reach
        // the MAIN column.
        if (event == "version" && !e.String("image").empty()) {
            c.from = e.String("device");
            c.to = e.String("image");
            Say(c, e.String("area") + " " + PrintableText(c.from) + ", this program writes " + c.to + ".");
        } else if (event == "question") {
            c.asked = true;
            c.plan.clear();
            if (const JsonValue* areas = e.Member("areas"); areas != nullptr) {
                for (const JsonValue& area : areas->items) {
                    if (!c.plan.empty()) c.plan += ", ";
                    c.plan += PrintableText(area.String("area")) + " " + PrintableText(area.String("from")) + " " +
                              Arrow() + " " + PrintableText(area.String("to"));
                }
            }
            c.state = "waiting for the answer";
        } else if (event == "skipped") {
            c.skipped = true;
            Say(c, "up to date (" + std::string("MAIN ") + PrintableText(c.from) + "): nothing to do.");
        } else if (event == "status") {
            const std::string status = e.String("status");
            c.state = status == "erasing" ? "erasing" : status == "starting_over" ? "starting over" : "waiting";
            // A log gets the erase sentence once per unit, even if the erase is repeated after
            // starting over; the other status texts are logged each time they come.
            if (status == "erasing" && !c.saidErasing) {
                c.saidErasing = true;
                Say(c, e.String("text"));
            } else if (status != "erasing") {
                Say(c, e.String("text"));
            }
        } else if (event == "progress") {
            const double total = e.Number("total", 1);
            // A missing total counts as 1 and so does one of zero or less, which keeps the
            // division defined.
            const int percent = static_cast<int>(e.Number("bytes") * 100 / (total > 0 ? total : 1));
            c.state = FormatText("writing %3d%%", percent);
            // One log line per ten percent: of 0, 4, 9, 10 and 13, only 0 and 10 are logged.
            // Comparing for a difference rather than an increase also logs a pass that starts
            // again from 0.
            if (percent / 10 != c.lastTenth) {
                c.lastTenth = percent / 10;
                Say(c, FormatText("writing %s %d%%.", e.String("area").c_str(), percent));
            }
        } else if (event == "completed") {
            c.completed = true;
            Say(c, e.String("message"));
        } else if (event == "error") {
            c.message = e.String("message");
            c.detail = e.String("detail");
            c.incomplete = e.Bool("main_incomplete");
            Say(c, c.message + (c.detail.empty() ? "" : " (" + c.detail + ")"));
            if (c.incomplete) Say(c, "MAIN is incomplete: running the update again restores it.");
        }
    }

    // While it runs, what it would write; once it ended, what it left: the new
    // version only where it completed, "incomplete" where MAIN was erased.
    std::string MainColumn(const Child& c) const {
        if (c.from.empty()) return "";
        const std::string from = PrintableText(c.from);
        // An up-to-date unit, or one with no known target, shows just its current version. From
        // 1.02 to 1.10, the column reads "1.02 → 1.10" while running and when completed, "1.02 →
        // incomplete" after a failure that lost MAIN, and "1.02" after other failures.
        if (c.skipped || c.to.empty()) return from;
        if (!c.ended || (c.code == kExitCompleted && c.completed)) return from + " " + Arrow() + " " + c.to;
        return c.incomplete ? from + " " + Arrow() + " incomplete" : from;
    }

    // The live table, on a terminal: redrawn in place, at most ten times a second.
    void Draw(bool last) {
        if (m_options.style != CliFeedback::Style::Terminal) return;
        const auto now = Clock::now();
        // The last table is drawn whatever the time since the one before, so the final states are
        // not lost to the limit.
        if (!last && now - m_drawn < std::chrono::milliseconds(100)) return;
        m_drawn = now;
        TextTable table({"UNIT", "NAME", "MAIN", "STATE"});
        for (const Child& c : m_children) table.Row({c.unit.id, c.unit.Name(), MainColumn(c), c.state});
        // One column less than the terminal, 79 of 80, so that no row wraps. A wrapped row would
        // take two screen lines and the cursor would climb too few.
        const size_t width = static_cast<size_t>(m_options.width > 0 ? m_options.width : 80) - 1;
        std::string text;
        // Moves the cursor up over the table drawn before; each row is then rewritten and the rest
        // of its line cleared.
        if (m_drawnLines > 0) text += FormatText("\033[%dA", m_drawnLines);
        const std::vector<std::string> lines = table.Lines(width);
        for (const std::string& line : lines) text += "\r" + line + "\033[K\n";
        m_drawnLines = static_cast<int>(lines.size());
        std::fputs(text.c_str(), m_out);
        std::fflush(m_out);
    }

    // Asks once for all units that are waiting, then sends each of them the same answer. Units
    // that have ended, having failed or been skipped, are left out.
    void Ask() {
        std::vector<Child*> asked;
        for (Child& c : m_children) {
            if (c.asked && !c.ended) asked.push_back(&c);
        }
        if (asked.empty()) return;
        Draw(true);
        m_drawnLines = 0;  // the question goes below the table
        // Each unit with the areas that change, from → to.
        TextTable plan({"", ""});
        for (const Child* c : asked) plan.Row({c->unit.id, c->plan});
        const std::vector<std::string> rows = plan.Lines();
        std::string text = FormatText("Update %zu unit%s:\n", asked.size(), asked.size() == 1 ? "" : "s");
        // Row 0 is the empty header the table was made with, so the list starts at 1.
        for (size_t i = 1; i < rows.size(); ++i) text += "  " + rows[i] + "\n";
        // The question goes to standard error, which keeps it out of the JSON or log lines on the
        // output stream.
        std::fprintf(stderr, "%sKeep %s connected until the end. Update? [y/N] ", text.c_str(),
                     asked.size() == 1 ? "it" : "them");
        std::string answer;
        bool answered = false;
        // Polling in steps of 100 ms lets Ctrl-C end the wait even when nothing is typed.
        while (!cli_signals::Interrupted()) {
            pollfd input{STDIN_FILENO, POLLIN, 0};
            const int ready = poll(&input, 1, 100);
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            char ch = 0;
            // End of input leaves answered false, so a "y" without its newline counts as no.
            if (read(STDIN_FILENO, &ch, 1) != 1) break;
            if (ch == '\n') {
                answered = true;
                break;
            }
            answer += ch;
        }
        // Exactly these three words agree; an empty line, "Yes" or an interrupt means no.
        const bool yes = answered && (answer == "y" || answer == "Y" || answer == "yes");
        // A no is sent as well: without it the units would go on waiting and the loop in Run would
        // not end.
        for (Child* c : asked) Answer(*c, yes);
    }

    // Prints the table or the JSON results, counts the outcomes and returns the status for the
    // whole run, which WorseOf picks by going through the units one by one.
    int Summary() {
        UnitEnd worst;
        int completed = 0, skipped = 0, failed = 0;
        TextTable table({"UNIT", "NAME", "MAIN", "RESULT", "SECONDS"});
        for (const Child& c : m_children) {
            worst = WorseOf(worst, {c.code, c.incomplete});
            std::string result;
            if (c.code == kExitCompleted && c.skipped) {
                result = "up to date";
                ++skipped;
            } else if (c.code == kExitCompleted) {
                result = "completed";
                ++completed;
            } else {
                ++failed;
                // A unit in use gets fixed words instead of its own message; a unit that left no
                // message is called "failed".
                result = (c.code == kExitInUse ? std::string("in use by another updater") : c.message.empty() ? "failed" : c.message) +
                         " (exit " + std::to_string(c.code) + ")";
            }
            table.Row({c.unit.id, c.unit.Name(), MainColumn(c), result, FormatText("%.1f", c.seconds)});
            if (m_options.style == CliFeedback::Style::Json) {
                // The order matters: GiveUp also sets kExitInterrupted, so noResult has to be
                // tested before "interrupted".
                const std::string word = c.code == kExitCompleted ? (c.skipped ? "skipped" : "completed")
                                         : c.noResult ? "no result"
                                         : c.code == kExitInUse ? "in use"
                                         : c.code == kExitInterrupted && !c.completed ? "interrupted"
                                                                                      : "failed";
                std::string line = "{\"event\":\"result\",\"unit\":" + JsonString(c.unit.id);
                line += ",\"name\":" + JsonString(c.unit.Name());
                line += ",\"result\":" + JsonString(word);
                line += ",\"code\":" + std::to_string(c.code);
                line += ",\"from\":" + JsonString(c.from);
                // Empty unless the unit completed or was up to date, so a script never reads a
                // target version that was not reached.
                line += ",\"to\":" + JsonString(c.code == kExitCompleted ? c.to : std::string());
                line += FormatText(",\"seconds\":%.2f", c.seconds);
                line += ",\"message\":" + JsonString(c.message);
                line += ",\"main_incomplete\":" + std::string(c.incomplete ? "true" : "false") + "}";
                std::fprintf(m_out, "%s\n", line.c_str());
            }
        }
        if (m_options.style == CliFeedback::Style::Json) {
            std::fprintf(m_out,
                         "{\"event\":\"summary\",\"units\":%zu,\"completed\":%d,\"skipped\":%d,\"failed\":%d,\"code\":%d}\n",
                         m_children.size(), completed, skipped, failed, worst.code);
        } else {
            const size_t width = m_options.style == CliFeedback::Style::Terminal && m_options.width > 0
                                     ? static_cast<size_t>(m_options.width) - 1
                                     : 0;
            // Never cut: NAME (which the unit's id implies) gives way first, then the rest wraps.
            std::fprintf(m_out, "\n%s", table.Wrapped(width, 1).c_str());
            std::fprintf(m_out, "%zu unit%s: %d completed, %d up to date, %d failed.\n", m_children.size(),
                         m_children.size() == 1 ? "" : "s", completed, skipped, failed);
            for (const Child& c : m_children) {
                if (c.incomplete) {
                    std::fprintf(m_out,
                                 "MAIN is incomplete on %s: running the update again restores it: trv-update update "
                                 "--device %s\n",
                                 c.unit.id.c_str(), ShellWord(c.unit.id).c_str());
                }
            }
        }
        std::fflush(m_out);
        return worst.code;
    }

    // A reference, not a copy: the options have to outlive the Bench, as they do within
    // RunBenchUpdate.
    const BenchOptions& m_options;
    std::FILE* m_out;
    std::vector<Child> m_children;
    Clock::time_point m_drawn{};
    // How many rows the next Draw climbs. Zero makes it start a new table below whatever was
    // printed last.
    int m_drawnLines = 0;
};

}  // namespace

int RunBenchUpdate(const std::vector<Unit>& units, const BenchOptions& options, std::FILE* out) {
    Bench bench(options, out);
    return bench.Run(units);
}
