// The screen-sharing unlock's RFB client as a server on loopback answers it: the version, the
// security types, the type-30 key parameters (generator, key length, prime, server key), the
// sign-in status and the server's first message, each as the input gives them; then typing ends
// at once. The server vouches as the system's daemon (the listener checks are another target's).
// Input: mode byte (bit 0: an account name too long), the password piece, then the server's bytes.
#include "engine/access/rfb_socket.h"
#include "engine/access/rfb_type30.h"
#include "engine/access/rfb_unlock.h"
#include "fuzz_input.h"

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using kovra::ScreenSharingListener;

struct Server {
    int listener = -1;
    std::uint16_t port = 0;
    Server()
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(listener, 4) != 0
            || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port = ntohs(address.sin_port);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16 * 1024)
        return 0;
    static Server server;
    kovra::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.byte();
    const std::string password = in.piece();
    const std::string script = in.rest();

    std::atomic<std::uint16_t> clientPort { 0 };
    std::atomic<bool> finished { false };
    // The server: accept (unless the client ends without connecting), send the script and end its
    // side, read what the client sends until it closes (at most 2 s).
    std::thread serving([&] {
        pollfd waiting { server.listener, POLLIN, 0 };
        int ready = 0;
        for (int round = 0; round < 200 && ready == 0 && !finished; ++round)
            ready = ::poll(&waiting, 1, 10);
        if (ready != 1)
            return;
        sockaddr_in peer {};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(server.listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        clientPort = ntohs(peer.sin_port);
        (void)::send(fd, script.data(), script.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char sink[4096];
        for (int reads = 0; reads < 64; ++reads) {
            pollfd readable { fd, POLLIN, 0 };
            if (::poll(&readable, 1, 2000) != 1 || ::recv(fd, sink, sizeof sink, 0) <= 0)
                break;
        }
        ::close(fd);
    });

    kovra::RFBUnlockRun run;
    // An account name past 63 bytes is refused before the credentials are sealed.
    run.user = mode & 1 ? std::string(64, 'p') : std::string("person");
    run.port = server.port;
    run.timeout = 1;
    run.stillLocked = [] { return false; };
    run.pause = [](double) {};
    run.listener.table = [&] {
        const std::string port = std::to_string(server.port);
        return std::optional<std::vector<ScreenSharingListener::Row>>({
            { "127.0.0.1." + port, "*.*", "LISTEN", 88 },
            { "127.0.0.1." + port, "127.0.0.1." + std::to_string(clientPort.load()), "ESTABLISHED", 88 },
        });
    };
    run.listener.uid = [](std::int32_t) { return std::optional<std::uint32_t>(0); };
    run.listener.path
        = [](std::int32_t) { return std::optional<std::string>(ScreenSharingListener::daemonPath); };
    run.listener.pause = [](double) {};
    const auto secret = kovra::platform::SecretBytes::copyOf(password.data(), password.size());
    const auto result = kovra::runRFBUnlock(run, secret);
    if (result.session)
        result.session->close();
    finished = true;
    serving.join();
    return 0;
}
