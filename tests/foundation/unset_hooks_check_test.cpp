// scripts/unset-hooks over small trees of its own: a panel's callback the code calls, and one way or
// none of setting it. Another struct's member of the same name, set beside it, must not count.
#include "await_shapes_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// The panel calls its hook; the settings view has a member of the same name, which the settings
// code sets. Each case adds the one file that sets (or only seems to set) the panel's.
const char* const kPanel = R"(#pragma once
#include <functional>
struct Panel {
    std::function<void()> sync;
    void changed() { if (sync) sync(); }
};
struct SettingsView {
    std::function<void()> sync;
};
)";

const char* const kSettings = R"(#include "ui/panel.h"
void wireSettings(SettingsView& view) { view.sync = [] {}; }
SettingsView made() { SettingsView s; s.sync = [] {}; return s; }
)";

struct HookCase {
    const char* name;
    const char* wiring; ///< src/ui/wiring.cpp, which names Panel in every case
    bool set;
};

const HookCase kHookCases[] = {
    { "HiddenByNamesake", "#include \"ui/panel.h\"\nvoid show(Panel& panel) { panel.changed(); }\n", false },
    { "LocalOfTheSameName",
        "#include \"ui/panel.h\"\nvoid show(Panel& panel) { auto sync = [] {}; sync(); panel.changed(); }\n", false },
    { "OtherTypeInReach",
        "#include \"ui/panel.h\"\nvoid show(Panel& panel, SettingsView& other) { other.sync = [] {}; panel.changed(); }\n",
        false },
    { "ThroughItsType", "#include \"ui/panel.h\"\nvoid show(Panel& panel) { panel.sync = [] {}; }\n", true },
    { "ThroughAReferenceToAMember",
        "#include \"ui/panel.h\"\nstruct Screen { Panel panel; };\n"
        "void show(Screen& screen) { auto& p = screen.panel; p.sync = [] {}; }\n",
        true },
    { "Designated", "#include \"ui/panel.h\"\nPanel make() { return Panel { .sync = [] {} }; }\n", true },
    { "Positional", "#include \"ui/panel.h\"\nPanel make() { Panel p { [] {} }; return p; }\n", true },
};

void PrintTo(const HookCase& c, std::ostream* out) { *out << c.name; }

bool writeFile(const QString& path, const QByteArray& text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

class UnsetHooksCheck : public testing::TestWithParam<HookCase> { };

TEST_P(UnsetHooksCheck, CountsAMemberSetOnlyThroughItsOwnStruct)
{
    const HookCase c = GetParam();
    QTemporaryDir tree;
    ASSERT_TRUE(tree.isValid());
    ASSERT_TRUE(writeFile(tree.filePath(QStringLiteral("src/ui/panel.h")), kPanel));
    ASSERT_TRUE(writeFile(tree.filePath(QStringLiteral("src/ui/settings.cpp")), kSettings));
    ASSERT_TRUE(writeFile(tree.filePath(QStringLiteral("src/ui/wiring.cpp")), c.wiring));

    QProcess check;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("UNSET_HOOKS_REASONS"), tree.filePath(QStringLiteral("no-reasons.txt")));
    check.setProcessEnvironment(env);
    check.start(QStringLiteral(KOVRA_SOURCE_DIR "/scripts/unset-hooks"), { tree.path() });
    ASSERT_TRUE(check.waitForFinished(60'000));
    const std::string said = QString::fromUtf8(check.readAllStandardOutput() + check.readAllStandardError()).toStdString();
    if (c.set) {
        EXPECT_EQ(check.exitCode(), 0) << said;
        EXPECT_EQ(said.find("Panel::sync"), std::string::npos) << said;
    } else {
        EXPECT_EQ(check.exitCode(), 1) << said;
        EXPECT_NE(said.find("src/ui/panel.h:4: Panel::sync (set nowhere)"), std::string::npos) << said;
    }
    // The settings view's own member is set either way.
    EXPECT_EQ(said.find("SettingsView::sync"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Members, UnsetHooksCheck, testing::ValuesIn(kHookCases),
    [](const testing::TestParamInfo<HookCase>& info) { return std::string(info.param.name); });

} // namespace
