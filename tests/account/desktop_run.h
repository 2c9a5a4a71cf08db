// One run of kovra-desktop in a test's home, read line by line from its standard error while the
// test's own event loop (and any server living on it) keeps running.
#pragma once

#include "kovra_build_paths.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <map>
#include <optional>

namespace kovra::account {

// One run of kovra-desktop in the test's home; killed when the test ends.
class Desktop {
public:
    Desktop(QStringList arguments, const std::map<QString, QString>& extra = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        for (const auto& [key, value] : extra)
            env.insert(key, value);
        process_.setProcessEnvironment(env);
        process_.setProgram(QStringLiteral(KOVRA_DESKTOP_PATH));
        process_.setArguments(arguments);
        clock_.start();
        process_.start();
    }
    ~Desktop()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    /// Milliseconds from the start until standard error held `text`; none when it never did.
    std::optional<qint64> waitForLine(const QString& text, int ms = 30000)
    {
        while (clock_.elapsed() < ms) {
            err_ += QString::fromUtf8(process_.readAllStandardError());
            if (err_.contains(text))
                return clock_.elapsed();
            if (process_.state() == QProcess::NotRunning && !process_.bytesAvailable())
                return std::nullopt;
            // In-process servers of the test answer meanwhile.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            process_.waitForReadyRead(20);
        }
        return std::nullopt;
    }
    QProcess& process() { return process_; }
    const QString& errors() const { return err_; }

private:
    QProcess process_;
    QElapsedTimer clock_;
    QString err_;
};

} // namespace kovra::account
