// The update feed's record and the version rules the check applies to it.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <string>

namespace kovra::update {

/// One feed record ("<feed base>/<app key>/appcast.json").
struct Appcast {
    std::string version;
    std::int64_t build = 0;
    std::string url; ///< https (http only where plain test traffic is allowed)
    std::string sha256; ///< 64 characters, lower case
    /// "min_macos": the other system's oldest version for this build; read, never applied here.
    std::optional<std::string> minMacOS;
    std::optional<std::string> notes;
    std::optional<std::string> notesURL;
    bool critical = false;
};

/// The record in a feed body; none when the body is not a JSON object or a required key fails
/// ("version", an https "url", a "sha256" of 64 characters once lower-cased). `allowPlain` also
/// takes http URLs (loopback tests).
std::optional<Appcast> parseAppcast(const QByteArray& body, bool allowPlain);

/// -1 when `a` is older than `b`, 1 when newer, 0 when the same: dotted pieces read as integers
/// (a piece that is not one counts 0), missing pieces 0 ("1.10" > "1.9", "2" == "2.0.0").
int compareVersions(const std::string& a, const std::string& b);

/// Whether the running system version `running` is at least `required`, on their first three
/// numbers.
bool osAtLeast(const std::string& required, const std::string& running);

/// The local time as "h:mma", lower-cased ("3:07pm").
std::string timeStamp();

} // namespace kovra::update
