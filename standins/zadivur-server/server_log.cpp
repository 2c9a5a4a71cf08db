#include "server_log.h"

#include <QDateTime>

#include <cstdio>
#include <mutex>

namespace kovra::zadivur_server {

void logLine(const std::string& text)
{
    static std::mutex m;
    std::lock_guard lock(m);
    std::string stamp = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
    std::fprintf(stderr, "%s %s\n", stamp.c_str(), text.c_str());
    std::fflush(stderr);
}

} // namespace kovra::zadivur_server
