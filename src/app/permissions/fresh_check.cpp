// The fresh-process check, the stale recheck and the bounded automatic restart.
#include "app/permissions/kit_helpers.h"
#include "app/permissions/permission_state.h"
#include "app/permissions/permission_wizard.h"
#include "app/shell/app_relaunch.h"
#include "platform/atomic_file.h"
#include "platform/process_runner.h"
#include "platform/system_log.h"

#include <QVariantMap>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace kovra {

namespace {

const char* kPendingKey = "VQPermissionWizard.restartPending.";
const char* kDidNotHoldKey = "VQPermissionWizard.restartDidNotHold.";
constexpr double kRestartWindow = 600;
constexpr int kRestartLimit = 2;

bool holdsEvery(const GrantMap& fresh, const std::vector<std::string>& ids)
{
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
        const auto found = fresh.find(id);
        return found != fresh.end() && found->second;
    });
}

} // namespace

void VQPermissionWizard::enableFreshProcessCheck()
{
    freshProcessGrants = [] { return askFreshChild(4); };
    restartThisProcess = [] { return restartInBackground(); };
}

int VQPermissionWizard::runPermissionCheckCLI()
{
    if (permissions.empty()) {
        std::fputs("permission-check: NOT MEASURED (configure() has not run)\n", stderr);
        return 2;
    }
    GrantMap answers;
    for (const auto& p : permissions)
        answers[p.id] = p.probe && p.probe();
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [id, held] : answers)
        object[id] = held;
    std::string line;
    try {
        line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return 2;
    }
    line += "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

std::optional<GrantMap> VQPermissionWizard::parseFreshAnswer(const std::string& output)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < output.size()) {
        const auto end = std::min(output.find('\n', start), output.size());
        if (end > start)
            pieces.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    const auto last
        = std::find_if(pieces.rbegin(), pieces.rend(), [](const std::string& p) { return p[0] == '{'; });
    if (last == pieces.rend())
        return std::nullopt;
    const auto value = nlohmann::json::parse(*last, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    GrantMap grants;
    for (const auto& [key, item] : value.items()) {
        if (!item.is_boolean())
            return std::nullopt;
        grants[key] = item.get<bool>();
    }
    return grants;
}

std::optional<GrantMap> VQPermissionWizard::askFreshChild(double timeout)
{
    if (world().environment("APP_SANDBOX_CONTAINER_ID"))
        return std::nullopt;
    const auto executable = AppIdentity::current().executable;
    if (executable.empty())
        return std::nullopt;
    platform::ProcessSpec job;
    job.program = executable.string();
    job.arguments = { permissionCheckFlag };
    job.standardOutput = platform::ChildOutput::pipe;
    job.standardError = platform::ChildOutput::discard;
    std::unique_ptr<platform::ChildProcess> child;
    try {
        child = platform::ChildProcess::start(job);
    } catch (const platform::ProcessError&) {
        return std::nullopt;
    }
    const int out = child->takeStandardOutput();
    std::string bytes;
    const auto drain = [&] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n > 0) {
                bytes.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (!child->poll()) {
        drain(); // a chatty child never blocks on a full pipe
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!child->poll()) {
        child->stop(std::chrono::milliseconds(500));
        ::close(out);
        return std::nullopt;
    }
    drain();
    ::close(out);
    return parseFreshAnswer(bytes);
}

VQPermissionWizard::StaleVerdict VQPermissionWizard::staleVerdict(
    const std::vector<std::string>& outstandingIDs, const std::optional<GrantMap>& fresh, int recentRestarts,
    int limit)
{
    if (fresh && !outstandingIDs.empty() && recentRestarts < limit && holdsEvery(*fresh, outstandingIDs))
        return StaleVerdict::restart;
    return StaleVerdict::present;
}

std::set<std::string> VQPermissionWizard::restartOptedOut()
{
    std::set<std::string> ids;
    for (const auto& p : permissions)
        if (!p.restartsOnStaleGrant)
            ids.insert(p.id);
    return ids;
}

bool VQPermissionWizard::restartEligible(const std::vector<std::string>& outstandingIDs,
    const std::set<std::string>& optedOut, const std::set<std::string>& didNotHold)
{
    return !outstandingIDs.empty()
        && std::none_of(outstandingIDs.begin(), outstandingIDs.end(),
            [&](const std::string& id) { return optedOut.count(id) || didNotHold.count(id); });
}

bool VQPermissionWizard::restartOrPresent(
    const std::vector<std::string>& asked, const std::optional<GrantMap>& fresh, bool presentOtherwise)
{
    // This run's own reading, taken again now: a grant that came on while the fresh copy was being
    // asked reads held here too, and is no sign that this run cannot see it.
    std::vector<std::string> outstanding;
    for (const std::string& id : asked) {
        const auto p = std::find_if(
            permissions.begin(), permissions.end(), [&](const auto& permission) { return permission.id == id; });
        if (p == permissions.end() || !p->probe || !p->probe())
            outstanding.push_back(id);
    }
    if (outstanding.empty() && !asked.empty()) {
        decision("wizard: " + joined(asked, ",")
            + " came on while a fresh copy was asked; this run reads them held too and goes on");
        return false;
    }
    const double now = world().now();
    const int recent = static_cast<int>(StaleRestarts::recent(now).size());
    const bool freshHolds = staleVerdict(outstanding, fresh, recent, kRestartLimit) == StaleVerdict::restart;
    const bool eligible = restartEligible(outstanding, restartOptedOut(), RestartSurvival::didNotHold());
    if (freshHolds && eligible && restartThisProcess) {
        StaleRestarts::record(now);
        RestartSurvival::recordPending(outstanding, now);
        if (restartThisProcess())
            return true;
        vqStore().remove(kPendingKey + product.slug);
    } else if (freshHolds && !eligible) {
        decision("wizard: a fresh copy holds " + joined(outstanding, ",")
            + " but an automatic restart is off for it (restartsOnStaleGrant false, or a restart did not "
              "hold on "
              "this computer); asking instead");
    }
    if (presentOtherwise)
        present(true);
    return false;
}

bool VQPermissionWizard::restartInBackground()
{
    if (!AppRelaunch::relaunch("a fresh copy holds a permission this run reads as off")) {
        platform::SystemLog::write(platform::SystemLogLevel::info,
            "VQPermissionWizard: could not start the relauncher (the program could not be started); asking "
            "instead");
        return false;
    }
    decision("wizard: PERMISSION HELD BUT UNSEEN: a fresh copy of " + product.name
        + " holds what this one reads as off; restarting in the background instead of asking");
    return true;
}

void VQPermissionWizard::relaunchApp(bool background)
{
    if (world().relaunch) {
        world().relaunch(background);
        return;
    }
    const std::string reason = "the person asked to quit and reopen";
    if (background)
        AppRelaunch::relaunch(reason);
    else
        AppRelaunch::relaunchForeground(reason);
}

// ---- the periodic recheck

bool VQPermissionWizard::StaleRecheck::due(bool capable, std::optional<double> last, double now)
{
    if (capable)
        return false;
    return !last || now - *last >= interval;
}

void VQPermissionWizard::StaleRecheck::tick(
    bool capable, double now, const std::function<void(const std::string&)>& log)
{
    if (capable)
        RestartSurvival::forgive(kit::configuredIDs());
    if (asking || !due(capable, lastAsk, now) || !armed() || permissions.empty())
        return;
    asking = true;
    lastAsk = now;
    auto ask = freshProcessGrants;
    world().background([ask, log] {
        auto answer = ask();
        world().onMain([answer, log] {
            asking = false;
            const auto ids = kit::configuredIDs();
            const std::string verdict = !answer ? "nothing (no answer)"
                : holdsEvery(*answer, ids)      ? "it held"
                                                : "it off too";
            const std::string line = "stale-recheck: capability off here; a fresh copy reads " + verdict;
            platform::SystemLog::write(platform::SystemLogLevel::info, "VQPermissionWizard: " + line);
            if (log)
                log(line);
            if (verdict == "it held")
                restartOrPresent(ids, answer, false);
        });
    });
}

// ---- the restart record file

std::filesystem::path VQPermissionWizard::StaleRestarts::fileURL()
{
    return fileURLOverride ? *fileURLOverride
                           : VQPermissionState::fileURL().parent_path() / "stale-grant-restarts.json";
}

std::vector<double> VQPermissionWizard::StaleRestarts::recent(double now)
{
    const auto bytes = readWholeFile(fileURL());
    if (!bytes)
        return {};
    const auto value = nlohmann::json::parse(*bytes, nullptr, false);
    if (value.is_discarded() || !value.is_array())
        return {};
    std::vector<double> times;
    for (const auto& item : value) {
        if (!item.is_number())
            return {};
        times.push_back(item.get<double>());
    }
    std::vector<double> kept;
    for (const double t : times)
        if (now - t < kRestartWindow)
            kept.push_back(t);
    return kept;
}

void VQPermissionWizard::StaleRestarts::record(double now)
{
    nlohmann::json list = nlohmann::json::array({ now });
    for (const double t : recent(now))
        list.push_back(t);
    platform::writeFileAtomically(fileURL(), list.dump());
}

// ---- restart survival

void VQPermissionWizard::RestartSurvival::recordPending(const std::vector<std::string>& ids, double now)
{
    QStringList list;
    for (const auto& id : ids)
        list << QString::fromStdString(id);
    vqStore().setValue(kPendingKey + product.slug,
        QVariantMap { { QStringLiteral("ids"), list }, { QStringLiteral("at"), now } });
}

std::set<std::string> VQPermissionWizard::RestartSurvival::didNotHold()
{
    return kit::storedSet(kDidNotHoldKey + product.slug);
}

void VQPermissionWizard::RestartSurvival::settle(const std::vector<std::string>& stillOutstanding, double now)
{
    const std::string key = kPendingKey + product.slug;
    const auto value = vqStore().value(key);
    if (!value)
        return;
    vqStore().remove(key);
    const QVariantMap pending = value->toMap();
    const QVariant ids = pending.value(QStringLiteral("ids"));
    const QVariant at = pending.value(QStringLiteral("at"));
    bool number = false;
    const double when = at.toDouble(&number);
    if (!ids.canConvert<QStringList>() || !number || ids.typeId() == QMetaType::QVariantMap)
        return;
    if (now - when >= kRestartWindow)
        return;
    std::vector<std::string> pendingIDs;
    for (const auto& id : ids.toStringList())
        pendingIDs.push_back(id.toStdString());
    std::set<std::string> notHeld;
    for (const auto& id : pendingIDs)
        if (std::find(stillOutstanding.begin(), stillOutstanding.end(), id) != stillOutstanding.end())
            notHeld.insert(id);
    if (!notHeld.empty()) {
        decision("wizard: RESTART DID NOT HOLD for " + joined({ notHeld.begin(), notHeld.end() }, ",")
            + ": still off after the relaunch, so automatic restarts for it are off on this computer until it "
              "reads held "
              "again");
        auto stored = didNotHold();
        stored.insert(notHeld.begin(), notHeld.end());
        kit::storeSet(kDidNotHoldKey + product.slug, stored);
    } else {
        decision("wizard: the restart for " + joined(pendingIDs, ",") + " held");
    }
}

void VQPermissionWizard::RestartSurvival::forgive(const std::vector<std::string>& heldIDs)
{
    const auto before = didNotHold();
    auto after = before;
    for (const auto& id : heldIDs)
        after.erase(id);
    if (after == before)
        return;
    kit::storeSet(kDidNotHoldKey + product.slug, after);
    std::vector<std::string> forgiven;
    for (const auto& id : before)
        if (!after.count(id))
            forgiven.push_back(id);
    decision(
        "wizard: " + joined(forgiven, ",") + " reads held again, so automatic restarts for it are back on");
}

} // namespace kovra
