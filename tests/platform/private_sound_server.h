#pragma once
// Test helper: a private PulseAudio daemon on its own socket, with one null output ("speakers",
// whose monitor records what is played) and one null input ("microphone"). Stopped with the object.

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <string>
#include <thread>

namespace kovra::test {

class PrivateSoundServer {
public:
    /// False when there is no pulseaudio binary or it did not open its socket within 5 s.
    bool start()
    {
        const QString binary = QStandardPaths::findExecutable("pulseaudio");
        if (binary.isEmpty() || !m_dir.isValid())
            return false;
        m_socket = m_dir.filePath("native");
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", m_dir.path());
        env.insert("XDG_RUNTIME_DIR", m_dir.path());
        env.insert("XDG_CONFIG_HOME", m_dir.filePath("config"));
        env.remove("PULSE_SERVER");
        m_env = env;
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(binary,
            { "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes", "-L",
                "module-native-protocol-unix socket=" + m_socket + " auth-anonymous=1", "-L",
                "module-null-sink sink_name=speakers sink_properties=device.description=Speakers", "-L",
                "module-null-source source_name=microphone description=Microphone" });
        if (!m_process.waitForStarted(3000))
            return false;
        for (int i = 0; i < 100 && !QFileInfo::exists(m_socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return QFileInfo::exists(m_socket);
    }

    ~PrivateSoundServer()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(3000))
                m_process.kill();
            m_process.waitForFinished(3000);
        }
    }

    /// The server address for libpulse ("unix:<socket>").
    std::string server() const { return "unix:" + m_socket.toStdString(); }

    /// Runs pactl against this server; true when it succeeded.
    bool control(const QStringList& args)
    {
        QProcess pactl;
        auto env = m_env;
        env.insert("PULSE_SERVER", QString::fromStdString(server()));
        pactl.setProcessEnvironment(env);
        pactl.start("pactl", args);
        return pactl.waitForFinished(5000) && pactl.exitCode() == 0;
    }

    QByteArray log() { return m_process.readAll(); }

private:
    QTemporaryDir m_dir;
    QString m_socket;
    QProcessEnvironment m_env;
    QProcess m_process;
};

} // namespace kovra::test
