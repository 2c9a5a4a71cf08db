// The desktop's accessibility bus (AT-SPI): found through the session bus's org.a11y.Bus (or
// AT_SPI_BUS_ADDRESS), one private connection to it, method calls with a time limit from any
// thread, and the reply readers every AT-SPI client here shares.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QString>
#include <QVariant>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovra::platform::atspi {

inline const QString registryBus = QStringLiteral("org.a11y.atspi.Registry");
inline const QString rootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
inline const QString accessibleIface = QStringLiteral("org.a11y.atspi.Accessible");
inline const QString componentIface = QStringLiteral("org.a11y.atspi.Component");
inline const QString actionIface = QStringLiteral("org.a11y.atspi.Action");
inline const QString textIface = QStringLiteral("org.a11y.atspi.Text");
inline const QString editableTextIface = QStringLiteral("org.a11y.atspi.EditableText");
inline const QString valueIface = QStringLiteral("org.a11y.atspi.Value");
inline const QString propertiesIface = QStringLiteral("org.freedesktop.DBus.Properties");

// AT-SPI roles and states (bit numbers of GetState's two words) the readers here use.
inline constexpr uint32_t roleComboBox = 11;
inline constexpr uint32_t roleMenu = 33;
inline constexpr uint32_t roleMenuBar = 34;
inline constexpr uint32_t roleMenuItem = 35;
inline constexpr uint32_t rolePasswordText = 40;
inline constexpr uint32_t roleTerminal = 60;
inline constexpr uint32_t roleText = 61;
inline constexpr uint32_t roleEntry = 79;
inline constexpr int stateActive = 1;
inline constexpr int stateChecked = 4;
inline constexpr int stateEditable = 7;
inline constexpr int stateEnabled = 8;
inline constexpr int stateFocused = 12;
inline constexpr int stateMultiLine = 17;
inline constexpr int stateSensitive = 24;
inline constexpr int stateShowing = 25;

/// The state set from GetState's two 32-bit words.
uint64_t stateBits(const std::vector<uint32_t>& words);
inline bool hasState(uint64_t bits, int state)
{
    return (bits >> state) & 1u;
}

/// Anything but a method's reply (an error, no answer).
bool failed(const QDBusMessage& reply);
/// The program did not answer within the call's time limit.
bool timedOut(const QDBusMessage& reply);
/// The object or the program behind it is gone.
bool gone(const QDBusMessage& reply);
std::optional<QVariant> firstArg(const QDBusMessage& reply);
/// A property's value out of a Properties.Get reply.
std::optional<QVariant> propertyValue(const QDBusMessage& reply);
/// An array of 32-bit words (a state set), at most 8.
std::vector<uint32_t> readUintArray(const QVariant& value);
/// An array of object references (bus name, object path), at most `limit`.
std::vector<std::pair<QString, QString>> readObjectRefs(const QVariant& value, int limit);
/// One object reference.
std::optional<std::pair<QString, QString>> readObjectRef(const QVariant& value);

class Bus;

/// The first element of an application's tree, breadth-first from its root, with the FOCUSED
/// state, within `nodeLimit` elements and `timeLimit`; busy when the program stopped answering.
struct FocusWalk {
    std::optional<std::pair<QString, QString>> found;
    bool busy = false;
};
FocusWalk walkToFocus(const Bus& bus, const QString& app, int nodeLimit, std::chrono::milliseconds timeLimit,
    int callTimeoutMs);

class Bus {
public:
    /// Finds and connects to the accessibility bus through the session bus at `sessionBusAddress`
    /// (empty: the process's session bus). Needs a QCoreApplication.
    explicit Bus(const std::string& sessionBusAddress);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    /// Empty while connected; else why not.
    const std::string& reason() const { return reason_; }
    /// The connection to the accessibility bus (not connected when reason() is set).
    QDBusConnection connection() const;
    /// The session bus the accessibility bus was found through.
    QDBusConnection session() const;

    QDBusMessage call(const QString& bus, const QString& path, const QString& interface,
        const QString& method, const QList<QVariant>& args, int timeoutMs) const;
    /// The same without waiting: several calls can be on their way at once.
    QDBusPendingCall callAsync(const QString& bus, const QString& path, const QString& interface,
        const QString& method, const QList<QVariant>& args, int timeoutMs) const;
    /// The process behind a bus name (0: unknown).
    int32_t processOf(const QString& bus) const;

private:
    QString sessionName_;
    QString busName_;
    std::string reason_;
};

} // namespace kovra::platform::atspi
