#pragma once
// The gate in front of every screen-capture use of the host: refuses real capture in a process
// that runs under tests (and records the refusal), and waits out the first minutes after sign-in.

#include <qcoro/qcorotask.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovra {

class ScreenCaptureKitGate {
public:
    /// A capture call refused in a test process; carries the call's name.
    class RefusedUnderTest : public std::runtime_error {
    public:
        explicit RefusedUnderTest(std::string entry);
        const std::string& entry() const { return entry_; }

    private:
        std::string entry_;
    };

    /// Whether this process takes itself for a test process. An explicit switch, off unless set:
    /// tests here capture for real (Xvfb), so only a test that wants the refusals switches it on.
    static bool isTestProcess();
    static void setTestProcess(bool on);

    /// Throws RefusedUnderTest (recording `entry`) in a test process; otherwise returns at once.
    static void admit(const std::string& entry);
    /// Records `entry` as refused and throws RefusedUnderTest, whatever the switch says.
    [[noreturn]] static void refuse(const std::string& entry);
    /// Every refused entry so far, in order.
    static std::vector<std::string> refusals();

    static double loginSettleSeconds();

    /// Seconds still to wait: loginSettleSeconds − min(sinceLogin or uptime, uptime), at least 0.
    static double settleRemaining(double uptime, std::optional<double> sinceLogin);
    /// Seconds since the console sign-in. X11 sessions have no console login record to read, so
    /// this is always absent here.
    static std::optional<double> secondsSinceLogin();
    /// Waits out the time after sign-in before a capture call (`label` names it). Returns at once
    /// when `underTest` or in a test process, and when no sign-in time is known (X11: the capture
    /// never waits at start).
    static QCoro::Task<void> waitOutLoginSettle(std::string label, bool underTest);
};

} // namespace kovra
