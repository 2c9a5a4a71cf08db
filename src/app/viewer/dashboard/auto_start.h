// The devices whose sessions open by themselves after the app starts ("auto_start_devices"), and
// the vocabulary of one fetch of the account's device list.
#pragma once

#include "app/viewer/connect/mint_retry.h"
#include "platform/defaults.h"

#include <QObject>

#include <set>
#include <string>
#include <variant>

namespace kovra {

/// Main thread only.
class AutoStart : public QObject {
    Q_OBJECT
public:
    static constexpr const char* key = "auto_start_devices";
    static AutoStart& shared();
    explicit AutoStart(platform::Defaults defaults);

    std::set<std::string> deviceIds;
    void toggle(const std::string& deviceId);
    /// Writes the ids in ascending order.
    void persist();
    /// Keeps only the ids the roster holds (writing the set only when it shrank) and returns them:
    /// the devices to open once the first roster of a run arrives.
    std::set<std::string> restrictTo(const std::set<std::string>& rosterIds);

signals:
    void changed();

private:
    platform::Defaults defaults_;
};

namespace DeviceFetch {
struct Listed {
    int count = 0;
    bool operator==(const Listed&) const = default;
};
/// The listing was not obtained or not readable; never "the account has no devices".
struct Unreachable {
    FailureShape shape = FailureShape::other;
    std::string reason;
    bool operator==(const Unreachable&) const = default;
};
using Outcome = std::variant<Listed, Unreachable>;

/// The roster shown to the person: the last fetch's reason, a fetch running, answered, not started.
struct RosterUnreachable {
    std::string reason;
    bool operator==(const RosterUnreachable&) const = default;
};
struct Fetching {
    bool operator==(const Fetching&) const = default;
};
struct Answered {
    bool operator==(const Answered&) const = default;
};
struct NotStarted {
    bool operator==(const NotStarted&) const = default;
};
using RosterState = std::variant<RosterUnreachable, Fetching, Answered, NotStarted>;

/// The roster state after a fetch ended with `outcome`.
RosterState stateAfter(const Outcome& outcome);
} // namespace DeviceFetch

} // namespace kovra
