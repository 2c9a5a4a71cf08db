// Signed bundle manifests as the updater's bundle check and kovra-privd's plug-in install read
// them: a bundle folder made from the input (a few files, folders and links), its manifest the
// input's text signed with the run's own key, checked with and without modes, and as the
// plug-in's "Contents/manifest". Input: mode byte, then entries (kind byte, name piece, content
// piece) up to an empty name, then the manifest text.
#include "fuzz_input.h"
#include "platform/code_signature.h"
#include "platform/crypto.h"
#include "plugin_install.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Whether `path`, inside `bundle`, can be made without going through a link: the input's links
// may point anywhere on this machine, and nothing is written through them.
bool noLinkOnTheWay(const fs::path& bundle, const fs::path& path)
{
    fs::path at = bundle;
    for (const auto& part : path.lexically_relative(bundle)) {
        at /= part;
        std::error_code error;
        if (fs::is_symlink(fs::symlink_status(at, error)))
            return false;
    }
    return true;
}

// Writes a file inside the bundle, never through a link; false when the way holds one.
bool writeInside(const fs::path& bundle, const fs::path& path, const std::string& content, mode_t mode)
{
    std::error_code error;
    if (!noLinkOnTheWay(bundle, path.parent_path()))
        return false;
    fs::create_directories(path.parent_path(), error);
    if (!noLinkOnTheWay(bundle, path))
        return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    const bool whole = ::write(fd, content.data(), content.size()) == ssize_t(content.size());
    ::fchmod(fd, mode);
    ::close(fd);
    return whole;
}

struct Signer {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key { nullptr, EVP_PKEY_free };
    std::string publicKey;
    Signer()
    {
        // A fixed private key, so that a corpus input means the same in every run.
        const unsigned char seed[32] = { 7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8,
            5, 7, 1, 4, 2, 8, 5, 7, 1 };
        key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
        publicKey.resize(32);
        size_t size = publicKey.size();
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicKey.data()), &size);
    }
    void sign(const fs::path& bundle, const fs::path& file, const std::string& text) const
    {
        const std::string digest = kovra::platform::crypto::sha256(text);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
        std::string signature(64, '\0');
        size_t size = signature.size();
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
            reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
        writeInside(bundle, file.string() + ".sig", signature, 0644);
    }
};

// A relative name of at most three plain parts (no "..", no absolute path, no empty part).
std::string safeName(const std::string& raw)
{
    std::string out;
    int parts = 0;
    for (const auto& part : fs::path(raw)) {
        const std::string p = part.string();
        if (p.empty() || p == "." || p == ".." || p == "/" || p.find('\0') != std::string::npos)
            continue;
        if (++parts > 3)
            break;
        out += (out.empty() ? "" : "/") + p;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kovra::fuzz::kMaxInput)
        return 0;
    static const Signer signer;
    kovra::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.byte();
    const fs::path bundle = kovra::fuzz::privateHome() + "/Bundle.driver";
    std::error_code error;
    fs::remove_all(bundle, error);
    fs::create_directories(bundle / "Contents");
    for (int entry = 0; entry < 8 && !in.empty(); ++entry) {
        const uint8_t kind = in.byte();
        const std::string name = safeName(in.piece());
        const std::string content = in.piece();
        if (name.empty())
            break;
        const fs::path path = bundle / name;
        switch (kind % 4) {
        case 0:
        case 1:
            writeInside(bundle, path, content, kind & 0x40 ? 0755 : 0644);
            break;
        case 2:
            if (noLinkOnTheWay(bundle, path.parent_path())) {
                fs::create_directories(path.parent_path(), error);
                fs::create_symlink(content.empty() ? "x" : content, path, error);
            }
            break;
        default:
            if (noLinkOnTheWay(bundle, path))
                fs::create_directories(path, error);
            break;
        }
    }
    const std::string manifest = in.rest();
    const fs::path manifestFile = bundle / kovra::privd::kManifest;
    if (!writeInside(bundle, manifestFile, manifest, 0644))
        return 0;
    // Mostly signed right; an unsigned or wrongly signed manifest holds nothing.
    if (!(mode & 0x80))
        signer.sign(bundle, manifestFile, manifest);
    const auto check = kovra::platform::CodeSignature::checkBundle(
        bundle, kovra::privd::kManifest, signer.publicKey, { .modes = bool(mode & 1) });
    if (check.holds && (mode & 0x80))
        __builtin_trap();
    if (!check.holds && check.problem.empty())
        __builtin_trap();
    if (kovra::privd::bundleVerifies(bundle, signer.publicKey) && (mode & 0x80))
        __builtin_trap();
    return 0;
}
