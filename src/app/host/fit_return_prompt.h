// The welcome-back prompt and the "your displays are back" notice of a fit screen, as a recording
// seam until their cards exist (SimFitReturnPrompt): each showing is logged and kept, and the
// prompt's two answers go to the fit state (put the screen back, or keep the fit screen).
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace kovra {

class SimFitReturnPrompt {
public:
    struct Shown {
        std::string kind; // "prompt" or "notice"
        std::string owner;
        std::string how; // notice: how the person showed up
        bool macWording = false; // worded for a Mac viewer, else for a tablet
        bool operator==(const Shown&) const = default;
    };
    static SimFitReturnPrompt& shared();
    /// Installs the callbacks the fit return watch calls.
    void install();
    std::vector<Shown> shown() const;
    /// The prompt's answers.
    void putMyScreenBack();
    void keepIt();

private:
    mutable std::mutex lock_;
    std::vector<Shown> shown_;
};

} // namespace kovra
