// Asks polkit whether a caller may do one of kovra-privd's actions (com.ostrel.kovradesktop.privd.*,
// com.ostrel.kovradesktop.privd.policy): CheckAuthorization over D-Bus for the caller's process as
// a "unix-process" subject (pid, start time and uid), so polkit judges that process and no later
// one that got its pid, with interaction allowed, so the person's authentication agent may ask.
// Each question waits at most its limit (then polkit is told to drop it), and a uid has at most a
// few waiting at once: every question holds a pending reply on the daemon's one bus connection,
// of which the system bus allows a bounded number, so one caller's unanswered questions must not
// use up everyone's.
#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>

class QDBusConnection;

namespace kovra::privd {

class PolkitAuthority {
public:
    /// Questions one uid may have waiting at once.
    static constexpr int kPerUid = 4;
    /// Questions all callers may have waiting at once (the system bus allows 128 pending replies).
    static constexpr int kInAll = 64;

    /// `busAddress`: the bus polkit is on; empty: the system bus. `wait`: how long one question
    /// may go unanswered (long enough for a person to read it and type a password).
    explicit PolkitAuthority(const std::string& busAddress = {},
        std::chrono::milliseconds wait = std::chrono::minutes(3));
    /// Empty when the process may do `action`, else why not. Blocks (a person may be typing a
    /// password), at most `wait`; safe from several threads.
    std::string check(const char* action, pid_t pid, std::uint64_t startTime, uid_t uid);

private:
    std::string ask(QDBusConnection& bus, const char* action, pid_t pid, std::uint64_t startTime, uid_t uid,
        const QString& cancellation) const;

    QString connection_;
    std::chrono::milliseconds wait_;
    std::mutex mutex_;
    std::map<uid_t, int> waiting_; ///< questions waiting per uid (none: no entry)
    int inAll_ = 0;
    std::uint64_t asked_ = 0; ///< numbers the cancellation ids
};

} // namespace kovra::privd
