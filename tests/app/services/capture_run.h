// A fake capture run in the test's home: this machine named as the capture computer in the
// settings, a run folder holding "request.json", and a presence tool (~/.local/bin/hands-off-check)
// that exits with the given status and writes the HANDS_OFF_GRACE it was given beside itself.
#pragma once

#include "app/services/capture_gate.h"
#include "platform/defaults.h"
#include "platform/paths.h"
#include "platform/system_info.h"

#include <QProcessEnvironment>

#include <filesystem>
#include <fstream>
#include <string>

namespace kovra::test {

class CaptureRun {
public:
    /// Fills the current home ($HOME and its settings); `presence` is the tool's exit status (none:
    /// no tool).
    explicit CaptureRun(std::optional<int> presence = 0, std::string id = "run-1.a_b")
        : id_(std::move(id))
    {
        const platform::SystemInfo system;
        auto settings = platform::Defaults::standard();
        settings.setString(CaptureGate::kRigModelsKey, "Another Model, " + system.modelIdentifier());
        settings.setString(CaptureGate::kRigUUIDsKey, system.machineId().value_or("no-machine-id"));
        const auto folder = CaptureGate::runDir(id_);
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "request.json") << "{}";
        if (presence) {
            const auto tool = platform::Paths::home() / ".local/bin/hands-off-check";
            std::filesystem::create_directories(tool.parent_path());
            std::ofstream(tool) << "#!/bin/sh\necho \"$HANDS_OFF_GRACE\" > \"$(dirname \"$0\")/grace\"\nexit "
                                << *presence << "\n";
            std::filesystem::permissions(tool, std::filesystem::perms(0755));
        }
    }
    const std::string& id() const { return id_; }
    /// This machine has what the gate names it by (a machine id).
    static bool machineNamable() { return platform::SystemInfo().machineId().has_value(); }
    /// The environment of a program the harness starts for this run.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(CaptureGate::kRunVariable), QString::fromStdString(id_));
        return env;
    }

private:
    std::string id_;
};

} // namespace kovra::test
