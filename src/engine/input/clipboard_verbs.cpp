#include "engine/input/clipboard_verbs.h"

#include "engine/input/clipboard_fidelity.h"
#include "engine/input/clipboard_text.h"
#include "engine/input/clipboard_watch.h"
#include "engine/log/engine_log.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QTimer>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kovra {
namespace {

// A field read with its type checked: absent or null gives none; a value of another type
// makes the message malformed.
struct Fields {
    const nlohmann::json& message;
    bool malformed = false;

    std::optional<std::string> text(const char* key)
    {
        const auto it = message.find(key);
        if (it == message.end() || it->is_null()) {
            return std::nullopt;
        }
        if (!it->is_string()) {
            malformed = true;
            return std::nullopt;
        }
        return it->get<std::string>();
    }

    std::optional<std::int64_t> integer(const char* key)
    {
        const auto it = message.find(key);
        if (it == message.end() || it->is_null()) {
            return std::nullopt;
        }
        if (it->is_number_integer()) {
            if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
                malformed = true;
                return std::nullopt;
            }
            return it->get<std::int64_t>();
        }
        // A whole number written with a fraction part ("3.0") is still that number.
        if (it->is_number_float()) {
            const double value = it->get<double>();
            if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.0e15) {
                return std::int64_t(value);
            }
        }
        malformed = true;
        return std::nullopt;
    }

    std::optional<bool> boolean(const char* key)
    {
        const auto it = message.find(key);
        if (it == message.end() || it->is_null()) {
            return std::nullopt;
        }
        if (!it->is_boolean()) {
            malformed = true;
            return std::nullopt;
        }
        return it->get<bool>();
    }
};

} // namespace

ClipboardVerbs::ClipboardVerbs(ClipboardWatch& watch, Log log)
    : m_watch(watch)
    , m_log(std::move(log))
    , m_alive(std::make_shared<int>(0))
{
}

ClipboardVerbs::~ClipboardVerbs() = default;

void ClipboardVerbs::logLine(std::string_view line) const
{
    if (m_log) {
        m_log(line);
    } else {
        log(line);
    }
}

bool ClipboardVerbs::handle(const nlohmann::json& message, std::string_view sender)
{
    if (!message.is_object()) {
        return false;
    }
    const auto t = message.find("t");
    if (t == message.end() || !t->is_string()) {
        return false;
    }
    const auto& verb = t->get_ref<const std::string&>();
    if (verb == "chunk") {
        chunk(message, sender);
    } else if (verb == "clip") {
        clip(message);
    } else if (verb == "pf") {
        pf(message);
    } else {
        return false;
    }
    return true;
}

void ClipboardVerbs::clip(const nlohmann::json& message)
{
    Fields fields { message };
    const auto s = fields.text("s");
    const auto png = fields.text("png");
    const auto hk = fields.text("hk");
    const auto seen = fields.integer("seen");
    const auto concealed = fields.boolean("concealed");
    if (fields.malformed) {
        logLine("input: undecodable packet (clip with a field of the wrong type)");
        return;
    }
    const ClipPayload payload = ClipDecision::decide(png, s, ClipDecision::maxImageBytes);
    switch (payload.kind) {
    case ClipPayload::Kind::text:
        writeText(payload.value, concealed.value_or(false), seen, hk);
        break;
    case ClipPayload::Kind::image:
        writeImage(payload.value, seen, std::nullopt);
        break;
    case ClipPayload::Kind::rejected:
        logLine("input: clipboard image REJECTED, " + payload.value);
        break;
    case ClipPayload::Kind::none:
        break;
    }
}

void ClipboardVerbs::writeText(const std::string& text, bool concealed, std::optional<std::int64_t> seen,
    const std::optional<std::string>& hk)
{
    PasteFidelity& notes = m_watch.guard().notes();
    if (hk) {
        notes.adoptKey(*hk);
    }
    std::string replaced;
    const bool ok = m_watch.writePush(
        seen, concealed, [&] { m_watch.markSelfWritten(text); },
        [&](platform::Pasteboard& board) {
            replaced = m_watch.guard().pasteboardNote(board);
            std::vector<platform::PasteboardItem> items { { std::string(platform::Pasteboard::plainTextType),
                text } };
            if (concealed) {
                for (const auto type : ClipConcealment::markerTypes) {
                    items.push_back({ std::string(type), std::string() });
                }
                // The desktop's clipboard keepers read this mark, not the ones above.
                items.push_back({ std::string(ClipConcealment::passwordManagerHint),
                    std::string(ClipConcealment::passwordManagerSecret) });
            }
            board.write(items);
        });
    if (!ok) {
        logLine("input: kept the newer copy made on this computer; the controller's push arrived after it");
        notes.event("host clip-set DECLINED: a person copied here after notice n="
            + std::to_string(seen.value_or(-1)) + ", so this computer's copy is newer");
        return;
    }
    if (concealed) {
        logLine("input: clipboard set from controller (a concealed item)");
        notes.event("host clip-set: a concealed item (not described) (replaced " + replaced + ")");
    } else {
        logLine("input: clipboard set from phone (" + std::to_string(clipboard_text::characterCount(text))
            + " chars)");
        notes.event("host clip-set " + notes.note(text) + " (replaced " + replaced + ")");
    }
    // A fixed while later, check that nothing on the host rewrote the board.
    const std::string expected = notes.digest(text);
    auto* app = QCoreApplication::instance();
    if (!app) {
        return;
    }
    std::weak_ptr<int> alive = m_alive;
    ClipboardWatch* watch = &m_watch;
    QMetaObject::invokeMethod(app, platform::handedOver([app, alive, watch, expected] {
        QTimer::singleShot(verifyDelay, app, [alive, watch, expected] {
            if (alive.expired()) {
                return;
            }
            PasteFidelity& notes = watch->guard().notes();
            const std::string now = watch->guard().string(watch->pasteboard(), "clip-verify").value_or("");
            if (notes.digest(now) != expected) {
                notes.event("host clip-VERIFY MISMATCH after 400ms: expected h=" + expected
                    + ", pasteboard now " + notes.note(now)
                    + " — something on the host rewrote the pasteboard");
            }
        });
    }),
        Qt::QueuedConnection);
}

void ClipboardVerbs::writeImage(
    const std::string& png, std::optional<std::int64_t> seen, std::optional<std::int64_t> parts)
{
    if (m_watch.isEchoOfOwnResize(png)) {
        logLine("input: the controller's image is the resized copy this computer mirrored out; kept the full-size "
                "original");
        return;
    }
    const bool ok = m_watch.writePush(
        seen, false, [&] { m_watch.markSelfWrittenImage(png); },
        [&](platform::Pasteboard& board) {
            board.write({ { std::string(platform::Pasteboard::pngType), png } });
        });
    if (!ok) {
        logLine("input: kept the newer copy made on this computer; the controller's image push arrived after it");
        return;
    }
    const std::string bytes = std::to_string(png.size());
    if (!parts) {
        logLine("input: clipboard set from controller (image, " + bytes + " bytes)");
        m_watch.guard().notes().event("host clip-set image, " + bytes + " bytes");
        return;
    }
    long long ms = -1;
    if (m_chunkFirstAt) {
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - m_chunkFirstAt->second)
                 .count();
    }
    logLine("input: clipboard set from controller (chunked image, " + bytes + " bytes, "
        + std::to_string(*parts) + " parts, first to last slice " + std::to_string(ms) + " ms)");
    m_watch.guard().notes().event("host clip-set image, " + bytes + " bytes (chunked)");
}

void ClipboardVerbs::chunk(const nlohmann::json& message, std::string_view sender)
{
    Fields fields { message };
    const auto id = fields.text("id");
    const auto i = fields.integer("i");
    const auto n = fields.integer("n");
    const auto b64 = fields.text("b64");
    const auto seen = fields.integer("seen");
    if (fields.malformed) {
        logLine("input: undecodable packet (chunk with a field of the wrong type)");
        return;
    }
    if (!id || !i || !n || !b64) {
        return;
    }
    if (!m_chunkFirstAt || m_chunkFirstAt->first != *id) {
        m_chunkFirstAt.emplace(*id, std::chrono::steady_clock::now());
    }
    const auto result = m_chunkAssembler.feed(*id, *i, *n, *b64);
    if (result.abandoned) {
        logLine("input: clipboard chunked image " + *result.abandoned + " dropped unfinished (next part from "
            + std::string(sender) + ")");
    }
    switch (result.kind) {
    case ClipChunkAssembler::FeedResult::Kind::rejected:
        logLine("input: clipboard chunk REJECTED, " + result.value);
        return;
    case ClipChunkAssembler::FeedResult::Kind::incomplete:
        return;
    case ClipChunkAssembler::FeedResult::Kind::complete:
        break;
    }
    const ClipPayload payload = ClipDecision::decide(result.value, std::nullopt, ClipDecision::maxImageBytes);
    if (payload.kind == ClipPayload::Kind::rejected) {
        logLine("input: clipboard chunked image REJECTED, " + payload.value);
    } else if (payload.kind == ClipPayload::Kind::image) {
        writeImage(payload.value, seen, *n);
    }
}

void ClipboardVerbs::pf(const nlohmann::json& message)
{
    Fields fields { message };
    const auto hk = fields.text("hk");
    if (fields.malformed || !hk) {
        return;
    }
    m_watch.guard().notes().adoptKey(*hk);
    m_watch.guard().notes().event("host adopted controller digest key");
}

int ClipboardVerbs::clipThreadStressCLI(double seconds, ClipboardWatch& watch)
{
    const char* mode = std::getenv("KOVRA_CLIP_STRESS");
    if (!mode || std::string_view(mode) != "vm") {
        std::printf("NOT MEASURED: this overwrites the clipboard, so it needs KOVRA_CLIP_STRESS=vm\n");
        return 3;
    }
    ClipboardVerbs verbs(watch);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::mutex lock;
    long counter = 0;
    std::atomic<int> running { 4 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (long iteration = 1; std::chrono::steady_clock::now() < deadline; ++iteration) {
                const std::string tag = "t" + std::to_string(t) + "-" + std::to_string(iteration) + " ";
                std::string text;
                for (int k = 0; k < 40; ++k) {
                    text += tag;
                }
                verbs.handle(nlohmann::json { { "t", "clip" }, { "s", text } }, "stress");
                {
                    std::lock_guard guard(lock);
                    ++counter;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            --running;
        });
    }
    // The main loop serves the writes until a second after the deadline and until every
    // thread is done (a thread may still wait for its write).
    const auto until = deadline + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until || running.load() > 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    if (counter < 1) {
        std::printf("NOT MEASURED: no push ran\n");
        return 3;
    }
    std::printf("survived %ld clipboard pushes from 4 threads\n", counter);
    return 0;
}

} // namespace kovra
