#include "app/viewer/open/host_opener.h"

#include "app/journal/usage_store.h"
#include "app/shell/diag_log.h"
#include "app/shell/launch_switches.h"
#include "app/viewer/connect/host_addresses.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_http.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/model/roster_cache.h"
#include "platform/host_lookup.h"

#include <QFuture>
#include <QHostAddress>
#include <QPromise>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace kovra::viewer::HostOpen {

bool isHostName(const std::string& text)
{
    std::string name = text;
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    if (name.empty() || name.size() > 253)
        return false;
    std::string label;
    bool allDigits = true;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
                return false;
            allDigits = std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
            label.clear();
            continue;
        }
        const char c = name[i];
        const bool allowed
            = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!allowed)
            return false;
        label += c;
    }
    return !allDigits;
}

std::variant<Target, std::string> targetFromArguments(const QStringList& arguments)
{
    const auto open = LaunchSwitches::valueAfter(arguments, QStringLiteral("--open"));
    if (!open || open->startsWith(QLatin1String("--")))
        return std::string("--open needs the host's address");
    Target target;
    for (const QString& part : open->split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        QString text = part.trimmed();
        if (text.startsWith(QLatin1Char('[')) && text.endsWith(QLatin1Char(']')))
            text = text.mid(1, text.size() - 2);
        // Literals in their usual form ("::1", "192.168.1.20"); names as given, in lower case.
        QHostAddress address;
        if (address.setAddress(text)
            && (address.protocol() == QAbstractSocket::IPv4Protocol
                || address.protocol() == QAbstractSocket::IPv6Protocol))
            target.addresses.push_back(address.toString().toStdString());
        else if (isHostName(text.toStdString()))
            target.addresses.push_back(text.toLower().toStdString());
        else
            return "not an address or host name: " + part.trimmed().toStdString();
    }
    if (target.addresses.empty())
        return std::string("--open needs the host's address");
    if (const auto code = LaunchSwitches::valueAfter(arguments, QStringLiteral("--pair-code"))) {
        const std::string normal = ViewerAPI::normalizedPairCode(code->toStdString());
        if (normal.size() != 6)
            return std::string("a pairing code has six letters or digits");
        target.pairCode = normal;
    }
    if (const auto device = LaunchSwitches::valueAfter(arguments, QStringLiteral("--device"))) {
        if (device->isEmpty() || device->startsWith(QLatin1String("--")))
            return std::string("--device needs the host's device id");
        target.deviceId = device->toStdString();
    }
    if (!target.pairCode && !target.deviceId)
        return std::string("--open needs --pair-code <code> (the code the host shows) or --device <id>");
    return target;
}

namespace {

void openLine(const std::string& line)
{
    DiagLog::shared().log("open: " + line);
}

// The target's addresses with each name replaced by the addresses it resolves to (each lookup
// bounded, off the main thread); an error text when a name resolves to nothing.
QCoro::Task<std::variant<std::vector<std::string>, std::string>> lookedUp(std::vector<std::string> entries)
{
    std::vector<std::string> out;
    for (const std::string& entry : entries) {
        QHostAddress literal;
        if (literal.setAddress(QString::fromStdString(entry))) {
            out.push_back(entry);
            continue;
        }
        auto promise = std::make_shared<QPromise<std::vector<std::string>>>();
        QFuture<std::vector<std::string>> future = promise->future();
        promise->start();
        std::thread([promise, entry] {
            promise->addResult(platform::resolveAddressesWithDeadline(entry, std::chrono::seconds(5)));
            promise->finish();
        }).detach();
        const std::vector<std::string> found = co_await future;
        if (found.empty())
            co_return "no address found for the name " + entry;
        std::string list;
        for (const std::string& address : found) {
            list += (list.empty() ? "" : ", ") + address;
            if (std::find(out.begin(), out.end(), address) == out.end())
                out.push_back(address);
        }
        openLine(entry + " is " + list);
    }
    co_return out;
}

// Pairs by code: one request, then a look every second until the host answers or `wait` passes.
QCoro::Task<std::variant<ViewerDevice, std::string>> pairByCode(std::string code,
    std::chrono::milliseconds wait, OnAwaitingApproval onAwaiting, std::function<bool()> cancelled)
{
    const auto requesting = ViewerAPI::requestPair(code);
    const auto request = co_await requesting;
    if (!request)
        co_return std::string("the pairing service did not take the code");
    openLine("pairing request " + request->rid + " sent to " + request->deviceName
        + "; waiting for the host to approve");
    if (onAwaiting)
        onAwaiting(request->deviceName);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The person's Cancel withdraws the request: the host's offer goes, and a late Allow there
    // pairs nothing.
    const auto withdrawn = [&]() -> QCoro::Task<std::optional<std::string>> {
        if (!cancelled || !cancelled())
            co_return std::nullopt;
        const auto cancelling = ViewerAPI::cancelPair(*request);
        const bool taken = co_await cancelling;
        openLine("pairing request " + request->rid + " withdrawn"
            + (taken ? std::string() : std::string(" (the pairing service no longer held it waiting)")));
        co_return std::string(kPairingWithdrawn);
    };
    while (std::chrono::steady_clock::now() < deadline) {
        auto checking = withdrawn();
        const std::optional<std::string> ended = co_await checking;
        if (ended)
            co_return std::string(*ended);
        const auto polling = ViewerAPI::pollPair(*request);
        const ViewerAPI::PollResult poll = co_await polling;
        if (poll.status == "approved") {
            if (!GrantStore::shared().grant(request->deviceId))
                co_return std::string("the host approved but the pairing service sent no grant");
            ViewerDevice device;
            if (poll.device) {
                device = *poll.device;
            } else {
                device.deviceId = request->deviceId;
                device.room = "kovra-" + request->deviceId;
                device.name = request->deviceName;
                device.platform = "mac";
            }
            co_return device;
        }
        if (poll.status == "declined")
            co_return std::string("the host declined the pairing request");
        // A quarter second at a time, so a Cancel is sent on at once.
        for (int part = 0; part < 4 && !(cancelled && cancelled()); ++part)
            co_await QCoro::sleepFor(std::chrono::milliseconds(250));
    }
    auto checking = withdrawn();
    const std::optional<std::string> ended = co_await checking;
    if (ended)
        co_return std::string(*ended);
    co_return std::string("the host did not answer the pairing request in time");
}

// The roster row of a paired host: from the cached roster, else from one listing of the pairing
// service; none when neither has it (the open goes on under its id).
QCoro::Task<std::optional<ViewerDevice>> knownDevice(std::string deviceId)
{
    const auto matching = [&](const std::vector<ViewerDevice>& rows) -> std::optional<ViewerDevice> {
        for (const auto& row : rows)
            if (row.deviceId == deviceId)
                return row;
        return std::nullopt;
    };
    if (auto cached = matching(RosterCache::load()))
        co_return cached;
    const auto listing = ViewerAPI::devicesWithEvidence();
    const auto listed = co_await listing;
    auto found = matching(listed.devices);
    if (found)
        openLine(deviceId + " is " + found->name + " (the pairing service's listing)");
    co_return found;
}

} // namespace

QCoro::Task<std::variant<Opened, std::string>> resolve(Target target, std::chrono::milliseconds approvalWait,
    OnAwaitingApproval onAwaiting, std::function<bool()> cancelled)
{
    // Names first: a mistyped one fails here, before the host is asked to approve anything.
    const auto looking = lookedUp(target.addresses);
    auto addresses = co_await looking;
    if (auto* error = std::get_if<std::string>(&addresses))
        co_return std::move(*error);
    target.addresses = std::get<std::vector<std::string>>(std::move(addresses));
    ViewerDevice device;
    if (target.pairCode) {
        const auto pairing
            = pairByCode(*target.pairCode, approvalWait, std::move(onAwaiting), std::move(cancelled));
        auto paired = co_await pairing;
        if (auto* error = std::get_if<std::string>(&paired))
            co_return std::move(*error);
        device = std::get<ViewerDevice>(paired);
    } else {
        if (!GrantStore::shared().grant(*target.deviceId))
            co_return GrantStore::shared().missingGrantText(*target.deviceId);
        device.deviceId = *target.deviceId;
        device.room = "kovra-" + *target.deviceId;
        device.name = *target.deviceId;
        device.platform = "mac";
        // The name this install knows the host by, for every window, menu and card of the session.
        const auto naming = knownDevice(*target.deviceId);
        if (const auto known = co_await naming) {
            device.name = known->name.empty() ? device.name : known->name;
            device.label = known->label;
            device.platform = known->platform.empty() ? device.platform : known->platform;
            device.room = known->room.empty() ? device.room : known->room;
        }
    }
    device.lanIps = target.addresses;
    const std::string deviceId = device.deviceId;
    const auto walking = resolveDevice(std::move(device));
    auto opened = co_await walking;
    // The host answered at these addresses on its LAN: its tile in "Your Devices" tries them too.
    if (const auto* open = std::get_if<Opened>(&opened); open && open->creds.leg == "LAN")
        HostAddresses::remember(deviceId, target.addresses);
    co_return opened;
}

QCoro::Task<std::variant<Opened, std::string>> resolveDevice(ViewerDevice device)
{
    // The usage journal's connection attempt: the ladder's leg and the session carry its id; its
    // outcome is the first picture, a failure here, or its time-out.
    const std::string key = device.deviceId;
    const int token = UsageStore::shared().connectBegan(key);
    openLine("walking the connect ladder for " + device.name);
    const auto walking = ViewerAPI::connectURLWithVerdict(device, true);
    const ViewerAPI::ConnectResult result = co_await walking;
    if (!result.url) {
        const bool unanswered = result.verdict == MintRetry::Verdict::serviceUnreachable;
        UsageStore::shared().connectEnded(
            key, token, unanswered ? UsageConnectOutcome::timedOut : UsageConnectOutcome::failed);
        co_return result.verdict ? MintRetry::message(*result.verdict, device.name, false)
                                 : "no leg reached " + device.name;
    }
    const auto creds = NativeSeat::lookup(viewer_http::absolute(*result.url));
    if (!creds) {
        UsageStore::shared().connectEnded(key, token, UsageConnectOutcome::failed);
        co_return "the ladder gave a page without native credentials for " + device.name;
    }
    openLine("joining " + device.name + " on the " + creds->leg + " leg");
    co_return Opened { device, *creds, token };
}

} // namespace kovra::viewer::HostOpen
