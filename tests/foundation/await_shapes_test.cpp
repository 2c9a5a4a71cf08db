// scripts/check-awaits against what this build's compiler does: every shape of the probe
// (await_shapes_probe.cpp) that loses, double-destroys or crashes must be flagged, and the forms
// the check lets through must run clean.
#include "await_shapes_paths.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

const QString probeSource = QStringLiteral(KOVRA_SOURCE_DIR "/tests/foundation/await_shapes_probe.cpp");

struct Outcome {
    bool finished = false;
    bool crashed = false;
    int code = -1;
    QString out;
};

Outcome run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    Outcome result;
    result.finished = process.waitForFinished(60'000);
    if (!result.finished) {
        process.kill();
        process.waitForFinished(5'000);
    }
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.code = process.exitCode();
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    return result;
}

/// The probe's shape functions by first line.
std::map<int, std::string> shapeStarts()
{
    QFile file(probeSource);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << probeSource.toStdString();
    std::map<int, std::string> starts;
    const QRegularExpression head(QStringLiteral("^QCoro::Task<void> (\\w+)\\(\\)$"));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    for (int i = 0; i < lines.size(); ++i) {
        const auto m = head.match(lines[i]);
        if (m.hasMatch())
            starts[i + 1] = m.captured(1).toStdString();
    }
    return starts;
}

TEST(AwaitShapes, EveryMisbehavingShapeIsFlaggedAndWhatPassesRunsClean)
{
    const Outcome listing = run(QStringLiteral(KOVRA_AWAIT_SHAPES_PROBE), { QStringLiteral("--list") });
    ASSERT_TRUE(listing.finished && !listing.crashed && listing.code == 0);
    std::vector<std::pair<std::string, std::string>> shapes; // name, kind
    for (const QString& line : listing.out.split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList parts = line.split(u' ');
        ASSERT_EQ(parts.size(), 2) << line.toStdString();
        shapes.emplace_back(parts[0].toStdString(), parts[1].toStdString());
    }
    ASSERT_GE(shapes.size(), 20u);

    const Outcome check = run(
        QStringLiteral("python3"), { QStringLiteral(KOVRA_SOURCE_DIR "/scripts/check-awaits"), probeSource });
    ASSERT_TRUE(check.finished && !check.crashed) << check.out.toStdString();
    EXPECT_EQ(check.code, 1) << "the probe holds flagged shapes";
    const auto starts = shapeStarts();
    std::set<std::string> flagged;
    const QRegularExpression hit(QStringLiteral("^[^:]+:(\\d+): (\\w+): "));
    for (const QString& line : check.out.split(u'\n', Qt::SkipEmptyParts)) {
        const auto m = hit.match(line);
        ASSERT_TRUE(m.hasMatch()) << line.toStdString();
        auto at = starts.upper_bound(m.captured(1).toInt());
        ASSERT_NE(at, starts.begin()) << line.toStdString();
        flagged.insert(std::prev(at)->second);
    }

    std::set<std::string> defined;
    for (const auto& [line, name] : starts)
        defined.insert(name);
    std::vector<std::string> misbehaving;
    for (const auto& [name, kind] : shapes) {
        SCOPED_TRACE(name + " (" + kind + ")");
        ASSERT_TRUE(defined.count(name)) << "one function per shape, named as listed";
        const Outcome shape = run(QStringLiteral(KOVRA_AWAIT_SHAPES_PROBE), { QString::fromStdString(name) });
        ASSERT_TRUE(shape.finished) << "the probe hung";
        const bool misbehaved = shape.crashed || shape.code != 0;
        if (misbehaved)
            misbehaving.push_back(name);
        const bool isFlagged = flagged.count(name) > 0;
        EXPECT_TRUE(!misbehaved || isFlagged)
            << "misbehaves with this compiler but the check lets it through";
        EXPECT_EQ(isFlagged, kind != "safe") << "the check's verdict differs from the probe's kind";
    }
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
    // The probe still reproduces the fault it is for.
    EXPECT_FALSE(misbehaving.empty());
#endif
    std::string seen;
    for (const auto& name : misbehaving)
        seen += " " + name;
    RecordProperty("misbehaving", seen);
}

} // namespace
