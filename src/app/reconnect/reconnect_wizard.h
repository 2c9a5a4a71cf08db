// The reconnect wizard: after the app moved to another computer, a checklist of what has to be
// set up again here, each item with a live status and a one-click fix; it remembers per item what
// last read connected, so a row can say what it was on the old computer. Configured once at launch
// with the product, its accent and its items; opens only when something really needs doing.
// Main thread only.
#pragma once

#include "app/reconnect/device_move.h"
#include "app/reconnect/reconnect_model.h"
#include "app/reconnect/reconnect_view.h"

#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

namespace VQReconnectWizard {

inline VQReconnectProduct product {};
inline VQAccent accent {}; ///< none: the system's accent
inline std::vector<VQReconnectItem> items {};
inline std::function<void(const std::string&)> onEvent {};
inline VQDeviceMove::Result pendingMove = VQDeviceMove::Result::sameDevice();
inline std::optional<std::string> currentFingerprint {};
inline std::shared_ptr<VQReconnectModel> model {};
inline QPointer<QWidget> window {};
inline QMetaObject::Connection activeObserver {};
inline QPointer<QTimer> poll {};
/// The refresh period of the open window.
inline constexpr int kPollMs = 2000;
/// After this long the open wizard is brought back in front of the launch's other windows.
inline constexpr int kSettleMs = 1500;
/// The longest the window shot waits for one appearance's first refresh.
inline int windowshotWaitMs = 30000;

/// Stores the three and detects the move; on a first run writes the record at once.
void configure(VQReconnectProduct product, VQAccent accent, std::vector<VQReconnectItem> items);
/// Acts on the detected move: true when the app moved here (whether or not the window opens).
bool presentIfMoved();
/// Opens the wizard on demand (no move named); an open window is fronted with its own model.
void present();
/// Opens the window on `model`, or fronts the one open.
void show(std::shared_ptr<VQReconnectModel> model);
/// On the same computer: one check of every item in the background, then the record.
void touch();
/// Writes the record for this computer, merging `lastConnected` over the stored entries.
void record(const std::map<std::string, std::string>& lastConnected);
/// Done: reports, closes and tears down.
void finish();
/// Saves the record and clears the window, timer, observer and model.
void teardown();
/// Renders the wizard light and dark into <outDir>/reconnect-light.png and -dark.png; the status.
int runWindowshotCLI(const std::string& outDir, std::optional<std::vector<VQReconnectItem>> items,
    std::optional<std::string> movedFrom);
/// The three sample rows of a window shot given no items.
std::vector<VQReconnectItem> sampleItems();
/// Back to the unconfigured state, any window closed (tests).
void reset();

} // namespace VQReconnectWizard

} // namespace kovra
