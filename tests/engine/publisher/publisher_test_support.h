// Shared pieces of the publisher's messaging tests: a leg that records what the messaging types
// ask of it, a viewer inbox, and a host leg on the stand-in server with scripted viewers.
#pragma once

#include "engine/admission/admission_leg.h"
#include "engine/publisher/control_outbox.h"
#include "engine/publisher/host_announcements.h"
#include "engine/publisher/publisher_leg.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/types/data_publish_options.h"
#include "server_test_rooms.h"
#include "support/async_wait.h"
#include "support/viewer_inbox.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kovra::test {

using namespace std::chrono_literals;

/// A leg that records its log lines and the calls the messaging types make.
class RecordingLeg : public PublisherLeg, public LegPublisher {
public:
    std::string legName() override { return "lan"; }
    std::shared_ptr<parlane::Room> legRoom() override
    {
        std::lock_guard guard(lock_);
        return room_;
    }
    void setRoom(std::shared_ptr<parlane::Room> room)
    {
        std::lock_guard guard(lock_);
        room_ = std::move(room);
    }
    std::shared_ptr<ScreenStreamer> sharedStreamer() override { return streamer; }
    std::shared_ptr<AdmissionLeg> admissionLeg() override { return admission; }
    bool stopped() override { return isStopped.load(); }
    void plog(const std::string& text) override { note(text); }
    void markUnpublished() override { note("call: markUnpublished"); }
    void reconcileStatsPark(const std::optional<std::string>&, const std::string& why) override
    {
        note("call: statsPark " + why);
    }
    void clearFocusOverride() override { ++focusCleared; }
    void viewersChanged(int count) override { note("call: viewersChanged " + std::to_string(count)); }
    void watchersChanged(int count) override { note("call: watchersChanged " + std::to_string(count)); }
    void noViewersLeft() override { note("call: noViewersLeft"); }
    void roomStateAnnounced() override
    {
        if (auto a = announcements.lock())
            a->roomStateAnnounced();
    }
    std::optional<nlohmann::json> hostStatePayload() override
    {
        return nlohmann::json { { "t", "hoststate" }, { "state", "active" } };
    }
    // Admission's join burst reaches the announcements as the publisher would forward it.
    QCoro::Task<void> sendDisplays(std::string reason) override
    {
        if (auto a = announcements.lock())
            co_await a->sendDisplays(reason);
    }
    QCoro::Task<void> sendHostInfo() override
    {
        if (auto a = announcements.lock())
            co_await a->sendHostInfo();
    }
    QCoro::Task<void> sendHostState() override
    {
        if (auto a = announcements.lock())
            co_await a->sendHostState();
    }

    void note(const std::string& line)
    {
        {
            std::lock_guard guard(lock_);
            lines_.push_back(line);
        }
        if (onNote)
            onNote(line);
    }
    /// Called with each recorded line on the thread that logs it, outside the lock (set before the
    /// leg is used, never after).
    std::function<void(const std::string&)> onNote;
    std::vector<std::string> lines() const
    {
        std::lock_guard guard(lock_);
        return lines_;
    }
    int count(const std::string& prefix) const
    {
        int n = 0;
        for (const auto& line : lines())
            n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    bool has(const std::string& prefix) const { return count(prefix) > 0; }
    /// Whether a line starting with `later` follows one starting with `first`.
    bool hasAfter(const std::string& first, const std::string& later) const
    {
        bool seen = false;
        for (const auto& line : lines()) {
            if (seen && line.rfind(later, 0) == 0)
                return true;
            seen = seen || line.rfind(first, 0) == 0;
        }
        return false;
    }
    std::string dump() const
    {
        std::string all;
        for (const auto& line : lines())
            all += line + "\n";
        return all;
    }

    std::shared_ptr<ScreenStreamer> streamer;
    std::shared_ptr<AdmissionLeg> admission;
    std::atomic<bool> isStopped { false };
    std::atomic<int> focusCleared { 0 };
    std::weak_ptr<HostAnnouncements> announcements;

private:
    mutable std::mutex lock_;
    std::shared_ptr<parlane::Room> room_;
    std::vector<std::string> lines_;
};

using test::ViewerInbox;

/// A host room on a stand-in server with viewers joining it as rooms of the client package.
struct HostOnServer {
    HostOnServer()
    {
        if (!server.start())
            throw std::runtime_error("stand-in server did not start");
        parlane::RoomOptions hostOptions;
        hostOptions.singlePeerConnection = true;
        room = rooms.make(nullptr, std::nullopt, hostOptions);
    }
    void join(const std::string& identity = "mac-host-lan")
    {
        rooms.connect(*room, server.memberToken(identity));
    }

    /// A viewer joined to the room whose data channel is open and whom the host room sees.
    std::pair<std::shared_ptr<parlane::Room>, std::shared_ptr<ViewerInbox>> viewer(
        const std::string& identity)
    {
        auto inbox = std::make_shared<ViewerInbox>();
        auto viewerRoom = rooms.make(inbox);
        inboxes.push_back(inbox);
        rooms.connect(*viewerRoom, server.memberToken(identity));
        EXPECT_TRUE(pumpUntil([&] { return viewerRoom->subscriberDataChannel()->isOpen(); }, 10s));
        EXPECT_TRUE(pumpUntil(
            [&] { return room->remoteParticipants().contains(parlane::ParticipantIdentity(identity)); },
            10s));
        return { viewerRoom, inbox };
    }

    InProcessServer server;
    ServerTestRooms rooms { server };
    std::shared_ptr<parlane::Room> room;
    std::vector<std::shared_ptr<ViewerInbox>> inboxes;
};

} // namespace kovra::test
