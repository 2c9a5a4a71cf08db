// A host controller's services for tests that only watch its state: logs dropped, permissions
// simulated, nothing started.
#pragma once

#include "app/host/host_controller.h"
#include "platform/defaults.h"
#include "platform/sim/sim_permissions.h"

#include <memory>

namespace kovra::test {

inline HostController::Services quietHostServices(const platform::Defaults& defaults)
{
    HostController::Services s { defaults };
    s.log = [](const std::string&) {};
    s.quitLog = s.log;
    s.permissions = std::make_shared<platform::SimPermissions>();
    return s;
}

} // namespace kovra::test
