// One viewer connection of a cable host (private to the host's sources).
#pragma once

#include "cable/cable_host.h"

#include <semaphore>

namespace kovra::cable {

struct CableHost::Conn {
    int fd = -1;
    std::optional<CableChannel> out;
    std::optional<CableChannel> inc;
    std::optional<std::string> readEnd; // why the read side ended (reader thread, then the server)
};

} // namespace kovra::cable
