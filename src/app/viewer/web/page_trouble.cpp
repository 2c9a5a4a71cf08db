#include "app/viewer/web/page_trouble.h"

#include "app/viewer/picture/host_away_wording.h"

#include <QUrl>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace kovra::viewer::web::PageTrouble {

bool failedForTheSeat(const std::string& seatUrl, const std::string& failedUrl, int errorCode)
{
    constexpr int kAborted = -3;
    if (errorCode == kAborted)
        return false;
    const QUrl seat(QString::fromStdString(seatUrl));
    const QUrl failed(QString::fromStdString(failedUrl));
    return seat.isValid() && failed.isValid() && seat.scheme() == failed.scheme()
        && seat.host().compare(failed.host(), Qt::CaseInsensitive) == 0
        && seat.port(seat.scheme() == QLatin1String("https") ? 443 : 80)
        == failed.port(failed.scheme() == QLatin1String("https") ? 443 : 80);
}

Failure connectionFailure(int errorCode)
{
    constexpr int kConnectionRefused = -102;
    return errorCode == kConnectionRefused ? Failure::refused : Failure::connection;
}

bool healsByItself(Failure failure)
{
    return failure == Failure::connection || failure == Failure::refused;
}

std::string causeInWords(const std::string& detail)
{
    // The engine's and the server's codes, in the words a person reads; the log keeps the code.
    static const std::pair<const char*, const char*> kCodes[] = {
        { "ERR_INTERNET_DISCONNECTED", "this computer is offline" },
        { "ERR_NAME_NOT_RESOLVED", "its name was not found on the network" },
        { "ERR_CONNECTION_REFUSED", "nothing answered there" },
        { "ERR_CONNECTION_TIMED_OUT", "it took too long to answer" },
        { "ERR_TIMED_OUT", "it took too long to answer" },
        { "ERR_ADDRESS_UNREACHABLE", "the network cannot reach it" },
        { "ERR_NETWORK_CHANGED", "the network changed while it loaded" },
        { "ERR_CONNECTION_RESET", "the connection was cut" },
        { "ERR_CONNECTION_CLOSED", "the connection was cut" },
        { "ERR_CERT", "its certificate is not valid" },
        { "HTTP 401", "it asked for a sign-in this computer did not have" },
        { "HTTP 403", "it did not let this computer in" },
        { "HTTP 404", "it has no such page" },
        { "HTTP 5", "it had a fault of its own" },
    };
    for (const auto& [code, words] : kCodes)
        if (detail.find(code) != std::string::npos)
            return words;
    // Any other code says nothing to a person.
    if (detail.find("net::") != std::string::npos || detail.find("ERR_") != std::string::npos
        || detail.rfind("HTTP ", 0) == 0)
        return {};
    return detail;
}

int healDelay(int attempt)
{
    constexpr int kDelays[] = { 2, 4, 8, 15 };
    return attempt >= 1 && attempt <= 4 ? kDelays[attempt - 1] : 30;
}

std::optional<TarnwellReresolve::Endpoint> lanPageEndpoint(const std::string& pageUrl)
{
    const QUrl page(QString::fromStdString(pageUrl));
    const QString scheme = page.scheme();
    if (!page.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || !TarnwellReresolve::homeLANAddress(page.host().toStdString()))
        return std::nullopt;
    const int port = page.port(scheme == QLatin1String("https") ? 443 : 80);
    return TarnwellReresolve::Endpoint { page.host().toStdString(), static_cast<std::uint16_t>(port) };
}

TroubleCard card(const std::string& hostName, const std::string& pageHost, Failure failure,
    const std::string& detail, std::optional<int> retryIn, bool afterPicture, bool hostLeft)
{
    const std::string name = hostName.empty() ? std::string("this device") : hostName;
    const std::string where = pageHost.empty() ? std::string("its server") : pageHost;
    const std::string words = causeInWords(detail);
    const std::string cause = words.empty() ? std::string() : " (" + words + ")";
    // A page that never loaded, or (once the host's picture showed) a session whose fresh join failed.
    const std::string lead = afterPicture
        ? "The session with " + name + " was cut and could not be joined again"
        : "The session page for " + name + " did not load";
    TroubleCard c;
    c.statusTint = TroubleTint::warn;
    c.footLeft = retryIn ? "Trying again in " + std::to_string(std::max(1, *retryIn)) + "s"
                         : std::string("Kovra is not retrying on its own.");
    c.button = "Try again";
    const std::string healing = retryIn ? " Kovra keeps trying and reconnects by itself." : std::string();
    switch (failure) {
    case Failure::connection:
        c.status = "NO CONNECTION";
        if (afterPicture) {
            c.title = "Lost the link to " + name;
            c.explanation = "The link to " + name + " was lost: this computer cannot reach " + where + cause
                + ". Check this computer's network connection."
                + (retryIn ? healing : std::string(" Then select Try again."));
            break;
        }
        c.title = "Could not reach " + where;
        c.explanation = lead + ": this computer could not reach " + where + cause
            + ". Check this computer's network connection."
            + (retryIn ? healing : std::string(" Then select Try again."));
        break;
    case Failure::refused:
        // The host left the room, then its page was refused: Kovra on it quit, as the seat heard.
        if (afterPicture && hostLeft) {
            PictureLossCause left;
            left.kind = PictureLossCause::Kind::hostLeft;
            const auto& wording = HostAwayWording::shared();
            c.status = "NOT SHARING";
            c.title = wording.title(name, left, 0);
            c.explanation = wording.body(name, left, 0, std::nullopt);
            break;
        }
        // The refused connection is what the sentence says already: no cause in brackets.
        c.status = "NOT ANSWERING";
        c.title = name + " is not answering";
        c.explanation = lead + ": this computer reached " + where + ", but Kovra there did not answer. "
            + name + " may have quit Kovra or be restarting."
            + (retryIn ? healing : std::string(" Select Try again once it runs."));
        break;
    case Failure::certificate:
        c.status = "NOT TRUSTED";
        c.title = "The session page was not trusted";
        c.explanation = lead + ": the certificate of " + where + " was refused" + cause
            + ". Kovra does not open a page it cannot trust.";
        break;
    case Failure::http:
        c.status = "REFUSED";
        c.title = where + " refused the session page";
        c.explanation = lead + ": " + where + " answered with an error" + cause
            + ". Select Try again; if it stays, sign in again in Settings.";
        break;
    case Failure::other:
        c.status = "NOT LOADED";
        c.title = "The session page did not load";
        c.explanation = afterPicture ? lead + " from " + where + cause + ". Select Try again."
                                     : "The session page for " + name + " from " + where + " did not load"
                + cause + ". Select Try again.";
        break;
    }
    return c;
}

bool takeWord(PictureWatch& w, const std::string& word, double now)
{
    if (word == "picture" || word == "live")
        w.lastAnswerAt = now;
    if (word == "picture" || (word == "live" && !w.hostLeftAt && !w.told)) {
        w.lastLiveAt = now;
        w.hostLeftAt.reset();
        w.hostBackAt.reset();
        w.rejoins = 0;
        w.told = false;
        return true;
    }
    // A host that came back and leaves again has left anew.
    if (word == "host left" && w.lastLiveAt && (!w.hostLeftAt || w.hostBackAt)) {
        w.hostLeftAt = now;
        w.hostBackAt.reset();
    }
    if (word == "host here" && w.hostLeftAt && !w.hostBackAt)
        w.hostBackAt = now;
    return false;
}

PictureVerdict watchPicture(const PictureWatch& w, const std::string& hostName, double now)
{
    if (!w.lastLiveAt)
        return {};
    LinkTroubleFacts facts;
    facts.name = hostName.empty() ? std::string("this device") : hostName;
    facts.attempt = w.rejoins;
    // What the seat last heard: the host live, or (the host out of the room) its media server.
    double heard = *w.lastLiveAt;
    if (w.hostLeftAt && w.hostBackAt) {
        // Back in the room: Kovra there runs again, and the seat waits there for its frames.
        facts.cause.kind = PictureLossCause::Kind::hostBack;
        facts.seconds = int(std::max(0.0, std::floor(now - *w.lastLiveAt)));
        heard = std::max(*w.hostBackAt, w.lastAnswerAt.value_or(*w.hostBackAt));
    } else if (w.hostLeftAt) {
        facts.cause.kind = PictureLossCause::Kind::hostLeft;
        facts.seconds = int(std::max(0.0, std::floor(now - *w.hostLeftAt)));
        heard = std::max(*w.hostLeftAt, w.lastAnswerAt.value_or(*w.hostLeftAt));
    } else {
        const double quiet = now - *w.lastLiveAt;
        if (quiet < 1)
            return {};
        // A quiet picture with this computer's own link down is told as that, as its card says.
        LossFacts known;
        known.ownLinkDown = w.ownLinkDown;
        facts.cause = LinkTrouble::causeOf(known);
        facts.seconds = int(std::floor(quiet));
    }
    constexpr double kFirstRejoin = 5;
    const double gap = w.rejoins == 0 ? 0 : w.rejoins == 1 ? 5 : w.rejoins == 2 ? 10 : 15;
    const bool due = now - heard >= kFirstRejoin
        && (!w.lastRejoinAt || *w.lastRejoinAt < heard || now - *w.lastRejoinAt >= gap);
    return { facts, due };
}

std::optional<std::string> validateUrl(const std::string& ws, const std::string& token)
{
    const QUrl server(QString::fromStdString(ws));
    const QString scheme = server.scheme();
    if (!server.isValid() || server.host().isEmpty() || (scheme != "ws" && scheme != "wss") || token.empty())
        return std::nullopt;
    QUrl check = server;
    check.setScheme(scheme == "wss" ? "https" : "http");
    QString path = server.path();
    while (path.endsWith('/'))
        path.chop(1);
    check.setPath(path + "/rtc/validate");
    check.setQuery(QString());
    // The token percent-encoded whole, so a "+" or "&" in it never reads as something else.
    return check.toString(QUrl::FullyEncoded).toStdString()
        + "?access_token=" + QUrl::toPercentEncoding(QString::fromStdString(token)).toStdString();
}

bool refusedStatus(int status)
{
    return status == 401 || status == 403;
}

std::string refusedCause(const std::string& hostName, int status)
{
    // The status goes to the log; the card says what it means.
    const std::string meant = causeInWords("HTTP " + std::to_string(status));
    return "The media server for " + hostName + " refused this computer's credentials"
        + (meant.empty() ? std::string() : " (" + meant + ")")
        + ", so Kovra stopped trying. Sign in again in Settings, or check that the pairing service and the "
          "media server share their key, then select Reconnect.";
}

bool takesWalkedLeg(const std::string& from, const std::string& to, bool person)
{
    // Nearest first; a word not listed ranks past them all.
    const auto rank = [](const std::string& leg) {
        static const char* const order[] = { "cable", "LAN", "rail", "relay" };
        for (std::size_t i = 0; i < std::size(order); ++i)
            if (leg == order[i])
                return int(i);
        return int(std::size(order));
    };
    return person || rank(to) <= rank(from);
}

} // namespace kovra::viewer::web::PageTrouble
