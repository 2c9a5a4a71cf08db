// This computer's lasting identity: the device id it hosts and registers under, the install key
// it proves itself with, their short human forms, and the clone guard that renews them when the
// app's settings turn up on other hardware (the systemd machine id stands for the hardware).
#pragma once

#include "app/account/device_codes.h"
#include "platform/defaults.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::account {

namespace CloneGuard {
enum class Decision { keep, recordHardware, mint, regenerate };
/// Pure: whether a stored id still belongs to this hardware. Empty strings count as none.
Decision decide(const std::optional<std::string>& storedID, const std::optional<std::string>& mintedOn,
    const std::optional<std::string>& hardware);
} // namespace CloneGuard

namespace DeviceIdentity {

inline constexpr const char* kDeviceId = "device_id_v1";
inline constexpr const char* kMintedOn = "device_id_hw_v1";
inline constexpr const char* kInstallKey = "install_key_v1";

/// Where the identity lives and what it reads; `standard()` is the app's own.
struct Context {
    explicit Context(platform::Defaults settings)
        : defaults(std::move(settings))
    {
    }
    platform::Defaults defaults;
    std::function<std::optional<std::string>()> hardwareUUID;
    std::function<void(const std::string&)> log;
    /// Replaces the LAN pairing secret with a fresh one (stored and mirrored); called on a clone.
    std::function<void()> renewLanSecret;
    static Context standard();
};

/// The device id (12 lower-case hex characters), minted, recorded or regenerated as the clone guard
/// decides. Never empty. Read, decision and write happen under one process-wide mutex.
std::string id();
std::string id(const Context& context);
/// Whether the clone guard renewed the identity in this process (a new machine id under stored
/// settings): the reconnect checklist says so on its sign-in and pairing rows.
bool renewedThisRun();
/// The install key (43 characters of base64url), made and stored when absent or empty, under the
/// same mutex as the id.
std::string installKey();
std::string installKey(const platform::Defaults& defaults);

/// The systemd machine id, none where there is none (the clone check cannot run then).
std::optional<std::string> hardwareUUID();
/// DMI product name, none when unreadable.
std::optional<std::string> boardID();
/// DMI product family (else version), none when unreadable.
std::optional<std::string> readProductName();
/// The product name as the registration sends it: read once per process, which logs
/// "device-model: <name or (none)> [board <board id or ?>]".
std::optional<std::string> cachedModel();

} // namespace DeviceIdentity

} // namespace kovra::account
