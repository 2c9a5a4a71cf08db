#include "platform/monotonic_clock.h"
#include "platform/pointer_sources.h"
#include "platform/x11/x11_input_devices.h"
#include "platform/x11/xcb_connection.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QThread>

#include <algorithm>
#include <array>
#include <memory>
#include <xcb/xinput.h>

namespace kovra::platform {

namespace {

struct Seen {
    uint32_t time = 0;
    uint32_t button = 0;
    PointerSources::Press press;
    bool taken = false;
};

// The last few releases are enough: Qt hands its windows what it read in the order it read it,
// soon after. Each release is taken once, the oldest first, so two releases in one millisecond
// (a program's and a hand's) each keep their own device.
class ButtonReleases final : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_GE_GENERIC)
            return false;
        const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
        if (ge->extension != opcode || ge->event_type != XCB_INPUT_BUTTON_RELEASE)
            return false;
        // The filter sees xcb's own layout of the event (the full sequence number in place). Qt
        // hears of one press from the master pointer and from its slave: the master's copy counts.
        const auto* release = reinterpret_cast<const xcb_input_button_release_event_t*>(event);
        if (release->deviceid == release->sourceid)
            return false;
        seen[next % seen.size()] = Seen {
            release->time, release->detail, { release->sourceid, double(monotonicNs()) / 1e9 }, false
        };
        ++next;
        return false; // Qt handles it as ever
    }

    uint8_t opcode = 0;
    std::array<Seen, 8> seen {};
    size_t next = 0;
};

ButtonReleases* releases()
{
    static auto* filter = new ButtonReleases; // installed once for the process, never removed
    return filter;
}

bool onXcb()
{
    return qGuiApp && QGuiApplication::platformName() == QLatin1String("xcb")
        && QThread::currentThread() == qGuiApp->thread();
}

x11::XcbConnection* ownConnection()
{
    // The app's display, asked on a connection of its own so nothing waits behind Qt's; kept to
    // the end of the process.
    static auto* conn = x11::XcbConnection::open({}).release();
    return conn;
}

} // namespace

void PointerSources::watch()
{
    if (!onXcb())
        return;
    static const bool installed = [] {
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        xcb_connection_t* c = x11 ? x11->connection() : nullptr;
        const xcb_query_extension_reply_t* ext = c ? xcb_get_extension_data(c, &xcb_input_id) : nullptr;
        if (!ext || !ext->present)
            return false;
        releases()->opcode = ext->major_opcode;
        qGuiApp->installNativeEventFilter(releases());
        return true;
    }();
    (void)installed;
}

std::optional<PointerSources::Press> PointerSources::releaseAt(uint32_t xTime, int button)
{
    if (!onXcb())
        return std::nullopt;
    auto* r = releases();
    const size_t kept = std::min(r->next, r->seen.size());
    for (size_t back = kept; back >= 1; --back) { // oldest first
        Seen& s = r->seen[(r->next - back) % r->seen.size()];
        if (!s.taken && s.time == xTime && int(s.button) == button) {
            s.taken = true;
            return s.press;
        }
    }
    return std::nullopt;
}

InputSourceKind PointerSources::kindOf(uint16_t deviceId)
{
    if (!onXcb())
        return InputSourceKind::unknown;
    auto* conn = ownConnection();
    if (!conn || conn->hasError())
        return InputSourceKind::unknown;
    switch (x11::inputDeviceKind(*conn, deviceId)) {
    case x11::InputDeviceKind::physical:
        return InputSourceKind::physical;
    case x11::InputDeviceKind::xtest:
        return InputSourceKind::synthetic;
    case x11::InputDeviceKind::master:
    case x11::InputDeviceKind::unknown:
        break;
    }
    return InputSourceKind::unknown;
}

} // namespace kovra::platform
