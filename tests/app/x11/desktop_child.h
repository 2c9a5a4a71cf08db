// The real kovra-desktop started as a child on the test's Xvfb with a test home: on the X display,
// with its own session bus (not the test's), its output merged and gathered as it comes.
#pragma once

#include "kovra_build_paths.h"
#include "support/async_wait.h"

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <string>

namespace kovra::test {

class DesktopChild {
public:
    /// `extra`: more environment variables; an empty value removes that variable.
    explicit DesktopChild(const QString& home, const QMap<QString, QString>& extra = {}, const QStringList& args = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.remove("QT_QPA_PLATFORM");
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            if (it.value().isEmpty())
                env.remove(it.key());
            else
                env.insert(it.key(), it.value());
        }
        app_.setProcessEnvironment(env);
        app_.setProcessChannelMode(QProcess::MergedChannels);
        app_.start(QString::fromLatin1(KOVRA_DESKTOP_PATH), args);
        started_ = app_.waitForStarted(10000);
    }
    ~DesktopChild() { stop(); }
    DesktopChild(const DesktopChild&) = delete;
    DesktopChild& operator=(const DesktopChild&) = delete;

    bool started() const { return started_; }
    qint64 processId() const { return app_.processId(); }
    /// Whether `text` is in the output by `within`.
    bool seen(const QString& text, std::chrono::milliseconds within)
    {
        return pumpUntil([&] { return output().contains(text); }, within);
    }
    /// Everything it wrote so far.
    const QString& output()
    {
        output_ += QString::fromUtf8(app_.readAll());
        return output_;
    }
    std::string log() { return output().toStdString(); }
    /// Asks it to quit, then kills it if it has not within 15 s.
    void stop()
    {
        if (app_.state() == QProcess::NotRunning)
            return;
        app_.terminate();
        if (!app_.waitForFinished(15000)) {
            app_.kill();
            app_.waitForFinished(5000);
        }
    }

private:
    QProcess app_;
    QString output_;
    bool started_ = false;
};

} // namespace kovra::test
