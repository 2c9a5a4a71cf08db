#pragma once
// Screen capture: the shareable content of the desktop (displays, windows, their applications) and
// capture streams of one display or one window that deliver pictures as PixelBuffers on their own
// thread. Backends: X11 (xcb SHM, Damage, XFixes, RandR) and a simulated one for tests.

#include "platform/audio_buffer.h"
#include "platform/pixel_buffer.h"
#include "platform/system_audio_capture.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovra::platform {

// Rectangle in points (on X11 one point is one pixel).
struct CaptureRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool isEmpty() const { return !(width > 0) || !(height > 0); }
    bool operator==(const CaptureRect&) const = default;
};

struct CapturePoint {
    double x = 0;
    double y = 0;
    bool operator==(const CapturePoint&) const = default;
};

// Typed failure of a backend or stream; callers act on the kind, never on the message.
class CaptureError : public std::runtime_error {
public:
    enum class Kind {
        unsupported, // this system cannot capture at all (no display server)
        unsupportedHere, // the display server or the source lacks what this needs
        transient, // worth trying again as it is
        needsRestart, // the connection died: build a new facility or stream
        sourceGone, // the display or window no longer exists
        invalidArgument, // the request itself is wrong (empty source, bad frame rate)
    };
    CaptureError(Kind kind, const std::string& message)
        : std::runtime_error(message)
        , kind_(kind)
    {
    }
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// An application that owns windows. On Linux the bundle identifier is the executable's file name
// (or the window's class name when the owning process is not known).
struct RunningApplicationInfo {
    int32_t processId = 0;
    std::string bundleIdentifier;
    std::string applicationName;
    bool operator==(const RunningApplicationInfo&) const = default;
};

struct DisplayInfo {
    uint32_t displayId = 0;
    int64_t width = 0; // points (= pixels on X11)
    int64_t height = 0;
    CaptureRect frame; // position on the desktop
    std::string name;
    bool operator==(const DisplayInfo&) const = default;
};

struct WindowInfo {
    uint32_t windowId = 0;
    CaptureRect frame; // desktop coordinates
    std::optional<std::string> title;
    int64_t windowLayer = 0; // 0 for ordinary application windows
    std::optional<RunningApplicationInfo> owningApplication;
    bool isOnScreen = false;
    bool operator==(const WindowInfo&) const = default;
};

// A snapshot of what can be captured. Windows are listed front to back.
struct ShareableContent {
    std::vector<DisplayInfo> displays;
    std::vector<WindowInfo> windows;
    std::vector<RunningApplicationInfo> applications;
};
using ShareableContentPtr = std::shared_ptr<const ShareableContent>;

// What a stream captures: one display (less excepted windows, optionally only the windows of some
// applications) or one window on its own.
struct ContentFilter {
    enum class Kind { display, window };
    Kind kind = Kind::display;
    uint32_t displayId = 0;
    uint32_t windowId = 0;
    // Display only: when set, windows of other (known) applications are blanked out.
    std::optional<std::vector<int32_t>> includedProcessIds;
    // Display only: these windows are blanked out.
    std::vector<uint32_t> exceptedWindowIds;

    static ContentFilter forDisplay(uint32_t displayId, std::vector<uint32_t> exceptedWindowIds = {});
    static ContentFilter forDisplayIncluding(
        uint32_t displayId, std::vector<int32_t> processIds, std::vector<uint32_t> exceptedWindowIds = {});
    static ContentFilter forWindow(uint32_t windowId);
    bool operator==(const ContentFilter&) const = default;
};

struct StreamConfiguration {
    int width = 0; // output pixels; 0 takes the source's (cropped) size
    int height = 0;
    bool scalesToFit = true; // false: content never scaled up, only down to fit
    std::optional<CaptureRect> sourceRect; // crop, in points of the source
    std::chrono::nanoseconds minimumFrameInterval { 0 }; // 0: as changes come (at most 60 per second)
    int queueDepth = 3; // pictures that may be held by consumers at once; more are dropped
    PixelFormat pixelFormat = PixelFormat::Bgra; // Bgra or Nv12Video / Nv12Full
    bool showsCursor = true;
    // Application audio on the audio output: on X11 what the machine plays (the monitor of the
    // default output), read when the stream starts; the sample rate and channels are its format.
    bool capturesAudio = false;
    int sampleRate = 48000;
    int channelCount = 2;
};

enum class StreamOutputType { screen = 0, audio = 1, microphone = 2 };

enum class FrameStatus { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

// Per-picture facts that come with a screen sample.
struct FrameInfo {
    FrameStatus status = FrameStatus::complete;
    CaptureRect contentRect; // where the content lies in the picture, in points
    double scaleFactor = 1; // picture pixels per point of content
    int64_t displayTimeNs = 0; // when a compositor put the picture on screen, monotonic; 0: unknown
    std::vector<CaptureRect> dirtyRects; // changed areas since the previous picture, picture points
    std::optional<CapturePoint> cursorPosition; // pointer in source points, when over the source
};

struct CaptureSample {
    PixelBuffer::Ptr imageBuffer; // null for samples without a picture
    std::shared_ptr<AudioPcmBuffer> audioBuffer; // audio samples: non-interleaved float PCM
    int64_t presentationTimeNs = 0; // monotonic clock
    std::optional<FrameInfo> info; // screen samples only
    bool isValid = true;
};

// Where the content goes in an output picture: its size in output pixels, placed at the origin.
struct ContentPlacement {
    int width = 0;
    int height = 0;
    double scale = 1; // output pixels per source pixel
    bool operator==(const ContentPlacement&) const = default;
};
// Output size and content placement for a source of `sourceWidth` × `sourceHeight` pixels.
// Output 0 × 0 means the source size. With scalesToFit the content fills the output keeping its
// aspect; without, it is only shrunk when it does not fit. Sides are at least 1 for a non-empty source.
ContentPlacement placeContent(
    int sourceWidth, int sourceHeight, int outputWidth, int outputHeight, bool scalesToFit);

// A running capture of one filter. Handlers run on the stream's own thread (audio samples: on the
// audio recorder's thread) and must not block.
// Thread-safe; stop() (or destruction) ends the thread and every handler call.
class ScreenCaptureStream {
public:
    using SampleHandler = std::function<void(const CaptureSample&, StreamOutputType)>;
    using StopHandler = std::function<void(const CaptureError&)>;

    virtual ~ScreenCaptureStream() = default;
    // Replaces the handler of that output type. Throws CaptureError (unsupportedHere for microphone).
    virtual void addOutput(StreamOutputType type, SampleHandler handler) = 0;
    // Throws CaptureError (invalidArgument) when no such output was added.
    virtual void removeOutput(StreamOutputType type) = 0;
    // Starts capturing; the first picture follows at once. Throws CaptureError.
    virtual void start() = 0;
    // Stops and joins the capture thread; no handler runs after it returns. Idempotent.
    virtual void stop() = 0;
    // Applied from the next picture on. Throws CaptureError (invalidArgument).
    virtual void updateConfiguration(const StreamConfiguration& configuration) = 0;
    virtual void updateContentFilter(const ContentFilter& filter) = 0;
    virtual bool isRunning() const = 0;
    // Pictures not delivered because consumers held `queueDepth` of them.
    virtual uint64_t droppedFrames() const = 0;
};

// The screen capture facility of one backend. Thread-safe.
class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    virtual std::string backendName() const = 0;

    // Current displays and windows. Throws CaptureError.
    virtual ShareableContentPtr shareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly) = 0;
    // Identifier of the main display (0 when there is none).
    virtual uint32_t mainDisplayId() = 0;
    // Pixel size of a display; nullopt for an unknown identifier.
    virtual std::optional<std::pair<int64_t, int64_t>> displayPixelSize(uint32_t displayId) = 0;
    // Description of one window; nullopt when it does not exist.
    virtual std::optional<WindowInfo> windowDescription(uint32_t windowId) = 0;
    // The running application of a process; nullopt when there is none.
    virtual std::optional<RunningApplicationInfo> runningApplication(int32_t processId) = 0;
    // Bundle identifier of this process (nullopt when it has none).
    virtual std::optional<std::string> currentApplicationIdentifier() = 0;

    // A stopped stream of `filter`; `onStop` is told when the stream ends on its own (source gone,
    // connection lost), on the stream's thread. Throws CaptureError for an invalid configuration.
    virtual std::unique_ptr<ScreenCaptureStream> createStream(const ContentFilter& filter,
        const StreamConfiguration& configuration, ScreenCaptureStream::StopHandler onStop)
        = 0;

    // Makes the recorder of application audio for streams created from now on (nullptr: none).
    // X11 starts with PulseAudio's default server; the sim backend with none (audio is injected).
    using SystemAudioMaker
        = std::function<std::unique_ptr<SystemAudioCapture>(const SystemAudioCaptureOptions& options)>;
    void setSystemAudioMaker(SystemAudioMaker maker);
    SystemAudioMaker systemAudioMaker() const;

private:
    mutable std::mutex audioMakerMutex_;
    SystemAudioMaker audioMaker_;
};

enum class ScreenCaptureBackend { automatic, x11, sim };

// Which backend to build: X11 when asked for or when automatic and the display opens; sim when
// asked for or when automatic without a display. nullopt: X11 asked for but no display opens.
std::optional<ScreenCaptureBackend> chooseScreenCaptureBackend(
    ScreenCaptureBackend requested, bool displayOpens);

// Builds the facility. `displayName` empty means $DISPLAY. Throws CaptureError (unsupported) when
// X11 is asked for and the display does not open.
std::unique_ptr<ScreenCapture> makeScreenCapture(
    ScreenCaptureBackend requested = ScreenCaptureBackend::automatic, const std::string& displayName = {});

// Checks a configuration; throws CaptureError (invalidArgument) naming the first bad field.
void validateStreamConfiguration(const StreamConfiguration& configuration);

} // namespace kovra::platform
