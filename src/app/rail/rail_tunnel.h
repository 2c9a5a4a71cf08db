// The one controller of the private tunnel (the rail, "Kovra Rozeruva"): the person's intent,
// the engine (the system's tunnel extension or the privileged helper), start and stop, each
// engine's claim checked against the real interfaces, the fall-back from the extension to the
// helper, and the published state the host panel and the home window read. Main thread only.
#pragma once

#include "app/account/prefs_document.h"
#include "app/rail/rail_parts.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kovra::rail {

/// Where the rail stands as the controller last established it.
struct RailPhase {
    enum Kind { up, off, starting, stopping };
    Kind kind = off;
    std::string address; ///< this computer's rail address while up
    bool operator==(const RailPhase&) const = default;
    static RailPhase upAt(std::string address) { return { up, std::move(address) }; }
};

/// Where the system extension's activation stands.
struct SysexState {
    enum Kind { failed, idle, activating, needsApproval, active };
    Kind kind = idle;
    std::string message; ///< the failure's description
    bool operator==(const SysexState&) const = default;
};

enum class RailEngine { ne, helper };
const char* engineName(RailEngine engine);

/// Settings keys of the intent (kIntentKey and kIntentStampKey travel in the preference document).
inline constexpr const char* kRailSeenKey = "anywhereRailSeen";
inline constexpr const char* kEngineKey = "anywhereEngine";
/// The longest the controller waits for one helper reply.
inline constexpr double kHelperReplyLimit = 60.0;

class RailTunnel : public QObject {
    Q_OBJECT
public:
    explicit RailTunnel(RailParts parts, QObject* parent = nullptr);
    ~RailTunnel() override;

    /// The process's controller over the system's parts, made on first use.
    static RailTunnel& shared();

    // Published state; `changed` is emitted after any of it changes.
    const RailPhase& phase() const { return phase_; }
    bool needsApproval() const { return needsApproval_; }
    const std::optional<std::string>& lastError() const { return lastError_; }
    const SysexState& sysexState() const { return sysexState_; }
    bool onPrivateRail() const { return onPrivateRail_; }
    /// For still renders only.
    void setOnPrivateRailForRender(bool on);

    /// The person's switch.
    void toggle();
    void start();
    void stop();
    /// Re-reads the rail addresses and the helper daemon's approval state.
    void refresh();
    /// At launch: up through the helper when the stored intent is on and the daemon is enabled.
    void restoreIntentAtLaunch();
    /// An intent from the account preference sync (stamp already stored by the caller).
    void applySyncedIntent(bool on);
    void openAppleEngine();
    void openExtensionApproval();

    /// The stored intent (absent counts as on).
    bool intent() const;
    /// The engine as chosen now.
    RailEngine engine() const;
    /// Whether the extension engine is latched off for this run.
    bool neUnavailable() const { return neUnavailable_; }
    /// Whether an approval poll runs.
    bool approvalPollRunning() const { return approvalPoll_ != nullptr; }

signals:
    void changed();

private:
    // shared steps
    void setIntent(bool on);
    void settle(bool expectUp, bool ok, const std::string& detail);
    void verify(bool expectUp, std::string detail, int looks);
    void fallBackToHelper(const std::string& reason);
    bool initialOnPrivateRail();
    std::vector<std::string> railAddresses() const;
    std::optional<std::string> currentAddress() const;
    void setPhase(RailPhase phase);
    void setLastError(std::optional<std::string> text);
    void setNeedsApproval(bool on);
    void setSysexState(SysexState state);
    void log(const std::string& line) const;

    // helper engine
    void readStatusThen(std::function<void(std::optional<int>)> then);
    void startViaHelper();
    void continueStartViaHelper(std::optional<int> status);
    void callHelper(const std::string& method, std::function<void(HelperAnswer)> done);
    void armApprovalPoll();
    void pollStep(QObject* poll, int reads);

    // extension engine
    void startViaNE();
    void activateSysexThen(std::function<void(bool)> completion);
    void installAndStartNE();
    void saveNE(platform::TunnelManager manager, int retriesLeft);
    void settleNE(int looks);
    void logNEReachability();
    void stopViaNE();
    void restartOnNE();
    void sysexNeedsApproval();
    void sysexFinished(int result);
    void sysexFailed(const platform::TunnelError& error);

    RailParts parts_;
    RailPhase phase_;
    bool needsApproval_ = false;
    std::optional<std::string> lastError_;
    SysexState sysexState_;
    bool neUnavailable_ = false;
    std::function<void(bool)> sysexCompletion_;
    bool onPrivateRail_ = false;
    QObject* approvalPoll_ = nullptr;
};

} // namespace kovra::rail
