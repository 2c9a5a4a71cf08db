#include "engine/control/displays_handshake.h"

#include "engine/streamer/deadline.h"
#include "parlane/support/parlane_error.h"
#include "parlane/support/task_helpers.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kovra {

namespace {

std::chrono::milliseconds handshakeMillis(double seconds)
{
    if (!(seconds > 0))
        return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(std::min(seconds, 1.0e6) * 1000.0)));
}

// The shortest decimal form ("0.5", "4").
std::string handshakeSeconds(double seconds)
{
    char text[32];
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, seconds);
        if (std::strtod(text, nullptr) == seconds)
            break;
    }
    return text;
}

} // namespace

QCoro::Task<std::optional<std::string>> DisplaysHandshake::attempt(
    const std::string& labelText, double deadline, const Operation& operation)
{
    // Copied before the first suspension; named locals, never temporaries inside an await (g++ 12
    // may destroy those twice).
    const std::string label = labelText;
    const auto limit = handshakeMillis(deadline);
    auto body = [operation](parlane::CancelToken token) { return operation(token); };
    try {
        auto timed = parlane::withTimeout(limit, body, parlane::CancelToken {}, label);
        co_await std::move(timed);
        co_return std::nullopt;
    } catch (const parlane::ParlaneError& error) {
        if (error.type() == parlane::ParlaneErrorType::timedOut)
            co_return Deadline::Exceeded(label, deadline).description();
        co_return std::string(error.what());
    } catch (const std::exception& error) {
        co_return std::string(error.what());
    } catch (...) {
        co_return std::string("unknown error");
    }
}

QCoro::Task<DisplaysHandshake::PublishOutcome> DisplaysHandshake::publish(std::string reason, double deadline,
    double retryAfter, Log log, Operation operation, parlane::CancelToken pause)
{
    const std::string firstLabel = "displays publish (" + reason + ")";
    const std::string secondLabel = "displays publish (" + reason + ", second try)";
    const auto first = co_await attempt(firstLabel, deadline, operation);
    if (!first)
        co_return Sent {};
    log("displays: publish failed (" + reason + "): " + *first + "; trying once more in "
        + handshakeSeconds(retryAfter) + " s");
    try {
        const double wait = std::max(0.0, retryAfter);
        co_await parlane::taskSleep(wait, pause);
    } catch (const parlane::CancellationError&) {
        // A cancelled pause ends early; the second attempt is made all the same.
    }
    const auto second = co_await attempt(secondLabel, deadline, operation);
    if (!second)
        co_return SentOnRetry {};
    log("displays: NOT sent (" + reason + "): the second publish failed too (" + *second + ")");
    co_return NotSent { *second };
}

} // namespace kovra
