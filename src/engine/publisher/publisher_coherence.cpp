// Window teleport on a leg: the attachment is made at the leg's first window packet (after the
// floor gate) with the leg's room, its control outbox (to every participant) and its log.
#include "engine/coherence/coherence_responder.h"
#include "engine/publisher/publisher.h"

namespace kovra {

std::shared_ptr<coherence::CoherenceAttachment> Publisher::coherenceAttachment()
{
    std::lock_guard guard(coherenceLock_);
    if (coherence_ || stopped_)
        return coherence_;
    coherence::CoherenceAttachment::Options options;
    options.room = room_;
    const std::weak_ptr<ControlOutbox> outbox = outbox_;
    options.send = [outbox](const QByteArray& bytes) {
        if (auto box = outbox.lock())
            box->enqueueControlOut(bytes);
    };
    const std::weak_ptr<Publisher> weak = weak_from_this();
    options.audit = [weak](const std::string& line) {
        if (auto leg = weak.lock())
            leg->plog(line);
    };
    options.degradation = kovraDegradationPreference(env_);
    options.platform = options_.coherencePlatform;
    coherence_ = std::make_shared<coherence::CoherenceAttachment>(std::move(options));
    return coherence_;
}

void Publisher::coherenceParticipantLeft(const std::string& identity)
{
    std::shared_ptr<coherence::CoherenceAttachment> teleports;
    {
        std::lock_guard guard(coherenceLock_);
        teleports = coherence_;
    }
    if (teleports)
        teleports->participantLeft(identity);
}

void Publisher::noViewersLeft()
{
    std::shared_ptr<coherence::CoherenceAttachment> teleports;
    {
        std::lock_guard guard(coherenceLock_);
        teleports = coherence_;
    }
    if (teleports)
        teleports->releaseAllTeleports("the last viewer left");
    // Open tunnels close with the last viewer; commands run on to their end or their own time
    // limit (the audit trail records it).
    closeTunnels();
}

} // namespace kovra
