#pragma once
// The lock self-test's groups, one function per family of rules; each reports through `check`.

#include <functional>
#include <string>

namespace kovra::lockselftest {

using Check = std::function<void(const std::string& name, bool ok)>;

/// Network trust, lock modes, network helpers and policy, network change, the idle lock's grace,
/// router identity and the sleep-inclusive clock.
void networkCases(const Check& check);

} // namespace kovra::lockselftest
