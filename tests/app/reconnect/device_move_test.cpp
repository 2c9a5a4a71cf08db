// Move detection: the fingerprint's properties, the record file as readers take it (a table of
// files), the owner-only atomic write that never holds the machine id, the override, and
// kovra-desktop's "--reconnect-selftest".
#include "app/reconnect/device_move.h"
#include "kovra_build_paths.h"
#include "support/temp_home.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace kovra {
namespace {

namespace M = VQDeviceMove;

std::string fileText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Sources {
    explicit Sources(std::optional<std::string> raw, std::optional<std::string> name = "Studio")
    {
        M::rawIDSource = [raw] { return raw; };
        M::deviceNameSource = [name] { return name; };
    }
    ~Sources()
    {
        M::rawIDSource = {};
        M::deviceNameSource = {};
        M::recordURLOverride.reset();
    }
};

TEST(DeviceMove, FingerprintIsSaltedShortHexAndHidesTheId)
{
    const std::string a = M::fingerprint("0123456789abcdef0123456789abcdef", "kovra");
    EXPECT_EQ(a.size(), 24u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(a, M::fingerprint("0123456789abcdef0123456789abcdef", "kovra")) << "stable";
    EXPECT_NE(a, M::fingerprint("0123456789abcdef0123456789abcdef", "other")) << "salted by the slug";
    EXPECT_NE(a, M::fingerprint("fedcba9876543210fedcba9876543210", "kovra"));
    EXPECT_EQ(a.find("0123"), std::string::npos);
}

TEST(DeviceMove, RecordFilesAsReadersTakeThem)
{
    const std::string fp = "\"fingerprint\": \"aaaaaaaaaaaaaaaaaaaaaaaa\"";
    struct Case {
        const char* name;
        std::string text;
        bool readable;
    };
    const Case cases[] = {
        { "complete",
            "{" + fp
                + R"(, "deviceName": "Studio", "lastSeen": "2026-09-21T14:13:20Z", "lastConnected": {"a": "Allowed"}})",
            true },
        { "no name, empty map, any order",
            R"({"lastConnected": {}, "lastSeen": "2026-09-21T14:13:20Z", )" + fp + "}", true },
        { "extra keys", "{" + fp + R"(, "lastSeen": "2026-09-21T14:13:20Z", "lastConnected": {}, "x": [1]})",
            true },
        { "fractional seconds", "{" + fp + R"(, "lastSeen": "2026-09-21T14:13:20.5Z", "lastConnected": {}})",
            false },
        { "offset instead of Z",
            "{" + fp + R"(, "lastSeen": "2026-09-21T14:13:20+00:00", "lastConnected": {}})", false },
        { "no lastConnected", "{" + fp + R"(, "lastSeen": "2026-09-21T14:13:20Z"})", false },
        { "fingerprint a number",
            R"({"fingerprint": 5, "lastSeen": "2026-09-21T14:13:20Z", "lastConnected": {}})", false },
        { "name a number",
            "{" + fp + R"(, "deviceName": 1, "lastSeen": "2026-09-21T14:13:20Z", "lastConnected": {}})",
            false },
        { "detail a number", "{" + fp + R"(, "lastSeen": "2026-09-21T14:13:20Z", "lastConnected": {"a": 1}})",
            false },
        { "not JSON", "{", false },
        { "an array", "[]", false },
    };
    for (const Case& c : cases) {
        const auto record = M::decode(c.text);
        EXPECT_EQ(record.has_value(), c.readable) << c.name;
    }
    const auto minimal = M::decode(cases[1].text);
    ASSERT_TRUE(minimal);
    EXPECT_FALSE(minimal->deviceName);
    EXPECT_TRUE(minimal->lastConnected.empty());
    EXPECT_EQ(minimal->lastSeen, std::chrono::system_clock::time_point(std::chrono::seconds(1790000000)));
}

TEST(DeviceMove, SavedRecordIsOwnerOnlySortedAndHoldsNoMachineId)
{
    test::TempHome home;
    const std::string raw = "5f3c0de5f3c0de5f3c0de5f3c0de5f3c";
    Sources sources(raw);
    const auto [first, fingerprint] = M::detect("kovra");
    EXPECT_EQ(first, M::Result::firstRun());
    ASSERT_TRUE(fingerprint);
    M::Record record { *fingerprint, "Studio",
        std::chrono::system_clock::time_point(std::chrono::seconds(1790000000)),
        { { "account", "Signed in" } } };
    M::save(record, "kovra");
    const auto path = M::recordURL("kovra");
    EXPECT_EQ(path.filename(), "device.json");
    EXPECT_EQ(path.parent_path().filename(), "kovra");
    struct stat info { };
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string text = fileText(path);
    EXPECT_EQ(text.find(raw), std::string::npos);
    EXPECT_EQ(text.find("kovra"), std::string::npos) << "no product name either";
    EXPECT_LT(text.find("\"deviceName\""), text.find("\"fingerprint\""));
    EXPECT_LT(text.find("\"lastConnected\""), text.find("\"lastSeen\""));
    EXPECT_NE(text.find("\"2026-09-21T14:13:20Z\""), std::string::npos);
    EXPECT_EQ(M::load("kovra"), record);
    // Nothing is left beside it, and another product keeps a record of its own.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path()))
        ++entries;
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(M::detect("kovra").first, M::Result::sameDevice());
    EXPECT_EQ(M::detect("other").first, M::Result::firstRun());
    // Another machine id reads as a move from the stored name; no machine id never reads as one.
    M::rawIDSource = [] { return std::optional<std::string>("another-machine"); };
    EXPECT_EQ(M::detect("kovra").first, M::Result::moved("Studio"));
    M::rawIDSource = [] { return std::optional<std::string>(); };
    EXPECT_EQ(M::detect("kovra"), std::make_pair(M::Result::sameDevice(), std::optional<std::string>()));
    // The override takes every slug's place.
    M::recordURLOverride = std::filesystem::path(home.path().toStdString()) / "elsewhere.json";
    EXPECT_EQ(M::recordURL("other"), *M::recordURLOverride);
    EXPECT_FALSE(M::load("kovra"));
}

TEST(DeviceMove, SelfTestSwitchPassesInTheApp)
{
    test::TempHome home;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.start(QString::fromLatin1(KOVRA_DESKTOP_PATH), { "--reconnect-selftest" });
    ASSERT_TRUE(p.waitForFinished(60000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_EQ(p.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.endsWith("RESULT PASS\n")) << out.toStdString();
    EXPECT_FALSE(out.contains("FAIL")) << out.toStdString();
    EXPECT_EQ(out.count(QLatin1String("PASS ")) + out.count(QLatin1String("NOT MEASURED")), 16);
}

} // namespace
} // namespace kovra
