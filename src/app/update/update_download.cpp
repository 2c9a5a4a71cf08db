#include "app/update/update_download.h"

#include "app/update/bundle_info.h"
#include "app/update/update_error.h"
#include "platform/code_signature.h"
#include "platform/crypto.h"
#include "platform/paths.h"
#include "platform/process_runner.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace kovra::update {

namespace fs = std::filesystem;

namespace {

std::string hexDigest(const QByteArray& bytes)
{
    return QByteArray::fromStdString(
        platform::crypto::sha256(std::string_view(bytes.constData(), bytes.size())))
        .toHex()
        .toStdString();
}

fs::path downloadInto(const fs::path& staging, const Appcast& record, const DownloadSetup& setup)
{
    const auto body = setup.fetch ? setup.fetch(QUrl(QString::fromStdString(record.url)), setup.downloadWait)
                                  : std::nullopt;
    if (!body)
        throw UpdateError("download failed");
    const std::string got = hexDigest(*body);
    if (got != record.sha256)
        throw UpdateError("sha256 mismatch (got " + got.substr(0, 12) + "…, manifest "
            + record.sha256.substr(0, 12) + "…)");
    {
        std::ofstream out(staging / "update.zip", std::ios::binary | std::ios::trunc);
        out.write(body->constData(), body->size());
        out.close();
        if (!out)
            throw fs::filesystem_error("cannot write the archive", staging / "update.zip",
                std::make_error_code(std::errc::io_error));
    }
    return unpackAndVerify(staging, setup);
}

} // namespace

fs::path privateStagingRoot()
{
    const fs::path root = platform::Paths::caches() / "Updates";
    platform::Paths::ensurePrivateFolder(root);
    return root;
}

fs::path makeStagingFolder(const fs::path& root, const std::string& appKey, const Appcast& record)
{
    std::string name = "VQUpdate-" + appKey + "-" + record.version + "-" + std::to_string(record.build);
    for (char& c : name) {
        if (c == '/' || c == '\0')
            c = '_';
    }
    std::error_code error;
    fs::create_directories(root, error);
    // mkdtemp makes the folder itself, owner-only, under a name no one could have made first.
    std::string pattern = (root / (name + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw fs::filesystem_error(
            "cannot make a staging folder", root, std::error_code(errno, std::generic_category()));
    return pattern;
}

fs::path downloadAndVerify(const Appcast& record, const DownloadSetup& setup)
{
    const fs::path staging = makeStagingFolder(setup.stagingRoot, setup.appKey, record);
    try {
        return downloadInto(staging, record, setup);
    } catch (...) {
        // A refused or failed download leaves nothing behind; a staged one is the swap's to remove.
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw;
    }
}

fs::path unpackAndVerify(const fs::path& staging, const DownloadSetup& setup)
{
    // bsdtar refuses "..", absolute names and extraction through links unless told otherwise, so
    // nothing lands outside the staging folder; owners are never taken from the archive.
    platform::ProcessSpec unpack;
    unpack.program = "bsdtar";
    unpack.arguments = { "-x", "-p", "--no-same-owner", "--no-acls", "--no-xattrs", "--no-fflags", "-f",
        (staging / "update.zip").string(), "-C", staging.string() };
    unpack.standardError = platform::ChildOutput::discard;
    try {
        const auto result = platform::runProcess(unpack, setup.toolLimit, 64 << 10);
        if (result.timedOut || !result.status.succeeded())
            throw UpdateError("unzip failed");
    } catch (const platform::ProcessError&) {
        throw UpdateError("unzip failed");
    }

    std::optional<fs::path> bundle;
    std::error_code error;
    for (fs::directory_iterator it(staging, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) {
            bundle = it->path();
            break;
        }
    }
    if (error || !bundle)
        throw UpdateError("no .app in the archive");

    // Nothing of the download is trusted before the manifest over every file holds.
    struct stat info { };
    if (::lstat(bundle->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)
        || (info.st_mode & (S_ISUID | S_ISGID)))
        throw UpdateError("code signature invalid");
    const auto check
        = platform::CodeSignature::checkBundle(*bundle, kManifestPath, setup.publicKey, { .modes = true });
    if (!check.holds)
        throw UpdateError("code signature invalid");
    if (check.keyId != setup.teamID)
        throw UpdateError("wrong signer (TeamIdentifier != " + setup.teamID + ")");

    const auto staged = readBundleInfo(*bundle);
    const std::string stagedID = staged ? staged->identifier : std::string();
    if (stagedID.empty() || setup.ownIdentifier.empty() || stagedID != setup.ownIdentifier)
        throw UpdateError("different app in the feed (" + (stagedID.empty() ? std::string("no id") : stagedID)
                + " is not " + (setup.ownIdentifier.empty() ? std::string("this app") : setup.ownIdentifier)
                + "); keeping this one",
            2, stagedID);
    return *bundle;
}

} // namespace kovra::update
