// The client of the maker's feedback service: the report ("/report") with its reference code, and
// the snapshot upload ("/screenshot") with one retry, on the cloud services' base setting. Settings
// and calls are for the main thread; the calls are coroutines that never block it. Neither the
// ingest key nor the contact address is ever logged.
#pragma once

#include "app/account/account_seams.h"
#include "platform/defaults.h"

#include <QByteArray>
#include <QColor>
#include <QString>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::feedback {

enum class FeedbackIntent { idea, bug, praise };
/// "idea", "bug", "praise".
std::string_view intentWord(FeedbackIntent intent);
std::optional<FeedbackIntent> intentFromWord(std::string_view word);

/// Why a snapshot upload failed.
struct ScreenshotUploadError {
    enum class Kind { badStatus, network, noScreenshotID, appKeyMissing };
    Kind kind = Kind::badStatus;
    int status = 0; ///< badStatus: the HTTP status, 0 for a reply that was not HTTP
    std::string description; ///< network: the failure's text
    /// "HTTP 404", "network error (…)", …
    std::string summary() const;
    bool operator==(const ScreenshotUploadError&) const = default;
};

/// The snapshot's URL, or why it did not upload.
struct ScreenshotUpload {
    std::optional<std::string> url;
    std::optional<ScreenshotUploadError> error;
};

namespace Feedback {

/// "kovra-desktop" once the launch set it; empty before.
std::string& appKey();
/// The feedback service's ingest key (a setting, 40 lower-case hex characters). Never logged.
std::string& ingestKey();
/// The settings key of the ingest key, and its built-in value.
inline constexpr const char* kIngestKeySetting = "feedback.ingestKey";
/// The maker's ingest key, the setting's value when none is stored (it ships in every copy).
inline constexpr const char* kBuiltInIngestKey = "3f9a1c7e52b04d8e96a1f0c3b7d2e5a4c8f61b09";
std::string ingestKeySetting(const platform::Defaults& defaults);
std::string& productName();
std::string& version();
std::string& build();
/// The account's address, kept current by the account session (one copy, in the account layer).
std::string contactEmail();
/// The form's accent; none: the system's.
std::optional<QColor>& accentColor();
/// The wait before a second snapshot post (0.7 s; tests shorten it).
std::chrono::milliseconds& retryWait();

/// Sends the report; the service's reference code, or none when it was not taken.
QCoro::Task<std::optional<std::string>> send(FeedbackIntent intent, std::string message, std::string contact,
    std::string screenshotURL, std::optional<std::string> screenshotError);
/// Uploads a snapshot (prepared first), retrying once as the first failure calls for.
QCoro::Task<ScreenshotUpload> uploadScreenshotResult(QByteArray bytes, QString contentType);

/// JPEG bytes within the limits (1,600 px long edge and 1,500,000 bytes by default), the given
/// bytes when they already fit as JPEG, or none when they are not a picture.
std::optional<QByteArray> preparedScreenshot(const QByteArray& bytes,
    std::optional<int> maxLongEdge = std::nullopt, std::optional<int> maxBytes = std::nullopt);
/// The stored keys read in order (the account layer keeps the rule; the session sets the address).
using account::Feedback::contactEmailDefaultsKeys;
using account::Feedback::resolveContactEmail;

/// The report's body object.
nlohmann::json report(FeedbackIntent intent, const std::string& message, const std::string& contact,
    const std::string& screenshotURL, const std::optional<std::string>& screenshotError);
/// 0 nominal … 3 critical, from the thermal zones under `root` and their trip points.
int thermalState(const std::filesystem::path& root = "/sys/class/thermal");

} // namespace Feedback

} // namespace kovra::feedback
