// The viewer's cable picture in one native session: asks the host for the raw picture over the
// control channel while the session runs on the cable, connects a cable viewer to the host's
// offer, shows a presenter in place of the encoded picture once the first frame arrived, and
// hands the session "no view" whenever it stops (the encoded picture carries on). Holds and
// give-ups keep failures local. Every ten seconds while live it measures the picture, logs one
// line and feeds the frame trace. Main thread only; the cable threads come back to it.
#pragma once

#include "app/viewer/cable/cable_display_rules.h"
#include "app/viewer/cable/cable_trace.h"
#include "cable/cable_pacing.h"
#include "platform/defaults.h"

#include <QObject>
#include <QPointer>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QTimer;
class QWidget;

namespace kovra::cable {
class CableViewer;
}

namespace kovra::viewer {

class Clock;
class CablePresenter;

class CableDisplayClient final : public QObject {
    Q_OBJECT
public:
    using Send = std::function<void(const nlohmann::json&)>;
    explicit CableDisplayClient(const Clock* clock = nullptr, QObject* parent = nullptr);
    ~CableDisplayClient() override;

    /// Told the presenter's view when the cable picture goes live, null when a live one stops.
    std::function<void(QWidget* view)> onPicture;
    std::string deviceName;
    /// Where lines go (the session's log); the ring by default.
    std::function<void(const std::string&)> log;
    /// The settings the switches are read from (each time).
    platform::Defaults settings = platform::Defaults::standard();
    /// This computer's interface addresses (the system's by default).
    std::function<std::vector<cablerules::NetAddress>()> addresses = cablerules::systemAddresses;

    /// The clock of `now` and of the client's own timings (the system's by default).
    void setClock(const Clock* clock);
    bool enabled() const;
    /// The local link that reaches `host` directly.
    std::optional<cablerules::LocalLink> localLink(const std::string& host) const;

    struct Tick {
        bool eligible = false;
        std::optional<std::string> via;
        bool windowVisible = false;
        double now = 0;
    };
    void tick(const Tick& facts, const Send& send);
    /// A "cableDisplay" message from the host; `hostAddress` is the host's cable address.
    void handle(const nlohmann::json& message, const std::optional<std::string>& hostAddress, double now);
    void teardown(const std::string& reason);
    /// What the session clears after it stopped (`rejoined` false) or rejoined.
    void clearAskState(bool rejoined);

    bool isLive() const { return live_; }
    std::optional<double> liveSince() const
    {
        return live_ ? std::optional<double>(liveSince_) : std::nullopt;
    }
    std::pair<double, double> size() const { return size_; }
    std::optional<int> lastEnding() const { return lastEnding_; }
    const nlohmann::json& lastReading() const { return lastReading_; }
    CablePresenter* presenter() const;

    // State the tests read.
    bool asked() const { return asked_; }
    bool gaveUp() const { return gaveUp_; }
    double holdUntil() const { return holdUntil_; }
    int shortLived() const { return shortLived_; }
    bool connecting() const { return connecting_; }

private:
    double uptime() const;
    void line(const std::string& text) const;
    void begin(std::shared_ptr<cable::CableViewer> viewer, int generation);
    void firstFrameCheck(int generation, double startedAt);
    void streamEnded(int generation);
    void statsTick(double now, bool windowVisible, const Send& send);
    void writeTrace(const std::vector<CableTrace::Frame>& frames, double base,
        const cable::CablePacing::Surface& surface);
    void closeTrace(const std::string& reason);
    cable::CablePacing::Surface surfaceNow() const;

    const Clock* clock_;
    std::shared_ptr<cable::CableViewer> viewer_;
    // The window's container may delete the view with itself: the guard sees it go.
    CablePresenter* presenter_ = nullptr;
    QPointer<QObject> presenterGuard_;
    int generation_ = 0;
    bool connecting_ = false, asked_ = false, gaveUp_ = false, live_ = false;
    std::optional<double> lastAskAt_;
    double holdUntil_ = 0;
    std::optional<std::string> offerInUse_;
    QTimer* firstFrameTimer_ = nullptr;
    std::pair<double, double> size_ { 0, 0 };
    double lastStatsAt_ = 0, liveSince_ = 0;
    int shortLived_ = 0, undrawnWindows_ = 0, endings_ = 0;
    nlohmann::json lastReading_ = nlohmann::json::object();
    std::optional<int> lastEnding_;
    CableTraceFile trace_;
};

} // namespace kovra::viewer
