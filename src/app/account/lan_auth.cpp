#include "app/account/lan_auth.h"

#include "app/shell/diag_log.h"
#include "platform/crypto.h"
#include "platform/paths.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace kovra {

namespace {

std::mutex& secretMutex()
{
    static std::mutex mutex;
    return mutex;
}

ServerKeyFile::LogLine diagnostics()
{
    return [](const std::string& line) { DiagLog::shared().log(line); };
}

std::optional<std::string> readSmallFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return text;
}

} // namespace

std::string LanAuth::rotate(const platform::Defaults& defaults, const std::filesystem::path& mirrorFile,
    const ServerKeyFile::LogLine& log)
{
    const std::string value = platform::crypto::base64Url(platform::crypto::randomBytes(32));
    {
        std::lock_guard lock(secretMutex());
        if (!defaults.setString(kSecretKey, value) && log)
            log("lan secret: could not store the new secret in the settings");
    }
    mirror(value, mirrorFile, log);
    return value;
}

std::string LanAuth::secret()
{
    return secret(platform::Defaults::standard(), mirrorFile(), diagnostics());
}

std::string LanAuth::secret(const platform::Defaults& defaults, const std::filesystem::path& mirrorFile,
    const ServerKeyFile::LogLine& log)
{
    std::string value;
    {
        // One lock, so two first callers cannot each make and store a different secret.
        std::lock_guard lock(secretMutex());
        value = defaults.string(kSecretKey).value_or("");
        if (value.empty()) {
            value = platform::crypto::base64Url(platform::crypto::randomBytes(32));
            if (!defaults.setString(kSecretKey, value) && log)
                log("lan secret: could not store the new secret in the settings");
        }
    }
    mirror(value, mirrorFile, log);
    return value;
}

std::filesystem::path LanAuth::mirrorFile()
{
    return platform::Paths::lanPairingFile();
}

void LanAuth::mirror(
    const std::string& secret, const std::filesystem::path& file, const ServerKeyFile::LogLine& log)
{
    const std::string content = nlohmann::json { { "key", kApiKey }, { "secret", secret } }.dump(2) + "\n";
    const std::optional<unsigned> mode = ServerKeyFile::mode(file);
    if (mode && (*mode & 077) == 0 && readSmallFile(file) == content)
        return;
    try {
        ServerKeyFile::writePrivate(content, file);
    } catch (const std::exception& error) {
        if (log)
            log(std::string("lan secret: could not write ") + file.filename().string() + " (" + error.what()
                + ")");
    }
}

} // namespace kovra
