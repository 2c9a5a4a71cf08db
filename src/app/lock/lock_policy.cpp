#include "app/lock/lock_policy.h"

#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace kovra {

namespace {

std::string joined(const std::vector<std::string>& pieces)
{
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i)
        out += (i ? ", " : "") + pieces[i];
    return out;
}

std::vector<std::string> texts(const nlohmann::json& value)
{
    if (!value.is_array())
        throw std::runtime_error("not a list");
    std::vector<std::string> out;
    for (const auto& item : value)
        out.push_back(item.get<std::string>());
    return out;
}

// Runs `work` now on the main thread (or without an application), else queued to it.
void onMain(std::function<void()> work)
{
    auto* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        work();
        return;
    }
    QMetaObject::invokeMethod(app, platform::handedOver(std::move(work)), Qt::QueuedConnection);
}

} // namespace

std::string rawValue(KovraLockMode mode)
{
    switch (mode) {
    case KovraLockMode::always:
        return "always";
    case KovraLockMode::off:
        return "off";
    case KovraLockMode::trusted:
        return "trusted";
    }
    return "off";
}

std::optional<KovraLockMode> lockModeFromRaw(const std::string& raw)
{
    for (auto mode : { KovraLockMode::always, KovraLockMode::off, KovraLockMode::trusted })
        if (rawValue(mode) == raw)
            return mode;
    return std::nullopt;
}

KovraLockIdleStep idleNetworkStep(KovraLockMode mode, bool trusted, std::optional<double> lostTrustAgo)
{
    switch (mode) {
    case KovraLockMode::off:
        return KovraLockIdleStep::stayUnlocked;
    case KovraLockMode::always:
        return KovraLockIdleStep::lock;
    case KovraLockMode::trusted:
        break;
    }
    if (trusted)
        return KovraLockIdleStep::stayUnlocked;
    if (lostTrustAgo && *lostTrustAgo < idleTrustGrace)
        return KovraLockIdleStep::waitForNetwork;
    return KovraLockIdleStep::lock;
}

std::string title(KovraLockMode mode)
{
    switch (mode) {
    case KovraLockMode::always:
        return "Always on";
    case KovraLockMode::off:
        return "Off";
    case KovraLockMode::trusted:
        return "Off on trusted networks";
    }
    return "Off";
}

std::string KovraLockPolicy::json() const
{
    try {
        auto list = nlohmann::json::array();
        for (const auto& n : networks) {
            nlohmann::json entry { { "id", n.id }, { "name", n.name }, { "kind", n.kind },
                { "subnets", n.subnets }, { "gatewayMACs", n.gatewayMACs } };
            if (n.ssid)
                entry["ssid"] = *n.ssid;
            list.push_back(std::move(entry));
        }
        // nlohmann's objects keep their keys sorted; dump() without indent is compact.
        return nlohmann::json { { "mode", rawValue(mode) }, { "networks", list } }.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        return nlohmann::json { { "mode", rawValue(mode) }, { "networks", nlohmann::json::array() } }.dump();
    }
}

std::optional<KovraLockPolicy> KovraLockPolicy::parse(const std::string& text)
{
    try {
        const auto doc = nlohmann::json::parse(text);
        const auto mode = lockModeFromRaw(doc.at("mode").get<std::string>());
        if (!mode)
            return std::nullopt;
        const auto& list = doc.at("networks");
        if (!list.is_array())
            return std::nullopt;
        KovraLockPolicy policy { *mode, {} };
        for (const auto& item : list) {
            KovraLockTrustedNetwork n;
            n.id = item.at("id").get<std::string>();
            n.name = item.at("name").get<std::string>();
            n.kind = item.at("kind").get<std::string>();
            n.subnets = texts(item.at("subnets"));
            for (const auto& mac : texts(item.at("gatewayMACs")))
                if (auto normal = KovraLockNet::normalizeMAC(mac); !normal.empty())
                    n.gatewayMACs.push_back(std::move(normal));
            if (const auto ssid = item.find("ssid"); ssid != item.end() && !ssid->is_null())
                n.ssid = ssid->get<std::string>();
            if (!n.gatewayMACs.empty() && !n.subnets.empty())
                policy.networks.push_back(std::move(n));
        }
        return policy;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

KovraLockPolicyStore& KovraLockPolicyStore::shared()
{
    static auto* store = new KovraLockPolicyStore(platform::Defaults::standard());
    return *store;
}

KovraLockPolicyStore::KovraLockPolicyStore(platform::Defaults defaults, std::function<std::int64_t()> nowMs)
    : defaults_(std::move(defaults))
    , nowMs_(nowMs ? std::move(nowMs) : [] {
        return std::int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
                                .count());
    })
{
    std::optional<KovraLockPolicy> stored;
    if (const auto text = defaults_.string(policyKey))
        stored = KovraLockPolicy::parse(*text);
    policy_ = stored.value_or(KovraLockPolicy {
        defaults_.boolValue(enabledKey) ? KovraLockMode::trusted : KovraLockMode::off, {} });
    defaults_.setBool(enabledKey, policy_.mode != KovraLockMode::off);
}

KovraLockPolicy KovraLockPolicyStore::policy() const
{
    std::lock_guard lock(mutex_);
    return policy_;
}

void KovraLockPolicyStore::setHooks(Hooks hooks)
{
    std::lock_guard lock(mutex_);
    hooks_ = std::move(hooks);
}

KovraLockPolicyStore::Hooks KovraLockPolicyStore::hooks() const
{
    std::lock_guard lock(mutex_);
    return hooks_;
}

void KovraLockPolicyStore::setMode(KovraLockMode mode)
{
    auto current = policy();
    if (current.mode == mode)
        return;
    current.mode = mode;
    commit(std::move(current), "mode set to " + title(mode));
}

void KovraLockPolicyStore::trust(const KovraLockTrustedNetwork& network)
{
    auto next = policy();
    const auto same = std::find_if(next.networks.begin(), next.networks.end(), [&](const auto& stored) {
        if (stored.id == network.id)
            return true;
        return std::any_of(stored.gatewayMACs.begin(), stored.gatewayMACs.end(), [&](const std::string& mac) {
            return std::find(network.gatewayMACs.begin(), network.gatewayMACs.end(), mac)
                != network.gatewayMACs.end();
        });
    });
    if (same != next.networks.end())
        *same = network;
    else
        next.networks.push_back(network);
    commit(std::move(next),
        "trusted " + network.name + " (" + joined(network.subnets) + ", router " + joined(network.gatewayMACs)
            + ")");
}

void KovraLockPolicyStore::remove(const std::string& id)
{
    auto next = policy();
    const auto first
        = std::find_if(next.networks.begin(), next.networks.end(), [&](const auto& n) { return n.id == id; });
    if (first == next.networks.end())
        return;
    const std::string name = first->name;
    std::erase_if(next.networks, [&](const auto& n) { return n.id == id; });
    commit(std::move(next), "removed " + name + " from trusted networks");
}

std::string KovraLockPolicyStore::applyFromSync(const std::string& text, std::int64_t remoteUpdatedAt)
{
    const std::int64_t local = defaults_.integer(updatedAtKey);
    const auto h = hooks();
    if (local < remoteUpdatedAt) {
        if (auto parsed = KovraLockPolicy::parse(text)) {
            const std::string line = "kovra lock: policy from the account (" + title(parsed->mode) + ", "
                + std::to_string(parsed->networks.size()) + " trusted network(s))";
            store(std::move(*parsed), remoteUpdatedAt);
            if (h.note)
                h.note(line);
            return "applied";
        }
        return "same";
    }
    if (remoteUpdatedAt < local && defaults_.contains(policyKey)) {
        if (h.sender)
            h.sender(policy().json(), local);
        return "pushed";
    }
    return "same";
}

void KovraLockPolicyStore::commit(KovraLockPolicy next, const std::string& why)
{
    const std::int64_t ts = nowMs_();
    const std::string json = next.json();
    store(std::move(next), ts);
    const auto h = hooks();
    if (h.note)
        h.note("kovra lock: " + why);
    if (h.sender)
        h.sender(json, ts);
}

void KovraLockPolicyStore::store(KovraLockPolicy next, std::int64_t ts)
{
    defaults_.setString(policyKey, next.json());
    defaults_.setInteger(updatedAtKey, ts);
    defaults_.setBool(enabledKey, next.mode != KovraLockMode::off);
    onMain([this, next = std::move(next)]() mutable {
        {
            std::lock_guard lock(mutex_);
            policy_ = std::move(next);
        }
        if (const auto h = hooks(); h.onChange)
            h.onChange();
    });
}

} // namespace kovra
