// The account's preference document as the pull reads it, and the pull's two decisions that are
// its own (the colour scheme and this device's private tunnel intent); pure.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace kovra {

struct PrefsDocument {
    std::string tileLayout; ///< "" when absent or not a text
    std::int64_t tileLayoutUpdatedAt = 0;
    std::string lockPolicy;
    std::int64_t lockPolicyUpdatedAt = 0;
    std::string theme; ///< "" when absent or not a text: no scheme
    std::int64_t themeUpdatedAt = 0;
    /// This device's entry under "devices": its "anywhere" (none when absent or not a Bool) and
    /// its stamp; none when the document has no object for this device.
    struct Device {
        std::optional<bool> anywhere;
        std::int64_t updatedAt = 0;
    };
    std::optional<Device> device;

    /// Reads `document` (anything but an object reads as empty); stamps as 64-bit integers.
    static PrefsDocument read(const nlohmann::json& document, const std::string& deviceId);
};

/// The scheme to take: the document's, when it names one and its stamp is newer than `localStamp`.
std::optional<std::string> themeToTake(const PrefsDocument& document, std::int64_t localStamp);
/// The intent to take: this device's, when it is a Bool and its stamp is newer than `localStamp`.
std::optional<bool> intentToTake(const PrefsDocument& document, std::int64_t localStamp);

/// The bodies of the pushes.
nlohmann::json tileLayoutBody(const std::string& layout, std::int64_t stamp);
nlohmann::json lockPolicyBody(const std::string& policy, std::int64_t stamp);
nlohmann::json themeBody(const std::string& schemeId, std::int64_t stamp);
nlohmann::json deviceStateBody(const std::string& deviceId, bool anywhere, std::int64_t stamp);

} // namespace kovra
