#include "platform/code_signature.h"

#include "platform/crypto.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

#ifndef KOVRA_BUILD_SIGNING_KEY
#define KOVRA_BUILD_SIGNING_KEY ""
#endif

namespace kovra::platform::CodeSignature {
namespace {

std::string readAll(const std::filesystem::path& path, std::size_t limit)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream out;
    out << in.rdbuf();
    std::string bytes = out.str();
    return bytes.size() <= limit ? bytes : std::string();
}

std::string fromHex(std::string_view hex)
{
    std::string out;
    if (hex.size() % 2)
        return out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        };
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0)
            return {};
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

bool signatureHolds(
    const std::string& content, const std::filesystem::path& signatureFile, std::string_view publicKey)
{
    if (publicKey.size() != 32)
        return false;
    const std::string signature = readAll(signatureFile, 64);
    if (signature.size() != 64)
        return false;
    const std::string digest = crypto::sha256(content);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
            reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()),
        EVP_PKEY_free);
    if (!key)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
               signature.size(), reinterpret_cast<const unsigned char*>(digest.data()), digest.size())
        == 1;
}

} // namespace

bool fileSigned(const std::filesystem::path& file, std::string_view publicKey)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream content;
    content << in.rdbuf();
    return signatureHolds(content.str(), file.string() + ".sig", publicKey);
}

bool descriptorSigned(int fd, const std::filesystem::path& signatureFile, std::string_view publicKey)
{
    std::string content;
    char buffer[65536];
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(got));
        offset += got;
    }
    return signatureHolds(content, signatureFile, publicKey);
}

std::string buildKey(std::string_view hex)
{
    const std::string key = fromHex(hex.empty() ? std::string_view(KOVRA_BUILD_SIGNING_KEY) : hex);
    return key.size() == 32 ? key : std::string();
}

bool runningBuildSigned()
{
    const std::string key = fromHex(KOVRA_BUILD_SIGNING_KEY);
    if (key.size() != 32)
        return false;
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return !error && fileSigned(self, key);
}

} // namespace kovra::platform::CodeSignature
