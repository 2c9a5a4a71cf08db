// The devices whose sessions open by themselves after the app starts ("auto_start_devices").
#pragma once

#include "platform/defaults.h"

#include <QObject>

#include <set>
#include <string>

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

} // namespace kovra
