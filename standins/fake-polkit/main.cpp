// kovra-fake-polkit: the part of polkit kovra-privd asks, on a private bus, for tests only.
//   kovra-fake-polkit --bus <address> [--allow <action>[,<action>...]] [--record <file>]
//                     [--unanswered-uid <uid>]
// CheckAuthorization answers "authorised" for the actions --allow names (every action when it is
// not given) and "not authorised" for the others. As polkit does, it judges a "unix-process"
// subject only while a process with that pid runs, started at that start time, as that uid, and a
// "system-bus-name" subject (fprintd's) as the process that owns the name on the bus; any other
// subject gets the error org.freedesktop.PolicyKit1.Error.Failed. Each call is appended to
// the record as "<action> pid=<pid> start-time=<t> uid=<uid> flags=<flags>". "ready" on standard
// output once the name is owned. Questions about --unanswered-uid's processes are recorded and
// never answered (an authentication agent nobody answers); CancelCheckAuthorization is recorded as
// "cancel <id>" and answered.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QMetaType>

#include <cstdio>
#include <optional>
#include <sys/stat.h>

namespace {

// Field 22 of /proc/<pid>/stat, counted after the name's closing parenthesis.
quint64 startTimeOf(quint32 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 19 ? fields.at(19).toULongLong() : 0;
}

qint64 uidOf(quint32 pid)
{
    struct stat info { };
    if (::stat(QStringLiteral("/proc/%1").arg(pid).toLocal8Bit().constData(), &info) != 0)
        return -1;
    return info.st_uid;
}

class Authority final : public QDBusVirtualObject {
public:
    Authority(QDBusConnection bus, QStringList allowed, QString record, qint64 unanswered)
        : bus_(std::move(bus))
        , allowed_(std::move(allowed))
        , record_(std::move(record))
        , unanswered_(unanswered)
    {
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& m, const QDBusConnection&) override
    {
        if (m.member() == QLatin1String("CancelCheckAuthorization") && m.arguments().size() == 1) {
            note(QStringLiteral("cancel %1\n").arg(m.arguments().at(0).toString()));
            bus_.send(m.createReply());
            return true;
        }
        if (m.member() != QLatin1String("CheckAuthorization") || m.arguments().size() != 5)
            return fail(m, QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                QStringLiteral("no such call"));
        const QDBusArgument subject = m.arguments().at(0).value<QDBusArgument>();
        QString kind;
        QVariantMap details;
        subject.beginStructure();
        subject >> kind;
        subject.beginMap();
        while (!subject.atEnd()) {
            QString key;
            QDBusVariant value;
            subject.beginMapEntry();
            subject >> key >> value;
            subject.endMapEntry();
            details.insert(key, value.variant());
        }
        subject.endMap();
        subject.endStructure();
        const QString action = m.arguments().at(1).toString();
        const quint32 flags = m.arguments().at(3).toUInt();
        quint32 pid = details.value(QStringLiteral("pid")).toUInt();
        quint64 start = details.value(QStringLiteral("start-time")).toULongLong();
        qint64 uid = details.value(QStringLiteral("uid")).toLongLong();
        if (kind == QLatin1String("system-bus-name")) {
            // As polkit does: the process that owns the name now, as the bus knows it.
            const QString name = details.value(QStringLiteral("name")).toString();
            pid = busAnswer<quint32>(QStringLiteral("GetConnectionUnixProcessID"), name).value_or(0);
            uid = busAnswer<quint32>(QStringLiteral("GetConnectionUnixUser"), name).value_or(-1);
            start = pid ? startTimeOf(pid) : 0;
            kind = QStringLiteral("unix-process");
        }
        note(QStringLiteral("%1 pid=%2 start-time=%3 uid=%4 flags=%5\n")
                .arg(action)
                .arg(pid)
                .arg(start)
                .arg(uid)
                .arg(flags));
        if (uid == unanswered_)
            return true; // kept waiting

        if (kind != QLatin1String("unix-process") || pid == 0 || startTimeOf(pid) != start
            || uidOf(pid) != uid)
            return fail(m, QStringLiteral("org.freedesktop.PolicyKit1.Error.Failed"),
                QStringLiteral("no such process with that start time and uid"));
        QDBusArgument result;
        result.beginStructure();
        result << (allowed_.isEmpty() || allowed_.contains(action)) << false;
        result.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
        result.endMap();
        result.endStructure();
        bus_.send(m.createReply(QVariantList { QVariant::fromValue(result) }));
        return true;
    }

private:
    template <typename T> std::optional<T> busAnswer(const QString& method, const QString& name)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
            QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"), method);
        call << name;
        const QDBusMessage reply = bus_.call(call, QDBus::Block, 2000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return std::nullopt;
        return reply.arguments().at(0).value<T>();
    }

    void note(const QString& line)
    {
        if (record_.isEmpty())
            return;
        QFile file(record_);
        if (file.open(QIODevice::Append))
            file.write(line.toUtf8());
    }

    bool fail(const QDBusMessage& m, const QString& name, const QString& text)
    {
        bus_.send(m.createErrorReply(name, text));
        return true;
    }

    QDBusConnection bus_;
    QStringList allowed_;
    QString record_;
    qint64 unanswered_;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({
        { "bus", "The bus address.", "address" },
        { "allow", "The actions authorised (comma-separated; all when absent).", "list" },
        { "record", "A file each call is appended to.", "file" },
        { "unanswered-uid", "The uid whose questions are never answered.", "uid" },
    });
    parser.process(app);
    QDBusConnection bus = QDBusConnection::connectToBus(parser.value("bus"), QStringLiteral("fake-polkit"));
    if (!bus.isConnected()) {
        std::fprintf(stderr, "kovra-fake-polkit: cannot reach the bus\n");
        return 1;
    }
    const QStringList allowed = parser.isSet("allow") ? parser.value("allow").split(',') : QStringList {};
    Authority authority(bus, allowed, parser.value("record"),
        parser.isSet("unanswered-uid") ? parser.value("unanswered-uid").toLongLong() : -2);
    if (!bus.registerVirtualObject(QStringLiteral("/org/freedesktop/PolicyKit1/Authority"), &authority)
        || !bus.registerService(QStringLiteral("org.freedesktop.PolicyKit1"))) {
        std::fprintf(stderr, "kovra-fake-polkit: cannot take polkit's name\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
