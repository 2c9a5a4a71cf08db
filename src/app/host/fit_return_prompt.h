// The welcome-back prompt and the "your displays are back" notice of a fit screen: each showing is
// logged and kept (tests read them), shown as the floating card where a screen exists, and the
// prompt's two answers go to the fit state (put the screen back and end the viewing sessions, or
// keep the fit screen).
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace kovra {

class FitReturnAnswers {
public:
    struct Shown {
        std::string kind; // "prompt" or "notice"
        std::string owner;
        std::string how; // notice: how the person showed up
        bool macWording = false; // worded for a Mac viewer, else for a tablet
        bool operator==(const Shown&) const = default;
    };
    static FitReturnAnswers& shared();
    /// Installs the callbacks the fit return watch calls; `showCards` false only records them.
    void install(bool showCards = true);
    std::vector<Shown> shown() const;
    /// The prompt's answers.
    void putMyScreenBack();
    void keepIt();

private:
    mutable std::mutex lock_;
    std::vector<Shown> shown_;
    bool showCards_ = true;
};

} // namespace kovra
