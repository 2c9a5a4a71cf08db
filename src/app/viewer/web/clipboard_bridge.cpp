#include "app/viewer/web/clipboard_bridge.h"

#include "app/viewer/web/seat_rules.h"
#include "engine/input/clipboard_fidelity.h"
#include "engine/input/clipboard_image_fit.h"
#include "engine/input/clipboard_rules.h"
#include "engine/input/input_clocks.h"
#include "platform/defaults.h"

#include <QCryptographicHash>
#include <QString>
#include <QTimer>
#include <QUuid>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kovra::viewer::web {
namespace {

constexpr std::int64_t kImageCap = ClipSend::maxImageBytes;
constexpr int kTextCut = 60'000;
constexpr double kFreshCopyGuard = 10;

std::string sha256Hex(std::string_view bytes)
{
    return QCryptographicHash::hash(
        QByteArrayView(bytes.data(), qsizetype(bytes.size())), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

std::string megabytes(std::int64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1'000'000.0);
    return text;
}

std::string ago(const std::optional<double>& at, double now)
{
    if (!at)
        return "none this session";
    return std::to_string(std::int64_t(std::floor(std::max(0.0, now - *at)))) + "s ago";
}

const std::string& concealSalt()
{
    static const std::string salt = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    return salt;
}

double& lastEchoLog()
{
    static double at = -std::numeric_limits<double>::infinity();
    return at;
}

bool hasType(const std::vector<std::string>& types, std::string_view type)
{
    return std::find(types.begin(), types.end(), type) != types.end();
}

} // namespace

std::string ClipboardBridge::secretDigest(const std::string& text)
{
    return sha256Hex(concealSalt() + text);
}

std::string ClipboardBridge::cutForPush(const std::string& text)
{
    const auto units = QString::fromStdString(text).toStdU16String();
    if (units.size() <= std::size_t(kTextCut))
        return text;
    const auto cut = cutText(units, kTextCut);
    return QString::fromStdU16String(cut).toStdString();
}

ClipboardBridge::ClipboardBridge()
    : ClipboardBridge(Ports {})
{
}

ClipboardBridge::ClipboardBridge(Ports ports)
    : ports_(std::move(ports))
{
    if (!ports_.board)
        ports_.board = platform::systemPasteboard();
    if (!ports_.notes)
        ports_.notes = &PasteFidelity::shared();
    if (!ports_.now)
        ports_.now = [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
    if (!ports_.sharingOn)
        ports_.sharingOn = [] {
            const auto settings = platform::Defaults::standard();
            return !settings.contains("shared_clipboard") || settings.boolValue("shared_clipboard");
        };
    if (!ports_.localIdles)
        ports_.localIdles = [] { return KovraActivityClock::localIntentIdles(); };
    if (!ports_.personCopyNow)
        ports_.personCopyNow = [] { return KovraActivityClock::personCopyNow(); };
    if (!ports_.fitImage)
        ports_.fitImage = [](const std::string& png,
                              std::int64_t cap) -> std::optional<std::tuple<std::string, int, int>> {
            auto fitted = ClipImageFit::fit(png, cap);
            if (!fitted || !fitted->resized)
                return std::nullopt;
            return std::make_tuple(fitted->png, fitted->width, fitted->height);
        };
    if (!ports_.after)
        ports_.after = [](std::function<void()> work, double seconds) {
            QTimer::singleShot(std::chrono::milliseconds(std::int64_t(seconds * 1000)), std::move(work));
        };
    remote_ = std::make_unique<RemoteClipboard>(*ports_.notes);
    pbCount_ = ports_.board->changeCount();
}

ClipboardBridge::~ClipboardBridge() = default;

void ClipboardBridge::startTimers()
{
    if (!timers_.empty())
        return;
    std::weak_ptr<int> alive = alive_;
    for (const auto& [ms, poll] : { std::pair { 1000, true }, std::pair { 500, false } }) {
        auto timer = std::make_unique<QTimer>();
        timer->setInterval(ms);
        QObject::connect(timer.get(), &QTimer::timeout, [this, alive, poll = poll] {
            if (alive.expired())
                return;
            if (poll)
                pollPasteboard();
            else
                flushPending();
        });
        timer->start();
        timers_.push_back(std::move(timer));
    }
}

void ClipboardBridge::event(const std::string& line)
{
    ports_.notes->event(line);
}

void ClipboardBridge::flash(const std::string& text)
{
    notice_ = text;
    if (onNotice)
        onNotice(notice_);
    const auto generation = ++noticeGeneration_;
    std::weak_ptr<int> alive = alive_;
    ports_.after(
        [this, alive, generation] {
            if (alive.expired() || generation != noticeGeneration_)
                return;
            notice_.reset();
            if (onNotice)
                onNotice(notice_);
        },
        2.5);
}

bool ClipboardBridge::deliver(const std::string& json)
{
    if (nativeSend)
        return nativeSend(json);
    if (webSend)
        return webSend(json);
    return false; // no live transport
}

void ClipboardBridge::noteEcho(EchoOrigin origin, const std::optional<std::string>& text)
{
    const double t = now();
    if (t - lastEchoLog() <= 5)
        return;
    lastEchoLog() = t;
    const int count = text ? characterCount(QString::fromStdString(*text).toStdU16String()) : 0;
    event(std::string("controller pasteboard change is a dictation tool's own (")
        + (origin == EchoOrigin::pushedText ? "the text we just pushed" : "the clipboard it saved, put back")
        + ", len=" + std::to_string(count) + "); the fresh-copy guard stays disarmed");
}

void ClipboardBridge::pollPasteboard()
{
    auto& board = *ports_.board;
    const auto count = board.changeCount();
    if (count == pbCount_)
        return;
    pbCount_ = count;
    if (count == ourWriteCount_)
        return;
    const double t = now();
    const auto text = remote_->string(board, "viewer clipboard poll");

    EchoOrigin echo = EchoOrigin::none;
    if (lastPushAt_ && t - *lastPushAt_ >= 0 && text) {
        if (text == lastPushText_ && t - *lastPushAt_ <= 2)
            echo = EchoOrigin::pushedText;
        else if (text == prePushText_ && t - *lastPushAt_ <= 1.5)
            echo = EchoOrigin::savedPutBack;
    }
    const bool seen = text && text == lastSeenText_;
    const bool revert = text && text == textBeforeLast_ && lastChangeAt_ && t - *lastChangeAt_ < 2.5;
    const double sinceChange = lastChangeAt_ ? t - *lastChangeAt_ : std::numeric_limits<double>::infinity();
    const auto idles = ports_.localIdles();
    const bool stale
        = seen && (idles.empty() || sinceChange <= *std::min_element(idles.begin(), idles.end()));
    if (!stale) {
        textBeforeLast_ = lastSeenText_;
        copyAtBeforeLast_ = lastLocalCopyAt_;
        lastChangeAt_ = t;
    }
    lastSeenText_ = text;

    const auto types = board.types();
    const bool concealed = ClipConcealment::isConcealed(types);
    if (text && concealed)
        concealedDigest_ = secretDigest(*text);
    else if (!seen)
        concealedDigest_.reset();
    if (!concealed
        && (hasType(types, ClipConcealment::transient) || hasType(types, ClipConcealment::autoGenerated)))
        return; // nobody's copy
    if (echo != EchoOrigin::none) {
        noteEcho(echo, text);
        return;
    }
    if (stale)
        return;
    if (revert) {
        lastLocalCopyAt_ = copyAtBeforeLast_;
        return;
    }
    if (concealed || ports_.personCopyNow()) {
        lastLocalCopyAt_ = t;
    } else {
        event("controller pasteboard changed with no key press or click here in 3s: a program wrote it, not "
              "counted as your copy");
        lastLocalCopyAt_.reset();
    }
}

std::optional<std::string> ClipboardBridge::pasteboardPNG()
{
    auto& board = *ports_.board;
    if (RemoteClipboard::refusalReason(board))
        return std::nullopt;
    if (!hasType(board.types(), platform::Pasteboard::pngType))
        return std::nullopt;
    auto data = board.data(platform::Pasteboard::pngType);
    if (!data || data->empty())
        return std::nullopt;
    if (ClipDecision::isPNG(*data))
        return data;
    event("controller image push SKIPPED: the pasteboard's .png item is not a PNG ("
        + std::to_string(data->size()) + " bytes)");
    return std::nullopt;
}

std::optional<std::string> ClipboardBridge::pasteFallbackText()
{
    auto text = remote_->string(*ports_.board, "paste fallback");
    if (!text || text->empty())
        return std::nullopt;
    return cutForPush(*text);
}

bool ClipboardBridge::sendClipboard(bool quiet, bool force)
{
    auto& board = *ports_.board;
    if (!ports_.sharingOn()) {
        event("controller push SKIPPED: shared clipboard is off");
        if (!quiet)
            flash("Shared clipboard is off (Settings)");
        return false;
    }
    if (RemoteClipboard::refusalReason(board))
        event("controller push: the clipboard holds an item another device handed over; the deliberate "
              "push proceeds and fetches it from that device");
    const auto text = board.string();
    auto png = pasteboardPNG();
    std::optional<std::string> resizeNotice;
    if (png && std::int64_t(png->size()) > kImageCap && (!text || text->empty())) {
        if (auto fitted = ports_.fitImage(*png, kImageCap)) {
            const auto& [smaller, w, h] = *fitted;
            event("controller image push: " + std::to_string(png->size()) + " bytes resized to "
                + std::to_string(smaller.size()) + " (" + std::to_string(w) + "x" + std::to_string(h)
                + ") to fit the 2000000-byte cap");
            resizeNotice = "Image resized to fit (" + megabytes(std::int64_t(png->size())) + " to "
                + megabytes(std::int64_t(smaller.size())) + ")";
            png = smaller;
        }
    }
    const bool hasText = text && !text->empty();
    const auto plan
        = ClipSend::plan(png ? std::optional<std::int64_t>(std::int64_t(png->size())) : std::nullopt, hasText,
            kImageCap, ClipSend::singlePacketBase64Budget);
    if (plan.kind == ClipSendPlan::Kind::tooBig || plan.kind == ClipSendPlan::Kind::image) {
        const auto bytes = std::int64_t(png->size());
        if (plan.kind == ClipSendPlan::Kind::tooBig) {
            imagePushRefused_ = true;
            event("controller image push REFUSED: " + std::to_string(bytes)
                + " bytes is over the 2000000-byte cap the host enforces, and resizing could not bring it "
                  "under");
            flash("Image too large to send, even resized (" + megabytes(bytes) + ")");
            return false;
        }
        const bool went = sendImage(*png, plan.chunked, quiet, force);
        imagePushRefused_ = !went;
        if (went && resizeNotice)
            flash(*resizeNotice);
        return went;
    }

    imagePushRefused_ = false;
    if (!text || text->empty()) {
        event("controller push SKIPPED: local pasteboard has no text");
        if (!quiet)
            flash("Clipboard has no text to send");
        return false;
    }
    const std::string cut = cutForPush(*text);
    if (!force && remoteHas_ == cut) {
        event("controller push SKIPPED: believed already on remote " + ports_.notes->note(cut));
        if (!quiet)
            flash("Clipboard already shared");
        return false;
    }
    const bool concealed = ClipConcealment::isConcealed(board.types())
        || (concealedDigest_ && *concealedDigest_ == secretDigest(*text));
    static const std::string digestKey = ports_.notes->mintKeyHex();
    nlohmann::json message = { { "t", "clip" }, { "kind", "text" }, { "s", cut }, { "hk", digestKey } };
    if (concealed)
        message["concealed"] = true;
    if (seenHostCount_)
        message["seen"] = *seenHostCount_;
    std::string json;
    try {
        json = message.dump();
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    const double t = now();
    remoteHas_ = cut;
    remoteHasImageID_.reset();
    if (lastSeenText_ != cut)
        prePushText_ = lastSeenText_;
    lastPushText_ = cut;
    lastPushAt_ = t;
    if (lastSeenText_ == cut && lastLocalCopyAt_ && t - *lastLocalCopyAt_ <= 2)
        lastLocalCopyAt_.reset();
    event(std::string("controller push ")
        + (concealed ? "a concealed item (not described)" : ports_.notes->note(cut))
        + (quiet ? " (ahead of ⌘V)" : " (explicit)"));
    const auto change = board.changeCount();
    if (deliver(json)) {
        inFlight_.sent(std::nullopt, std::int64_t(cut.size()), t);
        if (!quiet)
            flash("Clipboard sent ("
                + std::to_string(characterCount(QString::fromStdString(cut).toStdU16String())) + " chars)");
        return true;
    }
    if (concealed) {
        event("controller concealed push NOT held: no live transport, and a password is never queued");
        if (!quiet)
            flash("Not connected yet · copy again once the session is up");
        return false;
    }
    queue_.stage(json, change, t);
    event("controller push HELD: no live transport yet (change=" + std::to_string(change)
        + "); it goes the moment one exists");
    if (!quiet)
        flash("Clipboard queued · sending when the session connects");
    return false;
}

bool ClipboardBridge::sendImage(const std::string& png, bool chunked, bool quiet, bool force)
{
    const auto imageID = sha256Hex(png);
    const double t = now();
    const auto bytes = std::int64_t(png.size());
    if (auto since = inFlight_.stillOnItsWay(imageID, t)) {
        event("controller image push SKIPPED: the same picture left " + std::to_string(std::int64_t(*since))
            + "s ago and is still crossing; ⌘V follows it on the same ordered line");
        if (!quiet)
            flash("Picture still on its way");
        return true;
    }
    if (inFlight_.confirmed(imageID)) {
        event("controller image push SKIPPED: the far computer confirmed it holds this picture ("
            + std::to_string(bytes) + " bytes)");
        if (!quiet)
            flash("Image already shared");
        return true;
    }
    if (!force && remoteHasImageID_ == imageID) {
        event("controller image push SKIPPED: believed already on remote (" + std::to_string(bytes)
            + " bytes)");
        if (!quiet)
            flash("Image already shared");
        return false;
    }
    const auto b64 = ClipBase64::encode(png);
    const char* how = quiet ? " (ahead of ⌘V)" : " (explicit)";
    if (chunked) {
        const auto id = QUuid::createUuid().toString(QUuid::Id128).toLower().left(12).toStdString();
        const auto parts = ClipChunk::slices(b64, id);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            nlohmann::json m = { { "t", "chunk" }, { "id", parts[i].id }, { "i", parts[i].i },
                { "n", parts[i].n }, { "b64", parts[i].b64 } };
            if (seenHostCount_)
                m["seen"] = *seenHostCount_;
            if (!deliver(m.dump())) {
                if (queue_.hasPending()) {
                    queue_.clear();
                    event("controller dropped a pending older push: an image superseded it and cannot be "
                          "queued");
                }
                event("controller image push HELD OFF at part " + std::to_string(i + 1) + " of "
                    + std::to_string(parts.size()) + ": no live transport (" + std::to_string(bytes)
                    + " bytes)");
                if (!quiet)
                    flash("No live session · image not sent");
                return false;
            }
        }
        remoteHasImageID_ = imageID;
        remoteHas_.reset();
        inFlight_.sent(imageID, bytes, t);
        event("controller image push, " + std::to_string(bytes) + " bytes in " + std::to_string(parts.size())
            + " chunk packets id=" + id + how);
        flash("Sending picture (" + std::to_string(bytes / 1000) + " KB)…");
        return true;
    }
    nlohmann::json m = { { "t", "clip" }, { "png", b64 } };
    if (seenHostCount_)
        m["seen"] = *seenHostCount_;
    const auto json = m.dump();
    const auto change = ports_.board->changeCount();
    if (deliver(json)) {
        remoteHasImageID_ = imageID;
        remoteHas_.reset();
        inFlight_.sent(imageID, bytes, t);
        event("controller image push, " + std::to_string(bytes) + " bytes" + how);
        if (!quiet)
            flash("Image sent (" + std::to_string(bytes / 1000) + " KB)");
        return true;
    }
    queue_.stage(json, change, t);
    event("controller image push HELD: no live transport yet (" + std::to_string(bytes)
        + " bytes); it goes the moment one exists");
    if (!quiet)
        flash("Image queued · sending when the session connects");
    return false;
}

void ClipboardBridge::flushPending()
{
    const auto change = queue_.pendingChangeCount;
    const auto due = queue_.due(now());
    if (!due)
        return;
    if (deliver(*due) && queue_.hasPending() && queue_.pendingChangeCount == change) {
        queue_.sent(change);
        event("controller push RESENT once a transport existed (change=" + std::to_string(change) + ")");
    }
}

void ClipboardBridge::transportUp()
{
    queue_.transportReady(now());
    flushPending();
}

ClipboardBridge::SmartPaste ClipboardBridge::smartPaste()
{
    if (!ports_.sharingOn())
        return SmartPaste::refused;
    auto& board = *ports_.board;
    const auto count = board.changeCount();
    if (count != pbCount_ && count != ourWriteCount_) {
        pollPasteboard();
        event("controller ⌘V rule: pushLocal (this computer's clipboard changed in the second before the paste)");
        return sendClipboard(true, true) ? SmartPaste::pushed : SmartPaste::refused;
    }
    pollPasteboard();
    const auto types = board.types();
    const bool offers = hasType(types, platform::Pasteboard::plainTextType)
        || hasType(types, platform::Pasteboard::pngType);
    // The copy times are seconds on one clock; the rule only compares them.
    const auto at = [](std::optional<double> seconds) -> std::optional<ClipPasteRule::Time> {
        if (!seconds)
            return std::nullopt;
        return ClipPasteRule::Time(std::chrono::duration_cast<ClipPasteRule::Time::duration>(
            std::chrono::duration<double>(*seconds)));
    };
    const bool pushLocal
        = ClipPasteRule::choose(at(lastLocalCopyAt_), at(remoteCopyAt_), offers) == PasteChoice::pushLocal;
    const double t = now();
    event(std::string("controller ⌘V rule: ") + (pushLocal ? "pushLocal" : "pasteRemote")
        + " (your last copy " + ago(lastLocalCopyAt_, t) + ", remote's last copy " + ago(remoteCopyAt_, t)
        + ")");
    if (!pushLocal)
        return SmartPaste::remoteIsNewer;
    return sendClipboard(true, true) ? SmartPaste::pushed : SmartPaste::refused;
}

void ClipboardBridge::applyRemoteText(const std::string& text)
{
    if (text.empty())
        return;
    remoteHas_ = text;
    if (!hostSendsNotices_)
        remoteCopyAt_ = now();
    if (!ports_.sharingOn())
        return;
    pollPasteboard();
    const double t = now();
    auto& board = *ports_.board;
    if (lastLocalCopyAt_ && t - *lastLocalCopyAt_ < kFreshCopyGuard) {
        event("controller DECLINED remote copy " + ports_.notes->note(text) + " — you copied here <10s ago ("
            + remote_->pasteboardNote(board) + ")");
        flash("Kept what you just copied · remote copy not taken");
        return;
    }
    const auto before = remote_->pasteboardNote(board);
    board.write({ { std::string(platform::Pasteboard::plainTextType), text } });
    ourWriteCount_ = pbCount_ = board.changeCount();
    lastSeenText_ = text;
    event("controller took remote copy " + ports_.notes->note(text) + " (replaced local " + before + ")");
    flash("Copied on remote → your clipboard");
}

void ClipboardBridge::applyRemoteImage(const std::optional<std::string>& base64)
{
    if (!base64 || base64->empty())
        return;
    if (!hostSendsNotices_)
        remoteCopyAt_ = now();
    if (!ports_.sharingOn())
        return;
    const auto payload = ClipDecision::decide(*base64, std::nullopt, kImageCap);
    if (payload.kind == ClipPayload::Kind::rejected) {
        event("controller remote image REJECTED, " + payload.value);
        return;
    }
    if (payload.kind != ClipPayload::Kind::image)
        return;
    const auto& png = payload.value;
    pollPasteboard();
    const double t = now();
    if (lastLocalCopyAt_ && t - *lastLocalCopyAt_ < kFreshCopyGuard) {
        event("controller DECLINED remote image (" + std::to_string(png.size())
            + " bytes) — you copied here <10s ago");
        flash("Kept what you just copied · remote image not taken");
        return;
    }
    auto& board = *ports_.board;
    board.write({ { std::string(platform::Pasteboard::pngType), png } });
    ourWriteCount_ = pbCount_ = board.changeCount();
    lastSeenText_.reset();
    remoteHasImageID_ = sha256Hex(png);
    remoteHas_.reset();
    event("controller took remote image, " + std::to_string(png.size()) + " bytes");
    flash("Image copied on remote → your clipboard");
}

void ClipboardBridge::noteRemoteCopy(
    bool person, bool concealed, std::optional<std::int64_t> n, bool snap, bool push)
{
    hostSendsNotices_ = true;
    if (n)
        seenHostCount_ = seenHostCount_ ? std::max(*seenHostCount_, *n) : *n;
    if (snap)
        return;
    const auto own = inFlight_.notice(push, now());
    if (own.ourPush) {
        if (own.imageID) {
            remoteHasImageID_ = own.imageID;
            remoteHas_.reset();
        }
        event(std::string("controller push DELIVERED: ") + (own.imageID ? "picture" : "text") + ", "
            + std::to_string(own.bytes) + " bytes, on the far pasteboard " + std::to_string(own.ms)
            + " ms after it left");
        return;
    }
    std::string who = "a program wrote there";
    if (person) {
        remoteCopyAt_ = now();
        remoteHas_.reset();
        remoteHasImageID_.reset();
        who = "a person copied there";
    } else if (!concealed) {
        remoteCopyAt_.reset();
        remoteHas_.reset();
        remoteHasImageID_.reset();
    }
    event("controller heard remote copy notice: " + who + (concealed ? ", concealed (stays there)" : ""));
}

} // namespace kovra::viewer::web
