// kovra-usbmuxd-fake: a usbmuxd for trying the plug-in screen by hand. Serves the devices of a
// JSON file ([{"id","serial","name","productType","deviceClass","paired"}]) on a socket path
// (default /tmp/kovra-usbmuxd.sock); run the app with USBMUXD_SOCKET_ADDRESS=UNIX:<path>.
// "--arrive-after <s>": the devices are plugged in that many seconds after the start instead.
#include "fake_usbmuxd.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QString socket = QStringLiteral("/tmp/kovra-usbmuxd.sock");
    QString devices;
    int arriveAfter = -1;
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--socket"))
            socket = args[i + 1];
        else if (args[i] == QLatin1String("--devices"))
            devices = args[i + 1];
        else if (args[i] == QLatin1String("--arrive-after"))
            arriveAfter = args[i + 1].toInt();
    }
    std::vector<kovra::standins::FakeUsbDevice> arrivals;
    kovra::standins::FakeUsbmuxd daemon(socket.toStdString());
    if (!devices.isEmpty()) {
        QFile file(devices);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "kovra-usbmuxd-fake: cannot read %s\n", qPrintable(devices));
            return 1;
        }
        for (const QJsonValue& v : QJsonDocument::fromJson(file.readAll()).array()) {
            const QJsonObject o = v.toObject();
            kovra::standins::FakeUsbDevice d;
            d.id = o.value(QStringLiteral("id")).toInteger(1);
            d.serial = o.value(QStringLiteral("serial")).toString().toStdString();
            d.paired = o.value(QStringLiteral("paired")).toBool(true);
            d.lockdownValues = { { QStringLiteral("DeviceName"), o.value(QStringLiteral("name")).toString() },
                { QStringLiteral("ProductType"), o.value(QStringLiteral("productType")).toString() },
                { QStringLiteral("DeviceClass"), o.value(QStringLiteral("deviceClass")).toString() } };
            if (arriveAfter >= 0)
                arrivals.push_back(d);
            else
                daemon.attach(d, false);
        }
    }
    if (!daemon.start()) {
        std::fprintf(stderr, "kovra-usbmuxd-fake: cannot listen on %s\n", qPrintable(socket));
        return 1;
    }
    std::printf("kovra-usbmuxd-fake: listening on %s\n", qPrintable(socket));
    std::fflush(stdout);
    if (!arrivals.empty())
        QTimer::singleShot(arriveAfter * 1000, &app, [&daemon, &arrivals] {
            for (const auto& d : arrivals) {
                daemon.attach(d, true);
                std::printf("kovra-usbmuxd-fake: %s plugged in\n", d.serial.c_str());
                std::fflush(stdout);
            }
        });
    std::signal(SIGTERM, [](int) { QCoreApplication::quit(); });
    std::signal(SIGINT, [](int) { QCoreApplication::quit(); });
    const int code = app.exec();
    daemon.stop();
    return code;
}
