// Recording stand-ins for the control channel's owner and room, and a channel wired to them on a
// manual clock.
#pragma once

#include "app/viewer/control/control_channel.h"
#include "support/async_wait.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovra::viewer::control::test {

class RecordingSession : public ControlSession {
public:
    void log(const std::string& line) override { logs.push_back(line); }
    bool live() const override { return isLive; }
    bool disconnected() const override { return isDisconnected; }
    std::string ownDeviceId() const override { return "dev-here"; }
    Driven drivenNow() override { return driven; }
    std::optional<InputOrigin> currentInput() override { return origin; }
    std::optional<double> handsKeyIdle() override { return keyIdle; }
    bool nobodyViewsThisMac() override { return nobodyViewing; }
    bool hasGrant(const std::string& host) override { return host == grantedHost; }
    void openFocusLink(const std::string& link) override { links.push_back(link); }
    bool windowOnScreen() override { return onScreen; }
    std::optional<bool> comeForward() override
    {
        ++cameForward;
        return false;
    }
    void applyIgnored(const IgnoredEvent& event) override { ignored.push_back(event); }
    void telemetry(const std::string& json) override { telemetryTexts.push_back(json); }
    void floorHello() override { ++hellos; }
    void sessionEnded(const std::string& reason) override { ended.push_back(reason); }
    bool clipboardPresent() override { return true; }
    void applyRemoteText(const std::string& text) override { clipEvents.push_back("text:" + text); }
    void applyRemoteImage(const std::string& png) override { clipEvents.push_back("image:" + png); }
    std::vector<uint32_t> openWindowIds() override { return openWindows; }
    void raiseSheetAlert(const teleport::TarnWindow&, uint32_t anchor) override { alerts.push_back(anchor); }
    void clearSheetAlerts(uint32_t id) override { cleared.push_back(id); }
    void sayHandsNow() override { ++handsSaid; }

    bool hasLine(const std::string& part) const
    {
        return std::any_of(
            logs.begin(), logs.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
    }
    size_t linesWith(const std::string& part) const
    {
        return static_cast<size_t>(std::count_if(
            logs.begin(), logs.end(), [&](const auto& l) { return l.find(part) != std::string::npos; }));
    }

    bool isLive = true;
    bool isDisconnected = false;
    Driven driven = Driven::normal;
    std::optional<InputOrigin> origin;
    std::optional<double> keyIdle;
    bool nobodyViewing = true;
    std::string grantedHost;
    bool onScreen = true;
    int cameForward = 0;
    int hellos = 0;
    int handsSaid = 0;
    std::vector<std::string> logs;
    std::vector<std::string> links;
    std::vector<IgnoredEvent> ignored;
    std::vector<std::string> telemetryTexts;
    std::vector<std::string> ended;
    std::vector<std::string> clipEvents;
    std::vector<uint32_t> openWindows;
    std::vector<uint32_t> alerts;
    std::vector<uint32_t> cleared;
};

class RecordingRoom : public ControlRoom {
public:
    std::optional<std::string> localIdentity() const override { return identity; }
    H265Rules::ConnState connectionState() const override { return state; }
    QCoro::Task<void> publish(QByteArray payload, bool reliable) override
    {
        {
            std::lock_guard guard(lock);
            if (failing)
                throw std::runtime_error("data channel closed");
            sent.emplace_back(payload.toStdString(), reliable);
        }
        co_return;
    }
    /// The published messages, parsed.
    std::vector<nlohmann::json> messages() const
    {
        std::lock_guard guard(lock);
        std::vector<nlohmann::json> out;
        for (const auto& [text, reliable] : sent)
            out.push_back(nlohmann::json::parse(text, nullptr, false));
        return out;
    }
    std::vector<std::string> verbs() const
    {
        std::vector<std::string> out;
        for (const auto& m : messages())
            out.push_back(m.is_object() ? m.value("t", "?") : "?");
        return out;
    }
    void clear()
    {
        std::lock_guard guard(lock);
        sent.clear();
    }

    std::optional<std::string> identity = std::string("alice-viewer-a");
    H265Rules::ConnState state = H265Rules::ConnState::connected;
    bool failing = false;
    mutable std::mutex lock;
    std::vector<std::pair<std::string, bool>> sent;
};

/// A channel on a manual clock and timers, talking to the recording session and room.
struct ChannelRig {
    explicit ChannelRig(FitDecide decide = {})
    {
        ControlChannel::Parts parts;
        parts.session = &session;
        parts.clock = &clock;
        auto manual = std::make_unique<ManualTimers>(clock);
        timers = manual.get();
        parts.timers = std::move(manual);
        parts.registers = &registers;
        parts.deviceName = "Studio";
        parts.deviceId = "kovra-studio";
        parts.fitDecide = std::move(decide);
        parts.arrivalWatch = [](LeaseArrivalWatch::Arrived) { return std::unique_ptr<LeaseArrivalWatch>(); };
        channel = std::make_unique<ControlChannel>(std::move(parts));
        channel->secureInputOn = [this] { return secureInput; };
        channel->startOutbox(room);
    }
    /// Lets queued work (the outbox drain, packet hops) run.
    void settle() { kovra::test::drainEvents(); }
    /// A host message through the dispatcher's main-thread half.
    void hear(const nlohmann::json& message)
    {
        const auto text = message.dump();
        channel->receivePacket("mac-host-lan", QByteArray(text.data(), static_cast<qsizetype>(text.size())));
        settle();
    }
    /// Forgets what was published so far (after letting the outbox drain).
    void clearSent()
    {
        settle();
        room->clear();
    }
    std::vector<nlohmann::json> sent()
    {
        settle();
        return room->messages();
    }

    ManualClock clock;
    ManualTimers* timers = nullptr;
    ControlRegisters registers;
    RecordingSession session;
    std::shared_ptr<RecordingRoom> room = std::make_shared<RecordingRoom>();
    std::unique_ptr<ControlChannel> channel;
    bool secureInput = false;
};

} // namespace kovra::viewer::control::test
