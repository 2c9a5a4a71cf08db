#include "app/account/server_key_file.h"

#include "platform/atomic_file.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra {

std::filesystem::path ServerKeyFile::directory()
{
    return platform::Paths::applicationSupport();
}

void ServerKeyFile::writePrivate(std::string_view bytes, const std::filesystem::path& to)
{
    // Missing folders are made owner-only on the way (a failure names the step: "mkdir: …").
    std::string failure;
    if (!platform::writeFileAtomically(to, bytes, &failure))
        throw std::system_error(errno, std::generic_category(), failure);
}

std::optional<unsigned> ServerKeyFile::mode(const std::filesystem::path& file)
{
    struct stat info { };
    if (::stat(file.c_str(), &info) != 0)
        return std::nullopt;
    return static_cast<unsigned>(info.st_mode & 07777);
}

bool ServerKeyFile::isYAMLSafe(std::string_view text)
{
    if (text.empty())
        return false;
    for (const char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '-' || c == '_';
        if (!plain)
            return false;
    }
    return true;
}

ServerKeyFile::LaunchInputs ServerKeyFile::launchInputs(std::string_view key, std::string_view secret,
    const std::filesystem::path& file, const platform::Environment& baseEnvironment, const LogLine& log)
{
    const auto say = [&](const std::string& line) {
        if (log)
            log(line);
    };
    const auto viaEnvironment = [&] {
        platform::Environment environment = baseEnvironment;
        environment["ZADIVUR_KEYS"] = std::string(key) + ": " + std::string(secret);
        return LaunchInputs { {}, std::move(environment), "env" };
    };
    if (!isYAMLSafe(key) || !isYAMLSafe(secret)) {
        say("server keys: secret is not plain URL-safe base64; using the environment instead of a key file");
        return viaEnvironment();
    }
    try {
        writePrivate(std::string(key) + ": \"" + std::string(secret) + "\"\n", file);
    } catch (const std::exception& error) {
        say("server keys: could not write " + file.filename().string() + " (" + error.what()
            + "); using the environment instead");
        return viaEnvironment();
    }
    const std::optional<unsigned> bits = mode(file);
    if (bits && (*bits & 077) == 0)
        return LaunchInputs { { "--key-file", file.string() }, std::nullopt, "key-file" };
    char octal[16] = "unreadable";
    if (bits)
        std::snprintf(octal, sizeof octal, "%o", *bits);
    say("server keys: " + file.filename().string() + " did not come out private (mode " + octal
        + "); using the environment instead");
    return viaEnvironment();
}

} // namespace kovra
