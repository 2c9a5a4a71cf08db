// The application's quit request as it arrives: Qt closes every window on it, before
// about-to-quit, so whatever must tell those closes from the person's own listens here.
#pragma once

#include <functional>

class QObject;

namespace kovra {

/// Calls `fn` on the main thread when the application is asked to quit, before its windows
/// close. The watch is a child of `owner` (deleting it ends the watch early); none without an
/// application.
QObject* whenQuitAsked(QObject* owner, std::function<void()> fn);

} // namespace kovra
