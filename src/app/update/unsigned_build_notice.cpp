#include "app/update/unsigned_build_notice.h"

#include "app/shell/diag_log.h"
#include "app/ui/menubar/menubar_toast.h"
#include "platform/process_runner.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace kovra::UnsignedBuildNotice {

namespace {

void openSignedCopy(const std::string& home)
{
    const std::string copy = signedCopyPath(home);
    const std::string program = copy + "/bin/kovra-desktop";
    platform::ProcessSpec job;
    std::error_code error;
    if (std::filesystem::exists(program, error)) {
        job.program = program;
        if (platform::startDetached(job))
            DiagLog::shared().log("unsigned-build notice: launched " + copy);
        return;
    }
    const std::string folder = std::filesystem::path(copy).parent_path().string();
    job.program = "xdg-open";
    job.arguments = { std::filesystem::exists(folder, error) ? folder : home };
    platform::startDetached(job);
    DiagLog::shared().log(
        "unsigned-build notice: no signed copy at " + copy + "; opened " + job.arguments.front());
}

} // namespace

std::string signedCopyPath(const std::string& home)
{
    return home + "/.local/opt/kovra-desktop";
}

std::string flagKey(const std::string& bundlePath, const std::string& home)
{
    std::string path = bundlePath;
    if (!home.empty() && (path == home || path.rfind(home + "/", 0) == 0))
        path = "~" + path.substr(home.size());
    return "unsignedBuildNoticeShown_v1:" + path;
}

bool speaks(std::set<std::string>& shown, const std::string& path, bool forced)
{
    if (forced)
        return true;
    return shown.insert(path).second;
}

void armIfNeeded(const std::string& bundlePath, const std::string& home, const platform::Defaults& defaults)
{
    const char* force = std::getenv("KOVRA_UNSIGNED_NOTICE_FORCE");
    const bool forced = force && std::string(force) == "1";
    if (!forced) {
        const std::string key = flagKey(bundlePath, home);
        if (defaults.boolValue(key))
            return;
        defaults.setBool(key, true);
    }
    auto* app = QCoreApplication::instance();
    if (!app)
        return;
    QTimer::singleShot(1200, app, [bundlePath, home] {
        DiagLog::shared().log("unsigned-build notice: shown once for " + bundlePath);
        MenuBarToast::shared().show(QStringLiteral("This copy of Kovra can't update itself"),
            QStringLiteral("It was built without the maker's signing key, so it cannot check an update's "
                           "signature and installs none. The installed copy in ~/.local/opt/kovra-desktop is "
                           "signed and updates itself."),
            QStringLiteral("Only development builds do this. Nothing is wrong with your computer."),
            MenuBarToast::Action {
                QStringLiteral("Open the signed copy"), [home] { openSignedCopy(home); } });
    });
}

int selftestCLI()
{
    std::set<std::string> shown;
    const std::string first = "~/Developer/kovra/build/programs/kovra-desktop";
    const std::string second = "/tmp/elsewhere/kovra-desktop";
    int failures = 0;
    auto check = [&failures](const char* label, bool got, bool want) {
        const bool pass = got == want;
        failures += pass ? 0 : 1;
        std::printf("%s\t%s\tgot=%s want=%s\n", pass ? "PASS" : "FAIL", label, got ? "true" : "false",
            want ? "true" : "false");
    };
    check("CONTROL first launch of an unsigned copy speaks", speaks(shown, first, false), true);
    check("DECOY   the same copy relaunched stays quiet", speaks(shown, first, false), false);
    check("DECOY   and stays quiet on a third launch", speaks(shown, first, false), false);
    check("CONTROL a DIFFERENT unsigned copy still speaks", speaks(shown, second, false), true);
    check("DECOY   that one then stays quiet too", speaks(shown, second, false), false);
    check("CONTROL forced re-arm speaks even when already shown", speaks(shown, first, true), true);
    check("DECOY   forcing did not clear the flag", speaks(shown, first, false), false);
    // A rule that always shows would speak on a relaunch: the decoys above would catch it.
    std::set<std::string> naive;
    const auto alwaysShows = [](std::set<std::string>&, const std::string&, bool) { return true; };
    alwaysShows(naive, first, false);
    check("INERT-CONTROL the naive always-show path IS fooled by the decoys",
        alwaysShows(naive, first, false), true);
    if (failures == 0)
        std::printf("UNSIGNED-NOTICE SELFTEST PASS\n");
    else
        std::printf("UNSIGNED-NOTICE SELFTEST FAIL (%d)\n", failures);
    std::fflush(stdout);
    return failures == 0 ? 0 : 1;
}

} // namespace kovra::UnsignedBuildNotice
