#include "platform/code_signature.h"

#include "platform/crypto.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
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

std::string toHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct Listed {
    std::string digest;
    std::string mode; // "" (no modes), four octal digits, or "link"
};

bool isHexDigest(std::string_view text)
{
    if (text.size() != 64)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool isOctalMode(std::string_view text)
{
    if (text.size() != 4)
        return false;
    for (char c : text) {
        if (c < '0' || c > '7')
            return false;
    }
    return true;
}

// A relative path of plain components: no "", ".", ".." and no leading "/".
bool plainRelative(const std::string& name)
{
    if (name.empty() || name.front() == '/')
        return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view part(name.data() + start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

// Whether a link at `name` (relative to the bundle) pointing at `target` stays inside the bundle.
bool linkStaysInside(const std::string& name, const std::string& target)
{
    if (target.empty() || target.front() == '/')
        return false;
    int depth = static_cast<int>(std::count(name.begin(), name.end(), '/'));
    std::size_t start = 0;
    while (start <= target.size()) {
        const std::size_t end = std::min(target.find('/', start), target.size());
        const std::string_view part(target.data() + start, end - start);
        if (part == "..") {
            if (--depth < 0)
                return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

BundleCheck refused(std::string problem)
{
    BundleCheck check;
    check.problem = std::move(problem);
    return check;
}

} // namespace

BundleCheck checkBundle(const std::filesystem::path& bundle, const std::filesystem::path& manifest,
    std::string_view publicKey, ManifestRules rules)
{
    namespace fs = std::filesystem;
    const fs::path manifestFile = bundle / manifest;
    struct stat manifestInfo { };
    if (::lstat(manifestFile.c_str(), &manifestInfo) != 0 || !S_ISREG(manifestInfo.st_mode))
        return refused("no manifest at " + manifest.string());
    if (!fileSigned(manifestFile, publicKey))
        return refused("the manifest's signature does not hold");
    const std::string text = readAll(manifestFile, 16 << 20);
    BundleCheck result;
    std::map<std::string, Listed> listed;
    std::istringstream lines(text);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        if (first && line.rfind("key-id ", 0) == 0) {
            result.keyId = line.substr(7);
            first = false;
            continue;
        }
        first = false;
        if (line.size() < 67 || line[64] != ' ' || line[65] != ' ' || !isHexDigest(line.substr(0, 64)))
            return refused("a manifest line is malformed");
        Listed entry { line.substr(0, 64), {} };
        std::string name = line.substr(66);
        if (rules.modes) {
            const std::size_t gap = name.find("  ");
            if (gap == std::string::npos)
                return refused("a manifest line has no mode");
            entry.mode = name.substr(0, gap);
            name = name.substr(gap + 2);
            if (entry.mode != "link" && !isOctalMode(entry.mode))
                return refused("a manifest line has no mode");
            if (entry.mode != "link" && (std::stoi(entry.mode, nullptr, 8) & (S_ISUID | S_ISGID)))
                return refused(name + " is listed setuid or setgid");
        }
        if (!plainRelative(name) || !listed.emplace(name, entry).second)
            return refused("a manifest path is not a plain relative path, or repeats");
    }
    const std::string manifestName = manifest.string();
    const std::string signatureName = manifestName + ".sig";
    std::error_code error;
    std::size_t seen = 0;
    for (fs::recursive_directory_iterator it(bundle, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().lexically_relative(bundle).string();
        struct stat info { };
        if (::lstat(it->path().c_str(), &info) != 0)
            return refused(name + " cannot be read");
        if (S_ISDIR(info.st_mode)) {
            if (info.st_mode & (S_ISUID | S_ISGID))
                return refused(name + " is setuid or setgid");
            continue;
        }
        if (name == manifestName || name == signatureName)
            continue;
        const auto found = listed.find(name);
        if (found == listed.end())
            return refused(name + " is not in the manifest");
        const Listed& entry = found->second;
        if (S_ISLNK(info.st_mode)) {
            std::error_code linkError;
            const std::string target = fs::read_symlink(it->path(), linkError).string();
            if (linkError || entry.mode != "link" || !linkStaysInside(name, target))
                return refused(name + " is a link leaving the bundle or not listed as one");
            if (toHex(crypto::sha256(target)) != entry.digest)
                return refused(name + " points elsewhere than listed");
            ++seen;
            continue;
        }
        if (!S_ISREG(info.st_mode))
            return refused(name + " is not a plain file");
        if (info.st_mode & (S_ISUID | S_ISGID))
            return refused(name + " is setuid or setgid");
        if (rules.modes
            && (entry.mode == "link" || (info.st_mode & 07777) != std::stoul(entry.mode, nullptr, 8)))
            return refused(name + " has another mode than listed");
        std::ifstream file(it->path(), std::ios::binary);
        std::ostringstream content;
        content << file.rdbuf();
        if (!file || toHex(crypto::sha256(content.str())) != entry.digest)
            return refused(name + " differs from the manifest");
        ++seen;
    }
    if (error)
        return refused("the bundle cannot be listed");
    if (seen != listed.size())
        return refused("a listed file is missing");
    result.holds = true;
    return result;
}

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
