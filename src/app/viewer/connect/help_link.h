// Help links: the person asks the pairing service for a link to send to someone, learns when they
// opened it, and watches the screen they share in the web viewer page, view-only. Main thread.
#pragma once

#include "app/account/cloud_endpoints.h"

#include <QByteArray>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <optional>
#include <string>

namespace kovra {

/// One created link, as "/helplink" answered it.
struct HelpLinkMac {
    std::string code; ///< asks "/helpstatus" whether it was opened
    std::string recipientUrl; ///< what the recipient opens
    std::string helperURL; ///< the server the watching page connects to
    std::string helperToken; ///< the watching side's access token (a secret: never logged)
    std::string room; ///< the room the recipient shares into

    bool operator==(const HelpLinkMac&) const = default;
};

namespace HelpLinkMacAPI {

/// The title of the watch view.
inline constexpr const char* kWatchTitle = "Their screen";

/// POSTs {"ttlMin"[, "helper"]} to "/helplink" (bearer, 10 s); none on any failure, and without a
/// request when the bearer credential is empty.
QCoro::Task<std::optional<HelpLinkMac>> mint(std::string helper, int ttlMin);
/// GETs "/helpstatus?c=<code>" (no headers, 6 s): the reply's "redeemed" when it is a Boolean,
/// whatever the status; false otherwise, and without a request when no address can be made.
QCoro::Task<bool> redeemed(std::string code);

/// A 200 reply whose "ok" is true and that carries the five texts; none otherwise.
std::optional<HelpLinkMac> linkFromReply(int status, const QByteArray& body);
/// The status address, the code percent-encoded as a query value; none when the base is refused.
std::optional<QUrl> statusUrl(const CloudEndpoints& endpoints, const std::string& code);
/// The web viewer page that watches the link's room (url, room, token, embed, self, fit and name
/// in that order); none when it cannot be formed. Carries the token: never logged.
std::optional<QUrl> watchUrl(const HelpLinkMac& link);

} // namespace HelpLinkMacAPI
} // namespace kovra
