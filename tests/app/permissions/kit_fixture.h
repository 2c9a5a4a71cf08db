// A permission kit over a scripted world: a manual clock, tasks scheduled and posted by hand,
// the sim's grants, a temporary home, and the kit's statics put back afterwards.
#pragma once

#include "app/host/permission_probes.h"
#include "app/permissions/permission_state.h"
#include "app/permissions/permission_wizard.h"
#include "platform/sim/sim_permissions.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <deque>

namespace kovra::test {

struct KitFixture : ::testing::Test {
    TempHome home;
    std::shared_ptr<platform::SimPermissions> grants = std::make_shared<platform::SimPermissions>();
    double now = 2'000'000'000;
    double uptime = 3600;
    struct Scheduled {
        double at;
        std::function<void()> work;
    };
    std::vector<Scheduled> scheduled;
    std::deque<std::function<void()>> posted;
    std::vector<std::string> lines;
    std::vector<bool> shown; ///< each window presentation, activate or not
    std::vector<std::string> arguments { "kovra-desktop" };

    void SetUp() override
    {
        // The kit's store is chosen once per process: its keys start empty for every case.
        for (const char* key : { "VQPermissionWizard.skipped.kovra",
                 "VQPermissionWizard.restartPending.kovra", "VQPermissionWizard.restartDidNotHold.kovra",
                 "VQSystemSettingsRefresh.identityEpoch.kovra", "VQLegacyIdentityRepair.stubReset.kovra" })
            vqStore().remove(key);
        VQPermissionProbes::setFacility(grants);
        VQPermissionProbes::setSystemSettings(std::make_shared<platform::SimWorkspace>());
        auto& w = VQPermissionWizard::world();
        w.now = [this] { return now; };
        w.uptime = [this] { return uptime; };
        w.launchDate = [this] { return now - 5; };
        w.schedule = [this](double seconds, std::function<void()> work) {
            scheduled.push_back({ now + seconds, std::move(work) });
        };
        w.background = [this](std::function<void()> work) { posted.push_back(std::move(work)); };
        w.onMain = [this](std::function<void()> work) { posted.push_back(std::move(work)); };
        w.arguments = [this] { return arguments; };
        w.environment = [this](const std::string& name) -> std::optional<std::string> {
            const auto found = environment.find(name);
            return found == environment.end() ? std::nullopt : std::optional(found->second);
        };
        w.appActive = [] { return true; };
        w.installed = [this](const std::filesystem::path&) { return installedCopy; };
        w.showWindow = [this](bool activate) { shown.push_back(activate); };
        w.windowOpen = [this] { return !shown.empty(); };
        w.closeWindow = [] {};
        VQPermissionWizard::onDecision = [this](const std::string& line) { lines.push_back(line); };
        AppIdentity identity;
        identity.bundleID = "com.ostrel.kovradesktop";
        identity.bundlePath = "/usr/bin/kovra-desktop";
        identity.executable = identity.bundlePath;
        identity.parentPID = 1;
        AppIdentity::set(identity);
    }

    void TearDown() override
    {
        VQPermissionWizard::resetWorld();
        VQPermissionWizard::onDecision = {};
        VQPermissionWizard::freshProcessGrants = {};
        VQPermissionWizard::restartThisProcess = {};
        VQPermissionWizard::permissions.clear();
        VQPermissionWizard::brand.reset();
        VQPermissionWizard::product = {};
        VQPermissionWizard::priorGranted.clear();
        VQPermissionWizard::priorRecordWriter.reset();
        VQPermissionWizard::windowStored = false;
        VQPermissionWizard::StaleRecheck::lastAsk.reset();
        VQPermissionWizard::StaleRecheck::asking = false;
        VQPermissionWizard::StaleRestarts::fileURLOverride.reset();
        VQPermissionState::fileURLOverride.reset();
        VQPermissionState::fileName = "permissions.json";
        VQPermissionProbes::setFacility(nullptr);
        VQPermissionProbes::setSystemSettings(nullptr);
        AppIdentity::reset();
    }

    /// Runs what was posted (and what that posts), then the scheduled tasks due by `until`, in time order.
    void runUntil(double until)
    {
        for (int guard = 0; guard < 10'000; ++guard) {
            if (!posted.empty()) {
                auto work = std::move(posted.front());
                posted.pop_front();
                work();
                continue;
            }
            auto next = std::min_element(scheduled.begin(), scheduled.end(),
                [](const Scheduled& a, const Scheduled& b) { return a.at < b.at; });
            if (next == scheduled.end() || next->at > until)
                return;
            now = std::max(now, next->at);
            auto work = std::move(next->work);
            scheduled.erase(next);
            work();
        }
        FAIL() << "runUntil did not settle";
    }

    /// The two grants the host needs, read from the sim.
    static std::vector<VQPermission> hostPermissions()
    {
        VQPermission screen;
        screen.id = "screen";
        screen.title = "Screen Recording";
        screen.settingsURL = VQPermissionProbes::Pane::screenRecording;
        screen.probe = &VQPermissionProbes::screenRecording;
        screen.rowsToTick = { "Kovra Desktop" };
        screen.restartsOnStaleGrant = true;
        VQPermission input = screen;
        input.id = "accessibility";
        input.title = "Accessibility";
        input.settingsURL = VQPermissionProbes::Pane::accessibility;
        input.probe = &VQPermissionProbes::accessibility;
        input.isOptional = true;
        return { screen, input };
    }

    void configure(std::vector<VQPermission> permissions, bool writeState = true)
    {
        VQWizardProduct product;
        product.name = "Kovra Desktop";
        product.slug = "kovra";
        VQWizardBrand brand([](bool) { return QColor(Qt::red); }, [](bool) { return QColor(Qt::white); },
            [](bool) { return QColor(Qt::gray); }, {}, [](bool) { return QColor(Qt::black); }, {}, {});
        VQPermissionWizard::configure(product, brand, std::move(permissions), writeState);
    }

    int count(const std::string& text) const
    {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(),
            [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }

    std::map<std::string, std::string> environment;
    bool installedCopy = true;
};

} // namespace kovra::test
