// One running copy of kovra-desktop per user: a later plain launch hands its links (or a
// "reopen") to the running copy over a local socket and ends.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

class QLocalServer;
class QLocalSocket;
class QLockFile;

namespace kovra {

/// Main thread only.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    using LogSink = std::function<void(const QString& line)>;

    enum class Role {
        primary, ///< this process runs the application and listens for later launches
        forwarded, ///< the running copy took the links; this process should end
        tookOver, ///< the copy holding the lock did not answer and was ended; this one is primary
        noAnswer, ///< a copy holds the lock, did not answer in time and could not be ended
        failed, ///< no private folder or no socket (the application runs without forwarding)
    };

    struct Options {
        QString folder; ///< owner-only folder for the lock and socket; empty: runtimeFolder()
        /// Generous: a copy busy starting up must not be taken for a frozen one.
        std::chrono::milliseconds answerWithin { 5000 };
    };

    /// The answer time a launch waits: 5 s unless `setting` (KOVRA_INSTANCE_ANSWER_MS) names a
    /// whole number of milliseconds from 1 to 60000 (tests set a short one).
    static std::chrono::milliseconds answerWithinFrom(const QByteArray& setting);

    SingleInstance(Options options, LogSink log, QObject* parent = nullptr);
    ~SingleInstance() override;

    /// $XDG_RUNTIME_DIR/kovra-desktop, else /tmp/kovra-desktop-<uid>; made owner-only.
    static QString runtimeFolder();
    /// Makes `path` an owner-only folder of this user; false when it is someone else's, a
    /// symbolic link, or cannot be made private.
    static bool ensurePrivateFolder(const QString& path);

    /// Takes the instance lock, or forwards `links` ("reopen" when empty) to the copy holding
    /// it. A holder that does not answer within `answerWithin` is ended (SIGTERM, then SIGKILL)
    /// when it is this user's process running this same program, and its lock taken. Call once.
    Role start(const QStringList& links);
    /// The same for a person's command-line run (`arguments`, e.g. "--open" and its values): the
    /// lock when free, else the run handed to the copy holding it. A copy that does not take it is
    /// left alone (failed: this run goes on by itself).
    Role startRun(const QStringList& arguments);

    /// The process id written in the lock by the running copy (0 when unknown).
    qint64 lockHolderPid() const;

    /// Longest accepted message from a later launch, and most links in one.
    static constexpr qsizetype maxMessageBytes = 64 * 1024;
    static constexpr int maxLinks = 32;

signals:
    void linksReceived(const QStringList& links);
    void reopenRequested();
    /// A later launch's person's run, to be done here (its arguments, program name excluded).
    void runRequested(const QStringList& arguments);

private:
    Role begin(const QString& verb, const QStringList& lines, bool takeOverSilent);
    bool listen();
    bool forward(const QString& verb, const QStringList& links);
    bool takeOver();
    void accept();
    void readFrom(QLocalSocket* socket);

    Options options_;
    LogSink log_;
    QString folder_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
};

/// The user id on the other end of a connected Unix-domain socket, or -1.
long peerUserId(qintptr socketDescriptor);

} // namespace kovra
