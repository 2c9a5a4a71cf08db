// Name lookup with a deadline: a stuck resolver (an unreachable DNS server, a slow mDNS module)
// must not hold a path measurement for its own time-outs.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kovra::platform {

/// The host's IPv4 addresses as dotted quads, distinct, in the resolver's order; a dotted quad is
/// returned as it stands without asking the resolver. Empty on failure or when `deadline` passes
/// first (the lookup then ends in the background; while 8 such are still running, new lookups
/// answer empty at once). Blocking; callable from any thread.
std::vector<std::string> resolveIPv4WithDeadline(const std::string& host, std::chrono::milliseconds deadline);

/// The blocking lookup the deadline guards (getaddrinfo by default; tests pass a scripted one).
using BlockingResolver = std::function<std::vector<std::string>(const std::string& host)>;

/// As above, with `resolver` in place of the system's resolver.
std::vector<std::string> resolveIPv4WithDeadline(
    const std::string& host, std::chrono::milliseconds deadline, BlockingResolver resolver);

/// The host's addresses of both families (IPv4 first, then IPv6, each distinct, in the resolver's
/// order); an address literal is returned as it stands. Same deadline rules as above.
std::vector<std::string> resolveAddressesWithDeadline(
    const std::string& host, std::chrono::milliseconds deadline);

/// As above, with `resolver` in place of the system's resolver.
std::vector<std::string> resolveAddressesWithDeadline(
    const std::string& host, std::chrono::milliseconds deadline, BlockingResolver resolver);

} // namespace kovra::platform
