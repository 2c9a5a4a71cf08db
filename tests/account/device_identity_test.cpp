#include "app/account/device_identity.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace kovra::account {
namespace {

using CloneGuard::Decision;

TEST(CloneGuard, DecisionTable)
{
    using O = std::optional<std::string>;
    struct Row {
        O stored, minted, hardware;
        Decision decision;
    };
    const Row rows[] = {
        { O(), O(), O("hw-a"), Decision::mint },
        { O("id"), O("hw-a"), O("hw-a"), Decision::keep },
        { O("id"), O(), O("hw-a"), Decision::recordHardware },
        { O("id"), O(""), O("hw-a"), Decision::recordHardware }, // empty counts as none
        { O("id"), O("hw-b"), O("hw-a"), Decision::regenerate },
        { O(), O("hw-b"), O("hw-a"), Decision::regenerate }, // not a plain mint
        { O(""), O("hw-a"), O("hw-a"), Decision::mint },
        { O("id"), O("hw-b"), O(), Decision::keep }, // no machine id: no clone check
        { O("id"), O("hw-b"), O(""), Decision::keep },
        { O(), O(), O(), Decision::mint },
    };
    for (const Row& row : rows)
        EXPECT_EQ(CloneGuard::decide(row.stored, row.minted, row.hardware), row.decision)
            << row.stored.value_or("-") << " " << row.minted.value_or("-") << " "
            << row.hardware.value_or("-");
}

struct IdentityFixture {
    IdentityFixture()
        : defaults(std::filesystem::path(dir.path().toStdString()) / "settings.ini")
    {
        context.defaults = defaults;
        context.hardwareUUID = [this] { return hardware; };
        context.log = [this](const std::string& line) { lines.push_back(line); };
        context.renewLanSecret = [this] { ++lanRenewals; };
    }
    QTemporaryDir dir;
    platform::Defaults defaults;
    std::optional<std::string> hardware = "3d1219c7c4c5404aaa1f6d2a48adfda4";
    std::vector<std::string> lines;
    int lanRenewals = 0;
    DeviceIdentity::Context context { defaults };
};

TEST(DeviceIdentity, MintRecordKeepAndRegenerate)
{
    IdentityFixture f;
    // Empty settings: a fresh 12-hex id minted on this machine; no install key until asked.
    const std::string first = DeviceIdentity::id(f.context);
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{12}")));
    EXPECT_EQ(f.defaults.string("device_id_hw_v1"), f.hardware);
    EXPECT_FALSE(f.defaults.contains("install_key_v1"));
    const std::string key = DeviceIdentity::installKey(f.defaults);
    EXPECT_EQ(key.size(), 43u);
    EXPECT_EQ(DeviceIdentity::installKey(f.defaults), key);
    EXPECT_EQ(DeviceIdentity::id(f.context), first);
    EXPECT_TRUE(f.lines.empty());

    // The settings turn up on another machine: fresh id, install key and LAN secret, one line.
    f.hardware = "99aa99aa00000000000000000000beef";
    const std::string second = DeviceIdentity::id(f.context);
    EXPECT_NE(second, first);
    EXPECT_EQ(f.lanRenewals, 1);
    EXPECT_TRUE(DeviceIdentity::renewedThisRun()) << "the reconnect checklist reads it";
    EXPECT_FALSE(f.defaults.contains("install_key_v1"));
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0],
        "device-identity: hardware UUID changed (3d1219c7\u2026 \u2192 99aa99aa\u2026): clone detected, "
        "regenerating id + "
        "install key + Wi-Fi pairing secret");
    EXPECT_NE(DeviceIdentity::installKey(f.defaults), key);
    EXPECT_EQ(DeviceIdentity::id(f.context), second); // then kept
    EXPECT_EQ(f.lines.size(), 1u);

    // An id stored before any hardware was recorded gets it recorded, unchanged.
    f.defaults.remove("device_id_hw_v1");
    EXPECT_EQ(DeviceIdentity::id(f.context), second);
    EXPECT_EQ(f.defaults.string("device_id_hw_v1"), f.hardware);

    // No machine id: the stored id stays whatever is recorded.
    f.hardware.reset();
    f.defaults.setString("device_id_hw_v1", "somewhere-else");
    EXPECT_EQ(DeviceIdentity::id(f.context), second);
    EXPECT_EQ(f.lanRenewals, 1);
}

// One lock around read-decide-write: racing first readers agree on one id and one key.
TEST(DeviceIdentity, ConcurrentFirstReadsMintOneIdentity)
{
    IdentityFixture f;
    std::vector<std::thread> threads;
    std::vector<std::string> ids(8), keys(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            ids[i] = DeviceIdentity::id(f.context);
            keys[i] = DeviceIdentity::installKey(f.defaults);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u);
}

TEST(DeviceIdentity, HumanFormsOfTheId)
{
    struct Row {
        const char* id;
        const char* code;
        const char* address;
    };
    for (const Row& row : { Row { "0123456789ab", "KVE-6MS", "578 930 001" },
             Row { "a1b2c3d4e5f6", "XCB-6KL", "058 469 919" } }) {
        EXPECT_EQ(DeviceIdentity::pairingCode(row.id), row.code);
        EXPECT_EQ(DeviceIdentity::humanAddress(row.id), row.address);
    }
    EXPECT_EQ(DeviceIdentity::fnv1a(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(DeviceIdentity::fnv1a("a"), 0xaf63dc4c8601ec8cULL);
    for (const char* id : { "000000000000", "ffffffffffff", "5a5a5a5a5a5a" }) {
        const auto code = DeviceIdentity::pairingCode(id);
        EXPECT_TRUE(std::regex_match(code, std::regex("[A-HJ-NP-Z2-9]{3}-[A-HJ-NP-Z2-9]{3}"))) << code;
        EXPECT_EQ(DeviceIdentity::humanAddress(id).size(), 11u);
    }
}

} // namespace
} // namespace kovra::account
