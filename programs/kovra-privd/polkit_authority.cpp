#include "polkit_authority.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QMetaType>

namespace kovra::privd {

namespace {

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

PolkitAuthority::PolkitAuthority(const std::string& busAddress, std::chrono::milliseconds wait)
    : wait_(wait)
{
    if (busAddress.empty()) {
        connection_ = QDBusConnection::systemBus().name();
        return;
    }
    connection_ = QStringLiteral("kovra-privd-polkit");
    QDBusConnection::connectToBus(QString::fromStdString(busAddress), connection_);
}

std::string PolkitAuthority::check(const char* action, pid_t pid, std::uint64_t startTime, uid_t uid)
{
    QDBusConnection bus(connection_);
    if (!bus.isConnected())
        return "cannot ask polkit: no system bus";
    QString cancellation;
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        int& mine = waiting_[uid];
        if (mine >= kPerUid || inAll_ >= kInAll) {
            const std::string why = mine >= kPerUid
                ? "polkit: uid " + std::to_string(uid) + " has " + std::to_string(kPerUid)
                    + " questions waiting for an answer already"
                : std::string("polkit: too many questions are waiting for an answer");
            if (mine == 0)
                waiting_.erase(uid);
            return why;
        }
        ++mine;
        ++inAll_;
        cancellation = QStringLiteral("kovra-privd-%1").arg(++asked_);
    }
    const std::string why = ask(bus, action, pid, startTime, uid, cancellation);
    const std::lock_guard<std::mutex> hold(mutex_);
    --inAll_;
    if (--waiting_[uid] == 0)
        waiting_.erase(uid);
    return why;
}

std::string PolkitAuthority::ask(QDBusConnection& bus, const char* action, pid_t pid, std::uint64_t startTime,
    uid_t uid, const QString& cancellation) const
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.PolicyKit1"),
        QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
        QStringLiteral("org.freedesktop.PolicyKit1.Authority"), QStringLiteral("CheckAuthorization"));
    call << QVariant::fromValue(subjectOf(pid, startTime, uid)) << QString::fromLatin1(action)
         << QVariant::fromValue(noDetails()) << static_cast<quint32>(kAllowUserInteraction) << cancellation;
    const QDBusMessage answer = bus.call(call, QDBus::Block, static_cast<int>(wait_.count()));
    if (answer.type() == QDBusMessage::ErrorMessage
        && answer.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply")) {
        // Unanswered: polkit drops the question (and its agent's dialog) too.
        QDBusMessage cancel = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.PolicyKit1"),
            QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
            QStringLiteral("org.freedesktop.PolicyKit1.Authority"), QStringLiteral("CancelCheckAuthorization"));
        cancel << cancellation;
        bus.send(cancel);
        return "polkit: no answer within " + std::to_string(wait_.count() / 1000) + " s";
    }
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
