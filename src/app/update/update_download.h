// Download and verification of a newer build: digest, unpacking into its own staging folder,
// the signed manifest over every file, the signer and the app's identity. Only a bundle that
// passed every step is handed to the swap.
#pragma once

#include "app/update/appcast.h"

#include <QByteArray>
#include <QUrl>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kovra::update {

/// A GET of `url` given at most `wait` for its whole answer; the body of a 200 answer, else none.
using Fetch = std::function<std::optional<QByteArray>(const QUrl& url, std::chrono::milliseconds wait)>;

struct DownloadSetup {
    std::string appKey;
    std::string teamID; ///< the signer the manifest must name
    std::string publicKey; ///< the maker's Ed25519 key, 32 raw bytes
    std::string ownIdentifier; ///< the running app's identifier
    std::filesystem::path stagingRoot; ///< where each download gets a private folder of its own
    Fetch fetch;
    std::chrono::milliseconds downloadWait { 180000 };
    std::chrono::milliseconds toolLimit { 600000 };
};

/// The user's own folder for staged downloads: "Updates" in the app's cache folder, made owner-only
/// (a folder that cannot be made fails each download at its first step).
std::filesystem::path privateStagingRoot();

/// A new staging folder for a build, made by mkdtemp in `root` (0700, a name no one else can have
/// made first): "VQUpdate-<app key>-<version>-<build>-XXXXXX", a "/" in the version written "_".
std::filesystem::path makeStagingFolder(
    const std::filesystem::path& root, const std::string& appKey, const Appcast& record);

/// Downloads, checks and unpacks `record` into a fresh staging folder; returns the staged bundle.
/// A failed or refused download removes its folder. Throws UpdateError with the failing step's
/// text, or std::filesystem::filesystem_error for a file system failure.
std::filesystem::path downloadAndVerify(const Appcast& record, const DownloadSetup& setup);

/// Steps 5-10 on an archive already in `staging` ("update.zip"): unpack, find the bundle, check
/// it. Throws as downloadAndVerify.
std::filesystem::path unpackAndVerify(const std::filesystem::path& staging, const DownloadSetup& setup);

} // namespace kovra::update
