// The application's notices between the shell, the host controller and the windows, posted on
// viewer::NotificationCenter::shared(). The seat notices of the native viewer and the failover
// ("kovra.seatNeverConnected", "kovra.seatNoPublisher") live beside the failover.
#pragma once

namespace kovra::AppNotifications {

/// Screen capture or input posting is missing on a build that can keep grants (no object).
inline constexpr const char* needsPermissions = "kovra.needsPermissions";
/// Open the main window without taking the focus (no object).
inline constexpr const char* openDashboardQuietly = "kovra.openDashboardQuietly";
/// Open a session window for the request in the object without taking the focus.
inline constexpr const char* openSessionQuietly = "kovra.openSessionQuietly";
/// Bring the app forward with its main window (no object).
inline constexpr const char* openViewer = "kovra.openViewer";

} // namespace kovra::AppNotifications
