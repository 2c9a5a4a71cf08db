// How the local media server gets its API key and secret (an owner-only key file, else its
// environment), and the owner-only atomic writer the host uses for its private files.
#pragma once

#include "platform/process_runner.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kovra {

class ServerKeyFile {
public:
    struct LaunchInputs {
        /// "--key-file" and the file's path, or nothing.
        std::vector<std::string> arguments;
        /// The child's whole environment; absent when it keeps ours.
        std::optional<platform::Environment> environment;
        /// "key-file" or "env".
        std::string via;
    };
    using LogLine = std::function<void(const std::string&)>;

    /// The app's Application Support folder.
    static std::filesystem::path directory();

    /// Replaces `to` atomically with exactly `bytes`, mode 0600, whatever the umask: missing
    /// folders are made 0700, the data is synced before the rename and the folder after it.
    /// Throws std::system_error (naming the failed call) and leaves no temporary file behind.
    static void writePrivate(std::string_view bytes, const std::filesystem::path& to);
    /// The permission bits of `file`; absent when its attributes cannot be read.
    static std::optional<unsigned> mode(const std::filesystem::path& file);
    /// Non-empty and only ASCII letters, digits, "-" and "_".
    static bool isYAMLSafe(std::string_view text);

    /// The key-file way when the key and secret are plain and the file comes out owner-only,
    /// else `baseEnvironment` plus ZADIVUR_KEYS="<key>: <secret>". Each fallback logs one line.
    /// Never throws.
    static LaunchInputs launchInputs(std::string_view key, std::string_view secret,
        const std::filesystem::path& file, const platform::Environment& baseEnvironment, const LogLine& log);
};

} // namespace kovra
