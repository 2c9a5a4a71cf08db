// The displays message is part of the handshake a viewer needs before it can choose a display:
// one send under a time limit, exactly one more try after a short pause, and an outcome the
// caller acts on. Nothing here blocks a thread: the limit is a timer on the caller's loop.
#pragma once

#include "parlane/support/cancel_token.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace kovra {

struct DisplaysHandshake {
    struct Sent {
        bool operator==(const Sent&) const = default;
    };
    struct SentOnRetry {
        bool operator==(const SentOnRetry&) const = default;
    };
    struct NotSent {
        std::string error;
        bool operator==(const NotSent&) const = default;
    };
    using PublishOutcome = std::variant<Sent, SentOnRetry, NotSent>;
    using Log = std::function<void(const std::string&)>;
    /// One send. A timed-out attempt is abandoned, not awaited: it must own what it touches
    /// (shared or weak pointers, never a raw `this`) and may still finish during the retry.
    using Operation = std::function<QCoro::Task<void>(parlane::CancelToken)>;

    static constexpr double legDeadline = 4.0;
    static constexpr double legRetryAfter = 0.5;

    /// Runs `operation` within `deadline` seconds; on failure logs, waits `retryAfter` seconds
    /// (cancelling `pause` cuts the wait short, never the second attempt) and tries once more.
    static QCoro::Task<PublishOutcome> publish(std::string reason, double deadline, double retryAfter,
        Log log, Operation operation, parlane::CancelToken pause = {});

private:
    /// None when the attempt succeeded, else the error's description. The caller keeps `label`
    /// and `operation` alive until the attempt returns.
    static QCoro::Task<std::optional<std::string>> attempt(
        const std::string& label, double deadline, const Operation& operation);
};

} // namespace kovra
