// The usage journal's and feedback's part of the launch and the quit: the feedback keys at launch,
// the journal's last write at quit.
#pragma once

namespace kovra {
class AppShell;
}

namespace kovra::feedback {

void installFeedbackLaunch(AppShell& shell);

} // namespace kovra::feedback
