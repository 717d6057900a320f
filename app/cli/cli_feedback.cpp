#include "app/cli/cli_feedback.h"

#include <iterator>

#include "app/cli/json_text.h"
#include "engine/region_table.h"
#include "platform/clock.h"

namespace {

// Bytes outside printable ASCII as \xNN, so that a line stays one line.
std::string PrintableBytes(const uint8_t* bytes, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] >= 0x20 && bytes[i] < 0x7F && bytes[i] != '\\') {
            out += static_cast<char>(bytes[i]);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", bytes[i]);
            out += escaped;
        }
    }
    return out;
}
}  // namespace

const char* CliFeedback::JsonHelp() {
    return "with --json:\n"
           "  one JSON object per line, each with its \"event\"; strings escaped as RFC 8259\n"
           "  says, and nothing but ASCII (other characters as \\uXXXX).\n"
           "  identity  \"family\" and \"model\": the codes the device answered with\n"
           "  version   \"area\": BOOT, SUB or MAIN; \"device\": the device's four version\n"
           "            bytes as text, each byte above 0x7F read as Latin-1 (0xE9 is\n"
           "            \"\\u00e9\"), or \"Erased\"; \"device_hex\": the same four bytes in hex\n"
           "            (\"31e92200\"); \"image\": the version an update writes there, empty\n"
           "            where an update leaves the area as it is\n"
           "  error     \"message\" and \"code\", the exit status; where the MIDI service\n"
           "            refused to open a port, also \"detail\": what it answered\n"
           "\n";
}

CliFeedback::Field::Field(const char* key, const std::string& text) : key(key), json(::JsonString(text)), plain(text) {}

CliFeedback::Field CliFeedback::Field::Bytes(const char* key, const uint8_t* bytes, size_t count) {
    Field field;
    field.key = key;
    field.json = JsonLatin1(bytes, count);
    field.plain = PrintableBytes(bytes, count);
    return field;
}

void CliFeedback::Event(const char* name, std::initializer_list<Field> fields) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_style == Style::Json) {
        // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) inside
        // libstdc++'s operator+ chains of strings.
        std::string line = "{\"event\":";
        line += ::JsonString(name);
        for (const Field& field : fields) {
            line += ',';
            line += ::JsonString(field.key);
            line += ':';
            line += field.json;
        }
        std::fprintf(m_out, "%s}\n", line.c_str());
    } else {
        if (m_style == Style::Terminal && m_lastShownPercent >= 0) std::fputc('\n', m_out);
        m_lastShownPercent = -1;
        std::string line = name;
        for (const Field& field : fields) {
            line += "  ";
            line += field.key;
            line += ": ";
            line += field.plain;
        }
        std::fprintf(m_out, "%s\n", line.c_str());
    }
    std::fflush(m_out);
}

void CliFeedback::Started(Operation operation) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_operation = operation;
    m_step.clear();
}

void CliFeedback::StepChanged(int number, int count) {
    char step[32];
    std::snprintf(step, sizeof step, "%d/%d", number, count);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_step == step) return;
        m_step = step;
    }
    Event("step", {{"step", step}});
}

// A block's offset is not shown: the bytes the device accepted come as progress.
void CliFeedback::StatusChanged(Status status, int, int) {
    char text[96];
    switch (status) {
        case Status::Cleared:
        case Status::Transmitting: return;
        case Status::Erasing: std::snprintf(text, sizeof text, "Erasing Flash memory."); break;
        case Status::WaitingForLateAnswer: std::snprintf(text, sizeof text, "Waiting for the device's late answer..."); break;
        case Status::StartingOver: std::snprintf(text, sizeof text, "An answer was in doubt: starting over."); break;
    }
    Event("status", {{"text", text}});
}

void CliFeedback::DeviceIdentified(int familyCode, int modelCode) {
    char family[16];
    std::snprintf(family, sizeof family, "0x%02X", static_cast<unsigned>(familyCode));
    Event("identity", {{"family", family}, {"model", std::to_string(modelCode)}});
}

void CliFeedback::VersionsRead(const AreaVersion (&areas)[3]) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_versions.assign(std::begin(areas), std::end(areas));
}

void CliFeedback::Ended(const Outcome& outcome) {
    bool updated;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        updated = outcome.end == Outcome::End::Completed && m_operation == Operation::Update;
    }
    if (updated) Event("status", {{"text", "Version update completed."}});
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outcome = outcome;
}

std::optional<OperationEvents::Outcome> CliFeedback::LastOutcome() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outcome;
}

void CliFeedback::VersionEvents() {
    std::vector<AreaVersion> versions;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        versions = m_versions;
    }
    for (const AreaVersion& v : versions) {
        // An image version of four spaces: an update leaves that area as it is.
        const std::string image = std::string(v.image) == "    " ? "" : std::string(v.image);
        Event("version", {{"area", AreaLabel(v.area)},
                          v.erased ? Field("device", "Erased") : Field::Bytes("device", v.device, sizeof v.device),
                          {"device_hex", HexBytes(v.device, sizeof v.device)},
                          {"image", image}});
    }
}

// Only the write's: an erase counts no bytes.
void CliFeedback::ProgressStarted(Phase phase, int total) {
    if (phase != Phase::Write) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_high = total;
    m_position = 0;
    m_lastShownPercent = -1;
    m_started = platform::Clock::Now();
}

void CliFeedback::Progress(Phase phase, int done, int total) {
    if (phase != Phase::Write || total <= 0) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_high = total;
    m_position = done;
    ProgressLine(done >= total);
}

// Under the lock. At most one line per percent; the terminal's is redrawn in place.
void CliFeedback::ProgressLine(bool final) {
    const int percent = static_cast<int>(static_cast<int64_t>(m_position) * 100 / m_high);
    if (percent == m_lastShownPercent && !final) return;
    if (m_style == Style::Plain && percent % 10 != 0 && !final) return;
    m_lastShownPercent = percent;
    const double seconds = std::chrono::duration<double>(platform::Clock::Now() - m_started).count();
    const double rate = seconds > 0 ? m_position / seconds : 0;
    const double left = rate > 0 ? (m_high - m_position) / rate : 0;
    if (m_style == Style::Json) {
        std::fprintf(m_out, "{\"event\":\"progress\",\"step\":%s,\"bytes\":%d,\"total\":%d,\"bytes_per_s\":%.0f}\n",
                     ::JsonString(m_step).c_str(), m_position, m_high, rate);
    } else if (m_style == Style::Plain) {
        std::fprintf(m_out, "progress  step: %s  %d/%d bytes  %.1f KiB/s\n", m_step.c_str(), m_position, m_high,
                     rate / 1024);
    } else {
        char bar[31];
        const int filled = percent * 30 / 100;
        for (int i = 0; i < 30; ++i) bar[i] = i < filled ? '#' : '.';
        bar[30] = '\0';
        std::fprintf(m_out, "\r[%s] %3d%%  step %s  %d/%d bytes  %.1f KiB/s  %d:%02d left ", bar, percent,
                     m_step.c_str(), m_position, m_high, rate / 1024, static_cast<int>(left) / 60,
                     static_cast<int>(left) % 60);
        if (final) std::fputc('\n', m_out);
        if (final) m_lastShownPercent = -1;
    }
    std::fflush(m_out);
}

