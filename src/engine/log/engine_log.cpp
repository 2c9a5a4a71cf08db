#include "engine/log/engine_log.h"

#include "engine/log/log_files.h"
#include "parlane/support/serial_queue.h"
#include "platform/paths.h"
#include "platform/system_log.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace kovra {

namespace {

constexpr std::string_view kTag = "[kovra-desktop] ";

constexpr std::array<std::string_view, 13> kEngineRingPrefixes = { "capture", "switched capture", "re-arm",
    "crop reconfiguration", "clientScreen", "road:", "display switch", "viewer connected",
    "idle(no viewer)", "focus: switch", "openApp follow", "viewAll", "warmup" };

constexpr std::array<std::string_view, 13> kSessionPrefixes
    = { "viewer joined:", "viewer left:", "webviewer: LAN token minted", "viewerseats: registered",
          "viewer: opening session", "viewer: not opening", "viewer: closing session",
          "idle-close:", "url:", "launch:", "quit:", "update:", "received signal" };

template <size_t N> bool startsWithAny(std::string_view text, const std::array<std::string_view, N>& prefixes)
{
    for (const auto prefix : prefixes) {
        if (text.starts_with(prefix))
            return true;
    }
    return false;
}

} // namespace

// Files and counters are touched only on the queue (logSync appends beside it, as intended).
struct EngineLog::State {
    Options options;
    parlane::SerialQueue queue { "kovra.log" };
    std::int64_t writes = 0;
    std::int64_t sessionWrites = 0;
    std::mutex sinkMutex;
    std::shared_ptr<const EngineRingSink> sink;

    std::string fileLine(std::string_view escaped) const
    {
        std::string line = logTimestamp(options.clock());
        line += ' ';
        line += kTag;
        line += escaped;
        line += '\n';
        return line;
    }

    void append(const std::string& escaped)
    {
        const std::string line = fileLine(escaped);
        appendToFile(line, options.path);
        if (++writes % options.checkEvery == 0)
            rotateLogKeepingHistory(options.path, options.cap, options.keep, options.compress);
        if (KovraSessionLog::isSessionLine(escaped)) {
            appendToFile(line, options.sessionPath);
            if (++sessionWrites % options.sessionCheckEvery == 0)
                rotateLogIfNeeded(options.sessionPath, options.cap);
        }
    }
};

EngineLog::Options EngineLog::defaultOptions()
{
    Options options;
    const auto folder = platform::Paths::logs();
    options.path = folder / "kovra-desktop.log";
    options.sessionPath = folder / "kovra-desktop-sessions.log";
    return options;
}

EngineLog& EngineLog::shared()
{
    // Never destroyed: lines may be logged while static objects are torn down.
    static EngineLog* log = new EngineLog(defaultOptions());
    return *log;
}

EngineLog::EngineLog(Options options)
    : state_(std::make_shared<State>())
{
    if (!options.compress)
        options.compress = gzipInBackground;
    if (!options.standardError)
        options.standardError
            = [](std::string_view line) { platform::SystemLog::write(platform::SystemLogLevel::info, line); };
    if (!options.clock)
        options.clock = [] { return std::chrono::system_clock::now(); };
    options.checkEvery = std::max(options.checkEvery, 1);
    options.sessionCheckEvery = std::max(options.sessionCheckEvery, 1);
    state_->options = std::move(options);
}

EngineLog::~EngineLog()
{
    flush();
}

void EngineLog::log(std::string_view message)
{
    std::string escaped = platform::escapeLogText(message);
    state_->options.standardError(std::string(kTag) + escaped);
    if (isEngineRingLine(escaped)) {
        std::shared_ptr<const EngineRingSink> sink;
        {
            std::lock_guard lock(state_->sinkMutex);
            sink = state_->sink;
        }
        if (sink && *sink)
            (*sink)(escaped);
    }
    state_->queue.async([state = state_, escaped = std::move(escaped)] { state->append(escaped); });
}

void EngineLog::logSync(std::string_view message)
{
    const std::string escaped = platform::escapeLogText(message);
    const std::string line = state_->fileLine(escaped);
    appendToFile(line, state_->options.path);
    if (KovraSessionLog::isSessionLine(escaped))
        appendToFile(line, state_->options.sessionPath);
}

void EngineLog::setRingSink(EngineRingSink sink)
{
    auto held = sink ? std::make_shared<const EngineRingSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(state_->sinkMutex);
    state_->sink = std::move(held);
}

void EngineLog::flush()
{
    if (!state_->queue.isCurrent())
        state_->queue.sync([] {});
}

const std::filesystem::path& EngineLog::path() const
{
    return state_->options.path;
}

const std::filesystem::path& EngineLog::sessionPath() const
{
    return state_->options.sessionPath;
}

void log(std::string_view message)
{
    EngineLog::shared().log(message);
}

void kovraLogSync(std::string_view message)
{
    EngineLog::shared().logSync(message);
}

const std::string& kovraLogPath()
{
    static const std::string path = EngineLog::shared().path().string();
    return path;
}

bool isEngineRingLine(std::string_view message)
{
    return !message.starts_with("[host]") && !message.starts_with("[viewer]")
        && startsWithAny(message, kEngineRingPrefixes);
}

namespace KovraSessionLog {

bool isSessionLine(std::string_view line)
{
    if (line.starts_with("[host] "))
        line.remove_prefix(7);
    else if (line.starts_with("[viewer] "))
        line.remove_prefix(9);
    return startsWithAny(line, kSessionPrefixes);
}

} // namespace KovraSessionLog

} // namespace kovra
