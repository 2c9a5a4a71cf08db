#include "app/account/device_identity.h"

#include "app/account/lan_auth.h"
#include "app/shell/diag_log.h"
#include "platform/crypto.h"
#include "platform/system_info.h"

#include <QUuid>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace kovra::account {

namespace {

std::optional<std::string> nonEmpty(const std::optional<std::string>& text)
{
    if (text && !text->empty())
        return text;
    return std::nullopt;
}

// One lock for every read-decide-write of the id and the install key, so two threads never mint
// two identities.
std::mutex& identityLock()
{
    static std::mutex lock;
    return lock;
}

std::string newID()
{
    return QUuid::createUuid().toString(QUuid::Id128).left(12).toLower().toStdString();
}

std::string installKeyLocked(const platform::Defaults& defaults)
{
    if (auto key = defaults.string(DeviceIdentity::kInstallKey); key && !key->empty())
        return *key;
    const std::string key = platform::crypto::base64Url(platform::crypto::randomBytes(32));
    if (!defaults.setString(DeviceIdentity::kInstallKey, key))
        DiagLog::shared().log("device-identity: could not store the new install key in the settings");
    return key;
}

// The first eight characters and an ellipsis, as the clone line shows a machine id.
std::string shortened(const std::string& text)
{
    return text.substr(0, 8) + "\u2026";
}

} // namespace

CloneGuard::Decision CloneGuard::decide(const std::optional<std::string>& storedID,
    const std::optional<std::string>& mintedOn, const std::optional<std::string>& hardware)
{
    const auto stored = nonEmpty(storedID);
    const auto minted = nonEmpty(mintedOn);
    const auto current = nonEmpty(hardware);
    if (minted && current && *minted != *current)
        return Decision::regenerate;
    if (!stored)
        return Decision::mint;
    if (!current)
        return Decision::keep;
    if (!minted)
        return Decision::recordHardware;
    return Decision::keep;
}

namespace DeviceIdentity {

Context Context::standard()
{
    Context context(platform::Defaults::standard());
    context.hardwareUUID = [] { return DeviceIdentity::hardwareUUID(); };
    context.log = [](const std::string& line) { DiagLog::shared().log(line); };
    context.renewLanSecret = [] {
        LanAuth::rotate(platform::Defaults::standard(), LanAuth::mirrorFile(),
            [](const std::string& line) { DiagLog::shared().log(line); });
    };
    return context;
}

namespace {
std::atomic<bool> renewed { false };
} // namespace

bool renewedThisRun()
{
    return renewed.load();
}

std::string id()
{
    return id(Context::standard());
}

std::string id(const Context& context)
{
    std::lock_guard guard(identityLock());
    const auto hardware = context.hardwareUUID ? nonEmpty(context.hardwareUUID()) : std::nullopt;
    // Only a well-formed id counts as stored; anything else is made anew.
    auto stored = context.defaults.string(kDeviceId);
    if (stored && stored->size() != 12)
        stored.reset();
    const auto mintedOn = context.defaults.string(kMintedOn);
    const auto decision = CloneGuard::decide(stored, mintedOn, hardware);
    if (!hardware) {
        static std::atomic<bool> said { false };
        if (!said.exchange(true) && context.log)
            context.log("device-identity: no machine id (/etc/machine-id) here, so the clone check cannot "
                        "run; the device id is kept as it is");
    }
    switch (decision) {
    case CloneGuard::Decision::keep:
        return *stored;
    case CloneGuard::Decision::recordHardware:
        context.defaults.setString(kMintedOn, *hardware);
        return *stored;
    case CloneGuard::Decision::regenerate:
        if (context.log)
            context.log("device-identity: hardware UUID changed (" + shortened(*mintedOn) + " \u2192 "
                + shortened(*hardware)
                + "): clone detected, regenerating id + install key + Wi-Fi pairing secret");
        if (context.renewLanSecret)
            context.renewLanSecret();
        renewed = true;
        [[fallthrough]];
    case CloneGuard::Decision::mint:
        break;
    }
    const std::string made = newID();
    context.defaults.setString(kDeviceId, made);
    if (hardware)
        context.defaults.setString(kMintedOn, *hardware);
    context.defaults.remove(kInstallKey);
    return made;
}

std::string installKey()
{
    return installKey(platform::Defaults::standard());
}

std::string installKey(const platform::Defaults& defaults)
{
    std::lock_guard guard(identityLock());
    return installKeyLocked(defaults);
}

std::optional<std::string> hardwareUUID()
{
    return platform::SystemInfo().machineId();
}

std::optional<std::string> boardID()
{
    return platform::SystemInfo().dmiProductName();
}

std::optional<std::string> readProductName()
{
    return platform::SystemInfo().dmiProductFamily();
}

std::optional<std::string> cachedModel()
{
    static const std::optional<std::string> model = [] {
        auto name = readProductName();
        DiagLog::shared().log(
            "device-model: " + name.value_or("(none)") + " [board " + boardID().value_or("?") + "]");
        return name;
    }();
    return model;
}

} // namespace DeviceIdentity

} // namespace kovra::account
