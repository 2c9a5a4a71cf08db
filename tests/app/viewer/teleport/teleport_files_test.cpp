// The window state and command files, the quit's room leave on the real media stand-in, and
// launcher desktop entries built from hostile names.
#include "app/viewer/open/tarnwell_registry.h"
#include "app/viewer/teleport/tarnwell_launcher_mint.h"
#include "app/viewer/teleport/tarnwell_open_windows.h"
#include "in_process_server.h"
#include "parlane/core/room.h"
#include "parlane/core/room_delegate.h"
#include "server_test_rooms.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

using namespace kovra::viewer;
using namespace kovra::viewer::teleport;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json readJson(const fs::path& p)
{
    std::ifstream in(p);
    return json::parse(in, nullptr, false);
}

void writeText(const fs::path& p, const std::string& text)
{
    std::ofstream(p) << text;
}

// Runs the main loop until `ready` or `ms` pass.
bool spinUntil(const std::function<bool()>& ready, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!ready() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return ready();
}

struct Registry {
    QTemporaryDir dir;
    fs::path folder = fs::path(dir.path().toStdString()) / "KovraDesktop";
    TarnwellOpenWindows reg { folder };
    std::vector<std::string> lines;
    std::vector<std::string> closed;
    Registry()
    {
        reg.log = [this](const std::string& l) { lines.push_back(l); };
    }
    void open(const TarnwellWindowRequest& r)
    {
        reg.registerWindow(r, [this, r] {
            closed.push_back(r.windowKey());
            reg.forget(r);
        });
    }
    bool logged(const std::string& part) const
    {
        return std::any_of(
            lines.begin(), lines.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
    }
};

} // namespace

TEST(TeleportFiles, StateFileIsOwnerOnlyAndFollowsTheRegistry)
{
    Registry r;
    r.reg.startCommandWatch();
    auto state = readJson(r.reg.stateFile());
    EXPECT_EQ(state["version"], 1);
    EXPECT_EQ(state["pid"], ::getpid());
    EXPECT_TRUE(state["windows"].is_array() && state["windows"].empty());
    struct stat st {
    }, dst {};
    ASSERT_EQ(::stat(r.reg.stateFile().c_str(), &st), 0);
    ASSERT_EQ(::stat(r.folder.c_str(), &dst), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dst.st_mode & 0777, 0700u);

    const TarnwellWindowRequest a { "Studio", 4711, "org.x.Ed", "Ed", "Secret plan" },
        b { "Studio", 5, "org.x.T", "T", "" };
    r.open(a);
    r.open(b);
    r.reg.markOrphaned(a.windowKey());
    state = readJson(r.reg.stateFile());
    ASSERT_EQ(state["windows"].size(), 2u);
    EXPECT_EQ(state["windows"][0]["id"], "Studio#4711");
    EXPECT_EQ(state["windows"][0]["state"], "orphaned") << "the record changes state in place";
    EXPECT_EQ(state["windows"][1]["state"], "live");
    EXPECT_EQ(state["windows"][0]["windowID"], 4711);
    r.open(a); // shown again: refreshed in place, opening time kept
    EXPECT_EQ(r.reg.entries().front().req.windowKey(), a.windowKey());
    r.reg.forget(b);
    EXPECT_EQ(readJson(r.reg.stateFile())["windows"].size(), 1u);

    // The restoration store keeps the live windows and stops following once the app quits.
    r.open(b);
    auto kept = r.reg.restorable();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], a) << "an orphaned window comes back too (its session may be back)";
    EXPECT_EQ(kept[1], b);
    r.reg.keepForRestore();
    r.reg.forget(b);
    EXPECT_EQ(r.reg.restorable().size(), 2u) << "windows closing as the app quits come back next launch";
    ::stat(r.reg.restoreFile().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TeleportFiles, CommandFileClosesWindowsAndUnreadableOnesAreDiscarded)
{
    Registry r;
    r.reg.startCommandWatch();
    const TarnwellWindowRequest a { "Studio", 1, "b", "A", "" }, b { "Studio", 2, "b", "B", "" },
        c { "Air", 3, "b", "C", "" };
    r.open(a);
    r.open(b);
    r.open(c);
    writeText(r.reg.commandFile(), R"({"close":"Studio#2","by":"script"})");
    ASSERT_TRUE(spinUntil([&] { return r.closed.size() == 1; }, 3000));
    EXPECT_EQ(r.closed.front(), "Studio#2");
    EXPECT_FALSE(fs::exists(r.reg.commandFile()));
    writeText(r.reg.commandFile(), R"({"close":"all"})");
    ASSERT_TRUE(spinUntil([&] { return r.closed.size() == 3; }, 3000));
    EXPECT_TRUE(r.logged("command close=all -> 2 window(s)"));

    // A file that stays unreadable gets four looks, 150 ms apart, then goes.
    writeText(r.reg.commandFile(), R"({"shut":"all"})");
    ASSERT_TRUE(spinUntil([&] { return r.logged("could not be read after 4 looks; discarded"); }, 3000));
    EXPECT_FALSE(fs::exists(r.reg.commandFile()));
}

TEST(TeleportFiles, CommandFileReaderRefusesLinksFifosAndBigFiles)
{
    QTemporaryDir dir;
    const fs::path d = dir.path().toStdString();
    writeText(d / "target.json", R"({"close":"all"})");
    fs::create_symlink(d / "target.json", d / "link.json");
    ASSERT_EQ(::mkfifo((d / "fifo.json").c_str(), 0600), 0);
    writeText(d / "big.json", R"({"close":"all","pad":")" + std::string(70 * 1024, 'x') + "\"}");
    writeText(d / "array.json", "[1]");
    EXPECT_TRUE(std::holds_alternative<CommandClose>(readCommandFile(d / "target.json")));
    EXPECT_TRUE(std::holds_alternative<CommandAbsent>(readCommandFile(d / "none.json")));
    for (const char* name : { "link.json", "fifo.json", "big.json", "array.json" })
        EXPECT_TRUE(std::holds_alternative<CommandUnreadable>(readCommandFile(d / name))) << name;
}

namespace {

class FloorEars final : public parlane::RoomDelegate {
public:
    void roomParticipantDidReceiveData(parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>&,
        const std::string& data, const std::string& topic, parlane::EncryptionType) override
    {
        std::lock_guard lock(m);
        if (topic == "control" && data == R"({"t":"floor","a":"release"})")
            ++releases;
    }
    int count()
    {
        std::lock_guard lock(m);
        return releases;
    }

private:
    std::mutex m;
    int releases = 0;
};

} // namespace

TEST(TeleportQuit, EveryRoomGivesBackControlAndLeavesWithinTheBound)
{
    kovra::test::InProcessServer server;
    ASSERT_TRUE(server.start());
    kovra::test::ServerTestRooms rooms(server);
    auto ears = std::make_shared<FloorEars>();
    auto host = rooms.make(ears);
    rooms.connect(*host, server.memberToken("mac-host-1"));
    auto one = rooms.make();
    auto two = rooms.make();
    rooms.connect(*one, server.memberToken("viewer-1"));
    rooms.connect(*two, server.memberToken("viewer-2"));
    ASSERT_TRUE(spinUntil([&] { return host->remoteParticipants().size() == 2; }, 10000));

    // Leaving is a data packet, a 150 ms settle and a disconnect round trip per room, a few hundred
    // milliseconds idle; on a loaded two-core machine it has taken past 1.5 s. The bound here is
    // the time these rooms can need, so the case sees them all leave within it; the app's own
    // bound only cuts a quit short.
    const double bound = 10;
    std::vector<std::string> lines;
    bool done = false;
    QElapsedTimer took;
    took.start();
    TarnwellRegistry::leaveRooms(
        { one, two }, bound, [&] { done = true; }, [&](const std::string& l) { lines.push_back(l); });
    ASSERT_TRUE(spinUntil([&] { return done; }, int(bound * 1000) + 2000));
    EXPECT_LT(took.elapsed(), bound * 1000);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "quit: gave back control and left 2 session room(s)");
    EXPECT_TRUE(spinUntil([&] { return ears->count() == 2 && host->remoteParticipants().empty(); }, 5000))
        << "releases " << ears->count() << ", still in the room " << host->remoteParticipants().size();

    // Nothing to leave: done at once, nothing said.
    lines.clear();
    done = false;
    TarnwellRegistry::leaveRooms(
        {}, 1.5, [&] { done = true; }, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_TRUE(done);
    EXPECT_TRUE(lines.empty());
}

TEST(TeleportLaunchers, HostileNamesStayInertAndReadBack)
{
    QTemporaryDir dir;
    LauncherPlaces places { fs::path(dir.path().toStdString()) / "Applications/Tarnwell",
        fs::path(dir.path().toStdString()) / "share/applications", "/opt/kovra desktop/bin/kovra-desktop" };
    const std::string title = "Plan $(touch /tmp/x) `id` \"q\" \\ 100% done\nExec=/bin/sh";
    const std::string app = "Mail\nExec=evil %u\x07";
    auto made = TarnwellLauncherMint::make(places, "dev-1", "org.example.Mail", app + " on Studio/2", title);
    ASSERT_TRUE(std::holds_alternative<fs::path>(made)) << std::get<std::string>(made);
    const auto entry = std::get<fs::path>(made);
    EXPECT_EQ(entry.filename().string(), "MailExec=evil %u on Studio-2.desktop");
    std::ifstream in(entry);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    int execLines = 0;
    std::string exec;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);)
        if (l.starts_with("Exec=")) {
            ++execLines;
            exec = l;
        }
    EXPECT_EQ(execLines, 1) << text;
    EXPECT_EQ(text.find('\x07'), std::string::npos);
    EXPECT_NE(text.find("Name=MailExec=evil %u on Studio/2\n"), std::string::npos) << text;
    // One program, one quoted link argument; every "%" doubled so no field code appears.
    EXPECT_TRUE(exec.starts_with(
        R"(Exec="/opt/kovra desktop/bin/kovra-desktop" "kovradesktop://tarnwell?host=dev-1)"))
        << exec;
    for (std::size_t i = exec.find('%'); i != std::string::npos; i = exec.find('%', i + 2))
        EXPECT_EQ(exec[i + 1], '%') << exec;
    for (char c : std::string("$`\\"))
        EXPECT_EQ(exec.find(c), std::string::npos) << c << " in " << exec;
    EXPECT_TRUE(
        fs::is_symlink(places.applications / fs::directory_iterator(places.applications)->path().filename()));

    auto listed = TarnwellLauncherMint::list(places);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].bundleID, "org.example.Mail");
    EXPECT_EQ(listed[0].host, "dev-1");
    auto link = readLauncherLink(entry);
    ASSERT_TRUE(link && link->titleHint);
    EXPECT_EQ(*link->titleHint, "Plan $(touch /tmp/x) `id` \"q\" \\ 100% done\nExec=/bin/sh")
        << "the title survives the round trip; only the entry's own text is escaped";

    ASSERT_TRUE(std::holds_alternative<fs::path>(
        TarnwellLauncherMint::make(places, "dev-1", "b", "Notes 10", std::nullopt)));
    ASSERT_TRUE(std::holds_alternative<fs::path>(
        TarnwellLauncherMint::make(places, "dev-1", "b", "Notes 9", std::nullopt)));
    listed = TarnwellLauncherMint::list(places);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[1].name, "Notes 9");
    EXPECT_EQ(listed[2].name, "Notes 10");
}

// Launchers an earlier build kept in ~/Applications/Tarnwell (each linked into the applications
// folder) move into the launcher folder inside it: the link goes, the file keeps its link, a name
// already taken in the new folder leaves the earlier file where it was.
TEST(TeleportLaunchers, EarlierLaunchersMoveIntoTheApplicationsFolder)
{
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    const LauncherPlaces earlier { root / "Applications/Tarnwell", root / "share/applications", "/bin/kovra" };
    ASSERT_TRUE(std::holds_alternative<fs::path>(
        TarnwellLauncherMint::make(earlier, "dev-1", "org.example.Mail", "Mail on Studio", std::nullopt)));
    ASSERT_TRUE(std::holds_alternative<fs::path>(
        TarnwellLauncherMint::make(earlier, "dev-1", "org.example.Notes", "Notes on Studio", std::nullopt)));
    ASSERT_EQ(std::distance(fs::directory_iterator(earlier.applications), fs::directory_iterator()), 2);

    const LauncherPlaces now { root / "share/applications/kovra-desktop-windows", root / "share/applications",
        "/bin/kovra" };
    fs::create_directories(now.folder);
    { std::ofstream taken(now.folder / "Notes on Studio.desktop"); taken << "[Desktop Entry]\nName=Mine\n"; }

    const auto moved = TarnwellLauncherMint::carryFrom(now, earlier.folder);
    EXPECT_EQ(moved, std::vector<std::string> { "Mail on Studio" });
    const auto listed = TarnwellLauncherMint::list(now);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "Mail on Studio");
    EXPECT_EQ(listed[0].bundleID, "org.example.Mail");
    EXPECT_FALSE(listed[1].bundleID) << "the file already there is not overwritten";
    // The moved one's earlier link is gone; the clashing one stays with its link, nothing lost.
    EXPECT_TRUE(fs::exists(earlier.folder / "Notes on Studio.desktop"));
    EXPECT_FALSE(fs::exists(earlier.folder / "Mail on Studio.desktop"));
    int links = 0;
    for (const auto& item : fs::directory_iterator(now.applications))
        links += item.is_symlink() ? 1 : 0;
    EXPECT_EQ(links, 1);

    // A launcher made in the new folder needs no link: the menus read the folder itself.
    ASSERT_TRUE(std::holds_alternative<fs::path>(
        TarnwellLauncherMint::make(now, "dev-1", "org.example.Maps", "Maps on Studio", std::nullopt)));
    links = 0;
    for (const auto& item : fs::directory_iterator(now.applications))
        links += item.is_symlink() ? 1 : 0;
    EXPECT_EQ(links, 1);

    // Once the earlier folder is empty it goes.
    fs::remove(now.folder / "Notes on Studio.desktop");
    EXPECT_EQ(TarnwellLauncherMint::carryFrom(now, earlier.folder), std::vector<std::string> { "Notes on Studio" });
    EXPECT_FALSE(fs::exists(earlier.folder));
    EXPECT_TRUE(TarnwellLauncherMint::carryFrom(now, earlier.folder).empty());
}
