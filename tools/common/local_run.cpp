#include "local_run.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>

#include <unistd.h>

namespace kovra::glass {

uint16_t freeLoopbackPort()
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = uint16_t(20000 + QRandomGenerator::global()->bounded(10000));
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, port))
            return port;
    }
    return 0;
}

FILE* keepTableApart()
{
    std::fflush(stdout);
    const int kept = ::dup(1);
    FILE* table = kept >= 0 ? ::fdopen(kept, "w") : nullptr;
    if (!table)
        return stdout;
    ::dup2(2, 1);
    std::setvbuf(table, nullptr, _IOLBF, 0);
    return table;
}

} // namespace kovra::glass
