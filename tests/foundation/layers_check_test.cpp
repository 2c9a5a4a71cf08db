// scripts/check-layers over small trees of its own: each case is one include in an otherwise
// clean tree, and the check must pass or fail it, naming the including file when it fails.
#include "await_shapes_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct LayersCase {
    const char* name;
    const char* file; ///< the including file, under the tree
    const char* include; ///< what it includes, as written
    bool passes;
};

// Every file a case may name exists, so a relative include resolves as the compiler's would.
const char* const kTreeFiles[] = {
    "src/app/shell/brand.h",
    "src/app/viewer/support/json_fields.h",
    "src/app/viewer/connect/viewer_api.h",
    "src/app/viewer/session/tarnwell_controller.h",
    "src/app/viewer/open/native_session.h",
    "src/app/ui/title_room.h",
    "src/app/ui/dashboard/tiles.h",
    "src/app/ui/session/session_window.h",
    "src/app/ui/open/viewer_role.h",
    "src/engine/log/log.h",
};

const LayersCase kCases[] = {
    { "DownwardByPath", "src/app/viewer/open/a.cpp", "app/viewer/session/tarnwell_controller.h", true },
    { "DownwardRelative", "src/app/viewer/open/a.cpp", "../support/json_fields.h", true },
    { "BesideItself", "src/app/viewer/open/a.cpp", "native_session.h", true },
    { "LayerBelowRelative", "src/app/viewer/open/a.cpp", "../../shell/brand.h", true },
    { "UiOwnFilesFromSession", "src/app/ui/session/a.cpp", "app/ui/title_room.h", true },
    { "UpLayersRelative", "src/engine/log/a.cpp", "../../app/shell/brand.h", false },
    { "UpAppRelative", "src/app/viewer/connect/a.cpp", "../../ui/session/session_window.h", false },
    { "UpInsideViewer", "src/app/viewer/support/a.h", "app/viewer/open/native_session.h", false },
    { "UpInsideViewerRelative", "src/app/viewer/connect/a.cpp", "../session/tarnwell_controller.h", false },
    { "UpInsideUi", "src/app/ui/dashboard/a.cpp", "app/ui/open/viewer_role.h", false },
    { "UpInsideUiRelative", "src/app/ui/session/a.cpp", "../open/viewer_role.h", false },
    { "UiOwnFilesFromDashboard", "src/app/ui/dashboard/a.cpp", "../title_room.h", false },
    { "UiOwnFileUpToSession", "src/app/ui/b.cpp", "session/session_window.h", false },
};

void PrintTo(const LayersCase& c, std::ostream* out) { *out << c.file << " includes \"" << c.include << '"'; }

class LayersCheck : public testing::TestWithParam<LayersCase> { };

bool write(const QString& path, const QByteArray& text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

TEST_P(LayersCheck, JudgesTheIncludedFile)
{
    const LayersCase c = GetParam();
    QTemporaryDir tree;
    ASSERT_TRUE(tree.isValid());
    for (const char* f : kTreeFiles)
        ASSERT_TRUE(write(tree.filePath(QString::fromUtf8(f)), "#pragma once\n"));
    ASSERT_TRUE(
        write(tree.filePath(QString::fromUtf8(c.file)), QByteArray("#include \"") + c.include + "\"\n"));

    QProcess check;
    check.start(QStringLiteral(KOVRA_SOURCE_DIR "/scripts/check-layers"), { tree.path() });
    ASSERT_TRUE(check.waitForFinished(60'000));
    const QString said = QString::fromUtf8(check.readAllStandardError());
    if (c.passes) {
        EXPECT_EQ(check.exitCode(), 0) << said.toStdString();
    } else {
        EXPECT_NE(check.exitCode(), 0);
        EXPECT_TRUE(said.contains(QString::fromUtf8(c.file))) << said.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Includes, LayersCheck, testing::ValuesIn(kCases),
    [](const testing::TestParamInfo<LayersCase>& info) { return std::string(info.param.name); });

} // namespace
