#include "polkit_authority.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QMetaType>

namespace kovra::privd {

namespace {

// Long enough for a person to read the question and type a password.
constexpr int kAnswerWaitMs = 3 * 60 * 1000;
constexpr unsigned kAllowUserInteraction = 1;

QDBusArgument subjectOf(pid_t pid, std::uint64_t startTime, uid_t uid)
{
    QDBusArgument subject;
    subject.beginStructure();
    subject << QStringLiteral("unix-process");
    subject.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QDBusVariant>());
    const auto entry = [&](const QString& key, const QVariant& value) {
        subject.beginMapEntry();
        subject << key << QDBusVariant(value);
        subject.endMapEntry();
    };
    entry(QStringLiteral("pid"), QVariant::fromValue(static_cast<quint32>(pid)));
    entry(QStringLiteral("start-time"), QVariant::fromValue(static_cast<quint64>(startTime)));
    entry(QStringLiteral("uid"), QVariant::fromValue(static_cast<qint32>(uid)));
    subject.endMap();
    subject.endStructure();
    return subject;
}

QDBusArgument noDetails()
{
    QDBusArgument details;
    details.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
    details.endMap();
    return details;
}

} // namespace

PolkitAuthority::PolkitAuthority(const std::string& busAddress)
{
    if (busAddress.empty()) {
        connection_ = QDBusConnection::systemBus().name();
        return;
    }
    connection_ = QStringLiteral("kovra-privd-polkit");
    QDBusConnection::connectToBus(QString::fromStdString(busAddress), connection_);
}

std::string PolkitAuthority::check(const char* action, pid_t pid, std::uint64_t startTime, uid_t uid) const
{
    QDBusConnection bus(connection_);
    if (!bus.isConnected())
        return "cannot ask polkit: no system bus";
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.PolicyKit1"),
        QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
        QStringLiteral("org.freedesktop.PolicyKit1.Authority"), QStringLiteral("CheckAuthorization"));
    call << QVariant::fromValue(subjectOf(pid, startTime, uid)) << QString::fromLatin1(action)
         << QVariant::fromValue(noDetails()) << static_cast<quint32>(kAllowUserInteraction) << QString();
    const QDBusMessage answer = bus.call(call, QDBus::Block, kAnswerWaitMs);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty())
        return "cannot ask polkit: " + answer.errorMessage().toStdString();
    const QDBusArgument result = answer.arguments().constFirst().value<QDBusArgument>();
    bool authorized = false;
    bool challenge = false;
    result.beginStructure();
    result >> authorized >> challenge;
    result.endStructure();
    if (authorized)
        return {};
    if (challenge)
        return std::string("polkit: ") + action + " needs an administrator's password, and none was given";
    return "polkit: uid " + std::to_string(uid) + " may not " + action;
}

} // namespace kovra::privd
