#include "support/free_port.h"

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kovra::test {

namespace {

// The kernel's ephemeral range; outgoing connections take their local ports from it.
std::pair<int, int> ephemeralRange()
{
    int low = 32768, high = 60999;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d %d", &low, &high) != 2) {
            low = 32768;
            high = 60999;
        }
        std::fclose(f);
    }
    return { low, high };
}

bool bindable(int type, uint16_t port)
{
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        throw std::runtime_error("socket() failed");
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

// Claims the port for this process's lifetime among the test programs of this user: a port is
// free when picked but bound only later (often by a child the test starts), and another test
// program running beside this one could pick it meanwhile. The kernel drops the claim when the
// process ends, however it ends.
bool claim(uint16_t port)
{
    static const std::string folder = [] {
        std::string path = "/tmp/kovra-test-ports-" + std::to_string(::getuid());
        ::mkdir(path.c_str(), 0700);
        return path;
    }();
    const std::string file = folder + "/" + std::to_string(port);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return true; // no claims to be had here: a free port is the best there is
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true; // the descriptor stays open, and with it the claim
}

// A port that is free now and lies outside the ephemeral range: a port handed out by bind(0) and
// released goes back to the pool that outgoing connections draw from, so on a busy machine some
// client's connect could take it before the test's server binds it. Random choice keeps parallel
// test programs apart.
uint16_t pickPort(int type)
{
    static std::mutex lock;
    const std::lock_guard hold(lock);
    static std::mt19937 rng(std::random_device {}() ^ static_cast<unsigned>(::getpid()));
    const auto [low, high] = ephemeralRange();
    int first = 10000, last = low - 1;
    if (last - first < 1000) { // unusual range: use the ports above it instead
        first = high + 1;
        last = 65535;
    }
    if (last - first >= 1000) {
        std::uniform_int_distribution<int> pick(first, last);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const auto port = static_cast<uint16_t>(pick(rng));
            // The web view refuses to reach a few well-known ports (net::ERR_UNSAFE_PORT); of
            // those only 10080 lies in this range, and a web seat's page served there never loads.
            if (port == 10080)
                continue;
            if (bindable(type, port) && claim(port))
                return port;
        }
    }
    throw std::runtime_error("cannot find a free loopback port outside the ephemeral range");
}
} // namespace

uint16_t freeLoopbackPort()
{
    return pickPort(SOCK_STREAM);
}
uint16_t freeLoopbackUdpPort()
{
    return pickPort(SOCK_DGRAM);
}

} // namespace kovra::test
