// "--selftest-login-gate": the install rule's rows (which copies may write autostart entries and
// units), the identity rule on disk, and the gate's entry points for a refused and an installed copy
// while it counts instead of asking the system.
#include "app/services/login_item_gate.h"
#include "platform/install_layout.h"

#include <QDir>

#include <algorithm>
#include <cstdio>
#include <pwd.h>
#include <unistd.h>

namespace kovra {

namespace {

struct Row {
    const char* path;
    const char* home;
    bool installed;
    const char* label;
};

// This system's install rule (exact: folders that differ only in case are different folders).
constexpr Row kInstallRows[] = {
    { "/usr/bin/kovra-desktop", "/home/x", true, "the /usr/bin copy may ask" },
    { "/usr/local/bin/kovra-desktop", "/home/x", true, "the /usr/local/bin copy may ask" },
    { "/home/x/.local/bin/kovra-desktop", "/home/x", true, "the ~/.local/bin copy may ask" },
    { "/opt/kovra-desktop/bin/kovra-desktop", "/home/x", true, "a copy in its own /opt folder may ask" },
    { "/usr/libexec/kovra-desktop/zadivur-server", "/home/x", true,
        "a helper in the install's libexec may ask" },
    { "/home/x/src/kovra/build/programs/kovra-desktop/kovra-desktop", "/home/x", false,
        "the build folder's copy may NOT ask" },
    { "/tmp/stage/usr/bin/kovra-desktop", "/home/x", false, "a staged (DESTDIR) copy may NOT ask" },
    { "/tmp/capture/bin/kovra-desktop", "/home/x", false, "a capture copy in /tmp may NOT ask" },
    { "/usr/bin/old/kovra-desktop", "/home/x", false, "a copy in a SUBFOLDER of /usr/bin may NOT ask" },
    { "/home/y/.local/bin/kovra-desktop", "/home/x", false, "another account's ~/.local may NOT ask" },
    { "/USR/bin/kovra-desktop", "/home/x", false,
        "a case variant of the install folder may NOT ask (folders differ by case here)" },
    { "/usr/../tmp/bin/kovra-desktop", "/home/x", false, "a path that climbs out with .. may NOT ask" },
    { "/home/x/Developer/bin/kovra-desktop", "/home/x", false,
        "a folder merely NAMED bin elsewhere may NOT ask" },
};

} // namespace

int LoginItemGate::selftestCLI(const std::vector<std::string>& arguments)
{
    int failures = 0;
    const auto line = [&](bool pass, const std::string& label) {
        if (!pass)
            ++failures;
        std::printf("%s  %s\n", pass ? "PASS" : "FAIL", label.c_str());
    };
    const auto has = [&](const char* word) {
        return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
    };

    std::printf("an installed copy is a program in bin, libexec or libexec/kovra-desktop of /usr, "
                "/usr/local, ~/.local, a folder in /opt or in ~/.local/opt\n");
    for (const Row& row : kInstallRows)
        line(platform::InstallLayout::installed(row.path, row.home) == row.installed, row.label);

    LoginItemGate& gate = shared();
    const std::filesystem::path home = gate.setup_.home;
    line(platform::InstallLayout::installedOnDisk("/usr/bin/Probe", home),
        "/usr/bin is found by identity on disk");
    const std::filesystem::path staging = QDir::tempPath().toStdString() + "/build/stage";
    line(!platform::InstallLayout::installedOnDisk(staging / "Probe", home),
        "a staging folder is NOT found by identity on disk");
    std::error_code error;
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* record = nullptr;
    const bool hasRecord = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &record) == 0
        && record && record->pw_dir && *record->pw_dir;
    const std::filesystem::path recorded
        = hasRecord ? std::filesystem::weakly_canonical(record->pw_dir, error) : std::filesystem::path();
    line(hasRecord && !error && recorded == home,
        "account home is the account record's home (" + home.string() + ", record "
            + (hasRecord ? recorded.string() : std::string("none")) + ")");

    // A refused copy: nothing reaches the system.
    LoginItemGateTrap::set(gate, true, staging / "release-288/kovra-desktop");
    bool refused = !gate.status(LoginItem::mainApp());
    try {
        refused = refused && !gate.registerItem(LoginItem::mainApp())
            && !gate.unregisterItem(LoginItem::agent("x.desktop"))
            && !gate.readAtLaunch({ LoginItem::mainApp(), LoginItem::loginItem("x") });
    } catch (const LoginItemError&) {
        refused = false;
    }
    line(refused && LoginItemGateTrap::trapped(gate) == 0,
        "a refused copy gets nothing / false from every entry point and writes no autostart entry (0 calls)");

    // An installed copy: each call reaches the system once.
    LoginItemGateTrap::set(gate, true, "/usr/bin/kovra-desktop");
    const auto ignoring = [](auto call) {
        try {
            call();
        } catch (const LoginItemError&) {
        }
    };
    ignoring([&] { gate.status(LoginItem::mainApp()); });
    ignoring([&] { gate.registerItem(LoginItem::mainApp()); });
    ignoring([&] { gate.unregisterItem(LoginItem::mainApp()); });
    ignoring([&] { gate.readAtLaunch({}); });
    line(LoginItemGateTrap::trapped(gate) == 4,
        "an installed copy reaches the autostart entries once per call (4 calls)");
    LoginItemGateTrap::set(gate, false, std::nullopt);

    if (has("--expect-refused"))
        line(!gate.mayAsk(), "this copy (" + gate.bundlePath() + ") is refused by the gate");
    if (has("--force-fail"))
        line(false, "force-fail decoy (must FAIL)");
    if (failures == 0)
        std::printf("login gate selftest: PASS\n");
    else
        std::printf("login gate selftest: %d FAIL\n", failures);
    std::fflush(stdout);
    return failures == 0 ? 0 : 1;
}

} // namespace kovra
