#include "engine/streamer/screen_capture_kit_gate.h"

#include "parlane/support/task_helpers.h"
#include "platform/system_log.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace kovra {

namespace {

struct GateState {
    std::mutex lock;
    std::vector<std::string> refusals;
    std::atomic<bool> testProcess { false };
    std::atomic<double> loginSettleSeconds { 180.0 };
};

GateState& gate()
{
    static GateState state;
    return state;
}

} // namespace

ScreenCaptureKitGate::RefusedUnderTest::RefusedUnderTest(std::string entry)
    : std::runtime_error("screen capture refused in a test process (" + entry
        + "): inject a stub in place of real screen capture in tests")
    , entry_(std::move(entry))
{
}

bool ScreenCaptureKitGate::isTestProcess()
{
    return gate().testProcess.load();
}

void ScreenCaptureKitGate::setTestProcess(bool on)
{
    gate().testProcess = on;
}

void ScreenCaptureKitGate::admit(const std::string& entry)
{
    if (isTestProcess()) {
        refuse(entry);
    }
}

void ScreenCaptureKitGate::refuse(const std::string& entry)
{
    {
        std::lock_guard lock(gate().lock);
        gate().refusals.push_back(entry);
    }
    throw RefusedUnderTest(entry);
}

std::vector<std::string> ScreenCaptureKitGate::refusals()
{
    std::lock_guard lock(gate().lock);
    return gate().refusals;
}

double ScreenCaptureKitGate::loginSettleSeconds()
{
    return gate().loginSettleSeconds.load();
}

double ScreenCaptureKitGate::settleRemaining(double uptime, std::optional<double> sinceLogin)
{
    const double since = std::min(sinceLogin.value_or(uptime), uptime);
    return std::max(loginSettleSeconds() - since, 0.0);
}

std::optional<double> ScreenCaptureKitGate::secondsSinceLogin()
{
    return std::nullopt;
}

QCoro::Task<void> ScreenCaptureKitGate::waitOutLoginSettle(std::string label, bool underTest)
{
    if (underTest || isTestProcess()) {
        co_return;
    }
    const auto since = secondsSinceLogin();
    if (!since) {
        co_return; // no sign-in time known: nothing to wait out
    }
    timespec ts {};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    const double remaining = settleRemaining(double(ts.tv_sec) + ts.tv_nsec / 1e9, since);
    if (remaining <= 0) {
        co_return;
    }
    platform::SystemLog::write(platform::SystemLogLevel::notice,
        "KovraEngine: " + label + " waits " + std::to_string(int64_t(std::ceil(remaining)))
            + " s: the computer signed in moments ago and the desktop's screen-capture prompt could show "
              "over a grant that is on");
    try {
        auto pause = parlane::taskSleep(remaining);
        co_await pause;
    } catch (const parlane::CancellationError&) {
    }
}

} // namespace kovra
