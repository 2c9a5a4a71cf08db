// Pointer yield from the glide app's state files, the catalogue gate and the prompt finder.
#include "engine/input/input_guards.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fstream>

using kovra::ConsentPrompt;
using kovra::PointerYield;
namespace fs = std::filesystem;

namespace {

void writeState(const fs::path& home, const char* name, const std::string& json, std::chrono::seconds age)
{
    fs::create_directories(home / ".screenwimble");
    const auto path = home / ".screenwimble" / name;
    std::ofstream(path) << json;
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

TEST(PointerYield, GlideFilesDecideTheYield)
{
    kovra::test::TempHome temp;
    const fs::path home = temp.path().toStdString();
    const auto now = fs::file_time_type::clock::now();
    const std::string holds = R"({"state":"alive","holds_pointer":true})";
    EXPECT_FALSE(PointerYield::readGlideFiles(home, now).yielding);
    writeState(home, "link-receiver.json", holds, std::chrono::seconds(10));
    EXPECT_EQ(PointerYield::readGlideFiles(home, now).why, "ScreenWimble is gliding to this computer");
    writeState(home, "link-sender.json", holds, std::chrono::seconds(1));
    EXPECT_EQ(PointerYield::readGlideFiles(home, now).why, "ScreenWimble is gliding away from this computer");
    for (const auto& [json, age] :
        { std::pair { holds, 31 }, { R"({"state":"alive","holds_pointer":false})", 1 },
            { R"({"state":"idle","holds_pointer":true})", 1 }, { "not json", 1 } }) {
        writeState(home, "link-sender.json", json, std::chrono::seconds(age));
        writeState(home, "link-receiver.json", json, std::chrono::seconds(age));
        EXPECT_FALSE(PointerYield::readGlideFiles(home, now).yielding) << json;
    }

    // The yield logs its start and end once; readings are cached for a second.
    PointerYield::resetForTest();
    writeState(home, "link-receiver.json", holds, std::chrono::seconds(10));
    std::vector<std::string> lines;
    const auto log = [&](const std::string& l) { lines.push_back(l); };
    EXPECT_TRUE(PointerYield::shouldYieldPointer(log));
    EXPECT_TRUE(PointerYield::shouldYieldPointer(log));
    EXPECT_EQ(PointerYield::readingsForTest(), 1);
    EXPECT_EQ(lines,
        std::vector<std::string> { "input: YIELDING pointer — ScreenWimble is gliding to this computer "
                                   "(REQ-20260819-049; resumes when the glide ends)" });
    fs::remove(home / ".screenwimble" / "link-receiver.json");
    PointerYield::resetForTest();
    EXPECT_FALSE(PointerYield::shouldYieldPointer(log));
    EXPECT_FALSE(PointerYield::shouldYieldPointer(log));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "input: glide ended — pointer injection resumed");
}

TEST(AllowedApp, TrimmedCaseInsensitiveNameOrPath)
{
    int reads = 0;
    const kovra::AppCatalog catalog = [&] {
        ++reads;
        return std::vector<kovra::AppCatalogEntry> { { "Files", "/usr/bin/nautilus", {} },
            { "Terminal", "/usr/bin/xterm", { "/usr/bin/xterm" } } };
    };
    EXPECT_EQ(kovra::allowedApp(" \tterminal\n", catalog)->path, "/usr/bin/xterm");
    EXPECT_EQ(kovra::allowedApp("/USR/BIN/NAUTILUS", catalog)->name, "Files");
    EXPECT_EQ(kovra::allowedApp("xterm", catalog), std::nullopt);
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(kovra::allowedApp(" \n ", catalog), std::nullopt);
    EXPECT_EQ(reads, 3);
}

TEST(ConsentPrompt, PromptUnderThePointAndLatch)
{
    const ConsentPrompt::Window prompt { "SecurityAgent", std::nullopt, 1000, { 0, 0, 100, 100 }, 5 };
    const ConsentPrompt::Window byBundle { "x", "com.apple.coreautha", 1000, { 0, 0, 100, 100 }, 6 };
    const ConsentPrompt::Window app { "Editor", std::nullopt, 0, { 0, 0, 100, 100 }, 7 };
    const ConsentPrompt::Window overlay { "Overlay", std::nullopt, 25, { 0, 0, 100, 100 }, 8 };
    const ConsentPrompt::Window flat { "SecurityAgent", std::nullopt, 1000, { 0, 0, 0, 100 }, 9 };
    const kovra::platform::DesktopPoint p { 50, 50 };
    EXPECT_EQ(ConsentPrompt::prompt(p, { prompt }), prompt);
    EXPECT_EQ(ConsentPrompt::prompt(p, { byBundle }), byBundle);
    EXPECT_EQ(ConsentPrompt::prompt(p, { app, prompt }), std::nullopt);
    EXPECT_EQ(ConsentPrompt::prompt(p, { overlay, prompt }), prompt);
    EXPECT_EQ(ConsentPrompt::prompt(p, { flat }), std::nullopt);
    EXPECT_EQ(ConsentPrompt::prompt({ 150, 50 }, { prompt }), std::nullopt);

    ConsentPrompt::Latch latch;
    EXPECT_TRUE(latch.admit(5, 0));
    EXPECT_FALSE(latch.admit(5, 14));
    EXPECT_TRUE(latch.admit(6, 14.5));
    EXPECT_TRUE(latch.admit(5, 15));
}

} // namespace
