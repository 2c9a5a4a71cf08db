// A private Xvfb display with kovra-test-pattern drawing its moving picture on it, and the reading of
// the pattern's frame counter (16 blocks of 16×16 pixels in the top-left corner, bit 0 leftmost,
// white for a set bit) from a BGRA picture.
#pragma once

#include "platform/process_runner.h"
#include "support/xvfb_server.h"

#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kovra::test {

class PatternDisplay {
public:
    /// Starts Xvfb of `width` × `height` and the pattern at `fps` (in its other colours with
    /// `shade`); ok() tells whether both run. With `roomToGrow`, RandR may widen the framebuffer
    /// up to three times the width and height. With `belowWindows` the pattern is the desktop's
    /// background: every other window shows above it.
    PatternDisplay(int width, int height, int fps = 30, bool shade = false, bool roomToGrow = false,
        bool belowWindows = false);
    /// Stops the pattern, then Xvfb.
    ~PatternDisplay();
    PatternDisplay(const PatternDisplay&) = delete;
    PatternDisplay& operator=(const PatternDisplay&) = delete;

    bool ok() const { return xvfb_.ok() && shaped_ && pattern_ && !pattern_->poll(); }
    const std::string& display() const { return xvfb_.display(); }
    /// The X server's process id (a case can end the server under the programs on it).
    pid_t xvfbPid() const { return xvfb_.pid(); }
    /// Holds the pattern still (a host screen where nothing changes), or lets it move again.
    bool holdStill(bool still) const { return pattern_ && pattern_->sendSignal(still ? SIGSTOP : SIGCONT); }

private:
    XvfbServer xvfb_;
    bool shaped_ = true;
    mutable std::unique_ptr<platform::ChildProcess> pattern_;
};

/// The pattern's counter in a BGRA picture at least 256×16 pixels (read at each block's centre);
/// nothing when a block is neither clearly dark nor clearly bright (a damaged or foreign picture).
std::optional<uint16_t> readPatternCounter(const uint8_t* bgra, int stride, int width, int height);

} // namespace kovra::test
