#include "support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kovra::test {

namespace {
uint16_t bindEphemeral(int type)
{
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        throw std::runtime_error("socket() failed");
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind an ephemeral loopback port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}
} // namespace

uint16_t freeLoopbackPort()
{
    return bindEphemeral(SOCK_STREAM);
}
uint16_t freeLoopbackUdpPort()
{
    return bindEphemeral(SOCK_DGRAM);
}

} // namespace kovra::test
