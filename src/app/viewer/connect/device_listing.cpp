// The person's hosts from the pairing service's "/devices": grant-scoped and account-scoped (or
// legacy) at once, merged newest first. A failed listing is reported as unreachable with its
// shape and reason, and logged as such: it is never an empty account.
#include "app/account/cloud_endpoints.h"
#include "app/shell/diag_log.h"
#include "app/shell/speed_clock.h"
#include "app/viewer/connect/viewer_answers.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_http.h"
#include "app/viewer/connect/viewer_services.h"

#include <algorithm>
#include <map>

namespace kovra::ViewerAPI {
namespace {

struct Listing {
    std::vector<ViewerDevice> rows;
    FetchOutcome outcome;
};

FetchOutcome unreachableListing(FailureShape shape, std::string reason)
{
    return FetchOutcome { false, 0, shape, std::move(reason) };
}

void listingLine(const std::string& line)
{
    DiagLog::shared().log(line);
}

QCoro::Task<Listing> parseDevices(QNetworkRequest request, std::optional<QByteArray> body, std::string source)
{
    const auto sending = viewer_http::send(std::move(request), std::move(body));
    const viewer_http::Reply reply = co_await sending;
    const std::string tag = "devices(" + source + "): ";
    if (!reply.http()) {
        if (reply.error == QNetworkReply::NoError) {
            listingLine(tag + "no HTTP response — cannot tell you whether this account is empty");
            co_return Listing { {}, unreachableListing(FailureShape::network, "no HTTP response") };
        }
        const std::string why = reply.errorText.toStdString();
        listingLine(tag + "request failed — " + why + ". This is NOT an empty account.");
        co_return Listing { {}, unreachableListing(FailureShape::network, why) };
    }
    if (reply.status != 200) {
        const FailureShape shape = (reply.status == 401 || reply.status == 403) ? FailureShape::credential
            : (reply.status >= 500 && reply.status <= 599)                      ? FailureShape::network
                                                                                : FailureShape::other;
        listingLine(tag + "HTTP " + std::to_string(reply.status)
            + " — this is a REFUSED listing, not an empty account");
        co_return Listing { {}, unreachableListing(shape, "HTTP " + std::to_string(reply.status)) };
    }
    const auto answer = reply.object();
    if (!answer) {
        listingLine(tag + "parse failed on " + std::to_string(reply.body.size())
            + " bytes — the listing is unreadable, not empty");
        co_return Listing { {}, unreachableListing(FailureShape::other, "unreadable listing") };
    }
    const auto devices = answer->find("devices");
    const bool usable = devices != answer->end() && devices->is_array()
        && std::all_of(
            devices->begin(), devices->end(), [](const nlohmann::json& r) { return r.is_object(); });
    if (!usable) {
        std::vector<std::string> keys;
        for (auto it = answer->begin(); it != answer->end(); ++it)
            keys.push_back(it.key());
        std::sort(keys.begin(), keys.end());
        std::string joined;
        for (const auto& k : keys)
            joined += (joined.empty() ? "" : ",") + k;
        listingLine(tag + "200 with no usable `devices` key (keys: " + joined + ") — unreadable, not empty");
        co_return Listing { {}, unreachableListing(FailureShape::other, "listing had no devices key") };
    }
    Listing listing;
    const std::string self = deviceCredentialsSource()().deviceId;
    int mine = 0;
    for (const auto& row : *devices)
        if (auto d = readDeviceRow(row)) {
            mine += !self.empty() && d->deviceId == self;
            listing.rows.push_back(std::move(*d));
        }
    listing.outcome = FetchOutcome { true, int(devices->size()), FailureShape::other, "" };
    std::string line = tag + std::to_string(devices->size()) + " returned, "
        + std::to_string(listing.rows.size()) + " parsed";
    if (mine > 0)
        line += ", " + std::to_string(mine) + " of them this computer (filtered out downstream)";
    listingLine(line);
    co_return listing;
}

QCoro::Task<Listing> devicesByGrants(CloudEndpoints endpoints)
{
    const auto grants = GrantStore::shared().grants();
    if (grants.empty())
        co_return Listing { {}, FetchOutcome { true, 0, FailureShape::other, "" } };
    const auto url = endpoints.pairingUrl("/devices");
    if (!url)
        co_return Listing { {}, unreachableListing(FailureShape::other, "could not build the listing URL") };
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, grant] : grants)
        list.push_back(grant);
    const auto start = SpeedClock::Clock::now();
    const auto parsing = parseDevices(endpoints.jsonRequest(*url, std::chrono::seconds(8)),
        QByteArray::fromStdString(nlohmann::json { { "grants", list } }.dump()), "grant-scoped");
    Listing listing = co_await parsing;
    SpeedClock::log("device fetch grant-scoped", start, std::to_string(listing.rows.size()) + " rows");
    co_return listing;
}

QCoro::Task<Listing> devicesByAccountOrLegacy(CloudEndpoints endpoints)
{
    const auto url = endpoints.pairingUrl("/devices?user=velko");
    if (!url)
        co_return Listing { {}, unreachableListing(FailureShape::other, "could not build the listing URL") };
    QNetworkRequest request = viewer_http::request(*url, std::chrono::seconds(8));
    request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + endpoints.bearer));
    const auto account = viewerConnectServices().accountToken();
    if (account)
        request.setRawHeader("X-Kovra-Account", QByteArray::fromStdString(*account));
    const std::string source = account ? "account-scoped" : "legacy";
    const auto start = SpeedClock::Clock::now();
    const auto parsing = parseDevices(request, std::nullopt, source);
    Listing listing = co_await parsing;
    SpeedClock::log("device fetch " + source, start, std::to_string(listing.rows.size()) + " rows");
    co_return listing;
}

} // namespace

QCoro::Task<DevicesWithEvidence> devicesWithEvidence()
{
    const CloudEndpoints endpoints = CloudEndpoints::current();
    if (endpoints.bearer.empty())
        co_return DevicesWithEvidence { {}, std::nullopt,
            unreachableListing(FailureShape::other, "this build has no request key") };
    const size_t grantCount = GrantStore::shared().grants().size();
    // Both start now (tasks run at once); the grant-scoped one is awaited first.
    auto byGrants = devicesByGrants(endpoints);
    auto byAccount = devicesByAccountOrLegacy(endpoints);
    const Listing granted = co_await byGrants;
    const Listing other = co_await byAccount;

    DevicesWithEvidence out;
    if (!granted.outcome.listed && !other.outcome.listed)
        out.outcome = other.outcome;
    else
        out.outcome
            = FetchOutcome { true, int(granted.rows.size() + other.rows.size()), FailureShape::other, "" };
    if (grantCount == 0) {
        out.grantBacked = std::set<std::string> {};
    } else if (!granted.rows.empty()) {
        std::set<std::string> ids;
        for (const auto& d : granted.rows)
            ids.insert(d.deviceId);
        out.grantBacked = std::move(ids);
    }
    const std::string self = deviceCredentialsSource()().deviceId;
    std::map<std::string, ViewerDevice> merged;
    for (const Listing* listing : { &granted, &other })
        for (const ViewerDevice& row : listing->rows) {
            if (row.deviceId == self)
                continue;
            auto it = merged.find(row.deviceId);
            if (it == merged.end()) {
                merged.emplace(row.deviceId, row);
                continue;
            }
            const ViewerDevice stored = it->second;
            const ViewerDevice& winner = stored.lastSeen < row.lastSeen ? row : stored;
            const ViewerDevice& loser = &winner == &row ? stored : row;
            ViewerDevice next = winner;
            next.accountPairing = stored.accountPairing || row.accountPairing;
            next.label = winner.label ? winner.label : loser.label;
            it->second = std::move(next);
        }
    for (auto& [id, device] : merged)
        out.devices.push_back(std::move(device));
    std::stable_sort(out.devices.begin(), out.devices.end(),
        [](const ViewerDevice& a, const ViewerDevice& b) { return a.lastSeen > b.lastSeen; });
    co_return out;
}

} // namespace kovra::ViewerAPI
