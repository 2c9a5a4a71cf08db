#include "engine/input/clipboard_watch.h"

#include "engine/input/clipboard_image_fit.h"
#include "engine/input/clipboard_messages.h"
#include "engine/input/clipboard_rules.h"
#include "engine/input/clipboard_text.h"
#include "engine/input/input_clocks.h"
#include "engine/log/engine_log.h"

#include <QTimer>
#include <QUuid>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>

namespace kovra {
namespace {

bool hasType(const std::vector<std::string>& types, std::string_view type)
{
    return std::find(types.begin(), types.end(), type) != types.end();
}

} // namespace

namespace {

std::atomic<ClipboardWatch*> sharedWatch { nullptr };

} // namespace

ClipboardWatch& ClipboardWatch::shared()
{
    static auto* watch = [] {
        // A change counts as a person's copy only after a person's key or click, here or from a
        // viewer, within the copy window; a program's write is announced without its content.
        ClipboardWatchOptions options;
        options.personCopyNow = [] { return KovraActivityClock::personCopyNow(); };
        // Started with the watch, so a key press made before the first change is seen.
        HardwareInputClock::start();
        auto* made = RemoteClipboard::onMain([&options] {
            return new ClipboardWatch(platform::systemPasteboard(), RemoteClipboard::shared(), options);
        });
        sharedWatch = made;
        return made;
    }();
    return *watch;
}

void ClipboardWatch::stopShared()
{
    if (auto* watch = sharedWatch.load())
        watch->stop();
}

ClipboardWatch::ClipboardWatch(
    std::shared_ptr<platform::Pasteboard> board, RemoteClipboard& guard, Options options)
    : m_board(std::move(board))
    , m_guard(guard)
    , m_options(std::move(options))
    , m_concealSalt(QUuid::createUuid().toString().toStdString())
    , m_lastCount(m_board->changeCount())
{
}

ClipboardWatch::~ClipboardWatch()
{
    delete m_timer;
    m_sinkQueue.sync([] {});
}

void ClipboardWatch::logLine(std::string_view line) const
{
    if (m_options.log) {
        m_options.log(line);
    } else {
        log(line);
    }
}

void ClipboardWatch::start()
{
    {
        std::lock_guard lock(m_lock);
        if (std::exchange(m_started, true)) {
            return;
        }
    }
    RemoteClipboard::onMain([this] {
        {
            std::lock_guard lock(m_lock);
            if (m_stopped) {
                return;
            }
        }
        m_timer = new QTimer;
        m_timer->setInterval(int(m_options.pollInterval.count()));
        QObject::connect(m_timer, &QTimer::timeout, m_timer, [this] { tickOnMain(); });
        m_timer->start();
    });
    logLine("clipwatch: started (this computer's copy → phone clipboard)");
}

void ClipboardWatch::stop()
{
    {
        std::lock_guard lock(m_lock);
        if (std::exchange(m_stopped, true)) {
            return;
        }
        m_started = true;
    }
    RemoteClipboard::onMain([this] {
        delete m_timer;
        m_timer = nullptr;
    });
    logLine("clipwatch: stopped");
}

void ClipboardWatch::addSink(TextSink sink)
{
    std::lock_guard lock(m_lock);
    m_sinks.push_back(std::move(sink));
}

void ClipboardWatch::addImageSink(ImageSink sink)
{
    std::lock_guard lock(m_lock);
    m_imageSinks.push_back(std::move(sink));
}

void ClipboardWatch::addNoteSink(NoteSink sink)
{
    std::lock_guard lock(m_lock);
    m_noteSinks.push_back(std::move(sink));
}

void ClipboardWatch::addPacketSink(PacketSink send)
{
    addNoteSink([send](bool person, bool concealed, std::int64_t n, bool push) {
        send(ClipMessages::note(person, concealed, n, push));
    });
    addSink([send](const std::string& text) { send(ClipMessages::text(text)); });
    addImageSink([send](const std::string& png) {
        for (const auto& message : ClipMessages::image(png, ClipMessages::newChunkId())) {
            send(message);
        }
    });
}

void ClipboardWatch::announce(bool person, bool concealed, std::int64_t n, bool push)
{
    std::vector<NoteSink> sinks;
    {
        std::lock_guard lock(m_lock);
        sinks = m_noteSinks;
        if (person) {
            m_lastPersonCopyCount = std::max(m_lastPersonCopyCount, n);
        }
    }
    std::string line = "host copy notice n=" + std::to_string(n) + ": "
        + (push          ? "a controller's push landed"
                : person ? "a person copied"
                         : "a program wrote");
    if (concealed) {
        line += ", concealed (content stays here)";
    }
    m_guard.notes().event(line);
    m_sinkQueue.async([sinks = std::move(sinks), person, concealed, n, push] {
        for (const auto& sink : sinks) {
            sink(person, concealed, n, push);
        }
    });
}

std::string ClipboardWatch::concealedDigestOf(const std::string& text) const
{
    return std::to_string(std::hash<std::string> {}(m_concealSalt + text));
}

std::int64_t ClipboardWatch::lastChangeCount()
{
    std::lock_guard lock(m_lock);
    return m_lastCount;
}

void ClipboardWatch::tickOnMain()
{
    platform::Pasteboard& board = *m_board;
    const std::int64_t n = board.changeCount();
    std::function<bool()> personProbe;
    {
        std::lock_guard lock(m_lock);
        if (n == m_lastCount) {
            return;
        }
        m_lastCount = n;
        personProbe = m_options.personCopyNow;
    }
    if (RemoteClipboard::refusalReason(board)) {
        return;
    }
    const auto types = board.types();
    if (ClipConcealment::isConcealed(types)) {
        const auto text = m_guard.string(board, "clipwatch concealed echo guard");
        if (!text) {
            announce(true, true, n, false);
            return;
        }
        bool echo = false;
        {
            std::lock_guard lock(m_lock);
            echo = m_selfWritten && *m_selfWritten == *text;
        }
        m_concealedDigest = concealedDigestOf(*text);
        if (!echo) {
            announce(true, true, n, false);
        }
        return;
    }
    const bool person
        = hasType(types, ClipConcealment::transient) || hasType(types, ClipConcealment::autoGenerated)
        ? false
        : (personProbe ? personProbe() : true);
    const auto text = m_guard.string(board, "clipwatch");
    if (!text) {
        m_concealedDigest.reset();
        if (person) {
            if (!mirrorImageIfAny(true, n)) {
                announce(true, false, n, false);
            }
        } else {
            announce(false, false, n, false);
        }
        return;
    }
    if (m_concealedDigest) {
        if (concealedDigestOf(*text) == *m_concealedDigest) {
            announce(false, true, n, false);
            return;
        }
        m_concealedDigest.reset();
    }
    {
        std::lock_guard lock(m_lock);
        if (m_selfWritten && *m_selfWritten == *text) {
            return;
        }
    }
    if (!person) {
        announce(false, false, n, false);
        return;
    }
    if (text->empty()) {
        if (!mirrorImageIfAny(true, n)) {
            announce(true, false, n, false);
        }
        return;
    }
    std::string sent = *text;
    if (std::int64_t(clipboard_text::characterCount(sent)) > maxChars) {
        sent = clipboard_text::leadingCharacters(sent, std::size_t(maxChars)) + "\n…(truncated)";
    }
    announce(true, false, n, false);
    m_guard.notes().event("host copy → controller " + m_guard.notes().note(sent));
    std::vector<TextSink> sinks;
    {
        std::lock_guard lock(m_lock);
        sinks = m_sinks;
    }
    m_sinkQueue.async([sinks = std::move(sinks), sent = std::move(sent)] {
        for (const auto& sink : sinks) {
            sink(sent);
        }
    });
}

bool ClipboardWatch::mirrorImageIfAny(bool person, std::int64_t n)
{
    platform::Pasteboard& board = *m_board;
    if (const auto reason = RemoteClipboard::refusalReason(board)) {
        logLine("clipwatch: image not mirrored, pasteboard is another device's (" + *reason + ")");
        return false;
    }
    const auto types = board.types();
    if (!hasType(types, platform::Pasteboard::pngType)) {
        return false;
    }
    auto png = board.data(platform::Pasteboard::pngType);
    if (!png || png->empty()) {
        return false;
    }
    {
        std::lock_guard lock(m_lock);
        if (m_selfWrittenImage && *m_selfWrittenImage == *png) {
            return true;
        }
    }
    if (std::int64_t(png->size()) > maxImageBytes) {
        announce(person, false, n, false);
        const std::int64_t count = board.changeCount();
        m_sinkQueue.async([this, png = std::move(*png), count] {
            const auto fitted = ClipImageFit::fit(png, maxImageBytes);
            if (!fitted || std::int64_t(fitted->png.size()) > maxImageBytes) {
                logLine("clipwatch: image NOT mirrored, " + std::to_string(png.size())
                    + " bytes could not be resized under the " + std::to_string(maxImageBytes) + "-byte cap");
                return;
            }
            logLine("host copy → controller: image, " + std::to_string(png.size()) + " bytes resized to "
                + std::to_string(fitted->png.size()) + " (" + std::to_string(fitted->width) + "x"
                + std::to_string(fitted->height) + ") to fit the cap (chunked)");
            std::vector<ImageSink> sinks;
            {
                std::lock_guard lock(m_lock);
                m_lastResize.emplace(fitted->png, count);
                sinks = m_imageSinks;
            }
            for (const auto& sink : sinks) {
                sink(fitted->png);
            }
        });
        return true;
    }
    announce(person, false, n, false);
    std::string line = "host copy → controller: image, " + std::to_string(png->size()) + " bytes";
    if (!ClipDecision::fitsSinglePacket(std::int64_t(png->size()))) {
        line += " (chunked)";
    }
    logLine(line);
    std::vector<ImageSink> sinks;
    {
        std::lock_guard lock(m_lock);
        sinks = m_imageSinks;
    }
    m_sinkQueue.async([sinks = std::move(sinks), png = std::move(*png)] {
        for (const auto& sink : sinks) {
            sink(png);
        }
    });
    return true;
}

bool ClipboardWatch::writePush(std::optional<std::int64_t> seen, bool concealed,
    const std::function<void()>& mark, const std::function<void(platform::Pasteboard&)>& write)
{
    return RemoteClipboard::onMain([&] {
        tickOnMain();
        {
            std::lock_guard lock(m_lock);
            if (seen && *seen < m_lastPersonCopyCount) {
                return false;
            }
        }
        mark();
        write(*m_board);
        didSelfWrite();
        announce(true, concealed, m_board->changeCount(), true);
        return true;
    });
}

void ClipboardWatch::markSelfWritten(std::string text)
{
    std::lock_guard lock(m_lock);
    m_selfWritten = std::move(text);
}

void ClipboardWatch::markSelfWrittenImage(std::string png)
{
    std::lock_guard lock(m_lock);
    m_selfWrittenImage = std::move(png);
}

void ClipboardWatch::didSelfWrite()
{
    RemoteClipboard::onMain([this] {
        const std::int64_t n = m_board->changeCount();
        std::lock_guard lock(m_lock);
        m_lastCount = n;
    });
}

bool ClipboardWatch::isEchoOfOwnResize(const std::string& png)
{
    std::optional<std::pair<std::string, std::int64_t>> resize;
    {
        std::lock_guard lock(m_lock);
        if (!m_lastResize || m_lastResize->first != png) {
            return false;
        }
        resize = m_lastResize;
    }
    return m_board->changeCount() == resize->second;
}

void ClipboardWatch::flushSinks()
{
    m_sinkQueue.sync([] {});
}

} // namespace kovra
