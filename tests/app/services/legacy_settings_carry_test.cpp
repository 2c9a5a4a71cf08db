// The legacy settings carry: the plan's rules as a table over the device-id rewrite and the
// skipped keys, and carryOnce over real settings files (once per install, never for the old app).
#include "app/services/legacy_settings_carry.h"
#include "platform/defaults_contents.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(LegacySettingsCarry, PlanTable)
{
    const QVariantMap legacyBase { { "device_id_v1", "OLD" }, { "zoom", 2 }, { "kmm.window", "x" },
        { "room.OLD.name", "den" }, { "lan_secret_v1", "s" }, { "NSWindow Frame", "f" },
        { "ribbonhint_host", true }, { "hosts", QVariantMap { { "OLD", 1 }, { "other", 2 } } } };
    struct Case {
        const char* what;
        QVariantMap current;
        QVariantMap planned;
    };
    const Case cases[] = {
        { "another device id: keys and dictionary keys renamed", { { "device_id_v1", "NEW" } },
            { { "zoom", 2 }, { "room.NEW.name", "den" },
                { "hosts", QVariantMap { { "NEW", 1 }, { "other", 2 } } } } },
        { "the same device id: carried unchanged", { { "device_id_v1", "OLD" } },
            { { "zoom", 2 }, { "hosts", QVariantMap { { "OLD", 1 }, { "other", 2 } } } } },
        { "no current id: carried unchanged", {},
            { { "zoom", 2 }, { "room.OLD.name", "den" },
                { "hosts", QVariantMap { { "OLD", 1 }, { "other", 2 } } } } },
        { "the current value wins",
            { { "device_id_v1", "NEW" }, { "zoom", 5 }, { "room.NEW.name", "study" } },
            { { "hosts", QVariantMap { { "NEW", 1 }, { "other", 2 } } } } },
    };
    for (const Case& c : cases) {
        QVariantMap planned = LegacySettingsCarry::plan(legacyBase, c.current);
        // "room.OLD.name" with the same id is a key the current settings do not hold: carried as is.
        if (c.current.value("device_id_v1") == "OLD") {
            EXPECT_EQ(planned.take("room.OLD.name"), "den") << c.what;
        }
        EXPECT_EQ(planned, c.planned) << c.what;
    }
    // Two dictionary entries that meet after the rename: the one named with the new id wins.
    const auto met = LegacySettingsCarry::plan(
        { { "device_id_v1", "OLD" }, { "m", QVariantMap { { "OLD", 1 }, { "NEW", 2 } } } },
        { { "device_id_v1", "NEW" } });
    EXPECT_EQ(met.value("m").toMap(), (QVariantMap { { "NEW", 2 } }));
}

TEST(LegacySettingsCarry, OncePerInstallAndNeverForTheOldApp)
{
    test::TempHome home;
    const auto current = platform::Defaults::standard();
    const auto legacy = platform::Defaults::suite(LegacySettingsCarry::kLegacyID);
    current.setString("device_id_v1", "NEW");
    legacy.setString("device_id_v1", "OLD");
    legacy.setInteger("zoom", 2);
    legacy.setString("kmm.window", "x");
    legacy.setString("room.OLD/name", "den"); // a key with a slash survives the file's own escaping

    EXPECT_EQ(
        LegacySettingsCarry::carryOnce(current, legacy, std::string(LegacySettingsCarry::kLegacyID)), 0);
    EXPECT_FALSE(current.contains(LegacySettingsCarry::kFlag)) << "the old app itself sets no flag";

    EXPECT_EQ(LegacySettingsCarry::carryOnce(current, legacy, std::string("com.ostrel.kovradesktop")), 2);
    EXPECT_EQ(current.integer("zoom"), 2);
    EXPECT_EQ(current.string("room.NEW/name"), "den");
    EXPECT_FALSE(current.contains("kmm.window"));
    EXPECT_EQ(current.string("device_id_v1"), "NEW");
    EXPECT_TRUE(current.boolValue(LegacySettingsCarry::kFlag));

    legacy.setInteger("later", 1);
    EXPECT_EQ(LegacySettingsCarry::carryOnce(current, legacy, std::string("com.ostrel.kovradesktop")), 0);
    EXPECT_FALSE(current.contains("later")) << "a second launch carries nothing";

    // No legacy settings at all (every Linux install): only the flag.
    test::TempHome fresh;
    const auto clean = platform::Defaults::standard();
    QVariantMap before = platform::settingsContents(clean);
    before.insert(LegacySettingsCarry::kFlag, true);
    EXPECT_EQ(LegacySettingsCarry::carryOnce(clean, platform::Defaults::suite(LegacySettingsCarry::kLegacyID),
                  std::string("com.ostrel.kovradesktop")),
        0);
    const QVariantMap after = platform::settingsContents(clean);
    EXPECT_EQ(after.keys(), before.keys()) << "the flag and nothing else";
}

} // namespace
} // namespace kovra
