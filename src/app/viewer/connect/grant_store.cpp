#include "app/viewer/connect/grant_store.h"

#include "app/account/account_session.h"
#include "app/account/cloud_endpoints.h"
#include "app/account/device_identity.h"
#include "app/account/device_registry.h"
#include "app/shell/diag_log.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/support/json_fields.h"
#include "app/viewer/support/viewer_clock.h"
#include "platform/crypto.h"

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace kovra {
namespace {

std::string trimmedSpacesAndTabs(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::unique_ptr<GrantStore>& sharedSlot()
{
    static std::unique_ptr<GrantStore> slot;
    return slot;
}

std::optional<std::map<std::string, std::string>> decodeGrants(const std::string& text)
{
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [id, grant] : json.items())
        if (grant.is_string() && !id.empty() && !grant.get<std::string>().empty())
            out[id] = grant.get<std::string>();
    return out;
}

std::optional<std::vector<std::string>> decodeSecrets(const std::string& text)
{
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_array())
        return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : json)
        if (item.is_string() && std::find(out.begin(), out.end(), item.get<std::string>()) == out.end())
            out.push_back(item.get<std::string>());
    return out;
}

// A legacy record as the settings file holds it: a JSON text, or the map or list itself.
std::optional<std::string> legacyText(const platform::Defaults& defaults, const char* key)
{
    const auto value = defaults.value(key);
    if (!value)
        return std::nullopt;
    if (value->typeId() == QMetaType::QString)
        return value->toString().toStdString();
    if (value->typeId() == QMetaType::QVariantMap) {
        nlohmann::json object = nlohmann::json::object();
        const QVariantMap map = value->toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            if (it.value().typeId() == QMetaType::QString)
                object[it.key().toStdString()] = it.value().toString().toStdString();
        return object.dump();
    }
    if (value->canConvert<QStringList>()) {
        nlohmann::json array = nlohmann::json::array();
        for (const QString& item : value->toStringList())
            array.push_back(item.toStdString());
        return array.dump();
    }
    return std::nullopt;
}

// A usable "/pair/redeem" or "/pair/account" answer.
struct PairAnswer {
    std::string grant, deviceId, name, platform;
    std::optional<std::string> room;
};

std::optional<PairAnswer> usableAnswer(const CloudReply& reply)
{
    if (reply.status != 200)
        return std::nullopt;
    const auto json = nlohmann::json::parse(reply.body.toStdString(), nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    const auto grant = json.find("grant");
    const auto device = json.find("device");
    if (grant == json.end() || !grant->is_string() || grant->get<std::string>().empty()
        || device == json.end() || !device->is_object())
        return std::nullopt;
    const auto id = device->find("deviceId");
    if (id == device->end() || !id->is_string() || id->get<std::string>().empty())
        return std::nullopt;
    PairAnswer answer { grant->get<std::string>(), id->get<std::string>(), {}, {}, std::nullopt };
    for (const auto& [key, field] :
        { std::pair { "name", &answer.name }, { "platform", &answer.platform } }) {
        const auto it = device->find(key);
        if (it == device->end())
            continue;
        if (!it->is_string())
            return std::nullopt;
        *field = it->get<std::string>();
    }
    if (const auto room = device->find("room"); room != device->end()) {
        if (!room->is_string())
            return std::nullopt;
        answer.room = room->get<std::string>();
    }
    return answer;
}

// The whole grant record, said once stored: a viewer that quits before then loses what it won.
void writeGrantRecord(const GrantStore::Services& services, const std::map<std::string, std::string>& grants)
{
    if (services.write(GrantStore::kGrantsKey, nlohmann::json(grants).dump()) && services.log)
        services.log("grant: the grant records are stored (" + std::to_string(grants.size()) + " grant(s))");
}

std::string nameOrUnnamed(const std::string& name)
{
    return name.empty() ? "unnamed" : name;
}

} // namespace

GrantStore::Services GrantStore::Services::standard()
{
    Services s;
    s.read = [](const std::string& account) {
        return account::KeychainStore::shared().readResult(kService, account);
    };
    s.write = [](const std::string& account, const std::string& value) {
        return account::KeychainStore::shared().write(kService, account, value, "Kovra Desktop " + account);
    };
    s.defaults = platform::Defaults::standard();
    s.accountToken = [] { return account::accountTokenNow(); };
    s.viewerId = [] { return account::DeviceIdentity::id(); };
    s.viewerName = [] {
        const std::string name = viewerConnectServices().thisMacName();
        return name.empty() ? std::string("Mac") : name;
    };
    s.now = [] { return viewer::Clock::system().uptime(); };
    s.log = [](const std::string& line) { DiagLog::shared().log(line); };
    return s;
}

GrantStore::GrantStore(Services services)
    : services_(std::move(services))
{
    load();
    // A keyring that answers late (a slow start, a loaded machine) answers the next read: without
    // one, a grant won meanwhile would stay in memory and go with the process.
    recovered_ = viewer::NotificationCenter::shared().observe(account::KeychainBound::recovered, std::nullopt,
        [this](const viewer::Notification&) { readAgain(); });
}

void GrantStore::readAgain()
{
    if (grantsUnread_)
        loadGrants(false);
    if (pendingUnread_)
        loadPending(false);
}

GrantStore& GrantStore::shared()
{
    auto& slot = sharedSlot();
    if (!slot)
        slot = std::make_unique<GrantStore>(Services::standard());
    return *slot;
}

void GrantStore::replaceShared(std::unique_ptr<GrantStore> store)
{
    sharedSlot() = std::move(store);
}

std::string GrantStore::normalisedId(const std::string& deviceId)
{
    return QString::fromStdString(trimmedSpacesAndTabs(deviceId)).toLower().toStdString();
}

void GrantStore::log(const std::string& line) const
{
    if (services_.log)
        services_.log(line);
}

// ---- records ----------------------------------------------------------------------------------

void GrantStore::load()
{
    loadGrants(true);
    loadPending(true);
    const auto removed = legacyText(services_.defaults, kRemovedKey);
    if (const auto list = removed ? decodeSecrets(*removed) : std::nullopt)
        removed_ = std::set<std::string>(list->begin(), list->end());
}

void GrantStore::loadGrants(bool atCreation)
{
    const account::ItemRead read = services_.read(kGrantsKey);
    if (read.status == platform::KeychainStatus::success && read.value) {
        grants_ = decodeGrants(*read.value).value_or(std::map<std::string, std::string> {});
    } else if (read.status == platform::KeychainStatus::itemNotFound) {
        grants_.clear();
        // Carried over once from the settings file: into the keyring, then out of the settings.
        if (const auto legacy = legacyText(services_.defaults, kGrantsKey)) {
            grants_ = decodeGrants(*legacy).value_or(std::map<std::string, std::string> {});
            if (services_.write(kGrantsKey, nlohmann::json(grants_).dump())) {
                services_.defaults.remove(kGrantsKey);
                log("grant: carried " + std::to_string(grants_.size())
                    + " grant(s) from the settings file into the keyring");
            }
        }
    } else {
        // Locked or not answering: not "empty". Nothing is written before a good read.
        grantsUnread_ = true;
        grantsUnreadStatus_ = read.status;
        noteUnread(read.status);
        return;
    }
    if (!atCreation) {
        for (const GrantEdit& edit : grantEdits_) {
            if (edit.grant)
                grants_[edit.id] = *edit.grant;
            else
                grants_.erase(edit.id);
        }
    }
    const bool hadEdits = !grantEdits_.empty();
    grantEdits_.clear();
    grantsUnread_ = false;
    if (hadEdits)
        writeGrantRecord(services_, grants_);
}

std::string GrantStore::missingGrantText(const std::string& deviceId) const
{
    if (grantsUnread_ && grantsUnreadStatus_ == platform::KeychainStatus::notAvailable)
        return "no keyring answers on this desktop, so the grant for " + deviceId
            + " cannot be read; start the desktop's keyring (Secret Service) and open it again";
    if (grantsUnread_)
        return "the keyring that holds this computer's grants is locked or not answering; unlock it (the "
               "desktop's passwords and keys) and open "
            + deviceId + " again";
    return "this install holds no grant for " + deviceId + "; pair it by its code first";
}

void GrantStore::noteUnread(int status)
{
    if (unreadLogged_)
        return;
    unreadLogged_ = true;
    log("grant: the keyring did not give the grant records (status " + std::to_string(status)
        + "); changes stay in memory and nothing is written until a read succeeds");
}

void GrantStore::loadPending(bool atCreation)
{
    const account::ItemRead read = services_.read(kPendingKey);
    if (read.status == platform::KeychainStatus::success && read.value) {
        pending_ = decodeSecrets(*read.value).value_or(std::vector<std::string> {});
    } else if (read.status == platform::KeychainStatus::itemNotFound) {
        pending_.clear();
        if (const auto legacy = legacyText(services_.defaults, kPendingKey)) {
            pending_ = decodeSecrets(*legacy).value_or(std::vector<std::string> {});
            if (services_.write(kPendingKey, nlohmann::json(pending_).dump()))
                services_.defaults.remove(kPendingKey);
        }
    } else {
        pendingUnread_ = true;
        noteUnread(read.status);
        return;
    }
    if (!atCreation) {
        for (const PendingEdit& edit : pendingEdits_) {
            std::erase(pending_, edit.secret);
            if (edit.add)
                pending_.push_back(edit.secret);
        }
        while (pending_.size() > kPendingCap)
            pending_.erase(pending_.begin());
    }
    const bool hadEdits = !pendingEdits_.empty();
    pendingEdits_.clear();
    pendingUnread_ = false;
    if (hadEdits)
        services_.write(kPendingKey, nlohmann::json(pending_).dump());
}

void GrantStore::saveGrants()
{
    if (grantsUnread_) {
        loadGrants(false); // a good read replays the edits and writes the merged record
        return;
    }
    writeGrantRecord(services_, grants_);
}

void GrantStore::savePending()
{
    if (pendingUnread_) {
        loadPending(false);
        return;
    }
    services_.write(kPendingKey, nlohmann::json(pending_).dump());
}

void GrantStore::saveRemoved()
{
    services_.defaults.setString(kRemovedKey, nlohmann::json(removed_).dump());
}

std::optional<std::string> GrantStore::grant(const std::string& deviceId) const
{
    const auto it = grants_.find(normalisedId(deviceId));
    if (it == grants_.end())
        return std::nullopt;
    return it->second;
}

void GrantStore::set(const std::string& grant, const std::string& deviceId)
{
    const std::string id = normalisedId(deviceId);
    if (id.empty() || grant.empty())
        return;
    if (removed_.erase(id))
        saveRemoved();
    if (const auto it = grants_.find(id); it != grants_.end() && it->second == grant)
        return;
    grants_[id] = grant;
    if (grantsUnread_)
        grantEdits_.push_back({ id, grant });
    saveGrants();
}

void GrantStore::remove(const std::string& deviceId)
{
    const std::string id = normalisedId(deviceId);
    if (grants_.erase(id)) {
        if (grantsUnread_)
            grantEdits_.push_back({ id, std::nullopt });
        saveGrants();
    } else if (grantsUnread_) {
        // The stored record may hold a grant for it that memory does not know yet.
        grantEdits_.push_back({ id, std::nullopt });
        saveGrants();
    }
    if (removed_.insert(id).second)
        saveRemoved();
}

void GrantStore::queueSecret(const std::string& secret)
{
    pending_.push_back(secret);
    if (pendingUnread_)
        pendingEdits_.push_back({ true, secret });
    if (pending_.size() > kPendingCap) {
        pending_.erase(pending_.begin());
        log("grant: pairing queue full — dropped the oldest queued pairing (" + std::to_string(kPendingCap)
            + " kept)");
    }
    savePending();
}

void GrantStore::dropSecret(const std::string& secret)
{
    if (std::find(pending_.begin(), pending_.end(), secret) == pending_.end())
        return;
    std::erase(pending_, secret);
    if (pendingUnread_)
        pendingEdits_.push_back({ false, secret });
    savePending();
}

// ---- pairing service --------------------------------------------------------------------------

QCoro::Task<std::optional<GrantStore::RedeemedDevice>> GrantStore::redeem(std::string pairingSecret)
{
    const std::string secret = trimmedSpacesAndTabs(pairingSecret);
    if (secret.empty())
        co_return std::nullopt;
    const CloudEndpoints endpoints = CloudEndpoints::current();
    const auto url = endpoints.pairingUrl("/pair/redeem");
    if (!url)
        co_return std::nullopt;
    QNetworkRequest request = endpoints.jsonRequest(*url, std::chrono::milliseconds(6000));
    if (const auto token = services_.accountToken())
        request.setRawHeader("X-Kovra-Account", QByteArray::fromStdString(*token));
    // Only the pairing id travels; the secret itself never leaves this computer. This computer's
    // name goes with it, so the grant's record names the device the host will see.
    nlohmann::json fields { { "pairing", LanHint::pairingID(secret) } };
    if (const std::string name = services_.viewerName ? services_.viewerName() : std::string(); !name.empty())
        fields["viewerName"] = name;
    const QByteArray body = QByteArray::fromStdString(fields.dump());
    const auto sending = sendCloudRequest(request, body);
    const CloudReply reply = co_await sending;
    const auto answer = usableAnswer(reply);
    if (!answer)
        co_return std::nullopt;
    RedeemedDevice device { answer->deviceId, answer->name, answer->platform,
        answer->room.value_or("kovra-" + answer->deviceId), answer->grant };
    set(device.grant, device.deviceId);
    dropSecret(secret);
    log("grant: redeemed " + device.deviceId + " (" + nameOrUnnamed(device.name) + ") from pasted pairing");
    co_return device;
}

QCoro::Task<std::optional<GrantStore::RedeemedDevice>> GrantStore::redeemOrQueue(std::string pairingSecret)
{
    const auto redeeming = redeem(pairingSecret);
    if (auto device = co_await redeeming)
        co_return device;
    const std::string secret = trimmedSpacesAndTabs(pairingSecret);
    if (!secret.empty() && std::find(pending_.begin(), pending_.end(), secret) == pending_.end()) {
        queueSecret(secret);
        log("grant: pairing not redeemable yet (host offline?) — queued for retry");
    }
    co_return std::nullopt;
}

QCoro::Task<bool> GrantStore::retryPending()
{
    // A record that could not be read is asked again at every roster fetch.
    if (grantsUnread_)
        loadGrants(false);
    if (pendingUnread_)
        loadPending(false);
    const std::vector<std::string> copy = pending_;
    bool any = false;
    for (const std::string& secret : copy) {
        const auto redeeming = redeem(secret);
        if (co_await redeeming)
            any = true;
    }
    co_return any;
}

QCoro::Task<std::optional<GrantStore::RedeemedDevice>> GrantStore::redeemByAccount(std::string deviceId)
{
    const auto token = services_.accountToken();
    if (deviceId.empty() || !token)
        co_return std::nullopt;
    const CloudEndpoints endpoints = CloudEndpoints::current();
    const auto url = endpoints.pairingUrl("/pair/account");
    if (!url)
        co_return std::nullopt;
    QNetworkRequest request = endpoints.jsonRequest(*url, std::chrono::milliseconds(8000));
    request.setRawHeader("X-Kovra-Account", QByteArray::fromStdString(*token));
    const QByteArray body = QByteArray::fromStdString(nlohmann::json { { "deviceId", deviceId },
        { "viewerId", services_.viewerId() },
        { "viewerName", services_.viewerName() } }.dump());
    const auto sending = sendCloudRequest(request, body);
    const CloudReply reply = co_await sending;
    if (reply.status < 0 && reply.error != QNetworkReply::NoError) {
        log("account-pairing: /pair/account unreachable for " + deviceId
            + " — will retry on a later refresh");
        co_return std::nullopt;
    }
    if (reply.status == 200) {
        const auto answer = usableAnswer(reply);
        if (!answer) {
            log("account-pairing: 200 but the body did not carry a usable grant for " + deviceId);
            co_return std::nullopt;
        }
        RedeemedDevice device { answer->deviceId, answer->name, answer->platform,
            answer->room && !answer->room->empty() ? *answer->room : "kovra-" + answer->deviceId,
            answer->grant };
        set(device.grant, device.deviceId);
        log("account-pairing: minted a grant for " + device.deviceId + " (" + nameOrUnnamed(device.name)
            + ") from account ownership — nothing to scan");
        co_return device;
    }
    std::string why = "unexpected status";
    if (reply.status == 401)
        why = "our request credential was rejected";
    else if (reply.status == 403)
        why = "the device's owner has the opt-in OFF, or this computer was revoked (cleared only by re-allowing, "
              "or "
              "scanning that device's QR)";
    else if (reply.status == 404)
        why = "this account does not own that device; the two are probably signed in to DIFFERENT accounts";
    log("account-pairing: /pair/account -> " + std::to_string(reply.status) + " for " + deviceId + ": "
        + why);
    co_return std::nullopt;
}

QCoro::Task<bool> GrantStore::sweepAccountPairing(
    std::vector<ViewerDevice> devices, std::optional<std::set<std::string>> grantBacked)
{
    if (!services_.accountToken()) {
        log("account-pairing: skipped — not signed in, or the stored token has expired (Settings may still "
            "name the account; an expired identity cannot list or mint)");
        co_return false;
    }
    if (acctSweepInFlight_)
        co_return false;
    acctSweepInFlight_ = true;
    std::vector<ViewerDevice> candidates;
    for (const ViewerDevice& d : devices)
        if (d.accountPairing && !d.deviceId.empty())
            candidates.push_back(d);
    if (candidates.empty()) {
        std::string names;
        for (const ViewerDevice& d : devices)
            names += (names.empty() ? "" : ", ") + (d.name.empty() ? d.deviceId : d.name);
        log("account-pairing: no opted-in device in this account's registry — "
            + std::to_string(devices.size()) + " visible [" + names
            + "]. Either each host's own toggle is off, or this computer is signed in to a DIFFERENT account.");
        acctSweepInFlight_ = false;
        co_return false;
    }
    bool minted = false;
    for (const ViewerDevice& d : candidates) {
        const std::string id = d.deviceId;
        if (removed_.count(normalisedId(id)))
            continue;
        if (grant(id)) {
            if (!grantBacked || grantBacked->count(id))
                continue;
            log("account-pairing: held grant for " + id
                + " no longer resolves server-side (revoked, or its pairing was reset) — dropping and "
                  "re-minting");
            remove(id);
            removed_.erase(normalisedId(id));
            saveRemoved();
        }
        if (const auto it = acctRefusals_.find(id);
            it != acctRefusals_.end() && services_.now() - it->second < kRefusalHold)
            continue;
        const auto asking = redeemByAccount(id);
        if (co_await asking) {
            acctRefusals_.erase(id);
            minted = true;
        } else {
            acctRefusals_[id] = services_.now();
        }
    }
    acctSweepInFlight_ = false;
    co_return minted;
}

namespace LanGrantHash {
std::string of(const std::string& grant)
{
    return QByteArray::fromStdString(platform::crypto::sha256(grant)).toHex().toStdString();
}
std::optional<std::string> forDevice(const std::string& deviceId)
{
    const auto grant = GrantStore::shared().grant(deviceId);
    return grant ? std::optional(of(*grant)) : std::nullopt;
}
} // namespace LanGrantHash

} // namespace kovra
