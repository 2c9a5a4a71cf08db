// The install folder as a bundle: "bin/kovra-desktop", "share/kovra-desktop/bundle.info" (its
// identifier, version, build and executable as KEY=VALUE lines) and, for a signed release,
// "share/kovra-desktop/SIGNATURE" (the signed manifest of every file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kovra::update {

inline constexpr const char* kBundleInfoPath = "share/kovra-desktop/bundle.info";
inline constexpr const char* kManifestPath = "share/kovra-desktop/SIGNATURE";
inline constexpr const char* kBundleIdentifier = "com.ostrel.kovradesktop";

struct BundleInfo {
    std::string identifier; ///< CFBundleIdentifier
    std::string shortVersion; ///< CFBundleShortVersionString
    std::string version; ///< CFBundleVersion (the build)
    std::string executable; ///< CFBundleExecutable
};

/// The bundle information of the install folder `bundle`; none when the file is missing.
std::optional<BundleInfo> readBundleInfo(const std::filesystem::path& bundle);

/// The install folder of the running program: the folder above the executable's own folder.
std::filesystem::path runningBundlePath();

/// A version and build as the updater compares them.
struct VersionAndBuild {
    std::string version;
    std::int64_t build = 0;
};

/// Reads a build text as a decimal integer: 0 when it is not one ("dev", "1.2").
std::int64_t buildNumber(const std::string& text);

/// The version and build texts the running program goes by: the bundle's when its bundle
/// information names a version, else the built-in ones. One source for what `--version`, the
/// launch line and the About window show and what the updater compares.
struct ShownVersion {
    std::string version;
    std::string build;
};
ShownVersion shownVersion(
    const std::filesystem::path& bundle, const std::string& builtInVersion, const std::string& builtInBuild);

/// `shownVersion` as the updater compares it ("0" and 0 when empty or not a number).
VersionAndBuild currentVersion(
    const std::filesystem::path& bundle, const std::string& builtInVersion, const std::string& builtInBuild);

} // namespace kovra::update
