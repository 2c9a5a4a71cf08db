// Asks polkit whether a caller may do one of kovra-privd's actions (com.ostrel.kovradesktop.privd.*,
// com.ostrel.kovradesktop.privd.policy): CheckAuthorization over D-Bus for the caller's process as
// a "unix-process" subject (pid, start time and uid), so polkit judges that process and no later
// one that got its pid, with interaction allowed, so the person's authentication agent may ask.
#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace kovra::privd {

class PolkitAuthority {
public:
    /// `busAddress`: the bus polkit is on; empty: the system bus.
    explicit PolkitAuthority(const std::string& busAddress = {});
    /// Empty when the process may do `action`, else why not. Blocks (a person may be typing a
    /// password), at most a few minutes; safe from several threads.
    std::string check(const char* action, pid_t pid, std::uint64_t startTime, uid_t uid) const;

private:
    QString connection_;
};

} // namespace kovra::privd
