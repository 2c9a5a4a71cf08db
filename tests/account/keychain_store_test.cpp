#include "app/account/keychain_store.h"
#include "log_lines.h"
#include "platform/sim/sim_keychain.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace kovra::account {
namespace {

using namespace platform::KeychainStatus;
using namespace std::chrono_literals;

constexpr const char* kService = "com.kovradesktop.account";
constexpr const char* kAccount = "identity";

// A store over a simulated keyring and a real file store (or a simulated one, for a lock), on
// lanes of its own with short budgets.
struct Fixture {
    explicit Fixture(bool simulatedFile = false)
        : folder(std::filesystem::path(dir.path().toStdString()))
        , markers(folder / "markers.ini")
    {
        if (simulatedFile) {
            fileSim = std::make_shared<platform::SimKeychain>();
            file = fileSim;
        } else {
            file = platform::makeFileKeychain(folder / "Keychain");
        }
        for (auto* lane : { &keyringLane, &fileLane })
            lane->setLog([this](const std::string& line) { note(line); });
    }
    ~Fixture()
    {
        keyring->setStalled(false);
        if (fileSim)
            fileSim->setStalled(false);
        // Calls still running past their budget end (and say so) before the lines go.
        for (auto* lane : { &keyringLane, &fileLane })
            for (int i = 0; i < 200 && !lane->run<int>("drain", 2.0, [] { return 0; }).answered(); ++i)
                std::this_thread::sleep_for(10ms);
    }

    std::shared_ptr<KeychainStore> store(const std::string& build)
    {
        KeychainStore::Setup setup { keyring, file, &keyringLane, &fileLane, markers, build,
            [this](const std::string& line) { note(line); } };
        return std::make_shared<KeychainStore>(std::move(setup));
    }
    void note(const std::string& line) { log.note(line); }
    int linesWith(const std::string& text) const { return log.with(text); }
    std::size_t lineCount() const { return log.size(); }
    // Waits for the background work queued on the file lane.
    void flushFileLane()
    {
        fileLane.run<int>("flush", 5.0, [] { return 0; });
    }

    LogLines log;
    QTemporaryDir dir;
    std::filesystem::path folder;
    platform::Defaults markers;
    std::shared_ptr<platform::SimKeychain> keyring = std::make_shared<platform::SimKeychain>();
    std::shared_ptr<platform::SimKeychain> fileSim;
    std::shared_ptr<platform::Keychain> file;
    KeychainBound keyringLane { "kovra.keychain.test-dp", 0.4 };
    KeychainBound fileLane { "kovra.keychain.test-file", 0.4 };
};

// Missing only when both stores say so; a locked or silent store is unavailable.
TEST(KeychainStore, ReadsTellMissingFromUnavailable)
{
    enum class Where { nowhere, keyring, file };
    struct Row {
        const char* name;
        Where where;
        bool keyringLocked, keyringStalled, keyringAbsent, fileLocked;
        int status;
        bool value;
        const char* line; // a line that must be logged, or empty: no line at all
    };
    const Row rows[] = {
        { "nowhere", Where::nowhere, false, false, false, false, itemNotFound, false, "" },
        { "in the keyring", Where::keyring, false, false, false, false, success, true, "" },
        { "keyring locked", Where::keyring, true, false, false, false, interactionNotAllowed, false,
            "This is an unavailable item, not a missing one" },
        { "keyring silent, nowhere", Where::nowhere, false, true, false, false, interactionNotAllowed, false,
            "This is an unavailable item, not a missing one" },
        { "no keyring, in the file store", Where::file, false, false, true, false, success, true,
            "came from the owner-only FILE store" },
        { "no keyring, nowhere", Where::nowhere, false, false, true, false, itemNotFound, false, "" },
        { "file store locked, item only there", Where::file, false, false, false, true, interactionNotAllowed,
            false, "the owner-only file store is locked" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f(true);
        if (row.where == Where::keyring)
            f.keyring->put(kService, kAccount, "value", {});
        if (row.where == Where::file)
            f.fileSim->put(kService, kAccount, "value", {});
        f.keyring->setLocked(row.keyringLocked);
        f.keyring->setAbsent(row.keyringAbsent);
        f.keyring->setStalled(row.keyringStalled);
        f.fileSim->setLocked(row.fileLocked);
        auto store = f.store("b1");
        const auto start = std::chrono::steady_clock::now();
        const auto read = store->readResult(kService, kAccount);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s); // within the lanes' budgets
        EXPECT_EQ(read.status, row.status);
        EXPECT_EQ(read.value.has_value(), row.value);
        f.flushFileLane();
        if (*row.line) {
            EXPECT_EQ(f.linesWith(row.line), 1);
        } else if (!row.keyringAbsent) {
            EXPECT_EQ(f.lineCount(), 0u);
        }
    }
}

TEST(KeychainStore, LockedLineIsWrittenOncePerProcess)
{
    Fixture f(true);
    f.fileSim->put(kService, kAccount, "value", {});
    f.fileSim->setLocked(true);
    auto store = f.store("b1");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(store->readResult(kService, kAccount).status, interactionNotAllowed);
    EXPECT_EQ(f.linesWith("the owner-only file store is locked"), 1);
}

// A file-store item is carried into the keyring; the file copy goes once another build has read
// the keyring's copy, never for the same build or an unknown one.
TEST(KeychainStore, CarryAcrossAndRetirementBetweenBuilds)
{
    Fixture f;
    ASSERT_EQ(f.file->put(kService, kAccount, "token-json", {}), success);
    const auto migrated = KeychainStore::migratedMarker(kService, kAccount);
    const auto retired = KeychainStore::retiredMarker(kService, kAccount);

    auto b1 = f.store("b1");
    EXPECT_EQ(b1->readResult(kService, kAccount).value, "token-json");
    EXPECT_EQ(f.linesWith("came from the owner-only FILE store"), 1);
    EXPECT_EQ(f.linesWith("copied into the desktop keyring, verified by read-back"), 1);
    EXPECT_EQ(f.keyring->peek(kService, kAccount), "token-json");
    EXPECT_EQ(f.markers.string(migrated), "b1");
    // The same build reads the keyring's copy and leaves the file copy alone.
    EXPECT_EQ(b1->readResult(kService, kAccount).value, "token-json");
    f.flushFileLane();
    EXPECT_EQ(f.file->fetch(kService, kAccount).status, success);

    for (const char* build : { "unknown", "b1" }) {
        SCOPED_TRACE(build);
        EXPECT_EQ(f.store(build)->readResult(kService, kAccount).value, "token-json");
        f.flushFileLane();
        EXPECT_EQ(f.file->fetch(kService, kAccount).status, success);
    }

    EXPECT_EQ(f.store("b2")->readResult(kService, kAccount).value, "token-json");
    f.flushFileLane();
    EXPECT_EQ(f.file->fetch(kService, kAccount).status, itemNotFound);
    EXPECT_TRUE(f.markers.boolValue(retired));
    EXPECT_EQ(f.linesWith("build b2 read identity out of the desktop keyring after build b1"), 1);

    const auto before = f.lineCount();
    EXPECT_EQ(f.store("b3")->readResult(kService, kAccount).value, "token-json");
    f.flushFileLane();
    EXPECT_EQ(f.lineCount(), before);

    // A delete clears both stores and both markers.
    EXPECT_TRUE(f.store("b3")->remove(kService, kAccount));
    EXPECT_FALSE(f.keyring->peek(kService, kAccount));
    EXPECT_FALSE(f.markers.contains(migrated));
    EXPECT_FALSE(f.markers.contains(retired));
}

// Writes go to the store that works: never to the file store while a keyring is there.
TEST(KeychainStore, WritesGoToTheStoreThatWorks)
{
    struct Row {
        const char* name;
        bool keyringLocked, keyringAbsent, corruptReadBack, staleFileCopy;
        bool result;
        std::optional<std::string> inKeyring, inFile;
        const char* line;
    };
    const Row rows[] = {
        { "keyring open", false, false, false, false, true, "new", std::nullopt, "" },
        { "keyring open, stale file copy goes", false, false, false, true, true, "new", std::nullopt, "" },
        { "keyring locked: nowhere in the clear", true, false, false, true, false, std::nullopt, "old",
            "nothing was written in the clear" },
        { "read-back differs", false, false, true, false, false, "garbled", std::nullopt,
            "did not read back identical" },
        { "no keyring: the file store", false, true, false, false, true, std::nullopt, "new",
            "no keyring can be used here" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        if (row.staleFileCopy)
            f.file->put(kService, kAccount, "old", {});
        f.keyring->setLocked(row.keyringLocked);
        f.keyring->setAbsent(row.keyringAbsent);
        if (row.corruptReadBack)
            f.keyring->corruptNextPut("garbled");
        auto store = f.store("b1");
        EXPECT_EQ(store->write(kService, kAccount, "new", "Kovra Desktop"), row.result);
        EXPECT_EQ(f.keyring->peek(kService, kAccount), row.inKeyring);
        EXPECT_EQ(f.file->fetch(kService, kAccount).value, row.inFile);
        if (*row.line) {
            EXPECT_GE(f.linesWith(row.line), 1);
        }
    }
}

// A silent keyring: unanswered within the budget, then answered again once it recovers.
TEST(KeychainStore, StalledKeyringRecoversAndIsReadAgain)
{
    Fixture f;
    std::atomic<int> recoveries { 0 };
    f.keyringLane.setOnRecovered([&] { ++recoveries; });
    f.keyring->put(kService, kAccount, "value", {});
    f.keyring->setStalled(true);
    auto store = f.store("b1");
    EXPECT_EQ(store->readResult(kService, kAccount).status, interactionNotAllowed);
    EXPECT_EQ(store->readResult(kService, kAccount).status, interactionNotAllowed); // skipped at once
    f.keyring->setStalled(false);
    for (int i = 0; i < 300 && recoveries == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(recoveries.load(), 1);
    EXPECT_EQ(store->readResult(kService, kAccount).value, "value");
}

} // namespace
} // namespace kovra::account
