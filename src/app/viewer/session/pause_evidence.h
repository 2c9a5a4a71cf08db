// What a native session keeps about a pause its hidden window caused: when the pause began while
// the picture was live, and whether the window was seen again since. Times are seconds of uptime.
#pragma once

#include <optional>

namespace kovra {

struct PauseEvidence {
    std::optional<double> at; ///< the pause began with a live picture (a frame at most 60 s old)
    bool ended = false; ///< the window showed again since
    bool operator==(const PauseEvidence&) const = default;

    /// The session told the viewed computer to idle capture; an open pause keeps its start.
    void hiddenReported(double now, std::optional<double> lastFrame)
    {
        if (at && !ended)
            return;
        ended = false;
        if (lastFrame && now - *lastFrame >= 0 && now - *lastFrame <= 60)
            at = now;
        else
            at.reset();
    }
    /// The window shows again and the session told the viewed computer to resume.
    void visibleReported()
    {
        if (at)
            ended = true;
    }
};

} // namespace kovra
