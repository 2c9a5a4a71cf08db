// What a web seat shows when its session page did not load: its own trouble card with the cause
// (never the browser's error page, which names neither the host nor what to do); and once a picture
// showed, when the page stops hearing the host: the native seat's pill and cards, and a fresh join.
#pragma once

#include "app/viewer/picture/link_trouble.h"
#include "app/viewer/session/tarnwell_seat.h"

#include <optional>
#include <string>

namespace kovra::viewer::web::PageTrouble {

/// Where the load failed, as the web engine reports it.
enum class Failure {
    connection, ///< no road there: no network, a failed name lookup, a timeout
    refused, ///< the host's computer answered with nothing listening: Kovra there has stopped
    certificate, ///< the page's certificate was refused
    http, ///< the server answered with an error status
    other,
};

/// Whether a failed load is the seat's page not loading: one of the seat's own origin (a refused
/// move elsewhere leaves the seat's page as it was) and not a load cut short for another (code -3).
bool failedForTheSeat(const std::string& seatUrl, const std::string& failedUrl, int errorCode);

/// A failure of the engine's connection domain by its error code: a refused connection (-102) is
/// the host's computer answering without Kovra; any other is the road to it.
Failure connectionFailure(int errorCode);

/// The engine's or the server's words for a failed load as a person reads them: a known code
/// ("net::ERR_INTERNET_DISCONNECTED", "HTTP 403") in words, another code as nothing, plain words
/// as they are.
std::string causeInWords(const std::string& detail);

/// The card for a session page of `hostName` at `pageHost` that did not load; `detail` is the
/// engine's words for the error (causeInWords, shown in brackets when not empty). Its button reloads the
/// page; with `retryIn` (seconds) the seat tries again by itself and its foot says when. `afterPicture`: the
/// page had shown the host's picture and this load is its fresh join, so the card tells of a session whose
/// link went, not of a page that never loaded. `hostLeft`: the host had left the room first (Kovra on it
/// quit), so a page refused there keeps the words of a host that stopped sharing.
TroubleCard card(const std::string& hostName, const std::string& pageHost, Failure failure,
    const std::string& detail, std::optional<int> retryIn = std::nullopt, bool afterPicture = false,
    bool hostLeft = false);

/// Whether a seat loads its page again by itself after `failure`: a host that is gone or a road
/// that is down may come back; a refused certificate or an error answer stays until asked.
bool healsByItself(Failure failure);

/// Seconds before the seat's `attempt`th (from 1) try of a page that did not load: 2, 4, 8, 15,
/// then every 30.
int healDelay(int attempt);

/// The endpoint a seat whose page did not load looks at while it waits to try again: the page's
/// own host and port when the page is served from a home LAN address (the host's gateway), none
/// otherwise (a relay's page answers whether the host is there or not).
std::optional<TarnwellReresolve::Endpoint> lanPageEndpoint(const std::string& pageUrl);

/// What a seat's picture watch knows (steady seconds): when the page last had the host live (a
/// frame, or an answer from its media server), when it saw the host leave the room, its joins
/// since the picture stopped, when its media server last answered (the host there or not),
/// whether the seat tells of trouble (a pill or card shows): then only a new frame ends it,
/// whether this computer has no route to the page's host (its own link is down), and when a host
/// that left was seen in the room again (Kovra on it runs again; its picture is on its way).
struct PictureWatch {
    std::optional<double> lastLiveAt;
    std::optional<double> hostLeftAt;
    std::optional<double> lastRejoinAt;
    int rejoins = 0;
    std::optional<double> lastAnswerAt;
    bool told = false;
    bool ownLinkDown = false;
    std::optional<double> hostBackAt {};
};

/// The watch's verdict at `now`: the trouble facts for the overlay (none before the first picture
/// or while live), and whether to join afresh (reload the page) now.
struct PictureVerdict {
    std::optional<LinkTroubleFacts> trouble;
    bool rejoin = false;
};

/// Takes the page's word ("picture": frames come; "live": its media server answered; "host left";
/// "host here": a host is in the room) at `now`; true when it ends the trouble. A server's answers alone
/// never bring back a host that left the room, nor end trouble the seat tells of (the picture stays the old
/// one until a new frame shows); its frames do.
bool takeWord(PictureWatch& watch, const std::string& word, double now);

/// The media server's check of a seat's credentials ("/rtc/validate" on the server of `ws`, a ws or
/// wss address, with `token`), or none when `ws` is not such an address. The page's own socket
/// cannot tell a refused token from a lost link; this answer can.
std::optional<std::string> validateUrl(const std::string& ws, const std::string& token);

/// Whether a check's HTTP status refuses the credentials (401 or 403).
bool refusedStatus(int status);

/// The cause on the card of a seat whose media server refused its credentials with `status`.
std::string refusedCause(const std::string& hostName, int status);

/// A lost link rejoins from 5 s without the host, then after 5, 10 and every 15 s. A host that
/// left the room is waited for in the room while its media server answers (its return shows in
/// its frames); once the room went quiet too (the host's own server went with it), the seat
/// rejoins on the same ladder, so a host that quit and came back is rejoined by itself.
PictureVerdict watchPicture(const PictureWatch& watch, const std::string& hostName, double now);

/// Whether a fresh join that walked the ladder again from the `from` leg takes the `to` leg it
/// found ("cable", "LAN", "rail", "relay"; another word: not known). The person's own Reconnect
/// takes whatever answered; a join by itself moves only as near or nearer, so an outage of a
/// moment does not carry the seat off to a farther leg (the leg watch moves it if the leg stays
/// down).
bool takesWalkedLeg(const std::string& from, const std::string& to, bool person);

} // namespace kovra::viewer::web::PageTrouble
