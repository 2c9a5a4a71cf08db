#include "engine/coherence/coherence_responder.h"

#include "parlane/support/task_helpers.h"
#include "platform/defaults.h"

#include <QString>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <variant>

namespace kovra::coherence {

bool CoherencePolicy::enabledFrom(const char* value, bool setting)
{
    if (!value)
        return setting;
    std::string v(value);
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    return v == "1" || v == "true" || v == "yes";
}

bool CoherencePolicy::isEnabled()
{
    const char* env = std::getenv("KOVRA_COHERENCE_ENABLED");
    if (env)
        return enabledFrom(env, false);
    return platform::Defaults::standard().boolValue("kovra.coherence.enabled");
}

const std::set<std::string>& CoherenceResponder::gatedVerbs()
{
    // "coh.reshape" moves and resizes a person's windows like the other four.
    static const std::set<std::string> verbs { "coh.attach", "coh.detach", "coh.input", "coh.geom", "coh.cmd",
        "coh.reshape" };
    return verbs;
}

bool CoherenceResponder::owns(std::string_view text)
{
    return containsMarker(text);
}

std::shared_ptr<CoherenceResponder> CoherenceResponder::create(Send send, PublishFrame publishFrame,
    std::optional<std::set<std::string>> bundleFilter, CoherencePlatform platform)
{
    auto responder = std::shared_ptr<CoherenceResponder>(
        new CoherenceResponder(std::move(send), std::move(publishFrame)));
    responder->host_ = CoherenceHost::create(std::move(bundleFilter), std::move(platform));
    const std::weak_ptr<CoherenceResponder> weak = responder;
    responder->host_->setOnAudit([weak](const std::string& line) {
        if (auto self = weak.lock())
            self->log(line);
    });
    responder->host_->setOnMessage([weak](const CoherenceMessage& message) {
        if (auto self = weak.lock())
            self->emitMessage(message);
    });
    // The window's owner hears once that its input does not reach the window.
    responder->host_->setOnUndeliverable([weak](uint32_t windowID, const std::string& text) {
        auto self = weak.lock();
        if (!self || !self->send_)
            return;
        nlohmann::json refusal = { { "t", "refused" }, { "verb", "coh.input" }, { "reason", "undeliverable" },
            { "windowID", windowID }, { "message", text } };
        {
            std::lock_guard guard(self->lock_);
            if (auto it = self->owners_.find(windowID); it != self->owners_.end())
                refusal["to"] = it->second;
        }
        self->log("coherence: told the viewer input to window " + std::to_string(windowID)
            + " is not delivered: " + text);
        self->send_(QByteArray::fromStdString(refusal.dump()));
    });
    responder->host_->setOnFrame([weak](uint32_t windowID, const platform::PixelBuffer::Ptr& buffer) {
        auto self = weak.lock();
        if (!self)
            return;
        std::string name;
        {
            std::lock_guard guard(self->lock_);
            auto it = self->trackNames_.find(windowID);
            if (it == self->trackNames_.end())
                return;
            name = it->second;
        }
        if (self->publishFrame_)
            self->publishFrame_(name, buffer);
    });
    return responder;
}

CoherenceResponder::CoherenceResponder(Send send, PublishFrame publishFrame)
    : send_(std::move(send))
    , publishFrame_(std::move(publishFrame))
{
}

void CoherenceResponder::setOnAudit(std::function<void(const std::string&)> audit)
{
    std::lock_guard guard(lock_);
    onAudit_ = std::move(audit);
}

void CoherenceResponder::log(const std::string& line)
{
    std::function<void(const std::string&)> audit;
    {
        std::lock_guard guard(lock_);
        audit = onAudit_;
    }
    if (audit)
        audit(line);
}

void CoherenceResponder::emitMessage(const CoherenceMessage& message)
{
    if (message.t == CoherenceVerb::windowGone && message.windowID) {
        std::lock_guard guard(lock_);
        trackNames_.erase(*message.windowID);
        owners_.erase(*message.windowID);
    }
    std::string bytes;
    try {
        bytes = encode(message);
    } catch (const std::exception&) {
        return;
    }
    if (send_)
        send_(QByteArray::fromStdString(bytes));
}

bool CoherenceResponder::handle(const QByteArray& packet, const std::optional<std::string>& sender)
{
    const std::string_view text(packet.constData(), size_t(packet.size()));
    if (!owns(text) || QString::fromUtf8(packet).toUtf8() != packet)
        return false;
    // The marker also stands inside typed texts and clipboard chunks: only a packet whose own
    // verb is a window verb belongs here; the others go on to the general handlers.
    const auto verb = peekVerb(text);
    if (verb && verb->rfind("coh.", 0) != 0)
        return false;
    if (!CoherencePolicy::isEnabled()) {
        log("coherence: packet refused, disabled on this host");
        // The picker's ask for the list gets an answer, so the viewer can say why it stays empty.
        if (verb == "coh.list" && send_) {
            nlohmann::json refusal = { { "t", "refused" }, { "verb", "coh.list" }, { "reason", "disabled" },
                { "message", "Window teleport is switched off on this host." } };
            if (sender)
                refusal["to"] = *sender;
            send_(QByteArray::fromStdString(refusal.dump()));
        }
        return true;
    }
    // Switched on while the leg runs (a made-while-off host never started): its tracker starts
    // now, or input would find no window in it.
    startHostOnce("coherence: switched on on this host while running: window tracking starts");
    auto decoded = decode(text);
    if (auto* failure = std::get_if<DecodeFailure>(&decoded)) {
        // The viewer's text in a log line: bounded.
        std::string shown("unreadable");
        if (verb)
            shown.assign(*verb, 0, std::min<size_t>(verb->size(), 64));
        log("coherence: undecodable packet dropped: " + failure->description + "; verb=" + shown
            + " bytes=" + std::to_string(packet.size()));
        return true;
    }
    auto message = std::get<CoherenceMessage>(std::move(decoded));
    switch (message.t) {
    case CoherenceVerb::reshape: {
        if (!message.windowID)
            break;
        // Reshaping moves a person's window: only the viewer that attached it (or nobody's window
        // yet, by a known viewer) may, and it becomes the owner.
        bool refused = false;
        {
            std::lock_guard guard(lock_);
            auto it = owners_.find(*message.windowID);
            refused = it != owners_.end() && (!sender || it->second != *sender);
            if (!refused && sender)
                owners_[*message.windowID] = *sender;
        }
        if (refused) {
            log("coherence: reshape of window " + std::to_string(*message.windowID)
                + " refused: it is attached by another viewer");
            return true;
        }
        break;
    }
    case CoherenceVerb::detach:
        if (message.windowID) {
            {
                std::lock_guard guard(lock_);
                trackNames_.erase(*message.windowID);
                owners_.erase(*message.windowID);
            }
            log("coherence: detach window " + std::to_string(*message.windowID));
        }
        break;
    case CoherenceVerb::attach: {
        if (!message.windowID)
            return true;
        const uint32_t id = *message.windowID;
        std::string name = unknownTrackName(id);
        for (const auto& w : host_->windows()) {
            if (w.windowID == id)
                name = w.trackName();
        }
        {
            std::lock_guard guard(lock_);
            trackNames_[id] = name;
            if (sender)
                owners_[id] = *sender;
        }
        log("coherence: attach " + name + (sender ? " (owner " + *sender + ")" : std::string()));
        break;
    }
    default:
        break;
    }
    host_->handle(message);
    return true;
}

void CoherenceResponder::start()
{
    if (CoherencePolicy::isEnabled())
        startHostOnce({});
    else
        log("coherence: refused, disabled on this host");
}

void CoherenceResponder::startHostOnce(const std::string& line)
{
    {
        std::lock_guard guard(lock_);
        if (hostStarted_ || stopped_)
            return;
        hostStarted_ = true;
    }
    if (!line.empty())
        log(line);
    host_->start();
}

void CoherenceResponder::stop()
{
    {
        std::lock_guard guard(lock_);
        trackNames_.clear();
        owners_.clear();
        stopped_ = true;
    }
    host_->stop();
}

void CoherenceResponder::releaseOwned(const std::string& identity)
{
    const auto ids = ownedWindowIDs(identity);
    if (ids.empty())
        return;
    log("coherence: releasing " + std::to_string(ids.size()) + " teleport(s) owned by departed viewer '"
        + identity + "'");
    for (uint32_t id : ids) {
        {
            std::lock_guard guard(lock_);
            trackNames_.erase(id);
            owners_.erase(id);
        }
        CoherenceMessage detach(CoherenceVerb::detach);
        detach.windowID = id;
        host_->handle(detach);
    }
}

void CoherenceResponder::releaseAll(const std::string& reason)
{
    size_t n = 0;
    {
        std::lock_guard guard(lock_);
        n = std::max(trackNames_.size(), owners_.size());
        trackNames_.clear();
        owners_.clear();
    }
    if (n > 0)
        log("coherence: releasing all (" + std::to_string(n) + " window(s)): " + reason);
    host_->releaseAll();
}

std::vector<uint32_t> CoherenceResponder::ownedWindowIDs(const std::string& identity) const
{
    std::lock_guard guard(lock_);
    std::vector<uint32_t> ids;
    for (const auto& [id, owner] : owners_) {
        if (owner == identity)
            ids.push_back(id);
    }
    return ids;
}

std::set<std::string> CoherenceResponder::activeTrackNames() const
{
    std::lock_guard guard(lock_);
    std::set<std::string> names;
    for (const auto& [id, name] : trackNames_)
        names.insert(name);
    return names;
}

CoherenceAttachment::CoherenceAttachment(Options options)
{
    WindowTrackOptions trackOptions;
    trackOptions.degradation = options.degradation;
    trackOptions.log = options.audit;
    tracks_ = std::make_shared<WindowTrackRegistry>(options.room, trackOptions);
    const std::weak_ptr<WindowTrackRegistry> weakTracks = tracks_;
    auto platform = options.platform ? options.platform() : CoherencePlatform::live();
    responder_ = CoherenceResponder::create(
        options.send,
        [weakTracks](const std::string& name, const platform::PixelBuffer::Ptr& buffer) {
            if (auto tracks = weakTracks.lock())
                tracks->accept(name, buffer);
        },
        std::nullopt, std::move(platform));
    responder_->setOnAudit(options.audit);
    responder_->start();
}

CoherenceAttachment::~CoherenceAttachment()
{
    responder_->setOnAudit({});
}

void CoherenceAttachment::prune()
{
    const std::weak_ptr<WindowTrackRegistry> weak = tracks_;
    parlane::spawn(
        [weak, names = responder_->activeTrackNames()](parlane::CancelToken) -> QCoro::Task<void> {
            auto tracks = weak.lock();
            if (!tracks)
                co_return;
            auto pruning = tracks->retainOnly(names);
            co_await pruning;
        },
        parlane::CancelToken::create(), parlane::Executor::main());
}

bool CoherenceAttachment::handle(const QByteArray& packet, const std::optional<std::string>& sender)
{
    if (!responder_->handle(packet, sender))
        return false;
    prune();
    return true;
}

void CoherenceAttachment::participantLeft(const std::string& identity)
{
    responder_->releaseOwned(identity);
    prune();
}

void CoherenceAttachment::releaseAllTeleports(const std::string& reason)
{
    responder_->releaseAll(reason);
    prune();
}

QCoro::Task<void> CoherenceAttachment::shutdown()
{
    responder_->stop();
    auto tracks = tracks_;
    auto removing = tracks->removeAll();
    co_await removing;
}

} // namespace kovra::coherence
