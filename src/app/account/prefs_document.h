// The account's preference document as the pull reads it, and the pull's two decisions that are
// its own (the colour scheme and this device's private tunnel intent); pure.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace kovra {

/// Stamps in milliseconds since 1970, as the document and the tile layout store keep them. Adding
/// one never wraps; a number from a document is clamped into range and a non-finite one reads as
/// absent.
namespace TileStamp {
std::int64_t next(std::int64_t stamp);
std::optional<std::int64_t> fromNumber(double value);
/// A document's stamp: whole numbers clamped into 64 bits, fractions truncated, anything else
/// (absent, non-finite, not a number, not an object) 0.
std::int64_t fromDocument(const nlohmann::json& document, const char* key);
} // namespace TileStamp

namespace rail {
/// This device's private tunnel intent and its stamp: the tunnel controller's settings, which the
/// document's entry for this device carries.
inline constexpr const char* kIntentKey = "anywhereIntent";
inline constexpr const char* kIntentStampKey = "anywhereIntentUpdatedAt";
} // namespace rail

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
