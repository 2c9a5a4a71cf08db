#pragma once
// What the client's screen capturer captures: one display or one window, as immutable snapshots of
// the platform's shareable content. Sources listed from a ScreenCapture facility carry its native
// descriptions (and a display the whole snapshot) and can be captured; sources made from bare
// identifiers describe the same thing but cannot.

#include "platform/screen_capture.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parlane {

using CaptureRect = kovra::platform::CaptureRect;

// Marker shared by displays and windows; a screen capturer accepts any of them.
class MacOSScreenCaptureSource {
public:
    virtual ~MacOSScreenCaptureSource() = default;
};

// Kinds a listing asks for.
enum class MacOSScreenShareSourceType : int { any = 0, display = 1, window = 2 };
// The kind of raw value 0..2; nothing otherwise.
std::optional<MacOSScreenShareSourceType> macOSScreenShareSourceTypeFromRaw(int raw);

// The application that owns a window.
class MacOSRunningApplication {
public:
    // From the platform's description of a listed application; no application gives nothing.
    static std::shared_ptr<MacOSRunningApplication> from(
        const std::optional<kovra::platform::RunningApplicationInfo>& application);
    // Looks the process up; nothing for no identifier or a process that is no running application.
    static std::shared_ptr<MacOSRunningApplication> from(
        std::optional<int32_t> processID, kovra::platform::ScreenCapture& facility);

    const int32_t processID;
    const std::string bundleIdentifier;
    const std::string applicationName;
    // The listed application this was made from; absent when made from a process identifier.
    const std::optional<kovra::platform::RunningApplicationInfo> nativeType;

private:
    MacOSRunningApplication(int32_t processID, std::string bundleIdentifier, std::string applicationName,
        std::optional<kovra::platform::RunningApplicationInfo> nativeType);
};

// Native objects of a listed source: the facility it came from and its description there.
struct MacOSDisplayNative {
    std::shared_ptr<kovra::platform::ScreenCapture> facility;
    kovra::platform::DisplayInfo display;
};
struct MacOSWindowNative {
    std::shared_ptr<kovra::platform::ScreenCapture> facility;
    kovra::platform::WindowInfo window;
};

class MacOSDisplay : public MacOSScreenCaptureSource {
public:
    // A listed display of `content` (from `facility`).
    MacOSDisplay(const kovra::platform::DisplayInfo& display, kovra::platform::ShareableContentPtr content,
        std::shared_ptr<kovra::platform::ScreenCapture> facility);
    // A display by identifier: its pixel size as the facility reports it (0 × 0 when unknown), a frame
    // at the origin, no native object or content.
    MacOSDisplay(uint32_t displayID, kovra::platform::ScreenCapture& facility);

    const uint32_t displayID;
    const int64_t width;
    const int64_t height;
    const CaptureRect frame;
    const std::optional<MacOSDisplayNative> nativeType;
    const kovra::platform::ShareableContentPtr scContent;
};

class MacOSWindow : public MacOSScreenCaptureSource {
public:
    // A listed window (from `facility`).
    MacOSWindow(
        const kovra::platform::WindowInfo& window, std::shared_ptr<kovra::platform::ScreenCapture> facility);
    // A window by identifier from the window server's description of it; nothing when the window
    // does not exist. Entries missing from the description take their fallback values.
    static std::shared_ptr<MacOSWindow> from(uint32_t windowID, kovra::platform::ScreenCapture& facility);

    const uint32_t windowID;
    const CaptureRect frame;
    const std::optional<std::string> title;
    const int64_t windowLayer;
    const std::shared_ptr<MacOSRunningApplication> owningApplication;
    const bool isOnScreen;
    const std::optional<MacOSWindowNative> nativeType;

    // Whether the window belongs to this process's application (see isCurrentApplicationWindow).
    bool isCurrentApplication() const;

private:
    MacOSWindow(uint32_t windowID, CaptureRect frame, std::optional<std::string> title, int64_t windowLayer,
        std::shared_ptr<MacOSRunningApplication> owningApplication, bool isOnScreen,
        std::optional<MacOSWindowNative> nativeType, std::optional<std::string> currentApplicationIdentifier);
    std::optional<std::string> currentApplicationIdentifier_;
};

// The listing operations of the screen capturer (MacOSScreenCapturer inherits them, so they are
// called as its static members). Each asks the facility for a fresh snapshot; its failure is passed
// on unchanged. `facility` null takes the shared one.
class MacOSScreenCaptureListing {
public:
    using SourceList = std::vector<std::shared_ptr<MacOSScreenCaptureSource>>;

    // Displays (in the snapshot's order) and/or the shareable windows (see shareableWindows()).
    static QCoro::Task<SourceList> sources(MacOSScreenShareSourceType type, bool includeCurrentApplication,
        std::shared_ptr<kovra::platform::ScreenCapture> facility = nullptr);
    // The main display; ParlaneError invalidState "Main display source not found" when it is not listed.
    static QCoro::Task<std::shared_ptr<MacOSDisplay>> mainDisplaySource(
        std::shared_ptr<kovra::platform::ScreenCapture> facility = nullptr);
    static QCoro::Task<std::vector<std::shared_ptr<MacOSDisplay>>> displaySources(
        std::shared_ptr<kovra::platform::ScreenCapture> facility = nullptr);
    // Never lists this application's own windows.
    static QCoro::Task<std::vector<std::shared_ptr<MacOSWindow>>> windowSources(
        std::shared_ptr<kovra::platform::ScreenCapture> facility = nullptr);

    // Completion forms: start the operation and call `completion` once, later, on this thread's loop.
    static void sourcesWith(MacOSScreenShareSourceType type, bool includeCurrentApplication,
        std::function<void(SourceList, std::exception_ptr)> completion,
        std::shared_ptr<kovra::platform::ScreenCapture> facility = nullptr);
    static void mainDisplaySourceWith(
        std::function<void(std::shared_ptr<MacOSDisplay>, std::exception_ptr)> completion,
        std::shared_ptr<kovra::platform::ScreenCapture> facility = nullptr);

    // The process-wide facility (the automatic backend, made on first use); tests set their own.
    static std::shared_ptr<kovra::platform::ScreenCapture> sharedScreenCapture();
    static void setSharedScreenCapture(std::shared_ptr<kovra::platform::ScreenCapture> facility);
};

} // namespace parlane
