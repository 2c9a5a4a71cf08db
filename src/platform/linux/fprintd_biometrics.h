// Fingerprint reads through fprintd (net.reactivated.Fprint on the system bus, or the private bus of
// a test's fprintd that "KOVRA_FPRINTD_BUS" names): the default reader claimed for one read at a
// time, any enrolled finger of this account verified.
#pragma once

#include "platform/biometrics.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

namespace kovra::platform {

class FprintdBiometrics final : public QObject, public Biometrics {
    Q_OBJECT
public:
    FprintdBiometrics();
    ~FprintdBiometrics() override;

    std::optional<std::string> unavailable() override;
    /// Claims the reader and starts verifying (blocking, a few D-Bus calls); the reply comes on
    /// this object's thread once fprintd says the read is done.
    uint64_t start(const std::string& reason, Reply reply, std::string* whyNot) override;
    void cancel(uint64_t id) override;

private slots:
    void verifyStatus(const QString& result, bool done);

private:
    /// The default reader's object path, or why there is none for this account.
    std::optional<std::string> readerPath(QString* path);
    void endRead();

    QDBusConnection bus_;
    QString device_; ///< the claimed reader of the read listening now
    uint64_t next_ = 1;
    uint64_t current_ = 0;
    Reply reply_;
};

} // namespace kovra::platform
