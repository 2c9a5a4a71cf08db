#pragma once
// Test helper: a private PulseAudio daemon on its own socket, with one null output ("speakers",
// whose monitor records what is played) and one null input ("microphone"). Stopped with the object.
// The daemon and pactl start by fork and exec (platform::ChildProcess): QProcess's vfork-style
// start leaves ThreadSanitizer blind to the main thread's locks for the rest of the process.

#include "platform/process_runner.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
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
        auto env = platform::currentEnvironment();
        env["HOME"] = m_dir.path().toStdString();
        env["XDG_RUNTIME_DIR"] = m_dir.path().toStdString();
        env["XDG_CONFIG_HOME"] = m_dir.filePath("config").toStdString();
        env.erase("PULSE_SERVER");
        m_env = env;
        platform::ProcessSpec job;
        job.program = binary.toStdString();
        job.arguments
            = { "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes", "-L",
                  "module-native-protocol-unix socket=" + m_socket.toStdString() + " auth-anonymous=1", "-L",
                  "module-null-sink sink_name=speakers sink_properties=device.description=Speakers", "-L",
                  "module-null-source source_name=microphone description=Microphone" };
        job.environment = env;
        job.outputFile = m_dir.filePath("pulseaudio.log").toStdString();
        try {
            m_process = platform::ChildProcess::start(job);
        } catch (const platform::ProcessError&) {
            return false;
        }
        for (int i = 0; i < 100 && !QFileInfo::exists(m_socket) && !m_process->poll(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return QFileInfo::exists(m_socket);
    }

    ~PrivateSoundServer()
    {
        if (m_process)
            m_process->stop(std::chrono::seconds(3));
    }

    /// The server address for libpulse ("unix:<socket>").
    std::string server() const { return "unix:" + m_socket.toStdString(); }

    /// Runs pactl against this server; true when it succeeded.
    bool control(const QStringList& args)
    {
        platform::ProcessSpec job;
        job.program = "pactl";
        for (const QString& arg : args)
            job.arguments.push_back(arg.toStdString());
        job.environment = m_env;
        (*job.environment)["PULSE_SERVER"] = server();
        try {
            return platform::runProcess(job, std::chrono::seconds(5), 1 << 16).status.succeeded();
        } catch (const platform::ProcessError&) {
            return false;
        }
    }

    /// Runs pactl against this server; what it printed ("" when it failed).
    std::string controlOutput(const QStringList& args)
    {
        platform::ProcessSpec job;
        job.program = "pactl";
        for (const QString& arg : args)
            job.arguments.push_back(arg.toStdString());
        job.environment = m_env;
        (*job.environment)["PULSE_SERVER"] = server();
        try {
            const auto result = platform::runProcess(job, std::chrono::seconds(5), 1 << 20);
            return result.status.succeeded() ? result.standardOutput : std::string();
        } catch (const platform::ProcessError&) {
            return {};
        }
    }

    /// A null output renders two seconds ahead until a stream asks it for less; waits (at most
    /// 10 s) until the output `name` reports under 200 ms of latency, so what is played into it
    /// is taken in real time. False when it never did.
    bool waitUntilOutputKeepsTime(const std::string& name)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string sinks = controlOutput({ "list", "sinks" });
            const size_t at = sinks.find("Name: " + name + "\n");
            const size_t latency = at == std::string::npos ? at : sinks.find("Latency: ", at);
            if (latency != std::string::npos && std::stoll(sinks.substr(latency + 9)) < 200000)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    /// The private runtime folder (XDG_RUNTIME_DIR of the daemon), for programs run against it.
    QString runtimeDir() const { return m_dir.path(); }

    /// What the daemon printed so far.
    QByteArray log()
    {
        QFile file(m_dir.filePath("pulseaudio.log"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QTemporaryDir m_dir;
    QString m_socket;
    platform::Environment m_env;
    std::unique_ptr<platform::ChildProcess> m_process;
};

} // namespace kovra::test
