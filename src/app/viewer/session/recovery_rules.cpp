#include "app/viewer/session/recovery_rules.h"

#include "app/viewer/connect/viewer_ice.h"
#include "engine/admission/occupants.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace kovra::TarnwellRecovery {

using TarnwellReresolve::FailureShape;

double leavePause(parlane::ConnectionState state, double afterASeat)
{
    using parlane::ConnectionState;
    return state == ConnectionState::connected || state == ConnectionState::reconnecting ? afterASeat : 0.0;
}

bool tokenDead(const std::string& token, double wallNow)
{
    const auto expiry = TokenExpiry::exp(token);
    return expiry && *expiry <= wallNow;
}

bool fresher(const std::string& candidate, const std::string& held, double wallNow)
{
    return candidate != held && !tokenDead(candidate, wallNow)
        && TokenExpiry::newest(held, candidate) == candidate;
}

long long minutesLeft(const std::string& token, double wallNow)
{
    const auto expiry = TokenExpiry::exp(token);
    return expiry ? static_cast<long long>(std::trunc((*expiry - wallNow) / 60)) : 0;
}

std::string rungWord(int n)
{
    if (n < 5)
        return "retry";
    return n < 10 ? "re-resolve" : "published-address";
}

EffectiveAttempt countFailure(FailureCount& count, FailureShape shape, int attempts, const std::string& ws,
    const std::optional<std::string>& pictureWs)
{
    if (!count.onWs || *count.onWs != ws) {
        count.onWs = ws;
        count.count = 0;
    }
    ++count.count;
    const bool neverShowedPicture = !pictureWs || *pictureWs != ws;
    if (shape == FailureShape::network && count.count >= 2 && neverShowedPicture)
        return attempts >= 5 ? EffectiveAttempt { attempts, false } : EffectiveAttempt { 5, true };
    return { attempts, false };
}

FirstRung firstRung(FailureShape shape, bool onLan, int n)
{
    switch (shape) {
    case FailureShape::other:
        return FirstRung::retry;
    case FailureShape::credential:
        return FirstRung::escalate;
    case FailureShape::network:
        break;
    }
    // A LAN seat asks its door from the first failure on; any other seat from the re-resolve rung.
    return !onLan && n <= 4 ? FirstRung::retry : FirstRung::askLanDoor;
}

RefusalStep refusalStep(FailureShape shape, int refusedInARow)
{
    if (shape != FailureShape::credential)
        return RefusalStep::notRefused;
    return refusedInARow >= 2 ? RefusalStep::stop : RefusalStep::escalate;
}

std::string refusalCause(const std::string& deviceName, const std::string& error)
{
    std::string lower = error;
    std::transform(
        lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The status in words; the code itself stays in the log line the refusal wrote.
    std::string status;
    if (lower.find("http 401") != std::string::npos)
        status = " (it could not verify them)";
    else if (lower.find("http 403") != std::string::npos)
        status = " (it verified them but does not allow them in)";
    return "The media server for " + deviceName + " refused this computer's credentials" + status
        + ", also after a fresh one was minted, so Kovra stopped trying. Sign in again in Settings, or "
          "check that the pairing service and the media server share their key, then select Reconnect.";
}

AdoptChoice adoptChoice(const AdoptFacts& f, const std::string& leg)
{
    using Kind = AdoptChoice::Kind;
    if (!f.started)
        return { Kind::bank, "this seat has not started; its first connect uses them" };
    if (f.firstConnectRunning)
        return { Kind::bank,
            "its first connect is still running; that attempt, its retry, or the rejoin after it uses them" };
    if (f.rejoining)
        return { Kind::bank, "a rejoin is already running; the next attempt uses them" };
    const std::string moveReason = "the session moved to the " + leg + " leg";
    if (!f.live || f.regenerating)
        return f.legSwitch ? AdoptChoice { Kind::legMove, moveReason }
                           : AdoptChoice { Kind::rebuild, "fresh credentials from a new open" };
    if (!f.legSwitch)
        return { Kind::bank, "the picture is live; the next rejoin uses them" };
    if (f.sameAddress)
        return { Kind::bank, "the leg switch named the address this seat is already on" };
    if (!f.sinceLegMove || *f.sinceLegMove >= kLegMoveSpacing)
        return { Kind::legMove, moveReason };
    return { Kind::bank,
        "this seat moved legs " + std::to_string(static_cast<long long>(*f.sinceLegMove))
            + "s ago; one move per " + std::to_string(static_cast<long long>(kLegMoveSpacing)) + "s" };
}

std::optional<std::string> terminalEnd(std::optional<int> errorCode, const std::string& deviceName)
{
    const auto terminal = ReconnectPolicy::terminal(errorCode);
    if (!terminal)
        return std::nullopt;
    switch (*terminal) {
    case ReconnectPolicy::Terminal::duplicate:
        return "Another window opened the same session on this computer.";
    case ReconnectPolicy::Terminal::removed:
        return "Another device took over this computer. Reconnect to take it back.";
    case ReconnectPolicy::Terminal::roomGone:
        return "Sharing was turned off on " + deviceName + ".";
    }
    return std::nullopt;
}

bool silentPingDue(std::optional<double> lastPingAt, std::optional<double> linkBackAt, double now)
{
    if (!lastPingAt || (linkBackAt && *lastPingAt < *linkBackAt))
        return true;
    return now - *lastPingAt >= kSilentPingSpacing;
}

double linkBackAnswerChance(double silentSince, double askedAt)
{
    return std::clamp(askedAt - silentSince + 1, kLinkBackAnswerChance, kDataChannelResendCap);
}

bool linkBackHolds(
    std::optional<double> linkBackAt, std::optional<double> askedAt, double silentSince, double now)
{
    if (!linkBackAt)
        return false;
    return !askedAt || *askedAt < *linkBackAt || now - *askedAt < linkBackAnswerChance(silentSince, *askedAt);
}

} // namespace kovra::TarnwellRecovery
