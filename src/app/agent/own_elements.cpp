#include "app/agent/own_elements.h"

#include "app/agent/screen_control_views.h"
#include "platform/hidden_windows.h"
#include "platform/main_hop.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTextEdit>
#include <QThread>
#include <QWidget>

#include <map>

namespace kovra {

namespace {

// The widgets belong to the main thread: work on them from another thread hops there (2 s at
// most; a busy main thread reads as an element that did not answer).
template <typename T, typename F> T onMain(F work, T otherwise)
{
    auto outcome = platform::MainHop::run(std::chrono::seconds(2), std::move(work));
    return outcome.ran() ? std::move(*outcome.value) : otherwise;
}

// The screen-control panels are no agent's to read or find: no answer names them.
bool hiddenFromAgents(const QWidget* w)
{
    const QWidget* top = w ? w->window() : nullptr;
    return top && top->internalWinId() && platform::HiddenWindows::contains(uint32_t(top->internalWinId()));
}

QMenuBar* menuBarOf()
{
    QWidget* active = QApplication::activeWindow();
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!active && w->isVisible() && !hiddenFromAgents(w))
            active = w;
    }
    if (!active)
        return nullptr;
    if (auto* main = qobject_cast<QMainWindow*>(active))
        return main->menuBar();
    return active->findChild<QMenuBar*>(QString(), Qt::FindDirectChildrenOnly);
}

} // namespace

OwnElements::OwnElements(int32_t ownPid, std::shared_ptr<platform::WindowElements> others)
    : ownPid_(ownPid)
    , others_(std::move(others))
{
}

uint64_t OwnElements::idOf(QObject* object)
{
    if (const auto it = ids_.find(object); it != ids_.end() && objects_[it->second] == object)
        return it->second;
    const uint64_t id = kOwnBit | next_++;
    objects_[id] = object;
    ids_[object] = id;
    return id;
}

QObject* OwnElements::objectOf(uint64_t id) const
{
    const auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : it->second.data();
}

std::vector<QObject*> OwnElements::childrenOf(QObject* object) const
{
    std::vector<QObject*> out;
    if (!object) {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && !qobject_cast<QMenu*>(w) && !hiddenFromAgents(w))
                out.push_back(w);
        if (QMenuBar* bar = menuBarOf())
            out.push_back(bar);
        return out;
    }
    if (auto* bar = qobject_cast<QMenuBar*>(object)) {
        for (QAction* a : bar->actions())
            if (a->isVisible() && !a->isSeparator())
                out.push_back(a);
        return out;
    }
    if (auto* action = qobject_cast<QAction*>(object)) {
        if (action->menu())
            out.push_back(action->menu());
        return out;
    }
    if (auto* menu = qobject_cast<QMenu*>(object)) {
        for (QAction* a : menu->actions())
            if (a->isVisible() && !a->isSeparator())
                out.push_back(a);
        return out;
    }
    for (QObject* child : object->children())
        if (auto* w = qobject_cast<QWidget*>(child);
            w && w->isVisible() && !w->isWindow() && !qobject_cast<QMenuBar*>(w))
            out.push_back(w);
    return out;
}

namespace {

// The names Qt's own accessibility bridge gives these widgets on the desktop's bus, so a reply
// carries the same role and action names a reading over the bus would.
platform::UIElement withBusNames(platform::UIElement e)
{
    static const std::map<std::string, std::string> roles { { "AXMenuBarItem", "menu item" },
        { "AXMenuItem", "menu item" }, { "AXMenu", "menu" }, { "AXMenuBar", "menu bar" },
        { "AXWindow", "frame" }, { "AXCheckBox", "check box" }, { "AXRadioButton", "radio button" },
        { "AXButton", "push button" }, { "AXTextField", "text" }, { "AXTextArea", "text" },
        { "AXStaticText", "label" }, { "AXPopUpButton", "combo box" }, { "AXSlider", "slider" },
        { "AXGroup", "filler" } };
    if (const auto it = roles.find(e.role); it != roles.end())
        e.nativeRole = it->second;
    for (const std::string& action : e.actions)
        if (action == "AXPress")
            e.nativeActions.push_back("Press");
    return e;
}

} // namespace

platform::UIElement OwnElements::describe(QObject* object, uint64_t id)
{
    platform::UIElement e;
    e.id = id;
    e.identifier = object->objectName().toStdString();
    if (auto* action = qobject_cast<QAction*>(object)) {
        const bool top = qobject_cast<QMenuBar*>(action->parent()) != nullptr
            || (action->associatedObjects().size()
                && qobject_cast<QMenuBar*>(action->associatedObjects().front()));
        e.role = top ? "AXMenuBarItem" : "AXMenuItem";
        e.title = action->text().remove(QLatin1Char('&')).toStdString();
        e.enabled = action->isEnabled();
        e.actions = { "AXPress" };
        return withBusNames(std::move(e));
    }
    if (qobject_cast<QMenu*>(object)) {
        e.role = "AXMenu";
        return withBusNames(std::move(e));
    }
    if (qobject_cast<QMenuBar*>(object)) {
        e.role = "AXMenuBar";
        return withBusNames(std::move(e));
    }
    auto* w = static_cast<QWidget*>(object);
    const QPoint origin = w->mapToGlobal(QPoint(0, 0));
    e.frame = { double(origin.x()), double(origin.y()), double(w->width()), double(w->height()) };
    e.enabled = w->isEnabled();
    e.description = w->accessibleDescription().toStdString();
    if (w->isWindow()) {
        e.role = "AXWindow";
        e.title = w->windowTitle().toStdString();
    } else if (qobject_cast<QCheckBox*>(w)) {
        e.role = "AXCheckBox";
    } else if (qobject_cast<QRadioButton*>(w)) {
        e.role = "AXRadioButton";
    } else if (qobject_cast<QAbstractButton*>(w)) {
        e.role = "AXButton";
    } else if (auto* line = qobject_cast<QLineEdit*>(w)) {
        e.role = "AXTextField";
        if (line->echoMode() == QLineEdit::Normal)
            e.value = line->text().toStdString();
    } else if (qobject_cast<QTextEdit*>(w) || qobject_cast<QPlainTextEdit*>(w)) {
        e.role = "AXTextArea";
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
        e.role = "AXStaticText";
        e.value = label->text().toStdString();
    } else if (qobject_cast<QComboBox*>(w)) {
        e.role = "AXPopUpButton";
    } else if (qobject_cast<QAbstractSlider*>(w)) {
        e.role = "AXSlider";
    } else {
        e.role = "AXGroup";
    }
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        e.title = b->text().remove(QLatin1Char('&')).toStdString();
        if (!qobject_cast<PersonOnlyButton*>(w))
            e.actions = { "AXPress" };
    }
    if (e.title.empty())
        e.title = w->accessibleName().toStdString();
    return withBusNames(std::move(e));
}

bool OwnElements::trusted(int32_t pid)
{
    return pid == ownPid_ || (others_ && others_->trusted(pid));
}

std::optional<uint64_t> OwnElements::application(int32_t pid)
{
    if (pid == ownPid_)
        return appId();
    return others_ ? others_->application(pid) : std::nullopt;
}

int OwnElements::read(uint64_t id, platform::ElementReading& out)
{
    if (!own(id))
        return others_ ? others_->read(id, out) : invalidElement;
    if (QThread::currentThread() != qApp->thread())
        return onMain([&] { return read(id, out); }, cannotComplete);
    out = {};
    if (id == appId()) {
        out.element.id = id;
        out.element.role = "AXApplication";
        for (QObject* o : childrenOf(nullptr))
            out.children.push_back(idOf(o));
        return 0;
    }
    QObject* object = objectOf(id);
    if (!object)
        return invalidElement;
    out.element = describe(object, id);
    for (QObject* o : childrenOf(object))
        out.children.push_back(idOf(o));
    return 0;
}

std::optional<uint64_t> OwnElements::related(uint64_t id, const std::string& attribute)
{
    if (!own(id))
        return others_ ? others_->related(id, attribute) : std::nullopt;
    if (QThread::currentThread() != qApp->thread())
        return onMain([&] { return related(id, attribute); }, std::optional<uint64_t>());
    if (id == appId()) {
        if (attribute == "AXFocusedWindow")
            if (QWidget* w = QApplication::activeWindow())
                return idOf(w);
        if (attribute == "AXFocusedUIElement")
            if (QWidget* w = QApplication::focusWidget())
                return idOf(w);
        if (attribute == "AXMenuBar")
            if (QMenuBar* bar = menuBarOf())
                return idOf(bar);
        return std::nullopt;
    }
    QObject* object = objectOf(id);
    if (!object || attribute != "AXParent")
        return std::nullopt;
    if (auto* w = qobject_cast<QWidget*>(object); w && w->isWindow())
        return appId();
    if (QObject* parent = object->parent())
        return idOf(parent);
    return appId();
}

int OwnElements::perform(uint64_t id, const std::string& action)
{
    if (!own(id))
        return others_ ? others_->perform(id, action) : invalidElement;
    if (QThread::currentThread() != qApp->thread())
        return onMain([&] { return perform(id, action); }, cannotComplete);
    QObject* object = objectOf(id);
    if (!object)
        return invalidElement;
    if (action != "AXPress")
        return actionUnsupported;
    if (qobject_cast<PersonOnlyButton*>(object))
        return actionUnsupported;
    if (auto* b = qobject_cast<QAbstractButton*>(object)) {
        if (!b->isEnabled())
            return cannotComplete;
        b->click();
        return pressed;
    }
    if (auto* a = qobject_cast<QAction*>(object)) {
        if (a->menu())
            return actionUnsupported;
        a->trigger();
        return pressed;
    }
    return actionUnsupported;
}

int OwnElements::press(uint64_t id)
{
    return perform(id, "AXPress");
}

int OwnElements::setText(uint64_t id, const std::string& attribute, const std::string& text)
{
    if (!own(id))
        return others_ ? others_->setText(id, attribute, text) : invalidElement;
    if (QThread::currentThread() != qApp->thread())
        return onMain([&] { return setText(id, attribute, text); }, cannotComplete);
    auto* line = qobject_cast<QLineEdit*>(objectOf(id));
    if (!line)
        return attributeUnsupported;
    line->setText(QString::fromStdString(text));
    return pressed;
}

int OwnElements::setFlag(uint64_t id, const std::string& attribute, bool value)
{
    if (!own(id))
        return others_ ? others_->setFlag(id, attribute, value) : invalidElement;
    if (QThread::currentThread() != qApp->thread())
        return onMain([&] { return setFlag(id, attribute, value); }, cannotComplete);
    auto* w = qobject_cast<QWidget*>(objectOf(id));
    if (!w || attribute != "AXFocused")
        return attributeUnsupported;
    if (value)
        w->setFocus();
    else
        w->clearFocus();
    return pressed;
}

std::optional<platform::UIElement> OwnElements::element(uint64_t id)
{
    platform::ElementReading r;
    if (read(id, r) != 0)
        return std::nullopt;
    return r.element;
}

std::optional<platform::UIElement> OwnElements::hitTest(int32_t pid, double x, double y, int& error)
{
    if (pid != ownPid_)
        return others_ ? others_->hitTest(pid, x, y, error) : std::nullopt;
    if (QThread::currentThread() != qApp->thread())
        return onMain([&] { return hitTest(pid, x, y, error); }, std::optional<platform::UIElement>());
    QWidget* w = QApplication::widgetAt(QPoint(int(x), int(y)));
    if (hiddenFromAgents(w))
        w = nullptr;
    error = w ? 0 : noValue;
    if (!w)
        return std::nullopt;
    return describe(w, idOf(w));
}

std::optional<std::pair<int32_t, platform::UIElement>> OwnElements::elementAt(double x, double y)
{
    int error = 0;
    if (auto own = hitTest(ownPid_, x, y, error))
        return std::make_pair(ownPid_, *own);
    return others_ ? others_->elementAt(x, y) : std::nullopt;
}

int OwnElements::setApplicationFlag(int32_t pid, const std::string& attribute, bool value)
{
    if (pid == ownPid_)
        return attributeUnsupported;
    return others_ ? others_->setApplicationFlag(pid, attribute, value) : illegalArgument;
}

std::string OwnElements::refusal(int32_t pid)
{
    if (pid == ownPid_)
        return {};
    return others_ ? others_->refusal(pid) : std::string();
}

std::optional<std::string> OwnElements::windowText(int32_t pid)
{
    if (pid == ownPid_ || !others_)
        return std::nullopt;
    return others_->windowText(pid);
}

} // namespace kovra
