// The one thread ("kovra.dictation-hotkeys") that reads the dictation app's and the key-binding
// app's files, and the person's capture settings, and swaps what they say into the capture
// sources. It watches the dictation app's folder (inotify) so a changed file is re-read 0.3 s after
// the last change; a folder that is not there is looked for again every 30 s.
#pragma once

#include "app/viewer/input/key_binding_sources.h"
#include "platform/defaults.h"

#include <QObject>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kovra::viewer {

class HotkeyRefreshQueue {
public:
    using LineWriter = std::function<void(const std::string&)>;
    /// `configure` may set the refresher's paths and grace before the thread starts. `settings`:
    /// where the dictation source and the kept rows are stored, re-read with every refresh (none:
    /// the sources' settings are left to others).
    HotkeyRefreshQueue(CaptureDecision& sources, LineWriter report,
        std::function<void(HotkeySourceRefresher&)> configure = {},
        std::optional<platform::Defaults> settings = std::nullopt);
    ~HotkeyRefreshQueue();
    HotkeyRefreshQueue(const HotkeyRefreshQueue&) = delete;
    HotkeyRefreshQueue& operator=(const HotkeyRefreshQueue&) = delete;

    /// Asks for a refresh of both sources (and the settings), at most once per 2 s unless forced.
    /// Any thread.
    void scheduleRefresh(bool force);
    /// Re-reads both sources now and returns the roster; lines go to `report` (dictation first).
    /// Called on the queue's own thread it runs inline instead of waiting for itself.
    DictationRoster loadNow();
    /// Starts watching the dictation app's folder (once).
    void watch();
    /// Seconds of steady time, the clock of every refresh.
    static double now();

private:
    class Worker;
    CaptureDecision& sources_;
    LineWriter report_;
    QThread thread_;
    Worker* worker_ = nullptr; // lives on thread_
};

} // namespace kovra::viewer
