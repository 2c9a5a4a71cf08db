#include "support/settings_road.h"

#include "support/async_wait.h"
#include "support/desktop_road.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QStringList>

namespace kovra::test {

using namespace std::chrono_literals;

namespace {

// The whole display now, as a picture; a null picture when the display cannot be grabbed.
QImage settingsScreenNow(const std::string& display)
{
    const auto grab = glass::grabWindow(display);
    if (!grab)
        return {};
    return QImage(grab->bgra.data(), grab->width, grab->height, grab->width * 4, QImage::Format_RGB32).copy();
}

// `window` to the front with the keyboard's focus: activated through the window manager, or, on a
// display without one, raised and focused itself.
void settingsFront(const std::string& display, uint32_t window)
{
    if (xdotool(
            display, { QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(window) }))
        return;
    xdotool(display, { QStringLiteral("windowraise"), QString::number(window) });
    xdotool(display, { QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(window) });
}

} // namespace

std::optional<uint32_t> windowMatching(
    const std::string& display, const QString& pattern, std::chrono::milliseconds wait)
{
    const QRegularExpression title(pattern, QRegularExpression::CaseInsensitiveOption);
    return firstWindowWhere(
        display,
        [&](const glass::WindowNames& names) {
            return title.match(QString::fromUtf8(names.title)).hasMatch();
        },
        wait);
}

std::vector<uint32_t> kovraWindows(const std::string& display)
{
    return glass::windowsWhere(
        display,
        [](const glass::WindowNames& names) {
            return QString::fromUtf8(names.instance)
                .contains(QStringLiteral("kovra-desktop"), Qt::CaseInsensitive);
        },
        true);
}

bool clickOnScreen(const std::string& display, QPoint onScreen)
{
    return xdotool(display,
        { QStringLiteral("mousemove"), QString::number(onScreen.x()), QString::number(onScreen.y()),
            QStringLiteral("click"), QStringLiteral("1") })
        .has_value();
}

bool kovraNoticeUp(const std::string& display, int screenWidth)
{
    for (const uint32_t id : kovraWindows(display))
        if (const auto at = windowGeometry(display, id);
            at && at->x() > screenWidth / 2 && at->y() < 120 && at->width() > 100 && at->width() < 500)
            return true;
    return false;
}

bool kovraNoticeCameAndWent(const std::string& display, int screenWidth)
{
    // Each look asks for every window's place: a few looks a second see the notice come and go.
    pumpUntil(askedAtMostEvery(100ms, [&] { return kovraNoticeUp(display, screenWidth); }), 10s);
    return pumpUntil(askedAtMostEvery(100ms, [&] { return !kovraNoticeUp(display, screenWidth); }), 40s);
}

std::optional<OpenedSettings> openSettingsByKeys(const std::string& display, uint32_t appWindow)
{
    settingsFront(display, appWindow);
    const auto asked = std::chrono::steady_clock::now();
    xdotool(display, { QStringLiteral("key"), QStringLiteral("super+comma") });
    const auto window = windowMatching(display, QStringLiteral("^Settings"), 30s);
    if (!window)
        return std::nullopt;
    OpenedSettings opened;
    opened.window = *window;
    opened.took
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    settingsFront(display, *window);
    pumpUntil([] { return false; }, 1s); // its first frames
    const auto frame = windowGeometry(display, *window);
    if (!frame)
        return std::nullopt;
    opened.frame = *frame;
    return opened;
}

std::optional<QPoint> firstRowSwitch(const QImage& window)
{
    QPoint sum;
    int pixels = 0, lastRow = -2;
    for (int y = 0; y < window.height() / 3; ++y) {
        // A row's bright pixels, when they lie within a knob's width (a light menu bar or field
        // across the window is none).
        QPoint rowSum;
        int rowPixels = 0, first = -1, last = -1;
        for (int x = window.width() * 3 / 4; x < window.width() - 8; ++x) {
            const QColor c = window.pixelColor(x, y);
            if (c.red() > 200 && c.green() > 200 && c.blue() > 200) {
                rowSum += QPoint(x, y);
                ++rowPixels;
                last = x;
                if (first < 0)
                    first = x;
            }
        }
        if (rowPixels > 0 && last - first <= 40) {
            sum += rowSum;
            pixels += rowPixels;
            lastRow = y;
        } else if (pixels > 0 && y > lastRow + 1) {
            break; // the first band ended
        }
    }
    if (pixels <= 10)
        return std::nullopt;
    return sum / pixels;
}

std::optional<QPoint> settingsSearchBox(const QImage& window)
{
    const int x = window.width() / 5;
    const QRgb sidebar = window.pixel(x, window.height() * 3 / 5);
    int start = 0;
    for (int y = 1; y < window.height() * 2 / 5; ++y) {
        if (window.pixel(x, y) != window.pixel(x, start) || window.pixel(x, y) == sidebar) {
            start = y;
            continue;
        }
        if (y - start >= 12)
            return QPoint(x, start + 6);
    }
    return std::nullopt;
}

std::string switchOnFoundRow(const std::string& display, const OpenedSettings& settings, const QString& query,
    const std::function<std::string()>& appLog)
{
    // Where the window is now (a loaded manager may still have moved it since it opened).
    const auto frameNow = [&] { return windowGeometry(display, settings.window).value_or(settings.frame); };
    const auto box = settingsSearchBox(settingsScreenNow(display).copy(frameNow()));
    if (!box)
        return "no search box in the settings window's sidebar";
    const std::string said = "settings: the search \"" + query.toStdString() + "\" shows ";
    const size_t saidBefore = appLog().size();
    clickOnScreen(display, frameNow().topLeft() + *box);
    xdotool(display, { QStringLiteral("key"), QStringLiteral("ctrl+a"), QStringLiteral("BackSpace") });
    xdotool(display, { QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), query });
    // The window took every key once it says what the whole query shows (each key lays the
    // column out anew, and a click on a row as it is laid out again is lost); its picture has it
    // once two grabs a moment apart are alike, the same knob in both.
    if (!pumpUntil([&] { return appLog().find(said, saidBefore) != std::string::npos; }, 30s))
        return "the window never showed what the search \"" + query.toStdString() + "\" found";
    QImage last;
    std::optional<QPoint> knob;
    QRect frame;
    QElapsedTimer paced;
    paced.start();
    const bool shown = pumpUntil(
        [&] {
            if (paced.elapsed() < 150)
                return false;
            paced.restart();
            frame = frameNow();
            QImage now = settingsScreenNow(display).copy(frame);
            const auto found = firstRowSwitch(now);
            const bool still = now == last && found && found == knob;
            last = std::move(now);
            knob = found;
            return still;
        },
        20s);
    if (!shown || !knob)
        return "no switch beside the first row found for \"" + query.toStdString() + "\"";
    if (!clickOnScreen(display, frame.topLeft() + *knob))
        return "xdotool could not click the switch";
    return {};
}

} // namespace kovra::test
