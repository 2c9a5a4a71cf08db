#include "app/host/auto_diag.h"

#include <algorithm>

namespace kovra {

namespace {

std::string autoDiagWhole(double seconds)
{
    return std::to_string(static_cast<long long>(seconds));
}

} // namespace

AutoDiag::AutoDiag(Services services)
    : services_(std::move(services))
{
}

std::string AutoDiag::kindOf(const std::string& reason)
{
    return reason.substr(0, reason.find(' '));
}

std::optional<double> AutoDiag::spacing(const std::string& kind)
{
    if (kind == "host-start" || kind == "session-short")
        return 600.0;
    return std::nullopt;
}

int AutoDiag::held(const std::string& kind) const
{
    const auto found = held_.find(kind);
    return found == held_.end() ? 0 : found->second;
}

std::optional<std::string> AutoDiag::sessionReason(long long seconds, bool sawPerson, bool probeJoined)
{
    if (!sawPerson && probeJoined)
        return std::nullopt;
    return std::string(seconds < 60 ? "session-short" : "session-end") + " dur=" + std::to_string(seconds)
        + "s";
}

void AutoDiag::send(const std::string& reason)
{
    const std::string kind = kindOf(reason);
    const std::optional<double> window = spacing(kind);
    const double now = services_.now();
    const auto last = lastByKind_.find(kind);
    const std::optional<double> sentAgo
        = last == lastByKind_.end() ? std::nullopt : std::optional<double>(now - last->second);
    if (window && sentAgo && *sentAgo < *window) {
        hold(kind, *window, sentAgo);
        return;
    }
    if (sending_) {
        if (window)
            hold(kind, *window, sentAgo);
        return;
    }
    sending_ = true;
    std::string line = "auto-diag: sending (" + reason + ")";
    if (const int count = held(kind); count > 0)
        line += " after holding " + std::to_string(count) + " " + kind + " upload(s)";
    services_.log(line);
    std::string sent = reason;
    if (services_.labProbe && services_.labProbe() && sent.rfind("lab-probe ", 0) != 0)
        sent = "lab-probe " + sent;
    std::weak_ptr<bool> alive = alive_;
    services_.send(sent, [this, alive, kind, reason](std::optional<std::string> code) {
        if (alive.expired())
            return;
        sending_ = false;
        if (!code) {
            services_.log("auto-diag: FAILED (" + reason + ")");
            return;
        }
        lastByKind_[kind] = services_.now();
        held_.erase(kind);
        trailing_.erase(kind);
        services_.log("auto-diag: ok code=" + *code + " (" + reason + ")");
    });
}

void AutoDiag::hold(const std::string& kind, double window, std::optional<double> sentAgo)
{
    if (++held_[kind] == 1)
        services_.log("auto-diag: " + kind + " "
            + (sentAgo ? "sent " + autoDiagWhole(*sentAgo) + "s ago" : "already uploading") + "; further "
            + kind + " bundles are held for " + autoDiagWhole(window)
            + "s, then one trailing bundle is sent");
    if (trailing_.count(kind))
        return;
    const double delay = sentAgo ? std::max(window - *sentAgo + 1, 10.0) : 10.0;
    const int generation = ++generation_;
    trailing_[kind] = generation;
    std::weak_ptr<bool> alive = alive_;
    services_.after(delay, [this, alive, kind, generation] {
        if (alive.expired())
            return;
        const auto pending = trailing_.find(kind);
        if (pending == trailing_.end() || pending->second != generation)
            return; // cancelled by a successful upload of the kind
        trailing_.erase(pending);
        if (const int count = held(kind); count > 0)
            send(kind + " trailing after " + std::to_string(count) + " held");
    });
}

} // namespace kovra
