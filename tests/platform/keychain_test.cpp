#include "platform/keychain.h"
#include "platform/sim/sim_keychain.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace kovra::platform {
namespace {

using namespace KeychainStatus;

mode_t modeOf(const std::filesystem::path& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

// The file store and the sim keep the same item rules.
TEST(Keychain, ItemRulesHoldForTheFileStoreAndTheSim)
{
    QTemporaryDir dir;
    const std::vector<std::shared_ptr<Keychain>> stores {
        makeFileKeychain(std::filesystem::path(dir.path().toStdString()) / "kc"),
        std::make_shared<SimKeychain>()
    };
    for (const auto& store : stores) {
        SCOPED_TRACE(store->backendName());
        EXPECT_EQ(store->fetch("svc", "acct").status, itemNotFound);
        EXPECT_EQ(store->remove("svc", "acct"), itemNotFound);
        EXPECT_EQ(store->add("svc", "acct", std::string("one\0two", 7)), success);
        EXPECT_EQ(store->add("svc", "acct", "other"), duplicateItem);
        EXPECT_EQ(store->fetch("svc", "acct").value, std::string("one\0two", 7)); // bytes, not text
        EXPECT_EQ(store->put("svc", "acct", "three", "Label"), success);
        EXPECT_EQ(store->fetch("svc", "acct").value, "three");
        // Items are told apart by both names.
        EXPECT_EQ(store->fetch("svc", "acct2").status, itemNotFound);
        EXPECT_EQ(store->fetch("svc2", "acct").status, itemNotFound);
        EXPECT_EQ(store->remove("svc", "acct"), success);
        EXPECT_EQ(store->fetch("svc", "acct").status, itemNotFound);
    }
}

TEST(Keychain, FileStoreIsOwnerOnlyAndNeverFollowsALink)
{
    QTemporaryDir dir;
    const std::filesystem::path folder = std::filesystem::path(dir.path().toStdString()) / "kc";
    auto store = makeFileKeychain(folder);
    // Names that look like paths stay inside the folder.
    ASSERT_EQ(store->put("../../svc", "../acct", "secret-value", {}), success);
    EXPECT_EQ(modeOf(folder), 0700u);
    int files = 0;
    std::filesystem::path item;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++files;
        item = entry.path();
        EXPECT_EQ(modeOf(entry.path()), 0600u);
    }
    ASSERT_EQ(files, 1);
    EXPECT_EQ(store->fetch("../../svc", "../acct").value, "secret-value");

    // An item file replaced by a link to another file is not read through the link, and a write
    // replaces the link without touching its target.
    const auto target = std::filesystem::path(dir.path().toStdString()) / "target";
    std::ofstream(target) << "not an item";
    std::filesystem::remove(item);
    std::filesystem::create_symlink(target, item);
    EXPECT_NE(store->fetch("../../svc", "../acct").status, success);
    ASSERT_EQ(store->put("../../svc", "../acct", "new-value", {}), success);
    std::ifstream in(target);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "not an item");
    EXPECT_EQ(store->fetch("../../svc", "../acct").value, "new-value");
    EXPECT_EQ(store->unlocked(), std::nullopt); // a file store has no lock
}

TEST(Keychain, SimAnswersLockedAbsentAndStalledAsAKeyringWould)
{
    SimKeychain sim;
    ASSERT_EQ(sim.put("svc", "acct", "v", {}), success);
    struct Row {
        const char* name;
        bool locked;
        bool absent;
        int status;
        std::optional<bool> unlocked;
    };
    for (const Row& row : { Row { "locked", true, false, interactionNotAllowed, false },
             Row { "absent", false, true, notAvailable, std::nullopt },
             Row { "open", false, false, success, true } }) {
        SCOPED_TRACE(row.name);
        sim.setLocked(row.locked);
        sim.setAbsent(row.absent);
        EXPECT_EQ(sim.fetch("svc", "acct").status, row.status);
        EXPECT_EQ(sim.unlocked(), row.unlocked);
    }
    sim.setStalled(true);
    std::atomic<bool> returned { false };
    std::thread caller([&] {
        sim.fetch("svc", "acct");
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    sim.setStalled(false);
    caller.join();
    EXPECT_TRUE(returned.load());
}

} // namespace
} // namespace kovra::platform
