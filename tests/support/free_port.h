// Free loopback ports for servers started by tests.
#pragma once

#include <cstdint>

namespace kovra::test {

/// A TCP port on 127.0.0.1 that was free a moment ago, outside the range outgoing connections use.
uint16_t freeLoopbackPort();

/// A UDP port on 127.0.0.1 that was free a moment ago.
uint16_t freeLoopbackUdpPort();

} // namespace kovra::test
