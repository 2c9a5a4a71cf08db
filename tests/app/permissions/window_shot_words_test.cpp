// What the wizard's window shots show a person, read from the live widgets of the real
// kovra-desktop (KOVRA_SHOWN_TEXTS): no other system's words, and no text cut off.
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(WizardWords, TheWindowShotsSayOnlyThisPlatformsWordsAndCutNothing)
{
    test::TempHome home;
    QTemporaryDir out;
    const QString texts = out.filePath(QStringLiteral("shown.jsonl"));
    auto env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("VQ_DRAG_DEMO"));
    env.remove(QStringLiteral("VQ_WINDOWSHOT_HEIGHT"));
    env.insert(QStringLiteral("KOVRA_SHOWN_TEXTS"), texts);
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QStringLiteral(KOVRA_DESKTOP_PATH),
        { QStringLiteral("--permission-windowshot"), out.filePath(QStringLiteral("shots")) });
    ASSERT_TRUE(child.waitForFinished(90000)) << "the window shots did not end";
    ASSERT_EQ(child.exitStatus(), QProcess::NormalExit);

    QFile file(texts);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "no texts recorded";
    int read = 0;
    QStringList wrong;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonObject shown = QJsonDocument::fromJson(line).object();
        ++read;
        const QString where = shown.value("where").toString();
        const QString text = shown.value("text").toString();
        QStringList words;
        for (const auto& word : shown.value("foreign").toArray())
            words.append(word.toString());
        if (!words.isEmpty())
            wrong.append(
                where + QStringLiteral(": \"") + text + QStringLiteral("\" says ") + words.join(", "));
        if (shown.value("cut").toBool())
            wrong.append(where + QStringLiteral(": \"") + text + QStringLiteral("\" is cut off"));
    }
    // Each page's heading, sentences and buttons, once each.
    EXPECT_GT(read, 30);
    wrong.removeDuplicates();
    EXPECT_TRUE(wrong.isEmpty()) << wrong.join("\n").toStdString();
}

} // namespace
} // namespace kovra
