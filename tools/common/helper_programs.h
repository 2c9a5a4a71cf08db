// Children a glass-to-glass run starts: a private Xvfb display with the moving test pattern, and
// the stand-in media server on a free loopback port. Each child dies with this process, even when
// it crashes, and is stopped by its owner otherwise.
#pragma once

#include "platform/x11/x11_display_claim.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <optional>
#include <string>

namespace kovra::glass {

/// `name` beside the running executable when it is there, else `builtPath` (the build tree's copy);
/// empty when neither exists.
QString helperProgram(const QString& name, const QString& builtPath);

/// Xvfb of one screen (depth 24) on the first display number from 100 (or in
/// KOVRA_XVFB_DISPLAYS=FIRST-LAST) that no X server and no other display of ours holds.
class XvfbDisplay {
public:
    XvfbDisplay() = default;
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    /// Starts it and waits (at most 15 s) until it takes clients; false with error() set otherwise.
    bool start(int width, int height);
    void stop();
    const std::string& display() const { return display_; }
    const std::string& error() const { return error_; }

private:
    QProcess process_;
    std::string display_;
    std::string error_;
    std::optional<platform::x11::DisplayClaim> claim_; // the number given to Xvfb, held while it runs
};

/// The moving test pattern drawn on an X display.
class PatternProgram {
public:
    explicit PatternProgram(QString program)
        : program_(std::move(program))
    {
    }
    ~PatternProgram();
    PatternProgram(const PatternProgram&) = delete;
    PatternProgram& operator=(const PatternProgram&) = delete;

    /// Draws the pattern on `display` at `fps`; with `noise`, also a region of fresh noise every
    /// frame, which needs more bits than any usual target.
    bool start(const std::string& display, int fps, bool noise = false);
    void stop();
    const std::string& error() const { return error_; }

private:
    QString program_;
    QProcess process_;
    std::string error_;
};

/// The stand-in media server on 127.0.0.1 with an owner-only key file holding a secret made up
/// for this run; mints join tokens with it.
class ServerChild {
public:
    explicit ServerChild(QString program);
    ~ServerChild();
    ServerChild(const ServerChild&) = delete;
    ServerChild& operator=(const ServerChild&) = delete;

    /// Starts it on a free loopback port and waits until it answers HTTP (at most `timeoutMs`).
    bool start(int timeoutMs = 15000);
    /// SIGTERM, then SIGKILL after 3 s.
    void stop();

    bool isRunning() const { return process_.state() != QProcess::NotRunning; }
    uint16_t port() const { return port_; }
    std::string url() const;
    /// The API key and secret its tokens are signed with (for a token minter such as the cloud's).
    static std::string apiKey();
    const std::string& secret() const { return secret_; }
    /// A token to join `room` as `identity`, allowed to publish, subscribe and send data, valid 1 h.
    std::string token(const std::string& identity, const std::string& room) const;
    const std::string& error() const { return error_; }
    /// Everything the server wrote so far.
    QByteArray output();

private:
    QString program_;
    QTemporaryDir dir_;
    QString keyFile_;
    std::string secret_;
    uint16_t port_ = 0;
    QProcess process_;
    QByteArray log_;
    std::string error_;
};

} // namespace kovra::glass
