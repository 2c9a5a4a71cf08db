#include "app/permissions/drag/drag_helper_rules.h"

#include "app/shell/brand.h"

#include <QMimeData>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

namespace kovra {

namespace {

double minX(const QRectF& r)
{
    return r.x();
}
double minY(const QRectF& r)
{
    return r.y();
}
double maxX(const QRectF& r)
{
    return r.x() + r.width();
}
double maxY(const QRectF& r)
{
    return r.y() + r.height();
}

// The System Settings main window: layer 0, above 300 x 300, the largest (first wins ties).
std::optional<std::size_t> mainWindowIndex(const std::vector<VQDragWindowInfo>& windows, std::int32_t pid)
{
    std::optional<std::size_t> best;
    double bestArea = -1;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const auto& w = windows[i];
        if (w.pid != pid || w.layer != 0 || !(w.frame.width() > 300) || !(w.frame.height() > 300))
            continue;
        const double area = w.frame.width() * w.frame.height();
        if (area > bestArea) {
            bestArea = area;
            best = i;
        }
    }
    return best;
}

bool intersects(const QRectF& a, const QRectF& b)
{
    return minX(a) < maxX(b) && minX(b) < maxX(a) && minY(a) < maxY(b) && minY(b) < maxY(a);
}

} // namespace

const std::set<std::string>& VQDragHelperRules::authOwnerNames()
{
    static const std::set<std::string> names { "SecurityAgent", "coreautha",
        "LocalAuthenticationRemoteService", "LocalAuthenticationUIService", "universalAccessAuthWarn",
        "UserNotificationCenter", "Privacy & Security" };
    return names;
}

const std::set<std::string>& VQDragHelperRules::polkitAgentClasses()
{
    static const std::set<std::string> classes { "polkit-gnome-authentication-agent-1",
        "polkit-kde-authentication-agent-1", "polkit-mate-authentication-agent-1", "mate-polkit", "lxpolkit",
        "lxqt-policykit-agent", "xfce-polkit", "polkit-efl-authentication-agent-1", "hyprpolkitagent" };
    return classes;
}

bool VQDragHelperRules::isAuthorizationOwner(const std::string& owner)
{
    if (authOwnerNames().count(owner))
        return true;
    std::string lower(owner);
    std::transform(
        lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return polkitAgentClasses().count(lower) > 0;
}

std::optional<std::string> VQDragHelperRules::yieldReason(const std::vector<VQDragWindowInfo>& windows,
    std::optional<std::int32_t> settingsPID, std::int32_t own, std::optional<std::int32_t> secureInput)
{
    if (secureInput && *secureInput != own)
        return "keyboard grabbed by pid " + std::to_string(*secureInput);
    for (const auto& w : windows) {
        if (w.pid == own)
            continue;
        if (isAuthorizationOwner(w.owner) && w.frame.width() >= 120 && w.frame.height() >= 80)
            return "authorization window (" + w.owner + ")";
    }
    if (!settingsPID)
        return std::nullopt;
    const auto main = mainWindowIndex(windows, *settingsPID);
    if (!main || *main == 0)
        return std::nullopt;
    const QRectF mainFrame = windows[*main].frame;
    for (std::size_t i = 0; i < *main; ++i) {
        const auto& w = windows[i];
        if (w.pid == own || w.layer != 0 || w.frame.width() < 120 || w.frame.height() < 80
            || !intersects(w.frame, mainFrame))
            continue;
        const std::string who = w.pid == *settingsPID ? "its own"
            : !w.owner.empty()                        ? w.owner
                                                      : "pid " + std::to_string(w.pid);
        return "dialog over System Settings (" + who + ")";
    }
    return std::nullopt;
}

std::optional<QRectF> VQDragHelperRules::settingsWindowFrame(
    const std::vector<VQDragWindowInfo>& windows, std::optional<std::int32_t> settingsPID)
{
    if (!settingsPID)
        return std::nullopt;
    const auto main = mainWindowIndex(windows, *settingsPID);
    if (!main)
        return std::nullopt;
    return windows[*main].frame;
}

QRectF VQDragHelperRules::appKitRect(const QRectF& desktop, double primaryHeight)
{
    return QRectF(desktop.x(), primaryHeight - maxY(desktop), desktop.width(), desktop.height());
}

QRectF VQDragHelperRules::desktopRect(const QRectF& screen, double primaryHeight)
{
    return QRectF(screen.x(), primaryHeight - maxY(screen), screen.width(), screen.height());
}

bool VQDragHelperRules::sameFrame(const QRectF& a, const QRectF& b)
{
    return std::abs(a.x() - b.x()) < 0.75 && std::abs(a.y() - b.y()) < 0.75
        && std::abs(a.width() - b.width()) < 0.75 && std::abs(a.height() - b.height()) < 0.75;
}

QRectF VQDragHelperRules::place(double h, const QRectF& w, const QRectF& s, std::optional<double> width)
{
    const QRectF v = s.adjusted(8, 8, -8, -8);
    constexpr double sidebar = 222;
    const double list = w.width() - sidebar;
    const double desired = width ? *width : std::clamp(list - 32, 460.0, 600.0);
    const double k = std::min({ v.width(), w.width() - 24, desired });
    double x = minX(w) + sidebar + list / 2 - k / 2;
    if (x < minX(v))
        x = minX(v);
    if (x > maxX(v) - k)
        x = maxX(v) - k;
    double y = minY(w) + 18 - h;
    if (y < minY(v)) {
        y = minY(w) + 14;
        if (y < minY(v))
            y = minY(v);
        if (y > maxY(v) - h)
            y = maxY(v) - h;
    }
    return QRectF(x, y, k, h);
}

bool VQDragHelperRules::mayTakeKeyboard(bool screenReaderOn, EventKind event, bool eventInPanel)
{
    if (screenReaderOn)
        return true;
    const bool press = event == EventKind::leftMouseDown || event == EventKind::rightMouseDown
        || event == EventKind::otherMouseDown;
    return press && eventInPanel;
}

double VQDragHelperContrast::luminance(const QColor& colour)
{
    return Brand::luminance(colour);
}

double VQDragHelperContrast::ratio(const QColor& a, const QColor& b)
{
    return Brand::contrast(a, b);
}

QColor VQDragHelperContrast::background(bool dark)
{
    return dark ? QColor::fromRgbF(0.118f, 0.118f, 0.125f) : QColor::fromRgbF(0.973f, 0.973f, 0.976f);
}

QColor VQDragHelperContrast::legibleNS(const QColor& colour, bool dark, double minimum)
{
    const QColor ground = background(dark);
    const QColor target = dark ? QColor::fromRgbF(1, 1, 1) : QColor::fromRgbF(0.09f, 0.09f, 0.09f);
    QColor current = colour.isValid() ? colour.toRgb() : colour;
    for (int i = 0;; ++i) {
        if (ratio(current, ground) >= minimum || i == 13)
            return current;
        if (!current.isValid())
            return current; // nothing to blend
        const double f = 0.08 * (i + 1);
        const auto mix = [f](double a, double b) { return float((1 - f) * a + f * b); };
        current = QColor::fromRgbF(mix(current.redF(), target.redF()), mix(current.greenF(), target.greenF()),
            mix(current.blueF(), target.blueF()), current.alphaF());
    }
}

VQDragPayload VQDragPayload::forItem(const std::string& path)
{
    VQDragPayload payload;
    payload.url = QUrl::fromLocalFile(QString::fromStdString(path));
    std::filesystem::path p(path);
    std::string name = p.filename().string();
    if (name.empty())
        name = p.parent_path().filename().string(); // a folder written with its trailing "/"
    payload.suggestedName = QString::fromStdString(name);
    return payload;
}

QMimeData* VQDragPayload::mimeData() const
{
    auto* mime = new QMimeData;
    mime->setUrls({ url });
    // The name a file manager gives a copy it makes of the drop (the XDS convention's record).
    mime->setData(QStringLiteral("application/x-kde-suggestedfilename"), suggestedName.toUtf8());
    return mime;
}

} // namespace kovra
