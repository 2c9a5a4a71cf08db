// The web seat as a program reaches it in the web seat module: the few calls the rest of the app
// makes, so that only the module links Chromium's web view. The module's one exported function
// (kWebSeatEntryName) gives them.
#pragma once

#include <functional>
#include <string>

class QWidget;

namespace kovra::viewer {
struct SessionRequest;
}

namespace kovra::ui::web {

struct WebSeatEntry {
    /// The engine's switches, before the first web view exists (prepareWebEngine).
    void (*prepare)();
    /// A web seat for the request, to be a session window's picture (makeWebSeatWindow).
    QWidget* (*make)(const viewer::SessionRequest& request);
    /// Starts the engine once on a blank page (warmWebEngine).
    void (*warm)();
    /// Starts the engine on a page of its own and asks the page to compute; `done` gets whether
    /// the answer came right and a line saying what happened. Main thread.
    void (*check)(std::function<void(bool ok, const std::string& line)> done);
};

/// The name of the module's entry function, `const WebSeatEntry* ()`.
inline constexpr const char* kWebSeatEntryName = "kovra_web_seat_entry";

} // namespace kovra::ui::web
