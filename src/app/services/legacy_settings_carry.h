// Carries the settings of the app's former identifier ("com.morvith.kovramymac.mac", a settings
// suite beside the app's own) over once: only what the current settings lack, never identities,
// secrets or one install's bookkeeping, with keys that name the old device id renamed to the new.
#pragma once

#include "platform/defaults.h"

#include <QVariantMap>

#include <optional>
#include <string>

namespace kovra::LegacySettingsCarry {

inline constexpr const char* kLegacyID = "com.morvith.kovramymac.mac";
inline constexpr const char* kFlag = "legacy_settings_carried_v1";

/// What to write into the current settings, from the legacy and current contents. Pure.
QVariantMap plan(const QVariantMap& old, const QVariantMap& current);
/// Once per install (the flag): writes the plan into `defaults` and returns how many settings it
/// carried. Nothing when `bundleID` is the legacy identifier itself.
int carryOnce(const platform::Defaults& defaults, const std::optional<platform::Defaults>& legacy,
    const std::optional<std::string>& bundleID);

} // namespace kovra::LegacySettingsCarry
