// A bundle against its signed manifest: every entry listed with its digest (and mode), nothing
// more, no link leaving the bundle, no setuid or setgid bit, nothing but files, folders and links.
#include "platform/code_signature.h"
#include "platform/crypto.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sys/stat.h>

namespace kovra::platform {
namespace {

namespace fs = std::filesystem;

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct Signer {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key { nullptr, EVP_PKEY_free };
    Signer()
    {
        EVP_PKEY* made = nullptr;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY_keygen_init(context.get());
        EVP_PKEY_keygen(context.get(), &made);
        key.reset(made);
    }
    std::string publicKey() const
    {
        std::string raw(32, '\0');
        size_t size = raw.size();
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &size);
        return raw;
    }
    // "<file>.sig": the signature of the file's SHA-256.
    void sign(const fs::path& file) const
    {
        std::ifstream in(file, std::ios::binary);
        const std::string digest = crypto::sha256(std::string(std::istreambuf_iterator<char>(in), {}));
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
        std::string signature(64, '\0');
        size_t size = signature.size();
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
            reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
        std::ofstream(file.string() + ".sig", std::ios::binary) << signature;
    }
};

void write(const fs::path& file, const std::string& text, fs::perms mode = fs::perms(0644))
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(file, mode, fs::perm_options::replace);
}

// The bundle's manifest as the signing script writes it, optionally changed before signing.
void signBundle(const fs::path& bundle, const Signer& signer, bool modes,
    const std::function<void(std::string&)>& edit = {})
{
    std::string text = "key-id TEAM123456\n";
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(bundle))
        if (!entry.is_directory() || entry.is_symlink())
            names.push_back(entry.path().lexically_relative(bundle).string());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (name.rfind("META/manifest", 0) == 0)
            continue;
        const fs::path path = bundle / name;
        std::string content;
        std::string mode;
        if (fs::is_symlink(path)) {
            content = fs::read_symlink(path).string();
            mode = "link";
        } else {
            std::ifstream in(path, std::ios::binary);
            content.assign(std::istreambuf_iterator<char>(in), {});
            struct stat info { };
            ::lstat(path.c_str(), &info);
            char octal[8];
            std::snprintf(octal, sizeof octal, "%04o", info.st_mode & 07777);
            mode = octal;
        }
        text += hex(crypto::sha256(content)) + "  " + (modes ? mode + "  " : std::string()) + name + "\n";
    }
    if (edit)
        edit(text);
    write(bundle / "META/manifest", text);
    signer.sign(bundle / "META/manifest");
}

TEST(CodeSignatureBundle, HoldsOnlyForExactlyTheListedEntries)
{
    struct Case {
        const char* label;
        std::function<void(const fs::path& bundle)> before; // changes made before signing
        std::function<void(std::string& manifest)> edit; // changes to the manifest before signing
        std::function<void(const fs::path& bundle)> after; // changes made after signing
        bool holds;
    };
    const Signer other;
    const std::vector<Case> cases = {
        { "as signed", {}, {}, {}, true },
        { "a link inside the bundle",
            [](const fs::path& b) { fs::create_symlink("../share/info", b / "bin/info"); }, {}, {}, true },
        { "a link leaving the bundle",
            [](const fs::path& b) { fs::create_symlink("../../outside", b / "bin/out"); }, {}, {}, false },
        { "an absolute link", [](const fs::path& b) { fs::create_symlink("/etc/passwd", b / "bin/pw"); }, {},
            {}, false },
        { "an unlisted file", {}, {}, [](const fs::path& b) { write(b / "bin/extra", "x"); }, false },
        { "a listed file missing", {}, {}, [](const fs::path& b) { fs::remove(b / "share/info"); }, false },
        { "a changed file", {}, {}, [](const fs::path& b) { write(b / "share/info", "changed"); }, false },
        { "another mode", {}, {},
            [](const fs::path& b) {
                fs::permissions(b / "share/info", fs::perms(0666), fs::perm_options::replace);
            },
            false },
        { "a setuid file, listed",
            [](const fs::path& b) { fs::permissions(b / "bin/app", fs::perms(04755)); }, {}, {}, false },
        { "a setgid folder", {}, {},
            [](const fs::path& b) {
                fs::permissions(b / "share", fs::perms(02755), fs::perm_options::replace);
            },
            false },
        { "a fifo", {}, {}, [](const fs::path& b) { ::mkfifo((b / "bin/pipe").c_str(), 0644); }, false },
        { "a malformed line", {}, [](std::string& m) { m += "not a line\n"; }, {}, false },
        { "a path climbing out", {},
            [](std::string& m) {
                m.append(64, 'a');
                m.append("  0644  ../x\n");
            },
            {}, false },
        { "signed by another key", {}, {}, [&other](const fs::path& b) { other.sign(b / "META/manifest"); },
            false },
        { "no signature", {}, {}, [](const fs::path& b) { fs::remove(b / "META/manifest.sig"); }, false },
    };
    const Signer signer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir dir;
        const fs::path bundle = fs::path(dir.path().toStdString()) / "kovra.app";
        write(bundle / "bin/app", "#!/bin/sh\n", fs::perms(0755));
        write(bundle / "share/info", "CFBundleIdentifier=x\n");
        if (c.before)
            c.before(bundle);
        signBundle(bundle, signer, true, c.edit);
        if (c.after)
            c.after(bundle);
        const auto check
            = CodeSignature::checkBundle(bundle, "META/manifest", signer.publicKey(), { .modes = true });
        EXPECT_EQ(check.holds, c.holds) << check.problem;
        if (check.holds) {
            EXPECT_EQ(check.keyId, "TEAM123456");
        }
    }
}

TEST(CodeSignatureBundle, TheFormWithoutModesTakesNoLinks)
{
    const Signer signer;
    QTemporaryDir dir;
    const fs::path bundle = fs::path(dir.path().toStdString()) / "Plugin.driver";
    write(bundle / "Contents/lib.so", "elf");
    signBundle(bundle, signer, false);
    EXPECT_TRUE(CodeSignature::checkBundle(bundle, "META/manifest", signer.publicKey()).holds);
    fs::create_symlink("lib.so", bundle / "Contents/alias.so");
    signBundle(bundle, signer, false);
    EXPECT_FALSE(CodeSignature::checkBundle(bundle, "META/manifest", signer.publicKey()).holds);
}

} // namespace
} // namespace kovra::platform
