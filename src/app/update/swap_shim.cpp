#include "app/update/swap_shim.h"

#include "app/update/bundle_info.h"
#include "app/update/update_error.h"
#include "platform/paths.h"
#include "platform/process_runner.h"
#include "swap_shim_text.h"

#include <unistd.h>

namespace kovra::update {

std::string shellQuoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

ShimValues shimValuesFor(
    const std::filesystem::path& bundle, const std::filesystem::path& staged, bool relaunch)
{
    ShimValues values;
    values.pid = ::getpid();
    values.log = platform::Paths::logs() / "kovra-desktop-updater.log";
    values.bundle = bundle;
    values.staged = staged;
    values.staging = staged.parent_path();
    values.incoming = bundle.parent_path() / ("." + bundle.filename().string() + ".incoming");
    values.caches = platform::Paths::caches() / "VQUpdate";
    std::string lockName = bundle.string();
    for (char& c : lockName) {
        if (c == '/')
            c = '_';
    }
    values.lock = values.caches / (lockName + ".swaplock");
    values.relaunch = relaunch;
    const auto info = readBundleInfo(bundle);
    values.exe = bundle / "bin" / (info && !info->executable.empty() ? info->executable : "kovra-desktop");
    return values;
}

std::string shimText(const ShimValues& v)
{
    std::string text;
    text += "PID=" + std::to_string(v.pid) + "\n";
    text += "LOG=" + shellQuoted(v.log.string()) + "\n";
    text += "DP=" + shellQuoted(v.bundle.string()) + "\n";
    text += "STAGED=" + shellQuoted(v.staged.string()) + "\n";
    text += "STAGING=" + shellQuoted(v.staging.string()) + "\n";
    text += "INCOMING=" + shellQuoted(v.incoming.string()) + "\n";
    text += "CACHES=" + shellQuoted(v.caches.string()) + "\n";
    text += "LOCK=" + shellQuoted(v.lock.string()) + "\n";
    text += std::string("RELAUNCH=") + (v.relaunch ? "1" : "") + "\n";
    text += "EXE=" + shellQuoted(v.exe.string()) + "\n";
    text += "WAITPOLLS=" + std::to_string(v.waitPolls) + "\n";
    return text + kSwapShimBody;
}

void spawnDetached(const std::string& text)
{
    platform::ProcessSpec job;
    job.program = "setsid";
    job.arguments = { "-f", "/bin/sh", "-c", text };
    job.standardError = platform::ChildOutput::discard;
    try {
        const auto result = platform::runProcess(job, std::chrono::seconds(10), 4096);
        if (result.timedOut)
            throw UpdateError("the swap shim could not be started (setsid hung)");
        if (!result.status.succeeded())
            throw UpdateError("the swap shim could not be started (setsid exit "
                + std::to_string(result.status.code) + ")");
    } catch (const platform::ProcessError& error) {
        throw UpdateError(std::string("the swap shim could not be started: ") + error.what());
    }
}

} // namespace kovra::update
