#include "app/viewer/input/current_input.h"

#include "engine/input/input_clocks.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QInputEvent>

namespace kovra::viewer {

namespace {

// How long a lookup waits for the tap's thread to read an event the window already has. The wait
// ends as soon as the tap has read that far, so the bound costs nothing while the tap keeps up; it
// is the lag of that thread on a loaded machine (20 ms was passed on two busy cores, and the
// origin of a person's or this app's click was then unknown).
constexpr std::chrono::milliseconds tapLag { 250 };

std::optional<uint32_t>& lastTime()
{
    static std::optional<uint32_t> time;
    return time;
}

bool isInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
        return true;
    default:
        return false;
    }
}

// Notes the time of every input event the window system delivers, before any widget sees it.
class Watch final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->spontaneous() && isInput(event->type()))
            lastTime() = static_cast<uint32_t>(static_cast<QInputEvent*>(event)->timestamp());
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

namespace CurrentInput {

void watch()
{
    static bool watching = false;
    QCoreApplication* app = QCoreApplication::instance();
    if (watching || !app)
        return;
    watching = true;
    HardwareInputClock::start();
    app->installEventFilter(new Watch(app));
}

std::optional<uint32_t> lastEventTime()
{
    // Other platforms' event times are not the X server's.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return std::nullopt;
    return lastTime();
}

std::optional<control::InputOrigin> origin()
{
    const auto time = lastEventTime();
    if (!time)
        return std::nullopt;
    const auto seen = HardwareInputClock::originAt(*time, tapLag);
    if (!seen)
        return std::nullopt;
    return control::InputOrigin { seen->remote, seen->hands };
}

} // namespace CurrentInput

} // namespace kovra::viewer
