// Points HOME and the XDG folders at a fresh temporary folder for one test.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <map>
#include <optional>

namespace kovra::test {

/// While alive, HOME and XDG_{CONFIG,DATA,STATE,CACHE,RUNTIME}_HOME/DIR point into a
/// temporary folder; the previous values come back on destruction. Its settings point the cloud
/// services ("cloud.pairingBase" and the others) at a closed loopback port.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    std::map<QByteArray, std::optional<QByteArray>> saved_;
};

} // namespace kovra::test
