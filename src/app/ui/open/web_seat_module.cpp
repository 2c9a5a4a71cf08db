#include "app/ui/open/web_seat_module.h"

#include "app/shell/app_shell.h"
#include "app/shell/diag_log.h"
#include "app/shell/launch_switches.h"
#include "platform/install_layout.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <dlfcn.h>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

namespace kovra::viewer {

namespace {

struct LoadedModule {
    bool tried = false;
    const ui::web::WebSeatEntry* entry = nullptr;
    std::string error;
};

LoadedModule& loadedModule()
{
    static LoadedModule module;
    return module;
}

std::string ownMaps()
{
    std::ifstream in("/proc/self/maps");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

std::vector<std::filesystem::path> WebSeatModule::candidates(
    const std::filesystem::path& programFolder, const std::filesystem::path& libexecFromBin)
{
    return { programFolder / kFileName, (programFolder / libexecFromBin / kFileName).lexically_normal() };
}

const ui::web::WebSeatEntry* WebSeatModule::load(const std::filesystem::path& path, std::string& error)
{
    // Every symbol is bound now, so a module that does not fit this program fails here, once.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        error = why ? why : "dlopen failed";
        return nullptr;
    }
    using EntryFunction = const ui::web::WebSeatEntry* (*)();
    const auto function = reinterpret_cast<EntryFunction>(::dlsym(handle, ui::web::kWebSeatEntryName));
    if (!function) {
        error = path.string() + ": no " + ui::web::kWebSeatEntryName;
        ::dlclose(handle); // not a web seat module: nothing of it is kept
        return nullptr;
    }
    return function();
}

const ui::web::WebSeatEntry* WebSeatModule::entry()
{
    LoadedModule& module = loadedModule();
    if (module.tried)
        return module.entry;
    module.tried = true;
    const auto program = platform::InstallLayout::runningProgram();
    std::string reasons;
    const auto paths = candidates(program.parent_path(), KOVRA_LIBEXEC_FROM_BIN);
    for (const auto& path : paths) {
        std::error_code missing;
        if (!std::filesystem::exists(path, missing))
            continue;
        std::string error;
        if ((module.entry = load(path, error))) {
            DiagLog::shared().log("web seat: module loaded from " + path.string());
            return module.entry;
        }
        reasons += (reasons.empty() ? "" : "; ") + error;
    }
    if (reasons.empty()) {
        reasons = "none of";
        for (const auto& path : paths)
            reasons.append(" ").append(path.string());
        reasons.append(" exists");
    }
    module.error = reasons;
    DiagLog::shared().log("web seat: module not loaded (" + module.error + ")");
    std::fprintf(stderr, "kovra-desktop: web seats cannot be shown: %s\n", module.error.c_str());
    return nullptr;
}

const std::string& WebSeatModule::error()
{
    return loadedModule().error;
}

QWidget* WebSeatModule::makeSeat(const SessionRequest& request)
{
    const auto* seat = entry();
    return seat ? seat->make(request) : nullptr;
}

void WebSeatModule::warm()
{
    if (const auto* seat = entry())
        seat->warm();
}

bool mapsLibrary(const std::string& mapsText, const std::string& library)
{
    std::istringstream lines(mapsText);
    for (std::string line; std::getline(lines, line);) {
        const auto slash = line.rfind('/');
        if (slash != std::string::npos && line.compare(slash + 1, library.size(), library) == 0)
            return true;
    }
    return false;
}

void installWebSeatSelftestSwitch(AppShell& shell)
{
    LaunchSwitch check;
    check.name = QStringLiteral("--web-seat-selftest");
    check.help
        = QStringLiteral("loads the web seat module as a session's first web seat does, starts its web "
                         "engine on a page of its own and exits");
    check.job = [](const QStringList&) {
        auto failures = std::make_shared<int>(0);
        const auto verdict = [failures](bool pass, const std::string& sentence) {
            if (!pass)
                ++*failures;
            std::printf("%s %s\n", pass ? "PASS" : "FAIL", sentence.c_str());
            std::fflush(stdout);
        };
        const auto result = [failures] {
            std::printf("RESULT: %s\n", *failures ? "FAIL" : "PASS");
            std::fflush(stdout);
            return *failures ? LaunchExit::failed : LaunchExit::ok;
        };
        const auto finish = [result] { QCoreApplication::exit(result()); };
        constexpr const char* engine = "libQt6WebEngineCore";
        verdict(!mapsLibrary(ownMaps(), engine), "the web engine is not mapped before the first web seat");
        const auto* seat = WebSeatModule::entry();
        verdict(seat != nullptr,
            seat ? "the web seat module loaded"
                 : "the web seat module loaded (" + WebSeatModule::error() + ")");
        if (!seat)
            return result();
        verdict(mapsLibrary(ownMaps(), engine), "the web engine is mapped once the module loaded");
        auto answered = std::make_shared<bool>(false);
        seat->check([verdict, finish, answered](bool ok, const std::string& line) {
            *answered = true;
            verdict(ok, "the web engine started and its page computed: " + line);
            finish();
        });
        QTimer::singleShot(std::chrono::seconds(60), qApp, [verdict, finish, answered] {
            if (*answered)
                return;
            verdict(false, "the web engine started and its page computed: no answer within 60 s");
            finish();
        });
        return LaunchExit::keepRunning;
    };
    shell.switches().add(std::move(check));
}

} // namespace kovra::viewer
