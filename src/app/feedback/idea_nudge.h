// The counters that decide whether the idea nudge card may show: sessions counted at most every six
// hours, shows, closings and accepted reports, in the settings under
// "ostrel.fbnudge.<app key>.<name>".
#pragma once

#include "platform/defaults.h"

#include <string>
#include <vector>

namespace kovra::feedback {

class IdeaNudge {
public:
    IdeaNudge(platform::Defaults defaults, std::string appKey);
    /// The app's settings and `Feedback::appKey()`.
    static IdeaNudge standard();

    /// Counts a session when the last one is more than six hours old; the session count.
    int noteSession(double now) const;
    /// Whether the card may show at `now` (seconds since 1970).
    bool eligible(double now) const;
    void recordShown(double now) const;
    void recordDismissal(double now) const;
    /// An accepted report: the last submission, and the closing count back to 0.
    void recordSubmission(double now) const;
    std::vector<double> shownAt() const;
    /// Keeps only the last 6 entries.
    void setShownAt(std::vector<double> times) const;

    std::string key(const std::string& name) const;

private:
    double number(const char* name) const;
    platform::Defaults defaults_;
    std::string appKey_;
};

} // namespace kovra::feedback
