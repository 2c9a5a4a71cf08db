#include "platform/linux/atspi_window_elements.h"

#include "platform/atomic_file.h"
#include "platform/linux/atspi_bus.h"
#include "platform/paths.h"
#include "platform/process_table.h"
#include "platform/window_server.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace kovra::platform {

namespace atspi {

namespace {
std::string lower(std::string text)
{
    std::transform(
        text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

/// The element action an AT-SPI action name stands for; empty when it has none of its own.
std::string axActionOf(const std::string& name)
{
    static const std::map<std::string, std::string> known { { "press", "AXPress" }, { "click", "AXPress" },
        { "activate", "AXPress" }, { "toggle", "AXPress" }, { "jump", "AXPress" },
        { "showmenu", "AXShowMenu" }, { "show menu", "AXShowMenu" }, { "menu", "AXShowMenu" },
        { "popup context menu", "AXShowMenu" }, { "increase", "AXIncrement" },
        { "decrease", "AXDecrement" } };
    const auto it = known.find(lower(name));
    return it == known.end() ? std::string() : it->second;
}
} // namespace

std::string axRole(uint32_t role, uint64_t states, std::optional<uint32_t> parentRole)
{
    const bool inMenuBar = parentRole && *parentRole == roleMenuBar;
    switch (role) {
    case 43: // push button
        return "AXButton";
    case 129: // push button with a menu
        return "AXMenuButton";
    case 7: // check box
    case 62: // toggle button
        return "AXCheckBox";
    case 44:
        return "AXRadioButton";
    case roleComboBox:
        return hasState(states, stateEditable) ? "AXComboBox" : "AXPopUpButton";
    case roleText:
    case roleEntry:
    case rolePasswordText:
        return hasState(states, stateMultiLine) ? "AXTextArea" : "AXTextField";
    case roleTerminal:
    case 94: // text document
        return "AXTextArea";
    case 51:
        return "AXSlider";
    case 52: // spin button
        return "AXIncrementor";
    case 88:
        return "AXLink";
    case roleMenuBar:
        return "AXMenuBar";
    case 41: // popup menu
        return "AXMenu";
    case roleMenu: // a menu's item that opens another menu (GTK), or a menu bar's
    case roleMenuItem:
    case 8: // check menu item
    case 45: // radio menu item
    case 59: // tear-off menu item
        return inMenuBar ? "AXMenuBarItem" : "AXMenuItem";
    case 23: // frame
    case 16: // dialog
    case 69: // window
    case 2: // alert
    case 19: // file chooser
        return "AXWindow";
    case 29: // label
    case 116: // static
    case 73: // paragraph
    case 83: // heading
    case 81: // caption
        return "AXStaticText";
    case 26: // icon
    case 27: // image
        return "AXImage";
    case 37:
        return "AXTab";
    case 38:
        return "AXTabGroup";
    case 55: // table
    case 66: // tree table
        return "AXTable";
    case 65:
        return "AXOutline";
    case 31: // list
    case 98: // list box
        return "AXList";
    case 32: // list item
    case 90: // table row
    case 91: // tree item
        return "AXRow";
    case 56:
        return "AXCell";
    case 48:
        return "AXScrollBar";
    case 49:
        return "AXScrollArea";
    case 63:
        return "AXToolbar";
    case 42: // progress bar
    case 103: // level bar
        return "AXProgressIndicator";
    case 12:
        return "AXDateField";
    case 9:
        return "AXColorWell";
    case 50:
        return "AXSplitter";
    case 64:
        return "AXHelpTag";
    case 95: // web document
    case 82: // document frame
        return "AXWebArea";
    case 75:
        return "AXApplication";
    case 20: // filler
    case 39: // panel
    case 99: // grouping
    case 85: // section
    case 54: // status bar
    case 53: // split pane
    case 68: // viewport
    case 46: // root pane
    case 30: // layered pane
        return "AXGroup";
    default:
        return "AXUnknown";
    }
}

bool nameIsValue(uint32_t role)
{
    return axRole(role, 0, std::nullopt) == "AXStaticText";
}

bool enabledState(uint64_t states)
{
    return hasState(states, stateEnabled) || hasState(states, stateSensitive);
}

std::vector<std::string> axActions(const std::vector<std::string>& names)
{
    std::vector<std::string> out;
    for (const auto& name : names) {
        const std::string ax = axActionOf(name);
        const std::string& entry = ax.empty() ? name : ax;
        if (!entry.empty() && std::find(out.begin(), out.end(), entry) == out.end())
            out.push_back(entry);
    }
    return out;
}

std::optional<int> actionIndex(const std::vector<std::string>& names, const std::string& action)
{
    for (size_t i = 0; i < names.size(); ++i)
        if (axActionOf(names[i]) == action)
            return int(i);
    for (size_t i = 0; i < names.size(); ++i)
        if (!names[i].empty() && lower(names[i]) == lower(action))
            return int(i);
    return std::nullopt;
}

std::pair<int32_t, int32_t> tailRange(int32_t count, int32_t keep)
{
    const int32_t end = std::max(count, 0);
    return { std::max(end - std::max(keep, 0), 0), end };
}

} // namespace atspi

namespace {

using namespace atspi;
constexpr uint32_t screenCoordinates = 0;
const QString nullPath = QStringLiteral("/org/a11y/atspi/null");
// The longest value read of an element (as many characters as a reply may carry).
constexpr int32_t valueLimit = 20000;
constexpr int32_t windowTextLimit = 4000;
constexpr auto busRecheck = std::chrono::seconds(2);
constexpr auto menuBarMemory = std::chrono::seconds(2);

QDBusMessage wait(QDBusPendingCall call)
{
    call.waitForFinished();
    return call.reply();
}

int errorOf(const QDBusMessage& reply)
{
    if (timedOut(reply))
        return WindowElements::cannotComplete;
    return WindowElements::invalidElement;
}

std::optional<CaptureRect> extentsOf(const QDBusMessage& reply)
{
    const auto value = firstArg(reply);
    if (!value || value->userType() != qMetaTypeId<QDBusArgument>())
        return std::nullopt;
    int32_t x = 0, y = 0, w = 0, h = 0;
    const auto arg = value->value<QDBusArgument>();
    arg.beginStructure();
    arg >> x >> y >> w >> h;
    arg.endStructure();
    if (w < 0 || h < 0)
        return CaptureRect {};
    return CaptureRect { double(x), double(y), double(w), double(h) };
}

bool contains(const CaptureRect& r, double x, double y)
{
    return r.width > 0 && r.height > 0 && x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

std::vector<std::string> actionNames(const QDBusMessage& reply)
{
    std::vector<std::string> names;
    const auto value = firstArg(reply);
    if (!value || value->userType() != qMetaTypeId<QDBusArgument>())
        return names;
    const auto arg = value->value<QDBusArgument>();
    arg.beginArray();
    for (int guard = 0; !arg.atEnd() && guard < 64; ++guard) {
        QString name, description, keys;
        arg.beginStructure();
        arg >> name >> description >> keys;
        arg.endStructure();
        names.push_back(name.toStdString());
    }
    arg.endArray();
    return names;
}

std::string numberText(double value)
{
    if (!std::isfinite(value))
        return {};
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

std::string programName(int32_t pid)
{
    const auto name = ProcessTable::programName(pid);
    return name && !name->empty() ? *name : "process " + std::to_string(pid);
}

} // namespace

AtspiWindowElements::AtspiWindowElements(Options options)
    : options_(std::move(options))
{
    restoreSwitch(); // an earlier run that ended without putting it back
}

AtspiWindowElements::~AtspiWindowElements()
{
    restoreSwitch();
}

std::shared_ptr<atspi::Bus> AtspiWindowElements::bus()
{
    std::lock_guard guard(lock_);
    const auto now = std::chrono::steady_clock::now();
    if (bus_ && now - busCheckedAt_ < busRecheck)
        return busAnswers_ ? bus_ : nullptr;
    // A desktop whose bus went away (or was not there yet) is looked for again.
    if (!bus_ || !bus_->reason().empty() || !busAnswers_)
        bus_ = std::make_shared<atspi::Bus>(options_.sessionBusAddress);
    busCheckedAt_ = now;
    if (!bus_->reason().empty()) {
        busAnswers_ = false;
        busReason_ = bus_->reason();
        return nullptr;
    }
    const auto reply
        = bus_->call(registryBus, rootPath, accessibleIface, QStringLiteral("GetChildren"), {}, 1000);
    busAnswers_ = !failed(reply);
    busReason_ = busAnswers_ ? std::string()
                             : "its registry did not answer (" + reply.errorMessage().toStdString() + ")";
    return busAnswers_ ? bus_ : nullptr;
}

uint64_t AtspiWindowElements::intern(const QString& bus, const QString& path)
{
    std::lock_guard guard(lock_);
    const auto key = std::pair { bus, path };
    if (const auto it = ids_.find(key); it != ids_.end())
        return it->second;
    const uint64_t id = next_++;
    ids_[key] = id;
    refs_[id] = Ref { bus, path };
    return id;
}

std::optional<AtspiWindowElements::Ref> AtspiWindowElements::refOf(uint64_t id) const
{
    std::lock_guard guard(lock_);
    const auto it = refs_.find(id);
    if (it == refs_.end())
        return std::nullopt;
    return it->second;
}

bool AtspiWindowElements::trusted(int32_t)
{
    return bus() != nullptr;
}

std::string AtspiWindowElements::refusal(int32_t pid)
{
    if (!bus()) {
        std::lock_guard guard(lock_);
        return "the accessibility bus does not answer: " + busReason_;
    }
    if (pid > 0 && !application(pid))
        return programName(pid)
            + " exposes no accessible tree (Qt programs show theirs with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "
              "or once the desktop's accessibility is on, GTK programs through the ATK bridge)";
    return {};
}

std::optional<uint64_t> AtspiWindowElements::application(int32_t pid)
{
    // This process's own widgets are read in process: asked over the bus from the thread that
    // answers the bus, the call would wait on itself.
    const auto b = pid > 0 && pid != ::getpid() ? bus() : nullptr;
    if (!b)
        return std::nullopt;
    QString known;
    {
        std::lock_guard guard(lock_);
        if (const auto it = appBus_.find(pid); it != appBus_.end())
            known = it->second;
    }
    if (!known.isEmpty() && b->processOf(known) == pid)
        return intern(known, rootPath);
    const auto desktop
        = firstArg(b->call(registryBus, rootPath, accessibleIface, QStringLiteral("GetChildren"), {}, 1000));
    if (!desktop)
        return std::nullopt;
    std::optional<QString> found;
    std::map<int32_t, QString> seen;
    for (const auto& [app, path] : readObjectRefs(*desktop, 256)) {
        const int32_t owner = b->processOf(app);
        if (owner > 0)
            seen[owner] = app;
        if (owner == pid && !found)
            found = app;
    }
    {
        std::lock_guard guard(lock_);
        appBus_ = std::move(seen);
    }
    if (!found)
        return std::nullopt;
    return intern(*found, rootPath);
}

std::vector<uint64_t> AtspiWindowElements::windowsOf(const atspi::Bus& b, const QString& app, int* error)
{
    const auto reply
        = b.call(app, rootPath, accessibleIface, QStringLiteral("GetChildren"), {}, options_.timeoutMs);
    std::vector<uint64_t> out;
    if (failed(reply)) {
        if (error)
            *error = errorOf(reply);
        return out;
    }
    for (const auto& [bus, path] : readObjectRefs(reply.arguments().first(), 512))
        out.push_back(intern(bus, path));
    if (error)
        *error = 0;
    return out;
}

std::optional<uint64_t> AtspiWindowElements::activeWindow(const atspi::Bus& b, const QString& app)
{
    for (const uint64_t window : windowsOf(b, app, nullptr)) {
        const auto ref = refOf(window);
        const auto state = firstArg(
            b.call(ref->bus, ref->path, accessibleIface, QStringLiteral("GetState"), {}, options_.timeoutMs));
        if (state && hasState(stateBits(readUintArray(*state)), stateActive))
            return window;
    }
    return std::nullopt;
}

std::optional<uint64_t> AtspiWindowElements::menuBarOf(const atspi::Bus& b, const QString& app)
{
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(lock_);
        if (const auto it = menuBars_.find(app);
            it != menuBars_.end() && now - it->second.first < menuBarMemory)
            return it->second.second;
    }
    // The menu bar lies inside a window (the active one first), a few levels down at most.
    std::vector<uint64_t> windows = windowsOf(b, app, nullptr);
    if (const auto active = activeWindow(b, app)) {
        windows.erase(std::remove(windows.begin(), windows.end(), *active), windows.end());
        windows.insert(windows.begin(), *active);
    }
    std::optional<uint64_t> bar;
    for (const uint64_t window : windows) {
        std::deque<std::pair<Ref, int>> queue { { *refOf(window), 0 } };
        for (int visited = 0; !queue.empty() && visited < 40 && !bar; ++visited) {
            const auto [ref, depth] = queue.front();
            queue.pop_front();
            const auto role = firstArg(b.call(
                ref.bus, ref.path, accessibleIface, QStringLiteral("GetRole"), {}, options_.timeoutMs));
            if (role && role->toUInt() == roleMenuBar) {
                bar = intern(ref.bus, ref.path);
                break;
            }
            if (depth >= 3)
                continue;
            if (const auto children = firstArg(b.call(ref.bus, ref.path, accessibleIface,
                    QStringLiteral("GetChildren"), {}, options_.timeoutMs)))
                for (const auto& [bus, path] : readObjectRefs(*children, 64))
                    queue.push_back({ Ref { bus, path }, depth + 1 });
        }
        if (bar)
            break;
    }
    std::lock_guard guard(lock_);
    menuBars_[app] = { now, bar };
    return bar;
}

int AtspiWindowElements::read(uint64_t id, ElementReading& out)
{
    const auto ref = refOf(id);
    if (!ref)
        return invalidElement;
    const auto b = bus();
    if (!b)
        return cannotComplete;
    return readRef(*b, id, *ref, out);
}

int AtspiWindowElements::readRef(const atspi::Bus& b, uint64_t id, const Ref& ref, ElementReading& out)
{
    out = {};
    out.element.id = id;
    const int t = options_.timeoutMs;
    if (ref.path == rootPath) {
        int error = 0;
        out.children = windowsOf(b, ref.bus, &error);
        if (error != 0)
            return error;
        out.element.role = "AXApplication";
        if (const auto name = propertyValue(b.call(ref.bus, ref.path, propertiesIface, QStringLiteral("Get"),
                { accessibleIface, QStringLiteral("Name") }, t)))
            out.element.title = name->toString().toStdString();
        if (const auto bar = menuBarOf(b, ref.bus))
            out.children.push_back(*bar);
        return 0;
    }
    // One round of the calls that need nothing else, all on their way at once.
    auto role = b.callAsync(ref.bus, ref.path, accessibleIface, QStringLiteral("GetRole"), {}, t);
    auto roleName = b.callAsync(ref.bus, ref.path, accessibleIface, QStringLiteral("GetRoleName"), {}, t);
    auto state = b.callAsync(ref.bus, ref.path, accessibleIface, QStringLiteral("GetState"), {}, t);
    // Each property on its own: Qt's bridge (6.4) ends its program on a GetAll.
    const auto property = [&](const char* name) {
        return b.callAsync(ref.bus, ref.path, propertiesIface, QStringLiteral("Get"),
            { accessibleIface, QString::fromLatin1(name) }, t);
    };
    auto nameCall = property("Name");
    auto descriptionCall = property("Description");
    auto parentCall = property("Parent");
    auto idCall = property("AccessibleId");
    auto ifaces = b.callAsync(ref.bus, ref.path, accessibleIface, QStringLiteral("GetInterfaces"), {}, t);
    auto children = b.callAsync(ref.bus, ref.path, accessibleIface, QStringLiteral("GetChildren"), {}, t);
    auto extents = b.callAsync(
        ref.bus, ref.path, componentIface, QStringLiteral("GetExtents"), { screenCoordinates }, t);
    const QDBusMessage roleReply = wait(role);
    const QDBusMessage roleNameReply = wait(roleName);
    const QDBusMessage stateReply = wait(state);
    const auto name = propertyValue(wait(nameCall)).value_or(QVariant()).toString().toStdString();
    const auto description
        = propertyValue(wait(descriptionCall)).value_or(QVariant()).toString().toStdString();
    const auto parent = readObjectRef(propertyValue(wait(parentCall)).value_or(QVariant()));
    const auto identifier = propertyValue(wait(idCall)).value_or(QVariant()).toString().toStdString();
    const QDBusMessage ifacesReply = wait(ifaces);
    const QDBusMessage childrenReply = wait(children);
    const QDBusMessage extentsReply = wait(extents);
    if (failed(roleReply))
        return errorOf(roleReply);
    const uint32_t roleValue = roleReply.arguments().first().toUInt();
    const auto stateValue = firstArg(stateReply);
    const uint64_t states = stateValue ? stateBits(readUintArray(*stateValue)) : 0;
    const QStringList interfaces = firstArg(ifacesReply).value_or(QVariant()).toStringList();

    std::optional<uint32_t> parentRole;
    if (roleValue == roleMenu || roleValue == roleMenuItem || roleValue == 8 || roleValue == 45
        || roleValue == 59) {
        if (parent)
            if (const auto r = firstArg(
                    b.call(parent->first, parent->second, accessibleIface, QStringLiteral("GetRole"), {}, t)))
                parentRole = r->toUInt();
    }
    auto& e = out.element;
    e.role = axRole(roleValue, states, parentRole);
    if (!failed(roleNameReply))
        e.nativeRole = firstArg(roleNameReply).value_or(QVariant()).toString().toStdString();
    if (nameIsValue(roleValue))
        e.value = name;
    else
        e.title = name;
    e.description = description;
    e.identifier = identifier;
    e.enabled = enabledState(states);
    if (const auto box = extentsOf(extentsReply))
        e.frame = *box;
    if (parent && parent->second != rootPath && parent->second != nullPath)
        e.parent = intern(parent->first, parent->second);

    if (interfaces.contains(actionIface)) {
        for (const std::string& own :
            actionNames(b.call(ref.bus, ref.path, actionIface, QStringLiteral("GetActions"), {}, t)))
            if (!own.empty() && std::find(e.nativeActions.begin(), e.nativeActions.end(), own) == e.nativeActions.end())
                e.nativeActions.push_back(own);
        e.actions = axActions(e.nativeActions);
    }
    if (interfaces.contains(textIface) && roleValue != rolePasswordText) {
        const auto count = propertyValue(b.call(ref.bus, ref.path, propertiesIface, QStringLiteral("Get"),
            { textIface, QStringLiteral("CharacterCount") }, t));
        if (count && count->toInt() > 0)
            if (const auto text = firstArg(b.call(ref.bus, ref.path, textIface, QStringLiteral("GetText"),
                    { 0, std::min(count->toInt(), valueLimit) }, t)))
                e.value = text->toString().toStdString();
    } else if (interfaces.contains(valueIface)) {
        if (const auto value = propertyValue(b.call(ref.bus, ref.path, propertiesIface, QStringLiteral("Get"),
                { valueIface, QStringLiteral("CurrentValue") }, t)))
            e.value = numberText(value->toDouble());
    } else if (e.role == "AXCheckBox" || e.role == "AXRadioButton") {
        e.value = hasState(states, stateChecked) ? "1" : "0";
    }

    std::optional<uint64_t> hoisted;
    {
        std::lock_guard guard(lock_);
        if (const auto it = menuBars_.find(ref.bus); it != menuBars_.end())
            hoisted = it->second.second;
    }
    if (const auto list = firstArg(childrenReply))
        for (const auto& [bus, path] : readObjectRefs(*list, 4096)) {
            const uint64_t child = intern(bus, path);
            if (child != hoisted) // the menu bar stands beside the windows, as the application's child
                out.children.push_back(child);
        }
    return 0;
}

std::optional<UIElement> AtspiWindowElements::element(uint64_t id)
{
    ElementReading r;
    if (read(id, r) != 0)
        return std::nullopt;
    return r.element;
}

std::optional<uint64_t> AtspiWindowElements::related(uint64_t id, const std::string& attribute)
{
    const auto ref = refOf(id);
    const auto b = bus();
    if (!ref || !b)
        return std::nullopt;
    if (ref->path == rootPath) {
        if (attribute == "AXMenuBar")
            return menuBarOf(*b, ref->bus);
        if (attribute == "AXFocusedWindow")
            return activeWindow(*b, ref->bus);
        if (attribute == "AXMainWindow") {
            if (const auto active = activeWindow(*b, ref->bus))
                return active;
            const auto windows = windowsOf(*b, ref->bus, nullptr);
            return windows.empty() ? std::nullopt : std::optional(windows.front());
        }
        if (attribute == "AXFocusedUIElement") {
            const auto walk
                = walkToFocus(*b, ref->bus, 1000, std::chrono::milliseconds(1000), options_.timeoutMs);
            if (walk.found)
                return intern(walk.found->first, walk.found->second);
        }
        return std::nullopt;
    }
    if (attribute != "AXParent")
        return std::nullopt;
    {
        std::lock_guard guard(lock_);
        if (const auto it = menuBars_.find(ref->bus); it != menuBars_.end() && it->second.second == id)
            return intern(ref->bus, rootPath);
    }
    const auto parent
        = readObjectRef(propertyValue(b->call(ref->bus, ref->path, propertiesIface, QStringLiteral("Get"),
                                          { accessibleIface, QStringLiteral("Parent") }, options_.timeoutMs))
                            .value_or(QVariant()));
    if (!parent || parent->second == nullPath)
        return std::nullopt;
    return intern(parent->first, parent->second);
}

int AtspiWindowElements::perform(uint64_t id, const std::string& action)
{
    const auto ref = refOf(id);
    if (!ref)
        return invalidElement;
    const auto b = bus();
    if (!b)
        return cannotComplete;
    if (ref->path == rootPath)
        return actionUnsupported;
    const auto actions
        = b->call(ref->bus, ref->path, actionIface, QStringLiteral("GetActions"), {}, options_.timeoutMs);
    if (timedOut(actions) || gone(actions))
        return errorOf(actions);
    const auto index = actionIndex(actionNames(actions), action);
    if (!index)
        return actionUnsupported;
    const auto done = b->call(
        ref->bus, ref->path, actionIface, QStringLiteral("DoAction"), { *index }, options_.timeoutMs);
    if (failed(done))
        return timedOut(done) || gone(done) ? errorOf(done) : cannotComplete;
    return done.arguments().value(0).toBool() ? pressed : cannotComplete;
}

int AtspiWindowElements::press(uint64_t id)
{
    return perform(id, "AXPress");
}

int AtspiWindowElements::setText(uint64_t id, const std::string& attribute, const std::string& text)
{
    const auto ref = refOf(id);
    if (!ref)
        return invalidElement;
    if (attribute != "AXValue")
        return attributeUnsupported;
    const auto b = bus();
    if (!b)
        return cannotComplete;
    const int t = options_.timeoutMs;
    const auto ifaces = b->call(ref->bus, ref->path, accessibleIface, QStringLiteral("GetInterfaces"), {}, t);
    if (failed(ifaces))
        return errorOf(ifaces);
    const QStringList interfaces = ifaces.arguments().first().toStringList();
    if (interfaces.contains(editableTextIface)) {
        const auto done = b->call(ref->bus, ref->path, editableTextIface, QStringLiteral("SetTextContents"),
            { QString::fromStdString(text) }, t);
        if (failed(done))
            return timedOut(done) || gone(done) ? errorOf(done) : cannotComplete;
        return done.arguments().value(0).toBool() ? pressed : cannotComplete;
    }
    if (interfaces.contains(valueIface)) {
        std::istringstream in(text);
        double number = 0;
        if (!(in >> number) || !(in >> std::ws).eof() || !std::isfinite(number))
            return illegalArgument;
        const auto done = b->call(ref->bus, ref->path, propertiesIface, QStringLiteral("Set"),
            { valueIface, QStringLiteral("CurrentValue"), QVariant::fromValue(QDBusVariant(number)) }, t);
        if (failed(done))
            return timedOut(done) || gone(done) ? errorOf(done) : cannotComplete;
        return pressed;
    }
    return attributeUnsupported;
}

int AtspiWindowElements::setFlag(uint64_t id, const std::string& attribute, bool value)
{
    const auto ref = refOf(id);
    if (!ref)
        return invalidElement;
    const auto b = bus();
    if (!b)
        return cannotComplete;
    const int t = options_.timeoutMs;
    if (attribute == "AXFocused" && value) {
        const auto done = b->call(ref->bus, ref->path, componentIface, QStringLiteral("GrabFocus"), {}, t);
        if (failed(done))
            return timedOut(done) || gone(done) ? errorOf(done) : attributeUnsupported;
        return done.arguments().value(0).toBool() ? pressed : cannotComplete;
    }
    if (attribute == "AXSelected") {
        // Selection belongs to the parent: it selects or clears its child by index.
        const auto parent
            = readObjectRef(propertyValue(b->call(ref->bus, ref->path, propertiesIface, QStringLiteral("Get"),
                                              { accessibleIface, QStringLiteral("Parent") }, t))
                                .value_or(QVariant()));
        const auto index = firstArg(
            b->call(ref->bus, ref->path, accessibleIface, QStringLiteral("GetIndexInParent"), {}, t));
        if (!parent || !index || index->toInt() < 0)
            return attributeUnsupported;
        const auto done = b->call(parent->first, parent->second, QStringLiteral("org.a11y.atspi.Selection"),
            value ? QStringLiteral("SelectChild") : QStringLiteral("DeselectChild"), { index->toInt() }, t);
        if (failed(done))
            return timedOut(done) ? cannotComplete : attributeUnsupported;
        return done.arguments().value(0).toBool() ? pressed : cannotComplete;
    }
    return attributeUnsupported;
}

std::optional<UIElement> AtspiWindowElements::hitTest(int32_t pid, double x, double y, int& error)
{
    error = noValue;
    const auto app = application(pid);
    const auto b = bus();
    if (!app || !b)
        return std::nullopt;
    const QString appBus = refOf(*app)->bus;
    const int t = options_.timeoutMs;
    std::vector<uint64_t> windows = windowsOf(*b, appBus, &error);
    if (error != 0)
        return std::nullopt;
    error = noValue;
    if (const auto active = activeWindow(*b, appBus)) {
        windows.erase(std::remove(windows.begin(), windows.end(), *active), windows.end());
        windows.insert(windows.begin(), *active);
    }
    std::optional<Ref> current;
    for (const uint64_t window : windows) {
        const auto ref = refOf(window);
        const auto state
            = firstArg(b->call(ref->bus, ref->path, accessibleIface, QStringLiteral("GetState"), {}, t));
        if (!state || !hasState(stateBits(readUintArray(*state)), stateShowing))
            continue;
        const auto box = extentsOf(b->call(
            ref->bus, ref->path, componentIface, QStringLiteral("GetExtents"), { screenCoordinates }, t));
        if (box && contains(*box, x, y)) {
            current = ref;
            break;
        }
    }
    if (!current)
        return std::nullopt;
    // Down to the deepest element the program places there.
    for (int depth = 0; depth < 40; ++depth) {
        const auto reply
            = b->call(current->bus, current->path, componentIface, QStringLiteral("GetAccessibleAtPoint"),
                { int32_t(std::floor(x)), int32_t(std::floor(y)), screenCoordinates }, t);
        const auto next = readObjectRef(firstArg(reply).value_or(QVariant()));
        if (!next || next->second == nullPath
            || (next->first == current->bus && next->second == current->path))
            break;
        current = Ref { next->first, next->second };
    }
    ElementReading r;
    error = readRef(*b, intern(current->bus, current->path), *current, r);
    if (error != 0)
        return std::nullopt;
    if (options_.windowAt)
        r.element.window = options_.windowAt(pid, x, y);
    return r.element;
}

std::optional<std::pair<int32_t, UIElement>> AtspiWindowElements::elementAt(double x, double y)
{
    std::vector<int32_t> candidates;
    if (options_.processAt) {
        if (const auto pid = options_.processAt(x, y))
            candidates.push_back(*pid);
    } else if (const auto b = bus()) {
        if (const auto desktop = firstArg(
                b->call(registryBus, rootPath, accessibleIface, QStringLiteral("GetChildren"), {}, 1000)))
            for (const auto& [app, path] : readObjectRefs(*desktop, 256))
                if (const int32_t pid = b->processOf(app); pid > 0)
                    candidates.push_back(pid);
    }
    for (const int32_t pid : candidates) {
        int error = 0;
        if (auto hit = hitTest(pid, x, y, error))
            return std::pair { pid, std::move(*hit) };
    }
    return std::nullopt;
}

std::optional<std::string> AtspiWindowElements::windowText(int32_t pid)
{
    const auto app = application(pid);
    const auto b = bus();
    if (!app || !b)
        return std::nullopt;
    const auto window = related(*app, "AXMainWindow");
    if (!window)
        return std::nullopt;
    const int t = options_.timeoutMs;
    // Depth first, six levels at most, through what is showing: the first terminal or text area.
    std::function<std::optional<Ref>(const Ref&, int)> find
        = [&](const Ref& ref, int depth) -> std::optional<Ref> {
        if (depth > 5)
            return std::nullopt;
        const auto role
            = firstArg(b->call(ref.bus, ref.path, accessibleIface, QStringLiteral("GetRole"), {}, t));
        const auto state
            = firstArg(b->call(ref.bus, ref.path, accessibleIface, QStringLiteral("GetState"), {}, t));
        if (!role)
            return std::nullopt;
        const uint64_t states = state ? stateBits(readUintArray(*state)) : 0;
        if (depth > 0 && !hasState(states, stateShowing))
            return std::nullopt;
        if (axRole(role->toUInt(), states, std::nullopt) == "AXTextArea")
            return ref;
        const auto children
            = firstArg(b->call(ref.bus, ref.path, accessibleIface, QStringLiteral("GetChildren"), {}, t));
        if (!children)
            return std::nullopt;
        for (const auto& [bus, path] : readObjectRefs(*children, 256))
            if (auto found = find(Ref { bus, path }, depth + 1))
                return found;
        return std::nullopt;
    };
    const auto area = find(*refOf(*window), 0);
    if (!area)
        return std::nullopt;
    const auto count = propertyValue(b->call(area->bus, area->path, propertiesIface, QStringLiteral("Get"),
        { textIface, QStringLiteral("CharacterCount") }, t));
    if (!count || count->toInt() <= 0)
        return std::nullopt;
    const auto [from, to] = tailRange(count->toInt(), windowTextLimit);
    const auto text
        = firstArg(b->call(area->bus, area->path, textIface, QStringLiteral("GetText"), { from, to }, t));
    if (!text || text->toString().isEmpty())
        return std::nullopt;
    return text->toString().toStdString();
}

int AtspiWindowElements::setApplicationFlag(int32_t pid, const std::string& attribute, bool value)
{
    if (attribute != "AXManualAccessibility" || pid <= 0)
        return attributeUnsupported;
    if (!value) {
        restoreSwitch();
        return pressed;
    }
    const auto b = bus();
    if (!b)
        return cannotComplete;
    std::lock_guard guard(switchLock_);
    QDBusConnection session = b->session();
    auto get = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
        propertiesIface, QStringLiteral("Get"));
    get.setArguments({ QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled") });
    const auto now = propertyValue(session.call(get, QDBus::Block, 2000));
    if (!now)
        return cannotComplete;
    if (now->toBool())
        return pressed; // on already: nothing of ours to put back
    std::error_code ec;
    if (!options_.switchStateFile.empty() && !std::filesystem::exists(options_.switchStateFile, ec)
        && !writeFileAtomically(options_.switchStateFile, "{\"IsEnabled\":false}\n"))
        return cannotComplete; // never switched without a note of how to put it back
    auto set = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
        propertiesIface, QStringLiteral("Set"));
    set.setArguments({ QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled"),
        QVariant::fromValue(QDBusVariant(true)) });
    if (failed(session.call(set, QDBus::Block, 2000))) {
        std::filesystem::remove(options_.switchStateFile, ec);
        return cannotComplete;
    }
    return pressed;
}

void AtspiWindowElements::restoreSwitch()
{
    std::lock_guard guard(switchLock_);
    if (options_.switchStateFile.empty() || !QCoreApplication::instance())
        return;
    std::ifstream in(options_.switchStateFile);
    if (!in)
        return;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const bool was = text.find("true") != std::string::npos;
    atspi::Bus b(options_.sessionBusAddress);
    auto set = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
        propertiesIface, QStringLiteral("Set"));
    set.setArguments({ QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled"),
        QVariant::fromValue(QDBusVariant(was)) });
    if (failed(b.session().call(set, QDBus::Block, 2000)))
        return; // kept for the next try
    std::error_code ec;
    std::filesystem::remove(options_.switchStateFile, ec);
}

namespace {
std::shared_ptr<WindowElements> openWith(AtspiWindowElements::Options options)
{
    auto elements = std::make_shared<AtspiWindowElements>(std::move(options));
    if (auto* app = QCoreApplication::instance()) {
        std::weak_ptr<AtspiWindowElements> weak = elements;
        QObject::connect(
            app, &QCoreApplication::aboutToQuit, app,
            [weak] {
                if (const auto live = weak.lock())
                    live->restoreSwitch();
            },
            Qt::DirectConnection);
    }
    return elements;
}
} // namespace

std::shared_ptr<WindowElements> openDesktopWindowElements(const std::string& sessionBusAddress,
    std::function<std::optional<int32_t>(double x, double y)> processAt, const std::string& switchStateFile)
{
    AtspiWindowElements::Options options;
    options.sessionBusAddress = sessionBusAddress;
    options.processAt = std::move(processAt);
    options.switchStateFile = switchStateFile;
    return openWith(std::move(options));
}

std::shared_ptr<WindowElements> desktopWindowElements()
{
    static std::mutex lock;
    static std::shared_ptr<WindowElements> shared;
    std::lock_guard guard(lock);
    if (shared)
        return shared;
    std::shared_ptr<WindowServer> server = makeWindowServer(WindowServerBackend::x11);
    AtspiWindowElements::Options options;
    options.switchStateFile = (Paths::applicationSupport() / "accessibility-switch.json").string();
    if (server) {
        options.processAt = [server](double x, double y) { return server->processAt(x, y); };
        options.windowAt = [server](int32_t pid, double x, double y) -> std::optional<uint32_t> {
            const auto windows = server->windows();
            if (!windows)
                return std::nullopt;
            for (const auto& w : *windows) // front first
                if (w.processId == pid && w.isOnScreen() && x >= w.frame.x && y >= w.frame.y
                    && x < w.frame.x + w.frame.width && y < w.frame.y + w.frame.height)
                    return w.windowId;
            return std::nullopt;
        };
    }
    shared = openWith(std::move(options));
    return shared;
}

} // namespace kovra::platform
