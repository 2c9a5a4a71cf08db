// Session links: when a link is acted on (now, or after the roster answered), links refused as
// not links or for arriving in the background, pairing secrets, and the one request they end in.
#include "app/host/open_seats.h"
#include "app/shell/diag_log.h"
#include "app/viewer/model/opening_rules.h"
#include "app/viewer/model/roster_cache.h"
#include "app/viewer/model/viewer_model.h"

#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <cctype>

namespace kovra::viewer {

namespace {

void linkLine(const std::string& line)
{
    DiagLog::shared().log(line);
}

std::optional<ViewerDevice> ownerOf(const std::vector<ViewerDevice>& roster, const std::string& room)
{
    for (const auto& device : roster)
        if (SeatIdentity::matches(room, device.deviceId, device.room))
            return device;
    return std::nullopt;
}

bool isWindows(const ViewerDevice& device)
{
    std::string platform = device.platform;
    std::transform(platform.begin(), platform.end(), platform.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return platform == "windows";
}

} // namespace

void ViewerModel::routeLink(const std::string& link, bool refetched, bool fromScheme)
{
    const auto parsed = ViewerLink::parse(link);
    if (parsed
        && ((parsed->pairingSecret && !parsed->pairingSecret->empty())
            || (parsed->wss && !parsed->wss->empty() && parsed->token && !parsed->token->empty()))) {
        connectLink(link, fromScheme);
        return;
    }
    const std::string room = parsed ? parsed->room : std::string();
    if (std::any_of(
            devices().begin(), devices().end(), [&](const ViewerDevice& d) { return d.room == room; })) {
        connectLink(link, fromScheme);
        return;
    }
    const RosterState state = rosterState.get();
    if (state.phase == RosterPhase::answered) {
        connectLink(link, fromScheme);
        return;
    }
    if (state.phase == RosterPhase::unreachable && refetched) {
        const std::string text
            = "Could not reach the Kovra service to look up that computer (" + state.reason + ").";
        errorText.set(text);
        linkLine("url: " + text);
        setRetry([this, alive = std::weak_ptr<bool>(alive_), link] {
            if (auto held = alive.lock(); held && *held)
                routeLink(link, false, false);
        });
        return;
    }
    pendingLink_ = link;
    pendingLinkFromScheme_ = fromScheme;
    linkLine("url: holding this link until the device list answers (room " + (room.empty() ? "unnamed" : room)
        + ")");
    if (state.phase == RosterPhase::notStarted || state.phase == RosterPhase::unreachable)
        refresh();
}

void ViewerModel::resumePendingLink()
{
    if (!pendingLink_)
        return;
    const std::string link = *std::exchange(pendingLink_, std::nullopt);
    linkLine("url: the device list answered; re-deciding the held link");
    routeLink(link, true, pendingLinkFromScheme_);
}

void ViewerModel::connectLink(const std::string& text, bool fromScheme)
{
    dashboard_.connecting.set(std::string(DashboardModel::kLinkMarker));
    errorText.set(std::nullopt);
    retryConnect.set(std::nullopt);
    auto opening = openLink(text, fromScheme);
    (void)opening; // runs on by itself
}

QCoro::Task<void> ViewerModel::openLink(std::string link, bool fromScheme)
{
    auto alive = alive_;
    const auto parsed = ViewerLink::parse(link);
    if (!parsed) {
        dashboard_.connecting.set(std::nullopt);
        errorText.set("That doesn't look like a valid room or pair link.");
        linkLine("url: link refused, it is not a room or pair link");
        co_return;
    }
    const std::string room = parsed->room;
    const int token = services_.connectBegan(room);
    const auto resolving = services_.linkSessionURL(*parsed);
    const auto url = co_await resolving;
    if (!*alive)
        co_return;
    if (!url) {
        // The room cannot be opened now, but its pairing is not lost: redeemed, or queued for the
        // next listing.
        if (parsed->pairingSecret && !parsed->pairingSecret->empty()) {
            auto keeping = services_.redeemOrQueue(*parsed->pairingSecret);
            (void)keeping; // runs on by itself
        }
        services_.connectEnded(room, token, UsageConnectOutcome::timedOut);
        dashboard_.connecting.set(std::nullopt);
        errorText.set(
            "Could not reach the Kovra service to open that computer. Check the connection and try again.");
        setRetry([this, weak = std::weak_ptr<bool>(alive_), link] {
            if (auto held = weak.lock(); held && *held)
                connectLink(link, false);
        });
        linkLine("url: link for room " + room
            + " could not be opened - the relay mint did not answer; the link itself is fine");
        co_return;
    }
    const std::optional<std::string> secret
        = parsed->pairingSecret && !parsed->pairingSecret->empty() ? parsed->pairingSecret : std::nullopt;
    std::vector<ViewerDevice> roster = devices().empty() ? RosterCache::load() : devices();
    const auto firstOwner = ownerOf(roster, room);
    std::string name = "Unknown device";

    if (secret && firstOwner) {
        auto redeemThenList
            = [](ViewerModel* self, std::shared_ptr<bool> alive, std::string secret) -> QCoro::Task<void> {
            const auto redeeming = self->services_.redeemOrQueue(std::move(secret));
            co_await redeeming;
            if (!*alive)
                co_return;
            const auto listing = self->refreshQuietlyTask();
            co_await listing;
        }(this, alive, *secret);
        (void)redeemThenList;
    } else if (secret) {
        const auto redeeming = services_.redeemOrQueue(*secret);
        const auto redeemed = co_await redeeming;
        if (!*alive)
            co_return;
        if (redeemed) {
            if (!redeemed->name.empty())
                name = redeemed->name;
            const auto listing = refreshQuietlyTask();
            co_await listing;
            if (!*alive)
                co_return;
            roster = devices();
        }
    }

    if (fromScheme && !(firstOwner && !secret) && !OpeningRules::linkAsksFront(link)) {
        // Give the app a moment to come to the front (the URL handler usually activates it).
        const auto began = std::chrono::steady_clock::now();
        for (int look = 0; look < 20 && !services_.appIsActive(); ++look) {
            if (std::chrono::steady_clock::now() - began >= std::chrono::milliseconds(500))
                break;
            const auto napping = services_.sleep(std::chrono::milliseconds(50));
            co_await napping;
            if (!*alive)
                co_return;
        }
        if (!services_.appIsActive()) {
            std::string line = "url: not opening a window for " + room + " (" + name
                + "): the link arrived while Kovra was in the background";
            if (secret)
                line += " and carried a pairing secret";
            line += ownerOf(roster, room) ? "; the device is in the list now"
                                          : "; no listed device owns that room";
            line += " (add front=1 to open it anyway)";
            linkLine(line);
            services_.connectEnded(room, token, UsageConnectOutcome::abandoned);
            dashboard_.connecting.set(std::nullopt);
            co_return;
        }
    }

    if (const auto owner = ownerOf(roster, room)) {
        const auto minting = services_.mint(*owner, true, {});
        const auto ladder = co_await minting;
        if (!*alive)
            co_return;
        if (ladder.url) {
            SessionRequest request { owner->deviceId, DeviceNaming::display(*owner),
                ladder.url->toString(QUrl::FullyEncoded).toStdString(), services_.appleHost(*owner),
                isWindows(*owner), false };
            deliver(request, "pasted link (known device, picker ladder)", false, OpenOrigin::link);
            dashboard_.connecting.set(std::nullopt);
            co_return;
        }
    }
    deliver(SessionRequest { room, name, *url, std::nullopt, false, false }, "pasted link", false,
        OpenOrigin::link);
    dashboard_.connecting.set(std::nullopt);
}

void ViewerModel::watchHelpLink(const QUrl& address, const std::string& title)
{
    const std::string room = QUrlQuery(address).queryItemValue(QStringLiteral("room")).toStdString();
    SessionRequest request { room.empty() ? std::string("help") : room, title,
        address.toString(QUrl::FullyEncoded).toStdString(), std::nullopt, false, false };
    request.viewOnly = true;
    // Someone else's browser shares into the room: no mirror of this Mac to probe for.
    deliver(request, "help link", true, OpenOrigin::person);
}

} // namespace kovra::viewer
