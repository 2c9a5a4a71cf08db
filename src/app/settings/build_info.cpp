#include "app/settings/build_info.h"

#include "app/shell/platform_words.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocale>

namespace kovra::settings {

namespace {

QString field(const std::optional<update::BundleInfo>& bundle, std::string update::BundleInfo::*member,
    const QString& builtIn)
{
    if (bundle) {
        const std::string& value = (*bundle).*member;
        return value.empty() ? QStringLiteral("?") : QString::fromStdString(value);
    }
    return builtIn.isEmpty() ? QStringLiteral("?") : builtIn;
}

std::optional<update::BundleInfo> runningBundle()
{
    return update::readBundleInfo(update::runningBundlePath());
}

} // namespace

QString BuildInfo::versionFrom(const std::optional<update::BundleInfo>& bundle, const QString& builtIn)
{
    return field(bundle, &update::BundleInfo::shortVersion, builtIn);
}

QString BuildInfo::buildFrom(const std::optional<update::BundleInfo>& bundle, const QString& builtIn)
{
    return field(bundle, &update::BundleInfo::version, builtIn);
}

QString BuildInfo::version()
{
    return versionFrom(runningBundle(), QCoreApplication::applicationVersion());
}

QString BuildInfo::build()
{
    const QString builtIn = QCoreApplication::instance()
        ? QCoreApplication::instance()->property("kovraBuild").toString()
        : QString();
    return buildFrom(runningBundle(), builtIn);
}

QString BuildInfo::shippedText(const QDateTime& modified)
{
    if (!modified.isValid())
        return {};
    const QDateTime local = modified.toLocalTime();
    const QLocale locale;
    const QString date = locale.toString(local.date(), QStringLiteral("MMM d, yyyy"));
    return date + QStringLiteral(" at ") + clockText(local.time(), locale);
}

QString BuildInfo::shipped()
{
    const QString path = QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
    if (path.isEmpty())
        return {};
    const QFileInfo file(path);
    if (!file.exists())
        return {};
    return shippedText(file.lastModified());
}

} // namespace kovra::settings
