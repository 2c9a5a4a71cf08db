// What the programs print for a person (kovra-desktop's --help and plug-in screen probe, each
// other program's help, the watchdog's self-test, the demo's options), the log of a short
// hosting run a viewer joins, and both roles' output and logs of a native session (one
// kovra-desktop viewing another through its session window), read through the word check the
// screens use: no line names the other desktop's things ("this Mac", "macOS", its settings panes,
// its key glyphs).
#include "app/shell/shown_texts.h"
#include "host_role_fixture.h"
#include "support/viewer_window_road.h"

#include <QDir>
#include <QRegularExpression>

namespace host_role {
namespace {

struct Printed {
    std::string where;
    std::string text;
};

Printed printedBy(const std::string& where, const QString& program, const QStringList& arguments)
{
    QProcess run;
    run.setProgram(program);
    run.setArguments(arguments);
    run.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    run.setProcessEnvironment(env);
    run.start();
    const bool ended = run.waitForFinished(60000);
    if (!ended) {
        run.kill();
        run.waitForFinished(5000);
    }
    return { where, run.readAll().toStdString() + (ended ? "" : "\n(did not end within 60 s)") };
}

// Each line of `text` that holds a foreign word, as "where: line [words]". A log line's leading
// time and tags ("2027-01-02T02:40:18Z [kovra-desktop] [viewer] tarnwell: ") name when and which part
// wrote it, as a key does, and are not read as words. A line without a time or a bracketed tag is
// printed for a person ("usbmuxd: NOT MEASURED"): its first word is read as any other.
std::vector<std::string> foreignLines(const Printed& printed)
{
    static const QRegularExpression tags(
        QStringLiteral("^(?:(?:\\d{4}-\\d\\d-\\d\\dT[\\d:.]+Z?\\s+(?:\\[[^\\]]*\\]\\s*)*|(?:\\[[^\\]]*\\]\\s*"
                       ")+)(?:[a-z][a-z0-9-]*:\\s)?)?"));
    std::vector<std::string> out;
    for (const QString& line : QString::fromStdString(printed.text).split(QLatin1Char('\n'))) {
        // Tags and option names (`--menubar-selftest`) are keys a caller types, not words.
        static const QRegularExpression option(QStringLiteral("(?:^|\\s)--[a-z0-9][a-z0-9-]*"));
        QStringList keys;
        if (const QString tag = tags.match(line).captured(0); !tag.isEmpty())
            keys << tag;
        for (auto it = option.globalMatch(line); it.hasNext();)
            keys << it.next().captured(0);
        // The tests' own temporary folders have random names ("kovra-tests-CGXseE" reads as a
        // CoreGraphics call): the machine's names, not the program's words.
        static const QRegularExpression tempFolder(
            QRegularExpression::escape(QDir::tempPath()) + QStringLiteral("/kovra-test[^/\\s]*"));
        for (auto it = tempFolder.globalMatch(line); it.hasNext();)
            keys << it.next().captured(0);
        const QStringList words = kovra::foreignWords(line, keys);
        if (!words.isEmpty())
            out.push_back(
                printed.where + ": " + line.toStdString() + "  [" + words.join(", ").toStdString() + "]");
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& line : lines)
        out += line + "\n";
    return out;
}

// Every log file under `home`, each as its own reading.
void readLogsUnder(const QString& home, std::vector<Printed>& into)
{
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home.toStdString(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file() || it->path().extension() != ".log")
            continue;
        std::ifstream in(it->path(), std::ios::binary);
        into.push_back({ it->path().string(), std::string(std::istreambuf_iterator<char>(in), {}) });
    }
}

class ForeignWordsTest : public HostRoleTest {};

TEST_F(ForeignWordsTest, HelpProbeOutputsAndARunsLogSayThisDesktopsWords)
{
    // The reader finds a word it is given (so an empty finding below is a reading, not a miss).
    ASSERT_FALSE(foreignLines({ "planted", "lock: handing the Mac to the lock screen" }).empty());
    ASSERT_FALSE(foreignLines({ "planted", "[host] tarnwell: a Tarnwell window opened" }).empty());
    ASSERT_TRUE(
        foreignLines({ "tags", "2027-01-02T02:40:18Z [kovra-desktop] [viewer] tarnwell: watching" }).empty());
    ASSERT_FALSE(foreignLines({ "printed", "tarnwell: NOT MEASURED (no answer)" }).empty())
        << "a printed line's first word is a word, not a log's tag";
    ASSERT_FALSE(foreignLines({ "planted", "[viewer] focus: the picture is first responder" }).empty());
    ASSERT_FALSE(foreignLines(
        { "planted",
            "12:00:00.000 parlane.sdk[Room] <Info> Room.connect Connected to Room(sid: Optional(RM_x))" })
                     .empty());
    ASSERT_TRUE(foreignLines({ "options", "  --menubar-selftest   checks the tray icon" }).empty());
    ASSERT_TRUE(
        foreignLines({ "temp", "logs " + QDir::tempPath().toStdString() + "/kovra-tests-CGXseE/Logs" })
            .empty());
    ASSERT_FALSE(
        foreignLines({ "temp", "logs " + QDir::tempPath().toStdString() + "/kovra-tests-ab/CGXseE" }).empty())
        << "only the temporary folder's own name is skipped";
    ASSERT_FALSE(foreignLines({ "options", "  --menubar-selftest   checks the menu bar icon" }).empty());

    const QString desktop = QStringLiteral(KOVRA_DESKTOP_PATH);
    std::vector<Printed> printed {
        printedBy("kovra-desktop --help", desktop, { QStringLiteral("--help") }),
        printedBy(
            "kovra-desktop --plug-in-screen-probe", desktop, { QStringLiteral("--plug-in-screen-probe") }),
        printedBy("kovra-sentinel --help", QStringLiteral(KOVRA_SENTINEL_PATH), { QStringLiteral("--help") }),
        printedBy("kovra-sentinel --selftest", QStringLiteral(KOVRA_SENTINEL_PATH),
            { QStringLiteral("--selftest") }),
        printedBy("kovra-mictool --help", QStringLiteral(KOVRA_MICTOOL_PATH), { QStringLiteral("--help") }),
        printedBy("kovra-mictool status", QStringLiteral(KOVRA_MICTOOL_PATH), { QStringLiteral("status") }),
        printedBy("kovra-privd --help", QStringLiteral(KOVRA_PRIVD_PATH), { QStringLiteral("--help") }),
        printedBy("kovra-demo --help", QStringLiteral(KOVRA_DEMO_PATH), { QStringLiteral("--help") }),
        // The dry run and the self-tests a person runs print their plans and case names.
        printedBy("kovra-desktop --permission-repair-legacy --dry-run", desktop,
            { QStringLiteral("--permission-repair-legacy"), QStringLiteral("--dry-run") }),
        printedBy(
            "kovra-desktop --kovra-lock-selftest", desktop, { QStringLiteral("--kovra-lock-selftest") }),
        printedBy("kovra-desktop --plug-in-screen-selftest", desktop,
            { QStringLiteral("--plug-in-screen-selftest") }),
        printedBy(
            "kovra-desktop --selftest-login-gate", desktop, { QStringLiteral("--selftest-login-gate") }),
        printedBy("kovra-desktop --selftest-keyring", desktop, { QStringLiteral("--selftest-keyring") }),
        printedBy("kovra-desktop --keychain-bound-selftest", desktop,
            { QStringLiteral("--keychain-bound-selftest") }),
    };
    for (const auto& p : printed)
        EXPECT_FALSE(p.text.empty()) << p.where << " printed nothing";
    const auto help = std::find_if(printed.begin(), printed.end(), [](const Printed& p) {
        return p.where == "kovra-desktop --help";
    });
    ASSERT_NE(help->text.find("--plug-in-screen-probe"), std::string::npos) << help->text;

    // A short real run: the host serves, a viewer joins and leaves; its output and every log file
    // it wrote under its home.
    waitUntilHostServes();
    joinViewer();
    ASSERT_TRUE(viewer_);
    viewer_.reset();
    printed.push_back({ "host output", hostOutput() });
    const size_t before = printed.size();
    readLogsUnder(home_->path(), printed);
    EXPECT_GT(printed.size(), before) << "the host wrote no log under " << home_->path().toStdString();

    std::vector<std::string> found;
    for (const auto& p : printed)
        for (auto& line : foreignLines(p))
            found.push_back(std::move(line));
    EXPECT_TRUE(found.empty()) << found.size() << " line(s) with another desktop's words:\n" << joined(found);
}

// Both roles of kovra-desktop as a person runs them: the viewer opens the host by its code, its
// session window shows the host's screen, the person clicks into the picture, types and
// scrolls, and closes the window. What each program printed and every log it wrote is read.
class ForeignWordsNativeSessionTest : public kovra::test::ViewerWindowTest {
protected:
    static void SetUpTestSuite() { startBothRoles(QStringLiteral("h265")); }
};

TEST_F(ForeignWordsNativeSessionTest, BothRolesOfANativeSessionLogThisDesktopsWords)
{
    using kovra::test::xdotool;
    openViewerOnce();
    if (HasFatalFailure())
        return;
    const std::string display = viewerDisplay_->display();
    const auto window = viewerWindow();
    ASSERT_TRUE(window) << "no session window on the viewer's display";
    const PictureMatch picture = matchHostPicture([&] { return kovra::glass::grabWindow(display, *window); });
    ASSERT_TRUE(picture.difference) << "the viewer window never showed a host frame";
    const QString id = QString::number(*window);
    ASSERT_TRUE(xdotool(display, { QStringLiteral("windowactivate"), QStringLiteral("--sync"), id }));
    ASSERT_TRUE(xdotool(display,
        { QStringLiteral("mousemove"), QStringLiteral("--window"), id, QString::number(picture.x + 100),
            QString::number(picture.y + 200), QStringLiteral("click"), QStringLiteral("1") }));
    ASSERT_TRUE(xdotool(
        display, { QStringLiteral("type"), QStringLiteral("--window"), id, QStringLiteral("kovra") }));
    ASSERT_TRUE(xdotool(display, { QStringLiteral("click"), QStringLiteral("5") }));
    // The viewer's join has finished: a close before it would be dropped by its signalling.
    ASSERT_TRUE(pumpUntil(
        [] { return output(viewer_, viewerOut_).find("Room.connect Connected to") != std::string::npos; },
        60s))
        << "the viewer never finished joining";
    ASSERT_TRUE(closeViewerWindow(*window)) << "the viewer kept running after its window closed";

    std::vector<Printed> printed { { "viewer output", output(viewer_, viewerOut_) },
        { "host output", output(host_, hostOut_) } };
    const size_t programs = printed.size();
    readLogsUnder(viewerHome_->path(), printed);
    readLogsUnder(hostHome_->path(), printed);
    const auto viewerLog = std::find_if(printed.begin(), printed.end(), [](const Printed& p) {
        return p.where.size() > 17 && p.where.compare(p.where.size() - 17, 17, "kovra-desktop.log") == 0
            && p.where.find(viewerHome_->path().toStdString()) == 0;
    });
    ASSERT_NE(viewerLog, printed.end()) << "the viewer wrote no kovra-desktop.log under its home";
    EXPECT_NE(viewerLog->text.find("first frame shown"), std::string::npos) << viewerLog->text;
    // The viewing side's own lines name the viewer, not the host, though this copy hosts too.
    EXPECT_NE(viewerLog->text.find(" [kovra-desktop] [viewer] tarnwell: window "), std::string::npos)
        << viewerLog->text;
    EXPECT_GT(printed.size(), programs + 1) << "the host wrote no log";

    std::vector<std::string> found;
    for (const auto& p : printed)
        for (auto& line : foreignLines(p))
            found.push_back(std::move(line));
    EXPECT_TRUE(found.empty()) << found.size() << " line(s) with another desktop's words:\n" << joined(found);
}

} // namespace
} // namespace host_role
