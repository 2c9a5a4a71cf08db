#include "app/viewer/teleport/tarnwell_open_windows.h"

#include "app/shell/diag_log.h"
#include "app/shell/quit_request.h"
#include "platform/paths.h"

#include <QCoreApplication>
#include <QSaveFile>
#include <QTimer>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra::viewer::teleport {

namespace {

double nowSeconds()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

} // namespace

CommandRead readCommandFile(const std::filesystem::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? CommandRead(CommandAbsent {}) : CommandRead(CommandUnreadable {});
    struct stat st { };
    std::string bytes;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= maxCommandBytes;
    if (ok) {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0)
                break;
            bytes.append(buf, static_cast<size_t>(n));
            if (static_cast<std::int64_t>(bytes.size()) > maxCommandBytes) {
                ok = false;
                break;
            }
        }
    }
    ::close(fd);
    if (!ok)
        return CommandUnreadable {};
    auto j = nlohmann::json::parse(bytes, nullptr, false);
    if (!j.is_object())
        return CommandUnreadable {};
    auto it = j.find("close");
    if (it == j.end() || !it->is_string())
        return CommandUnreadable {};
    return CommandClose { it->get<std::string>() };
}

TarnwellOpenWindows& TarnwellOpenWindows::shared()
{
    static auto* registry = new TarnwellOpenWindows(platform::Paths::applicationSupport());
    return *registry;
}

TarnwellOpenWindows::TarnwellOpenWindows(std::filesystem::path folder, QObject* parent)
    : QObject(parent)
    , folder_(std::move(folder))
{
}

void TarnwellOpenWindows::say(const std::string& line) const
{
    if (log)
        log(line);
    else
        DiagLog::shared().log(line);
}

bool TarnwellOpenWindows::isOpen(const std::string& key) const
{
    return std::any_of(
        entries_.begin(), entries_.end(), [&](const Entry& e) { return e.req.windowKey() == key; });
}

void TarnwellOpenWindows::registerWindow(const TarnwellWindowRequest& req, std::function<void()> close)
{
    auto it = std::find_if(entries_.begin(), entries_.end(),
        [&](const Entry& e) { return e.req.windowKey() == req.windowKey(); });
    if (it != entries_.end()) {
        it->req = req;
        it->close = std::move(close);
    } else {
        entries_.push_back(Entry { req, nowSeconds(), std::move(close) });
    }
    publishState();
    emit entriesChanged();
}

void TarnwellOpenWindows::forget(const TarnwellWindowRequest& req)
{
    const auto key = req.windowKey();
    std::erase_if(entries_, [&](const Entry& e) { return e.req.windowKey() == key; });
    orphaned_.erase(key);
    publishState();
    emit entriesChanged();
}

bool TarnwellOpenWindows::close(const std::string& key)
{
    auto it = std::find_if(
        entries_.begin(), entries_.end(), [&](const Entry& e) { return e.req.windowKey() == key; });
    if (it == entries_.end())
        return false;
    say("tarnwell: closing " + key + " on an external request");
    auto action = it->close; // the close may forget the entry
    if (action)
        action();
    return true;
}

int TarnwellOpenWindows::closeAll()
{
    const auto copy = entries_;
    if (copy.empty())
        return 0;
    say("tarnwell: closing all " + std::to_string(copy.size())
        + " teleported window(s) on an external request");
    for (const auto& e : copy)
        if (e.close)
            e.close();
    return static_cast<int>(copy.size());
}

void TarnwellOpenWindows::markOrphaned(const std::string& key)
{
    if (orphaned_.insert(key).second)
        publishState();
}

void TarnwellOpenWindows::publishState()
{
    nlohmann::json windows = nlohmann::json::array();
    for (const auto& e : entries_) {
        const auto key = e.req.windowKey();
        windows.push_back({ { "id", key }, { "sessionKey", e.req.sessionKey }, { "windowID", e.req.windowID },
            { "bundleID", e.req.bundleID }, { "appName", e.req.appName }, { "title", e.req.title },
            { "openedAt", e.openedAt }, { "state", orphaned_.contains(key) ? "orphaned" : "live" } });
    }
    const nlohmann::json state { { "version", 1 }, { "writtenAt", nowSeconds() },
        { "pid", static_cast<std::int32_t>(::getpid()) }, { "windows", windows } };
    // The file holds window titles: owner-only, in an owner-only folder.
    std::string error;
    if (!platform::Paths::ensurePrivateFolder(folder_)) {
        error = "cannot create " + folder_.string();
    } else {
        QSaveFile file(QString::fromStdString(stateFile().string()));
        const auto text = state.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        if (!file.open(QIODevice::WriteOnly)
            || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
            || file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())
            || !file.commit())
            error = file.errorString().toStdString();
    }
    if (!error.empty())
        say("tarnwell: could not write the window state file: " + error);
    if (frozen_ || !error.empty())
        return;
    nlohmann::json keep = nlohmann::json::array();
    // Orphaned ones too: their session may be back next launch; one that is not is reaped then.
    for (const auto& e : entries_)
        keep.push_back(e.req.encode());
    QSaveFile restore(QString::fromStdString(restoreFile().string()));
    const auto text = keep.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (!restore.open(QIODevice::WriteOnly)
        || !restore.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || restore.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())
        || !restore.commit())
        say("tarnwell: could not write the restoration store: " + restore.errorString().toStdString());
}

std::vector<TarnwellWindowRequest> TarnwellOpenWindows::restorable() const
{
    std::vector<TarnwellWindowRequest> out;
    // A store written by another hand counts only when it is ours: a small regular file.
    const auto read = [&]() -> std::string {
        const int fd = ::open(restoreFile().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return {};
        struct stat st { };
        std::string bytes;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= maxCommandBytes * 4) {
            bytes.resize(static_cast<size_t>(st.st_size));
            if (::read(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
                bytes.clear();
        }
        ::close(fd);
        return bytes;
    }();
    auto list = nlohmann::json::parse(read, nullptr, false);
    if (!list.is_array())
        return out;
    for (const auto& item : list)
        if (auto req = TarnwellWindowRequest::decode(item))
            out.push_back(*req);
    return out;
}

void TarnwellOpenWindows::startCommandWatch()
{
    if (watch_)
        return;
    platform::Paths::ensurePrivateFolder(folder_);
    auto watch = std::make_unique<QFileSystemWatcher>();
    if (!watch->addPath(QString::fromStdString(folder_.string()))) {
        say("tarnwell: could not watch " + folder_.string() + " for commands");
        return;
    }
    connect(watch.get(), &QFileSystemWatcher::directoryChanged, this, [this] { drainCommand(0); });
    // What is open when the app quits is what the next launch reopens: the quit closes every
    // window before anything else hears of it, so the store freezes at the quit event itself.
    if (auto* app = QCoreApplication::instance()) {
        whenQuitAsked(this, [this] { keepForRestore(); });
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { keepForRestore(); });
    }
    watch_ = std::move(watch);
    drainCommand(0);
    publishState();
    say("tarnwell: watching " + folder_.string() + " for window commands");
}

void TarnwellOpenWindows::drainCommand(int attempt)
{
    const auto file = commandFile();
    const auto read = readCommandFile(file);
    if (std::holds_alternative<CommandAbsent>(read))
        return;
    if (auto* cmd = std::get_if<CommandClose>(&read)) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
        if (cmd->target == "all") {
            const int n = closeAll();
            say("tarnwell: command close=all -> " + std::to_string(n) + " window(s)");
        } else {
            const bool ok = close(cmd->target);
            say("tarnwell: command close=" + cmd->target + " -> "
                + (ok ? "closed" : "no such window is open"));
        }
        return;
    }
    if (attempt > 2) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
        say("tarnwell: a command file was there and could not be read after " + std::to_string(attempt + 1)
            + " looks; discarded");
        return;
    }
    QTimer::singleShot(150, this, [this, attempt] { drainCommand(attempt + 1); });
}

} // namespace kovra::viewer::teleport
