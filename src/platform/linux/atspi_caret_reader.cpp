#include "platform/linux/atspi_caret_reader.h"

#include "platform/linux/atspi_bus.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>

namespace kovra::platform {

namespace atspi {

std::string roleName(uint32_t role, uint64_t states)
{
    switch (role) {
    case roleComboBox:
        return "AXComboBox";
    case roleEntry:
    case rolePasswordText:
        return "AXTextField";
    case roleText:
        return hasState(states, stateMultiLine) ? "AXTextArea" : "AXTextField";
    default:
        return {};
    }
}

bool isTextInput(uint32_t role, uint64_t states)
{
    return !roleName(role, states).empty() || hasState(states, stateEditable);
}

std::optional<CaptureRect> extentsBox(int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (x == 0 && y == 0 && w == 0 && h == 0)
        return std::nullopt;
    return CaptureRect { double(x), double(y), double(w), double(h) };
}

std::optional<std::pair<int64_t, int64_t>> selectionRange(
    int32_t caretOffset, std::optional<std::pair<int32_t, int32_t>> firstSelection)
{
    if (firstSelection && firstSelection->first != firstSelection->second) {
        const auto [a, b] = *firstSelection;
        return std::pair<int64_t, int64_t> { std::min(a, b), std::abs(int64_t(b) - a) };
    }
    if (caretOffset < 0)
        return std::nullopt;
    return std::pair<int64_t, int64_t> { caretOffset, 0 };
}

std::pair<int32_t, int32_t> aroundCaret(int32_t caretOffset, int32_t count)
{
    const int32_t caret = std::clamp(caretOffset, 0, std::max(count, 0));
    return { std::max(caret - 8, 0), std::min(caret + 8, std::max(count, 0)) };
}

} // namespace atspi

namespace {

using atspi::accessibleIface;
using atspi::componentIface;
using atspi::failed;
using atspi::firstArg;
using atspi::readObjectRefs;
using atspi::readUintArray;
using atspi::registryBus;
using atspi::rootPath;
using atspi::textIface;
using atspi::timedOut;
constexpr uint32_t screenCoordinates = 0;
// Bounds of the focus walk through one application's tree.
constexpr int walkNodeLimit = 400;
constexpr auto walkTimeLimit = std::chrono::milliseconds(1500);

/// One element of an application, read through the reader's connection.
class AtspiElement final : public AccessibleElement {
public:
    AtspiElement(std::shared_ptr<AtspiCaretReader> reader, QString bus, QString path)
        : reader_(std::move(reader))
        , bus_(std::move(bus))
        , path_(std::move(path))
    {
    }

    AxRead<std::string> role() override
    {
        const auto facts = roleAndStates();
        if (facts.busy || !facts.value)
            return { std::nullopt, facts.busy };
        return { atspi::roleName(facts.value->first, facts.value->second), false };
    }

    AxRead<std::string> subrole() override
    {
        const auto facts = roleAndStates();
        if (facts.busy || !facts.value)
            return { std::nullopt, facts.busy };
        if (facts.value->first == atspi::rolePasswordText)
            return { std::string("AXSecureTextField"), false };
        return {};
    }

    AxRead<std::pair<double, double>> position() override
    {
        const auto box = extents();
        if (!box.value)
            return { std::nullopt, box.busy };
        return { std::pair { box.value->x, box.value->y }, false };
    }

    AxRead<std::pair<double, double>> size() override
    {
        const auto box = extents();
        if (!box.value)
            return { std::nullopt, box.busy };
        return { std::pair { box.value->width, box.value->height }, false };
    }

    AxRead<std::pair<int64_t, int64_t>> selectedRange() override
    {
        std::optional<std::pair<int32_t, int32_t>> selection;
        const auto count = reader_->call(bus_, path_, textIface, QStringLiteral("GetNSelections"), {});
        if (timedOut(count))
            return { std::nullopt, true };
        if (const auto n = firstArg(count); n && n->toInt() > 0) {
            const auto first = reader_->call(bus_, path_, textIface, QStringLiteral("GetSelection"), { 0 });
            if (!failed(first) && first.arguments().size() >= 2)
                selection = std::pair { first.arguments()[0].toInt(), first.arguments()[1].toInt() };
        }
        const auto caret = reader_->call(bus_, path_, QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("Get"), { textIface, QStringLiteral("CaretOffset") });
        if (timedOut(caret))
            return { std::nullopt, true };
        const auto value = firstArg(caret);
        if (!value)
            return {};
        return { atspi::selectionRange(value->value<QDBusVariant>().variant().toInt(), selection), false };
    }

    AxRead<CaptureRect> boundsForRange(int64_t location, int64_t) override
    {
        if (location < 0 || location > INT32_MAX)
            return {};
        const auto reply = reader_->call(bus_, path_, textIface, QStringLiteral("GetCharacterExtents"),
            { static_cast<int32_t>(location), screenCoordinates });
        if (timedOut(reply))
            return { std::nullopt, true };
        const auto args = reply.arguments();
        if (failed(reply) || args.size() < 4)
            return {};
        return { atspi::extentsBox(args[0].toInt(), args[1].toInt(), args[2].toInt(), args[3].toInt()),
            false };
    }

    bool isTextInput() override
    {
        const auto facts = roleAndStates();
        return facts.value && atspi::isTextInput(facts.value->first, facts.value->second);
    }

private:
    AxRead<std::pair<uint32_t, uint64_t>> roleAndStates()
    {
        if (roleStates_)
            return { roleStates_, false };
        const auto role = reader_->call(bus_, path_, accessibleIface, QStringLiteral("GetRole"), {});
        if (timedOut(role))
            return { std::nullopt, true };
        const auto roleValue = firstArg(role);
        if (!roleValue)
            return {};
        const auto state = reader_->call(bus_, path_, accessibleIface, QStringLiteral("GetState"), {});
        if (timedOut(state))
            return { std::nullopt, true };
        const auto stateValue = firstArg(state);
        const uint64_t bits = stateValue ? atspi::stateBits(readUintArray(*stateValue)) : 0;
        roleStates_ = std::pair { roleValue->toUInt(), bits };
        return { roleStates_, false };
    }

    AxRead<CaptureRect> extents()
    {
        const auto reply
            = reader_->call(bus_, path_, componentIface, QStringLiteral("GetExtents"), { screenCoordinates });
        if (timedOut(reply))
            return { std::nullopt, true };
        const auto value = firstArg(reply);
        if (!value)
            return {};
        int32_t x = 0, y = 0, w = 0, h = 0;
        const auto arg = value->value<QDBusArgument>();
        arg.beginStructure();
        arg >> x >> y >> w >> h;
        arg.endStructure();
        return { CaptureRect { double(x), double(y), double(w), double(h) }, false };
    }

    std::shared_ptr<AtspiCaretReader> reader_;
    QString bus_;
    QString path_;
    std::optional<std::pair<uint32_t, uint64_t>> roleStates_;
};

/// An application by its process: its focused element, from the last focus event, else walked.
class AtspiApplication final : public AccessibleApplication {
public:
    AtspiApplication(std::shared_ptr<AtspiCaretReader> reader, QString bus)
        : reader_(std::move(reader))
        , bus_(std::move(bus))
    {
    }
    AxRead<std::shared_ptr<AccessibleElement>> focusedElement() override
    {
        const auto found = reader_->findFocused(bus_);
        if (!found.value)
            return { std::nullopt, found.busy };
        return { std::make_shared<AtspiElement>(reader_, found.value->first, found.value->second), false };
    }

private:
    std::shared_ptr<AtspiCaretReader> reader_;
    QString bus_;
};

} // namespace

AtspiCaretReader::AtspiCaretReader(const std::string& sessionBusAddress)
    : bus_(std::make_unique<atspi::Bus>(sessionBusAddress))
    , reason_(bus_->reason())
{
    if (!reason_.empty())
        return;
    auto bus = bus_->connection();
    const QString objectIface = QStringLiteral("org.a11y.atspi.Event.Object");
    bus.connect(QString(), QString(), objectIface, QStringLiteral("StateChanged"), this,
        SLOT(onStateChanged(QDBusMessage)));
    bus.connect(QString(), QString(), objectIface, QStringLiteral("TextCaretMoved"), this,
        SLOT(onCaretMoved(QDBusMessage)));
    // Applications send only the events someone registered for.
    for (const char* event : { "object:state-changed:focused", "object:text-caret-moved" }) {
        call(registryBus, QStringLiteral("/org/a11y/atspi/registry"),
            QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("RegisterEvent"),
            { QString::fromLatin1(event) }, 2000);
    }
}

AtspiCaretReader::~AtspiCaretReader() = default;

std::string AtspiCaretReader::unavailableReason() const
{
    return reason_;
}

QDBusMessage AtspiCaretReader::call(const QString& bus, const QString& path, const QString& interface,
    const QString& method, const QList<QVariant>& args, int timeoutMs) const
{
    return bus_->call(bus, path, interface, method, args, timeoutMs);
}

int32_t AtspiCaretReader::processOf(const QString& bus) const
{
    return bus_->processOf(bus);
}

AxRead<std::pair<QString, QString>> AtspiCaretReader::findFocused(const QString& bus) const
{
    {
        std::lock_guard guard(lock_);
        if (focusedBus_ == bus && !focusedPath_.isEmpty())
            return { std::pair { focusedBus_, focusedPath_ }, false };
    }
    // No focus event seen for it (the focus came before we listened): walk its tree.
    const auto walk = atspi::walkToFocus(*bus_, bus, walkNodeLimit, walkTimeLimit, readTimeoutMs);
    return { walk.found, walk.busy };
}

std::shared_ptr<AccessibleApplication> AtspiCaretReader::application(int32_t pid)
{
    if (!reason_.empty() || pid <= 0)
        return nullptr;
    {
        std::lock_guard guard(lock_);
        if (focusedPid_ == pid && !focusedBus_.isEmpty())
            return std::make_shared<AtspiApplication>(shared_from_this(), focusedBus_);
    }
    const auto desktop
        = call(registryBus, rootPath, accessibleIface, QStringLiteral("GetChildren"), {}, 1000);
    const auto value = firstArg(desktop);
    if (!value)
        return nullptr;
    for (const auto& [bus, path] : readObjectRefs(*value, 64)) {
        if (processOf(bus) == pid)
            return std::make_shared<AtspiApplication>(shared_from_this(), bus);
    }
    return nullptr;
}

int32_t AtspiCaretReader::focusedProcess()
{
    {
        std::lock_guard guard(lock_);
        if (focusedPid_ > 0)
            return focusedPid_;
    }
    if (!reason_.empty())
        return 0;
    // Nothing moved since we listen: the application whose tree holds the focus.
    const auto desktop
        = call(registryBus, rootPath, accessibleIface, QStringLiteral("GetChildren"), {}, 1000);
    const auto value = firstArg(desktop);
    if (!value)
        return 0;
    for (const auto& [bus, path] : readObjectRefs(*value, 64)) {
        const auto found = findFocused(bus);
        if (!found.value)
            continue;
        const int32_t pid = processOf(bus);
        std::lock_guard guard(lock_);
        if (focusedPid_ <= 0) {
            focusedBus_ = found.value->first;
            focusedPath_ = found.value->second;
            focusedPid_ = pid;
        }
        return focusedPid_;
    }
    return 0;
}

std::optional<FocusedField> AtspiCaretReader::readFocusedField()
{
    const int32_t pid = reason_.empty() ? focusedProcess() : 0;
    if (pid <= 0)
        return std::nullopt;
    QString bus;
    QString path;
    {
        std::lock_guard guard(lock_);
        bus = focusedBus_;
        path = focusedPath_;
    }
    if (bus.isEmpty() || path.isEmpty())
        return std::nullopt;
    const auto role = firstArg(call(bus, path, accessibleIface, QStringLiteral("GetRole"), {}));
    const auto state = firstArg(call(bus, path, accessibleIface, QStringLiteral("GetState"), {}));
    if (!role || !state)
        return std::nullopt;
    const uint32_t roleValue = role->toUInt();
    const uint64_t bits = atspi::stateBits(readUintArray(*state));
    if (!atspi::isTextInput(roleValue, bits) || roleValue == atspi::rolePasswordText
        || !atspi::hasState(bits, atspi::stateFocused) || !atspi::hasState(bits, atspi::stateEnabled))
        return std::nullopt;
    const auto property = [&](const char* name) -> std::optional<int32_t> {
        const auto value = firstArg(call(bus, path, QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("Get"), { textIface, QString::fromLatin1(name) }));
        if (!value)
            return std::nullopt;
        return value->value<QDBusVariant>().variant().toInt();
    };
    const auto count = property("CharacterCount");
    const auto caret = property("CaretOffset");
    if (!count || !caret)
        return std::nullopt;
    FocusedField out;
    out.reading.length = *count;
    std::optional<std::pair<int32_t, int32_t>> selection;
    if (const auto n = firstArg(call(bus, path, textIface, QStringLiteral("GetNSelections"), {}));
        n && n->toInt() > 0) {
        const auto first = call(bus, path, textIface, QStringLiteral("GetSelection"), { 0 });
        if (!failed(first) && first.arguments().size() >= 2)
            selection = std::pair { first.arguments()[0].toInt(), first.arguments()[1].toInt() };
    }
    out.reading.selection = atspi::selectionRange(*caret, selection);
    const auto [from, to] = atspi::aroundCaret(*caret, *count);
    if (const auto around = firstArg(call(bus, path, textIface, QStringLiteral("GetText"), { from, to })))
        out.reading.around = around->toString().toStdString();
    // The element is its bus name and object path; the field is named by the same pair.
    const auto id = int64_t(std::hash<std::string> {}((bus + QLatin1Char(' ') + path).toStdString()) >> 1);
    out.element = id;
    out.field = id;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, out.app);
    if (out.app.empty())
        out.app = "process " + std::to_string(pid);
    return out;
}

void AtspiCaretReader::setOnCaretMoved(std::function<void()> moved)
{
    std::lock_guard guard(lock_);
    moved_ = std::move(moved);
}

void AtspiCaretReader::noteMoved()
{
    std::function<void()> moved;
    {
        std::lock_guard guard(lock_);
        moved = moved_;
    }
    if (moved)
        moved();
}

void AtspiCaretReader::onStateChanged(const QDBusMessage& message)
{
    const auto args = message.arguments();
    if (args.size() < 2 || args[0].toString() != QLatin1String("focused") || args[1].toInt() != 1)
        return;
    const QString bus = message.service();
    const QString path = message.path();
    const int32_t pid = processOf(bus);
    {
        std::lock_guard guard(lock_);
        focusedBus_ = bus;
        focusedPath_ = path;
        focusedPid_ = pid;
    }
    noteMoved();
}

void AtspiCaretReader::onCaretMoved(const QDBusMessage& message)
{
    {
        std::lock_guard guard(lock_);
        if (message.service() != focusedBus_ || message.path() != focusedPath_)
            return; // a caret of an element that is not focused
    }
    noteMoved();
}

std::shared_ptr<CaretReader> openCaretReader(const std::string& sessionBusAddress)
{
    return std::make_shared<AtspiCaretReader>(sessionBusAddress);
}

std::shared_ptr<Accessibility> sharedAccessibility()
{
    // Made once, on the first caller's thread (which delivers the bus's focus events), and only
    // with an application: without one no bus is opened and the sim reads nothing.
    static std::mutex lock;
    static std::shared_ptr<Accessibility> shared;
    std::lock_guard guard(lock);
    if (!shared) {
        if (QCoreApplication::instance())
            shared = std::make_shared<AtspiCaretReader>(std::string());
        else
            return std::make_shared<SimAccessibility>();
    }
    return shared;
}

} // namespace kovra::platform
