#include "app/update/fleet_update_nudge.h"

#include "app/account/account_session.h"
#include "app/account/cloud_endpoints.h"
#include "app/shell/diag_log.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_http.h"
#include "app/viewer/connect/viewer_services.h"
#include "platform/defaults.h"
#include "platform/distributed_notifications.h"

#include <QCoreApplication>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

namespace kovra::FleetUpdateNudge {

namespace {

constexpr const char* kAction = "update-now";
constexpr const char* kPrefix = "fleet-update-now: ";

std::string joined(const std::vector<std::string>& items)
{
    std::string out;
    for (const auto& item : items)
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

// The app's facts and calls.
World appWorld()
{
    World w;
    w.stamp = []() -> std::optional<double> {
        const auto value = platform::Defaults::standard().value(kStampKey);
        if (!value)
            return std::nullopt;
        bool ok = false;
        const double stamp = value->toDouble(&ok);
        return ok && std::isfinite(stamp) ? std::optional<double>(stamp) : std::nullopt;
    };
    w.recordStamp = [](double at) { platform::Defaults::standard().setDouble(kStampKey, at); };
    // The account token the nudges themselves are sent with (the stored one, signed out: none).
    w.token = [] {
        const auto& source = viewerConnectServices().accountToken;
        return source ? source() : account::AccountSession::storedToken();
    };
    w.now = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    w.listing = [](std::string token) { return accountMacs(std::move(token)); };
    w.nudge = [](std::string deviceId) { return ViewerAPI::nudge(std::move(deviceId), kAction); };
    w.log = [](const std::string& line) { DiagLog::shared().log(line); };
    w.ownDevice = [] { return deviceCredentialsSource()().deviceId; };
    return w;
}

std::unique_ptr<platform::DistributedNotificationListener>& listener()
{
    static std::unique_ptr<platform::DistributedNotificationListener> held;
    return held;
}

QCoro::Task<void> handleDetached(bool hasParameters)
{
    auto handling = handle(hasParameters, appWorld());
    co_await handling;
}

} // namespace

Verdict decide(bool hasParameters, bool signedIn, std::optional<double> stamp, double now)
{
    if (hasParameters)
        return { Verdict::Kind::refuse, "the request carried parameters, and this action takes none" };
    if (!signedIn)
        return { Verdict::Kind::refuse,
            "not signed in on this computer, so there is no account to push to; nothing was queued" };
    if (stamp && now - *stamp < kWindow) {
        const double ago = std::max(0.0, now - *stamp);
        return { Verdict::Kind::refuse,
            "a push already went out " + std::to_string(static_cast<long long>(ago))
                + "s ago; one per 180s, nothing was queued" };
    }
    return { Verdict::Kind::accept, {} };
}

std::vector<Mac> macs(const nlohmann::json& devices)
{
    std::vector<Mac> out;
    if (!devices.is_array())
        return out;
    for (const auto& d : devices) {
        if (!d.is_object())
            continue;
        const auto platform = d.find("platform");
        const auto id = d.find("deviceId");
        if (platform == d.end() || !platform->is_string() || platform->get<std::string>() != "mac")
            continue;
        if (id == d.end() || !id->is_string() || id->get<std::string>().empty())
            continue;
        const auto name = d.find("name");
        out.push_back({ id->get<std::string>(),
            name != d.end() && name->is_string() ? name->get<std::string>() : id->get<std::string>() });
    }
    return out;
}

std::optional<std::vector<Mac>> macsFromReply(int status, const QByteArray& body)
{
    if (status != 200)
        return std::nullopt;
    const auto parsed = nlohmann::json::parse(body.toStdString(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    const auto devices = parsed.find("devices");
    if (devices == parsed.end() || !devices->is_array())
        return std::nullopt;
    for (const auto& d : *devices)
        if (!d.is_object())
            return std::nullopt;
    return macs(*devices);
}

QCoro::Task<std::optional<std::vector<Mac>>> accountMacs(std::string token)
{
    const CloudEndpoints endpoints = CloudEndpoints::current();
    const auto base = endpoints.pairingUrl("/devices");
    const auto url = base ? viewer_http::withQuery(base->toString().toStdString(), { { "user", "velko" } })
                          : std::nullopt;
    if (!url)
        co_return std::nullopt;
    QNetworkRequest request = viewer_http::request(*url, std::chrono::seconds(8));
    request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + endpoints.bearer));
    request.setRawHeader("X-Kovra-Account", QByteArray::fromStdString(token));
    const auto sending = viewer_http::send(request, std::nullopt);
    const viewer_http::Reply reply = co_await sending;
    co_return macsFromReply(reply.status, reply.body);
}

QCoro::Task<Verdict> handle(bool hasParameters, World world)
{
    const auto stamp = world.stamp();
    const auto token = world.token();
    const double now = world.now();
    world.log(
        std::string(kPrefix) + "RECEIVED a local request to push the published build to this account's computers");
    const Verdict verdict = decide(hasParameters, token.has_value(), stamp, now);
    if (verdict.kind == Verdict::Kind::refuse) {
        world.log(std::string(kPrefix) + "REFUSED: " + verdict.reason);
        co_return verdict;
    }
    world.recordStamp(now);
    auto listing = world.listing(*token);
    const auto listed = co_await listing;
    if (!listed) {
        world.log(std::string(kPrefix)
            + "DONE queued=0 listed=unreadable: the device listing did not answer, so nothing was queued "
              "(the "
              "six-hour poll still covers every computer)");
        co_return verdict;
    }
    std::vector<std::string> queued, notQueued, ownName;
    const std::string own = world.ownDevice ? world.ownDevice() : std::string();
    for (const auto& mac : *listed) {
        if (!own.empty() && mac.id == own) {
            ownName.push_back(mac.name);
            continue;
        }
        auto sending = world.nudge(mac.id);
        const auto id = co_await sending;
        if (id)
            queued.push_back(mac.name + " as " + *id);
        else
            notQueued.push_back(mac.name);
    }
    std::string line = std::string(kPrefix) + "DONE queued=" + std::to_string(queued.size())
        + " listed=" + std::to_string(listed->size());
    if (!queued.empty())
        line += "; queued: " + joined(queued);
    if (!notQueued.empty())
        line += "; not queued (offline or not this account's): " + joined(notQueued);
    if (!ownName.empty())
        line += "; not nudged: " + joined(ownName) + " (this computer)";
    world.log(line);
    co_return verdict;
}

void startListening()
{
    if (listener())
        return;
    // The signal carries nothing the app trusts: any argument at all is a refusal, and the stamp
    // bounds how often a local program can make the app nudge the fleet.
    listener() = std::make_unique<platform::DistributedNotificationListener>(
        kRequest, [](const std::optional<std::string>& object, bool hasPayload) {
            auto running = handleDetached(object.has_value() || hasPayload);
            (void)running;
        });
}

// ---- the self-test -------------------------------------------------------------------------------

namespace {

struct Outcome {
    Verdict verdict;
    int lists = 0;
    std::vector<std::string> queued;
    bool recorded = false;
    std::vector<std::string> lines;
};

QCoro::Task<std::optional<std::vector<Mac>>> fixedListing(std::optional<std::vector<Mac>> listing)
{
    co_return listing;
}

QCoro::Task<std::optional<std::string>> fixedNudge(std::string deviceId)
{
    co_return std::optional<std::string>("cmd-" + deviceId);
}

Outcome simulate(bool payload, std::optional<std::string> token, std::optional<double> last, double now,
    std::optional<nlohmann::json> listing, std::string own = "self")
{
    auto out = std::make_shared<Outcome>();
    World w;
    w.stamp = [last] { return last; };
    w.recordStamp = [out](double) { out->recorded = true; };
    w.token = [token] { return token; };
    w.now = [now] { return now; };
    w.listing = [out, listing](std::string) {
        ++out->lists;
        return fixedListing(listing ? std::optional<std::vector<Mac>>(macs(*listing)) : std::nullopt);
    };
    w.nudge = [out](std::string id) {
        out->queued.push_back(id);
        return fixedNudge(std::move(id));
    };
    w.log = [out](const std::string& line) { out->lines.push_back(line); };
    w.ownDevice = [own] { return own; };
    auto task = handle(payload, std::move(w));
    out->verdict = QCoro::waitFor(task);
    return *out;
}

bool answered(const Outcome& o)
{
    if (o.lines.empty() || !o.lines.front().starts_with("fleet-update-now: RECEIVED"))
        return false;
    int closing = 0;
    for (const auto& line : o.lines)
        if (line.starts_with("fleet-update-now: REFUSED") || line.starts_with("fleet-update-now: DONE"))
            ++closing;
    return closing == 1;
}

} // namespace

int selftestCLI()
{
    const double now = 1'800'000'000;
    const std::string token = "selftest-account-token";
    const nlohmann::json listing = nlohmann::json::array({
        { { "deviceId", "air" }, { "name", "MacBook Air" }, { "platform", "mac" } },
        { { "deviceId", "rig" }, { "name", "Studio Rig" }, { "platform", "mac" } },
        { { "deviceId", "iph" }, { "name", "iPhone" }, { "platform", "ios" } },
        { { "deviceId", "dell" }, { "name", "Dell" }, { "platform", "windows" } },
        { { "deviceId", "" }, { "name", "blank id" }, { "platform", "mac" } },
        { { "deviceId", "self" }, { "name", "This computer" }, { "platform", "mac" } },
    });
    int failed = 0;
    auto check = [&](bool ok, const std::string& label) {
        std::printf("%s  %s\n", ok ? "PASS" : "FAIL", label.c_str());
        if (!ok)
            ++failed;
    };
    const auto refused = [](const Outcome& o) { return o.verdict.kind == Verdict::Kind::refuse; };

    const auto signedOut = simulate(false, std::nullopt, std::nullopt, now, listing);
    check(refused(signedOut) && signedOut.lists == 0 && signedOut.queued.empty() && !signedOut.recorded,
        "signed out: refused, no listing, nothing queued, no rate stamp");
    check(answered(signedOut) && signedOut.lines.back().starts_with("fleet-update-now: REFUSED"),
        "signed out: answered with RECEIVED then one REFUSED");

    const auto withParameters = simulate(true, token, std::nullopt, now, listing);
    check(refused(withParameters) && withParameters.lists == 0 && withParameters.queued.empty(),
        "parameters present: refused before any network call");

    const auto inside = simulate(false, token, now - 60, now, listing);
    check(refused(inside) && inside.queued.empty(), "inside the rate window: refused, nothing queued");

    const auto backward = simulate(false, token, now + 600, now, listing);
    check(refused(backward) && backward.queued.empty(), "clock moved backward: treated as inside the window");

    const auto control = simulate(false, token, now - 180, now, listing);
    check(!refused(control), "control: accepted exactly at the window edge");
    std::string got = "[";
    for (std::size_t i = 0; i < control.queued.size(); ++i)
        got += (i ? ", " : "") + ("\"" + control.queued[i] + "\"");
    got += "]";
    check(control.queued == std::vector<std::string> { "air", "rig" },
        "control: queued exactly the two computers, skipped iOS, Windows, blank id, this computer (got " + got
            + ")");
    check(control.recorded, "control: the rate stamp was recorded");
    check(answered(control) && control.lines.back().starts_with("fleet-update-now: DONE"),
        "control: answered with RECEIVED then one DONE");
    check(!control.lines.empty() && control.lines.back().find("queued=2 listed=3") != std::string::npos
            && control.lines.back().ends_with("; not nudged: This computer (this computer)"),
        "control: DONE line reports queued beside listed, and this computer left out");

    const auto unreadable = simulate(false, token, std::nullopt, now, std::nullopt);
    check(unreadable.queued.empty() && !unreadable.lines.empty()
            && unreadable.lines.back().find("listed=unreadable") != std::string::npos,
        "unreadable listing: nothing queued and says so");

    if (control.queued.empty()) {
        std::printf("NOT MEASURED  the control queued nothing, so the refusal checks prove nothing\n");
        std::fflush(stdout);
        return 2;
    }
    if (failed == 0)
        std::printf("fleet-nudge selftest: PASS (5 decoys, 1 control)\n");
    else
        std::printf("fleet-nudge selftest: FAIL (%d)\n", failed);
    std::fflush(stdout);
    return failed == 0 ? 0 : 1;
}

} // namespace kovra::FleetUpdateNudge
