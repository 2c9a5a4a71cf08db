#include "platform/linux/fprintd_biometrics.h"

#include "platform/linux/system_bus.h"

#include <QDBusMessage>
#include <QDBusObjectPath>

namespace kovra::platform {

namespace {

const QString kFprintService = QStringLiteral("net.reactivated.Fprint");
const QString kFprintDevice = QStringLiteral("net.reactivated.Fprint.Device");
constexpr int kFprintCallMs = 5000;

QDBusMessage fprintdAsk(QDBusConnection& bus, const QString& path, const QString& interface, const QString& member,
    const QVariantList& arguments = {})
{
    auto call = QDBusMessage::createMethodCall(kFprintService, path, interface, member);
    call.setArguments(arguments);
    return bus.call(call, QDBus::Block, kFprintCallMs);
}

// Why fprintd's answer is no read, in a person's words where fprintd's error has a meaning here.
std::string fprintdRefusal(const QDBusMessage& reply)
{
    const QString name = reply.errorName();
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
        || name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return "fprintd is not running";
    if (name == QLatin1String("net.reactivated.Fprint.Error.NoSuchDevice"))
        return "no fingerprint reader";
    if (name == QLatin1String("net.reactivated.Fprint.Error.NoEnrolledPrints"))
        return "no finger enrolled for this account (fprintd-enroll adds one)";
    return "fprintd: " + reply.errorMessage().toStdString();
}

bool fprintdAnswered(const QDBusMessage& reply)
{
    return reply.type() == QDBusMessage::ReplyMessage;
}

// The words of a read that ended without a match; none while fprintd still waits for a finger.
std::string fprintdEndedRead(const QString& result)
{
    if (result == QLatin1String("verify-no-match"))
        return "the finger did not match";
    if (result == QLatin1String("verify-disconnected"))
        return "the fingerprint reader was disconnected";
    if (result == QLatin1String("verify-unknown-error"))
        return "the fingerprint reader failed";
    return "the fingerprint read ended (" + result.toStdString() + ")";
}

} // namespace

FprintdBiometrics::FprintdBiometrics()
    : bus_(systemBusUnless("KOVRA_FPRINTD_BUS", QStringLiteral("kovra-fprintd")))
{
}

FprintdBiometrics::~FprintdBiometrics()
{
    cancel(current_);
}

std::optional<std::string> FprintdBiometrics::readerPath(QString* path)
{
    if (!bus_.isConnected())
        return std::string("no system bus");
    const QDBusMessage device = fprintdAsk(bus_, QStringLiteral("/net/reactivated/Fprint/Manager"),
        QStringLiteral("net.reactivated.Fprint.Manager"), QStringLiteral("GetDefaultDevice"));
    if (!fprintdAnswered(device))
        return fprintdRefusal(device);
    *path = device.arguments().value(0).value<QDBusObjectPath>().path();
    // An empty user name is the account of the caller.
    const QDBusMessage fingers
        = fprintdAsk(bus_, *path, kFprintDevice, QStringLiteral("ListEnrolledFingers"), { QString() });
    if (!fprintdAnswered(fingers))
        return fprintdRefusal(fingers);
    if (fingers.arguments().value(0).toStringList().isEmpty())
        return std::string("no finger enrolled for this account (fprintd-enroll adds one)");
    return std::nullopt;
}

std::optional<std::string> FprintdBiometrics::unavailable()
{
    QString path;
    return readerPath(&path);
}

uint64_t FprintdBiometrics::start(const std::string&, Reply reply, std::string* whyNot)
{
    cancel(current_);
    const auto refuse = [&](std::string why) -> uint64_t {
        if (whyNot)
            *whyNot = std::move(why);
        return 0;
    };
    QString path;
    if (auto why = readerPath(&path))
        return refuse(std::move(*why));
    const QDBusMessage claim = fprintdAsk(bus_, path, kFprintDevice, QStringLiteral("Claim"), { QString() });
    if (!fprintdAnswered(claim))
        return refuse(fprintdRefusal(claim));
    bus_.connect(kFprintService, path, kFprintDevice, QStringLiteral("VerifyStatus"), this,
        SLOT(verifyStatus(QString, bool)));
    device_ = path;
    // "any": whichever enrolled finger the person puts on the reader.
    const QDBusMessage verify = fprintdAsk(bus_, path, kFprintDevice, QStringLiteral("VerifyStart"), { QStringLiteral("any") });
    if (!fprintdAnswered(verify)) {
        endRead();
        return refuse(fprintdRefusal(verify));
    }
    current_ = next_++;
    reply_ = std::move(reply);
    return current_;
}

void FprintdBiometrics::cancel(uint64_t id)
{
    if (id == 0 || id != current_)
        return;
    current_ = 0;
    reply_ = nullptr;
    endRead();
}

void FprintdBiometrics::endRead()
{
    if (device_.isEmpty())
        return;
    bus_.disconnect(kFprintService, device_, kFprintDevice, QStringLiteral("VerifyStatus"), this,
        SLOT(verifyStatus(QString, bool)));
    // A read that ended still needs its stop before the reader is let go.
    fprintdAsk(bus_, device_, kFprintDevice, QStringLiteral("VerifyStop"));
    fprintdAsk(bus_, device_, kFprintDevice, QStringLiteral("Release"));
    device_.clear();
}

void FprintdBiometrics::verifyStatus(const QString& result, bool done)
{
    const bool match = result == QLatin1String("verify-match");
    // A retry (a swipe too short, a finger off centre) keeps the read listening.
    if (!current_ || !(done || match))
        return;
    current_ = 0;
    Reply reply = std::move(reply_);
    reply_ = nullptr;
    endRead();
    if (reply)
        reply(match, match ? std::string() : fprintdEndedRead(result));
}

std::shared_ptr<Biometrics> createBiometrics()
{
    return std::make_shared<FprintdBiometrics>();
}

} // namespace kovra::platform
