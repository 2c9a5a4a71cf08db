// The welcome-back prompt and the "your displays are back" notice of a fit screen: each showing is
// logged and shown as the floating card where a screen exists, and the prompt's two answers go to
// the fit state (put the screen back and end the viewing sessions, or keep the fit screen).
#pragma once

#include <string>

namespace kovra {

class FitReturnAnswers {
public:
    static FitReturnAnswers& shared();
    /// Installs the callbacks the fit return watch calls; `showCards` false only logs them.
    void install(bool showCards = true);
    /// The prompt's answers.
    void putMyScreenBack();
    void keepIt();

private:
    bool showCards_ = true;
};

} // namespace kovra
