// Refusals of downloaded builds: real archives signed with scripts/sign-update (or spoiled after
// signing), served by the cloud stand-in and checked by the updater's own download step. Each
// refusal leaves the installed copy as it was, starts no swap and writes nothing outside staging.
#include "app/update/update_download.h"
#include "app/update/update_error.h"
#include "app/update/update_feed_identity.h"
#include "app/update/vq_update.h"
#include "platform/code_signature.h"
#include "support/temp_home.h"
#include "update_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kovra {
namespace {

namespace fs = std::filesystem;
using namespace kovra::test::update;

// Packs `folder`'s content (relative names kept) into a zip archive.
void pack(const fs::path& folder, const fs::path& archive)
{
    fs::remove(archive);
    ASSERT_TRUE(run("sh",
        { "-c", "cd '" + folder.string() + "' && bsdtar --format zip -cf '" + archive.string() + "' *" })
                    .status.succeeded());
}

// A zip archive with entries named exactly as given (links as "name -> target"), made with Python.
void craft(const fs::path& archive, const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::string script = "import zipfile\nz = zipfile.ZipFile(r'''" + archive.string() + "''', 'w')\n";
    for (const auto& [name, content] : entries) {
        const bool link = content.rfind("-> ", 0) == 0;
        script += "i = zipfile.ZipInfo(r'''" + name + "''')\ni.create_system = 3\n";
        script += std::string("i.external_attr = ") + (link ? "0o120777" : "0o100644") + " << 16\n";
        script += "z.writestr(i, r'''" + (link ? content.substr(3) : content) + "''')\n";
    }
    script += "z.close()\n";
    ASSERT_TRUE(run("python3", { "-c", script }).status.succeeded());
}

std::string digestOf(const fs::path& file)
{
    const auto out = run("sha256sum", { file.string() }).standardOutput;
    return out.substr(0, 64);
}

// Every file of a tree with its content, to see that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& tree)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(tree))
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(tree).string()] = readText(entry.path());
    return files;
}

struct Refusals : ::testing::Test {
    test::TempHome home;
    fs::path root = home.path().toStdString();
    FeedServer feed { root };
    TestKey key = makeKey(root / "keys");
    TestKey otherKey = makeKey(root / "keys", "other");
    fs::path installed = root / ".local/opt/kovra-desktop";
    fs::path releases = root / "releases";
    fs::path outside = root / "outside";
    std::vector<std::string> statuses, shims;

    void SetUp() override
    {
        makeTree(installed, "0.3.0", "5");
        fs::create_directories(outside);
        feed.server->updateFolder = releases.string();
    }

    // Signs a 0.4.0 release from a fresh tree; the feed entry.
    nlohmann::json release(const TestKey& with, const std::string& keyId = "V2PLM8QXT5",
        const std::string& identifier = "com.ostrel.kovradesktop")
    {
        const fs::path tree = root / "tree";
        fs::remove_all(tree);
        makeTree(tree, "0.3.0", "5", identifier);
        return signUpdate(with, tree, releases, feed.base() + "/updates", "0.4.0", "7", keyId);
    }

    // The archive of the last release unpacked for spoiling, then packed again in its place.
    fs::path unpackRelease(const nlohmann::json& entry)
    {
        const fs::path work = root / "spoil";
        fs::remove_all(work);
        fs::create_directories(work);
        const fs::path archive = releases / fs::path(entry["url"].get<std::string>()).filename();
        EXPECT_TRUE(
            run("bsdtar", { "-x", "-p", "-f", archive.string(), "-C", work.string() }).status.succeeded());
        return work;
    }
    nlohmann::json repack(nlohmann::json entry, const fs::path& work)
    {
        const fs::path archive = releases / fs::path(entry["url"].get<std::string>()).filename();
        pack(work, archive);
        entry["sha256"] = digestOf(archive);
        return entry;
    }

    // One automatic check of `entry` by an updater holding the test key; its last status.
    std::string check(
        const nlohmann::json& entry, std::chrono::milliseconds downloadWait = std::chrono::seconds(30))
    {
        feed.server->updateFeed = entry;
        statuses.clear();
        VQUpdate::Settings s;
        s.appKey = "kovra-my-mac";
        s.feedBase = feed.base();
        s.allowPlain = true;
        s.bundle = installed;
        s.home = root;
        s.publicKey = platform::CodeSignature::buildKey(key.publicHex);
        s.ownIdentifier = "com.ostrel.kovradesktop";
        s.stagingRoot = root / "tmp";
        s.downloadWait = downloadWait;
        VQUpdate::Hooks hooks;
        hooks.onStatus = [this](const std::string& line) { statuses.push_back(line); };
        hooks.differentAppStatus = [](const std::optional<std::string>& staged) {
            return UpdateFeedIdentity::statusLine(std::string("com.ostrel.kovradesktop"), staged);
        };
        VQUpdate::Seams seams = inlineSeams([](const std::string&) {});
        seams.startShim = [this](const fs::path& staged, bool) { shims.push_back(staged.string()); };
        seams.terminateForUpdate = [] {};
        VQUpdate updater(s, platform::Defaults::standard(), hooks, seams);
        updater.checkNow(false);
        return statuses.empty() ? std::string() : statuses.back();
    }
};

TEST_F(Refusals, EachFailingStepSaysWhatFailedAndInstallsNothing)
{
    const auto before = snapshot(installed);
    struct Row {
        const char* label;
        std::function<nlohmann::json()> prepare;
        std::string failure; // the status line's end
    };
    const std::vector<Row> rows = {
        { "wrong digest",
            [&] {
                auto entry = release(key);
                entry["sha256"] = std::string(64, 'b');
                return entry;
            },
            "failed: sha256 mismatch (got " },
        { "failed download",
            [&] {
                feed.server->archiveStatus = 500;
                return release(key);
            },
            "failed: download failed" },
        { "another key", [&] { return release(otherKey); }, "failed: code signature invalid" },
        { "signature removed",
            [&] {
                const auto entry = release(key);
                const auto work = unpackRelease(entry);
                fs::remove(work / "kovra-desktop.app/share/kovra-desktop/SIGNATURE.sig");
                return repack(entry, work);
            },
            "failed: code signature invalid" },
        { "another signer's id", [&] { return release(key, "OTHERTEAM1"); },
            "failed: wrong signer (TeamIdentifier != V2PLM8QXT5)" },
        { "a file the manifest does not list",
            [&] {
                const auto entry = release(key);
                const auto work = unpackRelease(entry);
                writeText(work / "kovra-desktop.app/bin/extra", "#!/bin/sh\n");
                return repack(entry, work);
            },
            "failed: code signature invalid" },
        { "a changed file",
            [&] {
                const auto entry = release(key);
                const auto work = unpackRelease(entry);
                writeText(
                    work / "kovra-desktop.app/share/kovra-desktop/bundle.info", "CFBundleIdentifier=x\n");
                return repack(entry, work);
            },
            "failed: code signature invalid" },
        { "a link leaving the bundle",
            [&] {
                const auto entry = release(key);
                const auto work = unpackRelease(entry);
                fs::create_symlink("/etc/passwd", work / "kovra-desktop.app/share/kovra-desktop/notes");
                return repack(entry, work);
            },
            "failed: code signature invalid" },
        { "a setuid file listed and signed",
            [&] {
                const auto entry = release(key);
                const auto work = unpackRelease(entry);
                const fs::path bundle = work / "kovra-desktop.app";
                const fs::path manifest = bundle / "share/kovra-desktop/SIGNATURE";
                std::string text = readText(manifest);
                const auto at = text.find("  0755  bin/kovra-desktop");
                EXPECT_NE(at, std::string::npos);
                text.replace(at, 8, "  4755  ");
                writeText(manifest, text);
                fs::permissions(bundle / "bin/kovra-desktop", fs::perms(04755), fs::perm_options::replace);
                EXPECT_TRUE(
                    run(KOVRA_SOURCE_DIR "/scripts/sign-file", { key.pem.string(), manifest.string() })
                        .status.succeeded());
                return repack(entry, work);
            },
            "failed: code signature invalid" },
        { "not an archive",
            [&] {
                auto entry = release(key);
                const fs::path archive = releases / fs::path(entry["url"].get<std::string>()).filename();
                writeText(archive, "this is not a zip archive");
                entry["sha256"] = digestOf(archive);
                return entry;
            },
            "failed: unzip failed" },
        { "no bundle in the archive",
            [&] {
                const auto entry = release(key);
                const auto work = unpackRelease(entry);
                fs::rename(work / "kovra-desktop.app", work / "kovra-desktop");
                return repack(entry, work);
            },
            "failed: no .app in the archive" },
        { "the older app's build", [&] { return release(key, "V2PLM8QXT5", "com.morvith.kovramymac"); },
            "This computer is on the new Kovra; updates resume with the next release" },
        { "a name climbing out of staging",
            [&] {
                auto entry = release(key);
                const fs::path archive = releases / fs::path(entry["url"].get<std::string>()).filename();
                craft(archive, { { "kovra-desktop.app/../../../outside/escaped.txt", "x" } });
                entry["sha256"] = digestOf(archive);
                return entry;
            },
            "failed: unzip failed" },
        { "an absolute name",
            [&] {
                auto entry = release(key);
                const fs::path archive = releases / fs::path(entry["url"].get<std::string>()).filename();
                craft(archive, { { (outside / "absolute.txt").string(), "x" } });
                entry["sha256"] = digestOf(archive);
                return entry;
            },
            "failed: " },
        { "a write through a link",
            [&] {
                auto entry = release(key);
                const fs::path archive = releases / fs::path(entry["url"].get<std::string>()).filename();
                craft(archive,
                    { { "kovra-desktop.app/lnk", "-> " + outside.string() },
                        { "kovra-desktop.app/lnk/through.txt", "x" } });
                entry["sha256"] = digestOf(archive);
                return entry;
            },
            "failed: unzip failed" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        feed.server->archiveStatus = 0;
        const std::string status = check(row.prepare());
        EXPECT_NE(status.find(row.failure), std::string::npos) << status;
        EXPECT_TRUE(shims.empty());
        EXPECT_EQ(snapshot(installed), before);
        EXPECT_TRUE(fs::is_empty(outside)) << "written outside staging";
        EXPECT_FALSE(fs::exists(root / "escaped.txt"));
        EXPECT_TRUE(!fs::exists(root / "tmp") || fs::is_empty(root / "tmp")) << "a refusal left its staging";
    }
    // Control: the same release unspoiled goes through to the swap.
    feed.server->archiveStatus = 0;
    EXPECT_EQ(check(release(key)).rfind("swap shim spawned for kovra-desktop.app", 0), 0u) << statuses.back();
    ASSERT_EQ(shims.size(), 1u);
    const fs::path staged = shims.front();
    EXPECT_EQ(staged.filename(), "kovra-desktop.app");
    EXPECT_EQ(staged.parent_path().parent_path(), root / "tmp");
}

TEST_F(Refusals, EachDownloadStagesInAPrivateFolderNoOneCouldHaveMadeFirst)
{
    // Another user's plant under the name a build's staging once had: left alone, never used.
    const fs::path planted = root / "tmp/VQUpdate-kovra-my-mac-0.4.0-7";
    writeText(planted / "kovra-desktop.app/bin/kovra-desktop", "#!/bin/sh\necho planted\n");
    fs::permissions(planted, fs::perms(0777), fs::perm_options::replace);
    const auto entry = release(key);
    for (int run = 0; run < 2; ++run)
        EXPECT_EQ(check(entry).rfind("swap shim spawned for kovra-desktop.app", 0), 0u) << statuses.back();
    ASSERT_EQ(shims.size(), 2u);
    EXPECT_NE(shims[0], shims[1]) << "two runs of one build share a staging folder";
    for (const fs::path staged : shims) {
        const fs::path folder = staged.parent_path();
        SCOPED_TRACE(folder.string());
        EXPECT_NE(folder, planted);
        EXPECT_EQ(folder.parent_path(), root / "tmp");
        EXPECT_EQ(folder.filename().string().rfind("VQUpdate-kovra-my-mac-0.4.0-7-", 0), 0u);
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_NE(
            readText(staged / "share/kovra-desktop/bundle.info").find("CFBundleShortVersionString=0.4.0"),
            std::string::npos);
    }
    EXPECT_EQ(readText(planted / "kovra-desktop.app/bin/kovra-desktop"), "#!/bin/sh\necho planted\n");

    // The app's own staging root: in the user's cache folder, owner-only, not the shared /tmp.
    const fs::path own = update::privateStagingRoot();
    EXPECT_EQ(own, fs::path(home.path().toStdString()) / "xdg-cache/KovraDesktop/Updates");
    EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Refusals, ADownloadThatOutlivesItsWaitIsAbortedAndFails)
{
    const auto entry = release(key);
    feed.server->archiveDelayMs = 5000;
    // Had the fetch waited for the late answer, the archive would have arrived whole and installed.
    const std::string status = check(entry, std::chrono::milliseconds(300));
    EXPECT_NE(status.find("failed: download failed"), std::string::npos) << status;
    EXPECT_TRUE(shims.empty());
}

TEST_F(Refusals, AHungUnpackerFailsItsStepWithinItsLimit)
{
    const auto entry = release(key);
    const fs::path archive = releases / fs::path(entry["url"].get<std::string>()).filename();
    const fs::path staging = root / "hung";
    fs::create_directories(staging);
    fs::copy_file(archive, staging / "update.zip");
    // A bsdtar that never ends, found first on the PATH.
    const fs::path tools = root / "tools";
    writeText(tools / "bsdtar", "#!/bin/sh\nexec sleep 30\n");
    fs::permissions(tools / "bsdtar", fs::perms(0755), fs::perm_options::replace);
    const std::string path = std::getenv("PATH");
    setenv("PATH", (tools.string() + ":" + path).c_str(), 1);
    update::DownloadSetup setup;
    setup.appKey = "kovra-my-mac";
    setup.teamID = "V2PLM8QXT5";
    setup.publicKey = platform::CodeSignature::buildKey(key.publicHex);
    setup.ownIdentifier = "com.ostrel.kovradesktop";
    setup.toolLimit = std::chrono::milliseconds(500);
    std::string failure;
    try {
        update::unpackAndVerify(staging, setup);
    } catch (const update::UpdateError& error) {
        failure = error.what();
    }
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(failure, "unzip failed");
}

} // namespace
} // namespace kovra
