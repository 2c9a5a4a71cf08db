// The gate in front of the window shots the maker's capture harness asks for ("--hero-shot",
// "--reconnect-windowshot"): only on the designated capture computer, for a live harness run,
// with nobody at the computer (the presence tool hands-off-check) and no VNC session watching it
// (an established connection on this computer's VNC port in the TCP table).
#pragma once

#include "platform/process_table.h"

#include <QStringList>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra {

struct CaptureVerdict {
    bool ok = false;
    std::string why; ///< one line; empty when ok
};

namespace CaptureGate {

/// The variable the harness sets for the program it starts: the run's identifier.
inline constexpr const char* kRunVariable = "KOVRA_CAPTURE_RUN";
/// Settings naming the capture computer: its model (SystemInfo::modelIdentifier) and machine id
/// (DeviceIdentity::hardwareUUID), each a comma-separated list.
inline constexpr const char* kRigModelsKey = "capture.rigModels";
inline constexpr const char* kRigUUIDsKey = "capture.rigUUIDs";

/// The first refusal of: harness run variable, capture computer, live run, unattended().
CaptureVerdict check();
bool isRig();
/// The identifier is letters, digits, "_", "." and "-" (not "." or ".." alone), and its folder
/// holds "request.json" and no "result.json".
bool liveRun(const std::string& run);
/// ~/.kovra-capture/runs/<run>.
std::filesystem::path runDir(const std::string& run);
/// hands-off-check says nobody is here, and no VNC session watches.
CaptureVerdict unattended();
/// Whether a VNC session watches (also when the TCP table cannot be read).
bool screenSharingWatching();
/// The table as netstat prints it ("Active Internet connections" and its headings, one row per
/// socket); none stays none.
std::optional<std::string> netstatText(const std::optional<std::vector<platform::TcpSocketRow>>& rows);
/// Nobody watches only for a readable listing (status 0, a normal exit, its headings) with no
/// established connection on a local VNC port (5900-5999).
bool screenSharingVerdict(int status, bool normalExit, const std::string& text);

/// A capture switch's job behind the gate: a refusal prints "capture refused: <why>" and gives 9,
/// a missing folder prints "usage: <switch> <dir>" and gives 2, else `job(folder)`.
int guarded(const QStringList& arguments, const QString& name, const std::function<int(const QString&)>& job);

} // namespace CaptureGate

} // namespace kovra
