// The update feed as the updater reads it from the network: the record, and the version rules
// applied to what it names. The first byte picks plain http allowed (bit 0); the rest is the body.
#include "app/update/appcast.h"
#include "fuzz_input.h"

#include <QUrl>

#include <cctype>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kovra::fuzz::kMaxInput)
        return 0;
    kovra::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.byte();
    const QByteArray body = kovra::fuzz::bytes(in.rest());
    const auto record = kovra::update::parseAppcast(body, mode & 1);
    if (!record)
        return 0;
    if (record->sha256.size() != 64 || record->version.empty())
        __builtin_trap();
    for (char c : record->sha256)
        if (std::isupper(static_cast<unsigned char>(c)))
            __builtin_trap();
    const QString scheme = QUrl(QString::fromStdString(record->url), QUrl::StrictMode).scheme();
    if (scheme != QLatin1String("https") && !((mode & 1) && scheme == QLatin1String("http")))
        __builtin_trap();
    // The order is a total one: antisymmetric, and each version equal to itself.
    const int ab = kovra::update::compareVersions(record->version, "1.4.2");
    if (ab != -kovra::update::compareVersions("1.4.2", record->version)
        || kovra::update::compareVersions(record->version, record->version) != 0)
        __builtin_trap();
    if (record->minMacOS)
        (void)kovra::update::osAtLeast(*record->minMacOS, "24.04");
    return 0;
}
