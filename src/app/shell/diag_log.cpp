#include "app/shell/diag_log.h"

#include "engine/input/clipboard_fidelity.h"
#include "platform/system_log.h"

#include <ctime>

namespace kovra {

namespace {

std::mutex& installersMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<std::function<void(DiagLog&)>>& pendingInstallers()
{
    static std::vector<std::function<void(DiagLog&)>> installers;
    return installers;
}

DiagLog*& sharedRing()
{
    static DiagLog* ring = nullptr;
    return ring;
}

std::string localClockText(std::chrono::system_clock::time_point time)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local {};
    ::localtime_r(&seconds, &local);
    char text[16];
    const size_t length = std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return std::string(text, length);
}

} // namespace

std::string_view diagLineTag(std::string_view sourceFile)
{
    constexpr std::string_view viewerFolders[] = { "src/app/viewer/", "src/app/ui/session/",
        "src/app/ui/open/", "src/app/ui/web/", "src/app/ui/dashboard/" };
    for (const std::string_view folder : viewerFolders)
        if (sourceFile.find(folder) != std::string_view::npos)
            return "[viewer] ";
    return "[host] ";
}

DiagLog& DiagLog::shared()
{
    static DiagLog* const ring = [] {
        auto* made = new DiagLog(&EngineLog::shared());
        EngineLog::shared().setRingSink(made->engineSink());
        // Paste-fidelity lines join the ring from now on (before, they reach the engine log alone).
        PasteFidelity::shared().setSink([made](const std::string& line) { made->log(line); });
        std::vector<std::function<void(DiagLog&)>> installers;
        {
            std::lock_guard lock(installersMutex());
            sharedRing() = made;
            installers.swap(pendingInstallers());
        }
        for (auto& installer : installers)
            installer(*made);
        return made;
    }();
    return *ring;
}

void DiagLog::whenCreated(std::function<void(DiagLog&)> installer)
{
    DiagLog* ring = nullptr;
    {
        std::lock_guard lock(installersMutex());
        ring = sharedRing();
        if (!ring)
            pendingInstallers().push_back(std::move(installer));
    }
    if (ring)
        installer(*ring);
}

DiagLog::DiagLog(EngineLog* engineLog, Clock clock)
    : engineLog_(engineLog)
    , clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); })
{
}

void DiagLog::ring(std::string_view text)
{
    std::string line = localClockText(clock_());
    line += "  ";
    line += platform::escapeLogText(text);
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    if (lines_.size() > kCapacity)
        lines_.pop_front();
    ++appended_;
}

void DiagLog::log(std::string_view text, std::source_location where)
{
    ring(text);
    if (engineLog_) {
        std::string line(diagLineTag(where.file_name()));
        line += text;
        engineLog_->log(line);
    }
}

std::vector<std::string> DiagLog::lines() const
{
    std::lock_guard lock(mutex_);
    return { lines_.begin(), lines_.end() };
}

std::size_t DiagLog::appended() const
{
    std::lock_guard lock(mutex_);
    return appended_;
}

std::function<void(const std::string&)> DiagLog::lineWriter(std::source_location where)
{
    return [this, where](const std::string& text) { log(text, where); };
}

EngineRingSink DiagLog::engineSink()
{
    return [this](const std::string& message) { ring("engine: " + message); };
}

} // namespace kovra
