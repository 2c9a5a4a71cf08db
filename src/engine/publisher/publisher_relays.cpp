// The leg's relays of the host-side watchers: clipboard copies and notices to the viewers the
// lease lets have them, and the coding agents' state changes to everyone.
#include "engine/input/clipboard_messages.h"
#include "engine/input/clipboard_watch.h"
#include "engine/publisher/agent_watch.h"
#include "engine/publisher/publisher.h"

#include <nlohmann/json.hpp>

namespace kovra {

void Publisher::enqueueClip(const nlohmann::json& message)
{
    std::string bytes;
    try {
        bytes = message.dump();
    } catch (const nlohmann::json::exception&) {
        return; // not serialisable: dropped
    }
    const auto to = ClipRelay::destinations(viewers_->leaseOn(), viewers_->viewerIDs(),
        [this](const std::vector<std::string>& ids) { return viewers_->countedUnderLease(ids); });
    if (!to)
        return;
    outbox_->enqueueTo(QByteArray::fromStdString(bytes), *to);
}

void Publisher::relayAgentEvent(const AgentStateEvent& event)
{
    outbox_->enqueueControl(ClipRelay::agentMessage(event));
}

void Publisher::installAgentRelay(AgentWatch& watch)
{
    const std::weak_ptr<Publisher> weak = weak_from_this();
    watch.addSink([weak](const AgentStateEvent& event) {
        auto leg = weak.lock();
        if (!leg)
            return false;
        leg->relayAgentEvent(event);
        return true;
    });
}

void Publisher::installClipboardRelay(ClipboardWatch& watch)
{
    const std::weak_ptr<Publisher> weak = weak_from_this();
    watch.addSink([weak](const std::string& text) {
        if (auto leg = weak.lock())
            leg->enqueueClip(ClipMessages::text(text));
    });
    watch.addNoteSink([weak](bool person, bool concealed, std::int64_t n, bool push) {
        if (auto leg = weak.lock())
            leg->enqueueClip(ClipMessages::note(person, concealed, n, push));
    });
    // The parts of one image enter the outbox one after another from the sink queue, so they
    // leave in order; each is addressed on its own.
    watch.addImageSink([weak](const std::string& png) {
        auto leg = weak.lock();
        if (!leg)
            return;
        auto image = ClipRelay::image(png, ClipMessages::newChunkId());
        if (image.logLine)
            leg->plog(*image.logLine);
        for (const auto& message : image.messages)
            leg->enqueueClip(message);
    });
}

} // namespace kovra
