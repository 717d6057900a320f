/*
 * Turns the events of an update or version check into output: redrawn progress on a terminal,
 * sentences in a log, or one JSON object per line. The callbacks record state under m_mutex and
 * then mostly go through Event, which builds the JSON and lets Emit choose between it and the
 * sentence; write progress has its own path through ProgressLine. Emit, EndProgressLine and
 * ProgressLine expect the lock to be held, while Event and Line take it themselves. As the mutex
 * is not recursive, a callback must release it before calling Event. What was recorded can be read
 * afterwards through the accessors and WaitedFor.
 */
#include "app/cli/cli_feedback.h"

#include <cinttypes>
#include <iterator>

#include "app/cli/json_text.h"
#include "app/cli/text_table.h"
#include "app/operation_texts.h"
#include "engine/protocol_timing.h"
#include "engine/region_table.h"
#include "platform/clock.h"
#include "res/strings.h"

namespace {

// Used when no positive terminal width is known.
constexpr int kAssumedWidth = 80;

// The area whose version field lies in the range.
std::string AreaOfRange(int32_t address, int32_t size) {
    // Returns the first area whose version field address falls inside the range, start included
    // and end excluded. A range that holds none of the three fields is called "flash".
    for (const int area : {AreaBoot, AreaSub, AreaMain}) {
        const uint32_t field = AreaVersionAddress(area);
        if (field >= static_cast<uint32_t>(address) && field < static_cast<uint32_t>(address) + static_cast<uint32_t>(size)) {
            return AreaLabel(area);
        }
    }
    return "flash";
}

// Whole seconds are shown as such and anything else in milliseconds: 2000 gives "2 s", 1500 gives
// "1500 ms".
std::string Seconds(int64_t ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Rounds down, so 1500 bytes show as "1".
std::string KiB(int bytes) { return std::to_string(bytes / 1024); }

}  // namespace

// This is fixed text, not derived from the events. A new event or key, here or in the results of
// update --all, has to be added to it by hand.
const char* CliFeedback::JsonHelp() {
    return "with --json:\n"
           "  one JSON object per line, each with its \"event\" and, where one unit is\n"
           "  meant, its \"unit\"; strings escaped as RFC 8259 says and nothing but ASCII\n"
           "  (other characters as \\uXXXX). A key has the same type in every event:\n"
           "  numbers for \"code\", \"instance\", \"family\", \"model\", \"step\", \"steps\",\n"
           "  \"bytes\", \"total\", \"offset\", \"bytes_per_s\", \"seconds\" and the counts of\n"
           "  \"summary\"; true or false for \"in_use\" and \"main_incomplete\"; strings for\n"
           "  the rest.\n"
           "  unit      list: \"unit\", \"name\" (the device name it answers to),\n"
           "            \"instance\" (the copy number of that name, 0 for none), \"out\" and\n"
           "            \"in\" (its ports' names), \"in_use\"; with --versions also\n"
           "            \"versions\": {\"BOOT\": ..., \"SUB\": ..., \"MAIN\": ...}, each as the\n"
           "            device answered, \"Erased\", or \"\" where it could not be read\n"
           "  found     the unit an operation works with: \"unit\", \"name\", \"instance\",\n"
           "            \"out\", \"in\"\n"
           "  identity  \"family\" and \"model\": the codes the device answered with\n"
           "  version   \"area\": BOOT, SUB or MAIN; \"device\": the device's four version\n"
           "            bytes as text, each byte above 0x7F read as Latin-1 (0xE9 is\n"
           "            \"\\u00e9\"), or \"Erased\"; \"device_hex\": the same four bytes in hex\n"
           "            (\"31e92200\"); \"image\": the version an update writes there, empty\n"
           "            where an update leaves the area as it is\n"
           "  question  an update waits for its answer: \"areas\", a list of {\"area\",\n"
           "            \"from\", \"to\"}; with --confirm-on-stdin the answer is a line \"yes\"\n"
           "            or \"no\" on standard input\n"
           "  skipped   the unit has the image's versions already: \"message\"\n"
           "  step      \"step\" of \"steps\" (erase, then write)\n"
           "  status    \"status\" (erasing, checking, waiting) and \"text\"; while written\n"
           "            data is read back also \"offset\" and \"total\"\n"
           "  progress  \"area\", \"bytes\" of \"total\" accepted by the device, \"bytes_per_s\"\n"
           "  completed \"message\", \"seconds\"\n"
           "  error     \"message\" (the window's words), \"detail\" (what was waited for,\n"
           "            what the MIDI system answered; may be empty), \"code\" (the exit\n"
           "            status), \"main_incomplete\" (MAIN was erased and not written to\n"
           "            its end: running the update again restores it)\n"
           "  result    update --all, one per unit at the end: \"unit\", \"name\",\n"
           "            \"result\" (completed, skipped, failed, interrupted, in use, no\n"
           "            result: still running after Ctrl-C), \"code\", \"from\",\n"
           "            \"to\" (MAIN), \"seconds\", \"message\"\n"
           "  summary   update --all: \"units\", \"completed\", \"skipped\", \"failed\", \"code\"\n"
           "  history   history --json: the records of the history file as they stand\n"
           "\n";
}

// Each constructor stores the value as finished JSON text, quoted or not according to its type, so
// that Event only has to join the pieces.
CliFeedback::Field::Field(const char* key, const std::string& text) : key(key), json(::JsonString(text)) {}
CliFeedback::Field::Field(const char* key, int number) : key(key), json(std::to_string(number)) {}
CliFeedback::Field::Field(const char* key, int64_t number) : key(key), json(std::to_string(number)) {}
CliFeedback::Field::Field(const char* key, bool value) : key(key), json(value ? "true" : "false") {}
CliFeedback::Field::Field(const char* key, double number) : key(key) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", number);
    json = text;
}

// For raw device bytes, which need not be valid text or end in a zero; hence the explicit count.
CliFeedback::Field CliFeedback::Field::Bytes(const char* key, const uint8_t* bytes, size_t count) {
    Field field;
    field.key = key;
    field.json = JsonLatin1(bytes, count);
    return field;
}

// Takes the value as it stands, without quoting or escaping, so the caller has to pass complete
// JSON such as a list or an object.
CliFeedback::Field CliFeedback::Field::Json(const char* key, std::string json) {
    Field field;
    field.key = key;
    field.json = std::move(json);
    return field;
}

// Events and progress lines from here on carry this id; with an empty one the "unit" key is left
// out.
void CliFeedback::SetUnit(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unit = id;
}

// The terminal's progress line is left without a newline so that it can be redrawn. This ends it
// before other text is printed, which would otherwise be added to the same line.
void CliFeedback::EndProgressLine() {
    if (m_progressLineOpen) std::fputc('\n', m_out);
    m_progressLineOpen = false;
}

// JSON goes out whatever the sentence; in the other styles an empty sentence prints nothing and
// leaves the progress line open. The flush lets a program reading a pipe see each line at once.
void CliFeedback::Emit(const std::string& json, const std::string& sentence) {
    if (m_style == Style::Json) {
        std::fprintf(m_out, "%s\n", json.c_str());
    } else if (!sentence.empty()) {
        EndProgressLine();
        std::fprintf(m_out, "%s\n", sentence.c_str());
    }
    std::fflush(m_out);
}

// A step event for unit X becomes {"event":"step","unit":"X","step":1,"steps":2}. The fields keep
// the order in which the caller gave them.
void CliFeedback::Event(const char* name, std::initializer_list<Field> fields, const std::string& sentence) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) inside
    // libstdc++'s operator+ chains of strings.
    std::string line = "{\"event\":";
    line += ::JsonString(name);
    if (!m_unit.empty()) {
        line += ",\"unit\":";
        line += ::JsonString(m_unit);
    }
    for (const Field& field : fields) {
        line += ',';
        line += ::JsonString(field.key);
        line += ':';
        line += field.json;
    }
    line += '}';
    Emit(line, sentence);
}

void CliFeedback::Line(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A bare sentence is no JSON object and would break the one-object-per-line output.
    if (m_style == Style::Json) return;
    Emit({}, text);
}

// Resets what belongs to one operation, so that its first step and status are reported even if
// they equal the previous operation's last ones.
void CliFeedback::Started(Operation operation) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_operation = operation;
    m_step = m_steps = 0;
    m_lastStatus = Status::Cleared;
    m_saidErasing = false;
    // Only a new update clears this: a version check run after a failed update must not hide that
    // the erase had begun.
    if (operation == Operation::Update) m_eraseBegan = false;
}

void CliFeedback::StepChanged(int number, int count) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Repeated reports of the same step produce no second event.
        if (m_step == number && m_steps == count) return;
        m_step = number;
        m_steps = count;
        // The row that begins: what the write is written into.
        if (number >= 1 && static_cast<size_t>(number) <= std::size(g_regions) &&
            g_regions[number - 1].kind == RegionWrite) {
            m_writeArea = AreaOfRange(g_regions[number - 1].address, g_regions[number - 1].size);
        }
    }
    // Sent after the block above has released the lock, because Event takes it again. The empty
    // sentence keeps steps out of the text styles.
    Event("step", {{"step", number}, {"steps", count}}, "");
}

// Decides under the lock whether there is news and sends it after releasing the lock.
void CliFeedback::StatusChanged(Status status, int, int) {
    std::string sentence;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A status goes out once; the erase's requests repeat it.
        if (status == m_lastStatus) return;
        m_lastStatus = status;
        // The sentence appears once per pass, but the JSON event goes out each time the status
        // returns to erasing. For erasing, waiting, erasing a script gets three events and a log
        // gets the erase sentence once.
        if (status == Status::Erasing && !m_saidErasing) {
            m_saidErasing = true;
            sentence = operation_texts::ErasingText();
        }
        // The pass that starts over erases again, and says so.
        if (status == Status::StartingOver) m_saidErasing = false;
    }
    switch (status) {
        // These two print nothing, yet they were stored as the last status, so a wait or erase
        // that follows them is announced again.
        case Status::Cleared:
        case Status::Transmitting: return;
        case Status::Erasing:
            Event("status", {{"status", "erasing"}, {"text", operation_texts::ErasingText()}}, sentence);
            return;
        case Status::WaitingForLateAnswer:
            Event("status", {{"status", "waiting"}, {"text", texts::kWaitingForLateAnswer}}, texts::kWaitingForLateAnswer);
            return;
        case Status::StartingOver:
            Event("status", {{"status", "starting_over"}, {"text", texts::kStartingOver}}, texts::kStartingOver);
            return;
    }
}

// The JSON event is sent for each answer. The sentence is left out only when it equals the
// previous one, so a different family or model is still printed.
void CliFeedback::DeviceIdentified(int familyCode, int modelCode) {
    const std::string sentence = FormatText("The unit answers as family 0x%02X, model %d.",
                                            static_cast<unsigned>(familyCode), modelCode);
    bool again;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An update after a version check asks again: the same answer is not news.
        again = m_saidIdentity == sentence;
        m_saidIdentity = sentence;
        m_family = familyCode;
        m_model = modelCode;
    }
    Event("identity", {{"family", familyCode}, {"model", modelCode}}, again ? "" : sentence);
}

// Only stores the areas; nothing is printed until VersionEvents is called.
void CliFeedback::VersionsRead(const AreaVersion (&areas)[3]) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_versions.assign(std::begin(areas), std::end(areas));
}

// Ends a progress line still open on the terminal, so that the result starts on a line of its own.
void CliFeedback::Ended(const Outcome& outcome) {
    std::lock_guard<std::mutex> lock(m_mutex);
    EndProgressLine();
    m_outcome = outcome;
}

// Empty until an operation has ended.
std::optional<OperationEvents::Outcome> CliFeedback::LastOutcome() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outcome;
}

int CliFeedback::Family() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_family;
}

int CliFeedback::Model() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_model;
}

// Stays true after a completed update too: it says that the erase started, not that MAIN is
// damaged. The outcome has to be looked at as well.
bool CliFeedback::EraseBegan() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_eraseBegan;
}

// Returns a copy, which lets VersionEvents go through the areas without holding the lock that
// Event needs.
std::vector<OperationEvents::AreaVersion> CliFeedback::Versions() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_versions;
}

// Words the detail for a timeout from the timing constants and the last recorded area and
// position. It has to be asked before another operation overwrites those.
std::string CliFeedback::WaitedFor(Failure failure) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (failure) {
        case Failure::IdentityTimeOut:
            return FormatText("the device did not answer the identity request, sent %d times, %s each", kIdentityAttempts,
                              Seconds(kIdentityTimeoutMs).c_str());
        case Failure::BeginTimeOut:
            return "the device did not answer the start of the update within " + Seconds(kBeginTimeoutMs);
        case Failure::EraseTimeOut:
            return "the device did not answer the erase of " + m_writeArea + " within " + Seconds(kEraseTimeoutMs);
        case Failure::BlockTimeOut:
            // The position is the last one Progress reported: 129024 of 262144 reads "offset
            // 129024 of 262144 (126 KiB written)".
            return FormatText("the device did not answer the block at offset %d of %d (%s KiB written) within %s, "
                              "sent %d times",
                              m_position, m_high, KiB(m_position).c_str(), Seconds(kBlockTimeoutMs).c_str(),
                              kBlockAttempts);
        case Failure::BootReadTimeOut:
            return "the device did not answer the read of the BOOT version within " + Seconds(kReadTimeoutMs);
        case Failure::VersionReadTimeOut:
            return "the device did not answer a read of a version field within " + Seconds(kReadTimeoutMs);
        // Failures that are not timeouts have nothing to add, and the detail stays empty.
        default: return {};
    }
}

// Shows the areas stored by VersionsRead, as one table in the text styles or as one event per area
// in JSON.
void CliFeedback::VersionEvents() {
    const std::vector<AreaVersion> versions = Versions();
    if (m_style != Style::Json) {
        TextTable table({"Area", "On the unit", "This program writes"});
        for (const AreaVersion& v : versions) {
            const std::string image = std::string(v.image) == "    " ? "(left as it is)" : std::string(v.image);
            // The device's version is four bytes without a terminating zero, hence the explicit
            // length.
            table.Row({AreaLabel(v.area),
                       v.erased ? "Erased" : PrintableText(std::string(reinterpret_cast<const char*>(v.device), 4)),
                       image});
        }
        std::string text = table.Text();
        // Emit adds a newline of its own, so the table's last character is taken off to avoid an
        // empty line.
        text.pop_back();
        std::lock_guard<std::mutex> lock(m_mutex);
        Emit({}, text);
        return;
    }
    for (const AreaVersion& v : versions) {
        // An image version of four spaces: an update leaves that area as it is.
        const std::string image = std::string(v.image) == "    " ? "" : std::string(v.image);
        Event("version",
              {{"area", AreaLabel(v.area)},
               v.erased ? Field("device", "Erased") : Field::Bytes("device", v.device, sizeof v.device),
               {"device_hex", HexBytes(v.device, sizeof v.device)},
               {"image", image}},
              "");
    }
}

// Only the write's count bytes; an erase starting marks MAIN as no longer whole.
void CliFeedback::ProgressStarted(Phase phase, int total) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (phase == Phase::Erase) {
        // Set as soon as the erase starts rather than when it succeeds, since a failure halfway
        // may already have cost data.
        if (m_operation == Operation::Update) m_eraseBegan = true;
        return;
    }
    m_high = total;
    m_position = 0;
    // No percentage equals -1, so the first one is always new to ProgressLine.
    m_lastShownPercent = -1;
    // The rate is measured from here, so the time spent erasing does not lower it.
    m_started = platform::Clock::Now();
}

void CliFeedback::Progress(Phase phase, int done, int total) {
    // ProgressLine divides by the total, so a total of zero or less must not get past this point.
    if (phase != Phase::Write || total <= 0) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_high = total;
    m_position = done;
    ProgressLine(done >= total);
}

// Under the lock. At most one line per percent; the terminal's is redrawn in
// place and never wider than the terminal, so that it never wraps.
void CliFeedback::ProgressLine(bool final) {
    // Multiplied in 64 bits, because position times 100 would overflow an int from about 21
    // million bytes on.
    const int percent = static_cast<int>(static_cast<int64_t>(m_position) * 100 / m_high);
    // The final call gets past both tests, so the end of the write is shown even if its percentage
    // was already printed.
    if (percent == m_lastShownPercent && !final) return;
    if (m_style == Style::Plain && percent % 10 != 0 && !final) return;
    m_lastShownPercent = percent;
    const double seconds = std::chrono::duration<double>(platform::Clock::Now() - m_started).count();
    // An average over the whole write so far. With no time elapsed it is 0, and the time left is
    // then given as 0 rather than divided by zero.
    const double rate = seconds > 0 ? m_position / seconds : 0;
    const int left = rate > 0 ? static_cast<int>((m_high - m_position) / rate) : 0;
    char rateText[32];
    std::snprintf(rateText, sizeof rateText, "%.1f KiB/s", rate / 1024);
    if (m_style == Style::Json) {
        // Built by hand instead of through Event, which would lock m_mutex a second time while
        // this thread holds it.
        std::string line = "{\"event\":\"progress\"";
        if (!m_unit.empty()) line += ",\"unit\":" + ::JsonString(m_unit);
        line += FormatText(",\"step\":%d,\"steps\":%d,\"area\":", m_step, m_steps);
        line += ::JsonString(m_writeArea);
        line += FormatText(",\"bytes\":%d,\"total\":%d,\"bytes_per_s\":%.0f}", m_position, m_high, rate);
        std::fprintf(m_out, "%s\n", line.c_str());
    } else if (m_style == Style::Plain) {
        std::fprintf(m_out, "Writing %s: %d%%, %s of %s KiB (%s).\n", m_writeArea.c_str(), percent,
                     KiB(m_position).c_str(), KiB(m_high).c_str(), rateText);
    } else {
        // "Writing MAIN [####....]  48%  126/256 KiB  85.3 KiB/s  0:02 left",
        // the bar as wide as the rest leaves room for, the least needed parts
        // dropped first on a narrow terminal.
        const size_t width = static_cast<size_t>(m_width > 0 ? m_width : kAssumedWidth) - 1;
        const std::string head = "Writing " + m_writeArea + " ";
        // Ordered by importance, because parts are dropped from the end: first the time left, then
        // the rate, then the KiB. The percentage always stays.
        std::vector<std::string> tail = {FormatText(" %3d%%", percent),
                                         "  " + KiB(m_position) + "/" + KiB(m_high) + " KiB",
                                         std::string("  ") + rateText,
                                         FormatText("  %d:%02d left", left / 60, left % 60)};
        const auto tailWidth = [&] {
            size_t n = 0;
            for (const std::string& part : tail) n += part.size();
            return n;
        };
        // With 60 columns the width is 59. "Writing MAIN ", the brackets, this bar and a
        // 41-character tail need 66, so the 11 characters of the time left go and the remaining 55
        // fit.
        constexpr size_t kLeastBar = 10;
        while (tail.size() > 1 && head.size() + 2 + kLeastBar + tailWidth() > width) tail.pop_back();
        // The sizes are unsigned, so they are compared before subtracting; a negative room would
        // wrap to a huge number.
        const size_t room = head.size() + 2 + tailWidth() < width ? width - head.size() - 2 - tailWidth() : 0;
        // Between 10 and 50 characters. On 80 columns with a 41-character tail, 79 - 13 - 2 - 41
        // leaves a bar of 23, of which 50% fills 11.
        const size_t bar = std::min<size_t>(std::max(room, kLeastBar), 50);
        const size_t filled = static_cast<size_t>(percent) * bar / 100;
        std::string line = head + "[" + std::string(filled, '#') + std::string(bar - filled, '.') + "]";
        for (const std::string& part : tail) line += part;
        // Erase what a longer earlier line left.
        std::fprintf(m_out, "\r%s\033[K", CutToWidth(line, width).c_str());
        m_progressLineOpen = true;
        // The final line gets its newline here and stays on the screen; the lines before it are
        // overwritten by the next one.
        if (final) EndProgressLine();
    }
    std::fflush(m_out);
}
