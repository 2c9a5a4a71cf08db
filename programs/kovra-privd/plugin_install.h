// Installing the "Kovra Mic" plug-in bundle as root: the client's bundle is copied (no links,
// devices or hard links) into a staging folder beside the installed one, the staged copy is the
// one verified (a signed manifest of every file's SHA-256), owned by root and set to 0755 in
// process, then renamed into place. One lock serialises the three methods.
#pragma once

#include "tunnel_ops.h"

#include <filesystem>
#include <mutex>
#include <string>

namespace kovra::privd {

struct PluginSetup {
    std::filesystem::path folder; ///< <prefix>/lib/kovra-desktop/HAL
    std::filesystem::path soundConfig; ///< the sound server's snippet that makes "Kovra Mic"
    std::string key; ///< Ed25519 public key, 32 raw bytes
};

inline constexpr const char* kBundleName = "KovraMicPlugin.driver";
inline constexpr const char* kManifest = "Contents/manifest";
inline constexpr const char* kRestartText
    = "audio daemon not restarted (no audio server on Linux loads this plug-in)";

/// Whether the bundle at `bundle` holds exactly the files its signed manifest lists, each with its
/// SHA-256, and no link or other special file. Read by path: call it on a folder only root writes.
bool bundleVerifies(const std::filesystem::path& bundle, const std::string& key);

class PluginInstaller {
public:
    explicit PluginInstaller(PluginSetup setup);
    Answer install(const std::string& sourcePath);
    Answer uninstall();
    Answer status();

private:
    std::filesystem::path installed() const { return setup_.folder / kBundleName; }
    std::filesystem::path staging() const { return setup_.folder / ".KovraMicPlugin.incoming"; }
    PluginSetup setup_;
    std::mutex mutex_;
};

} // namespace kovra::privd
