#include "platform/process_table.h"
#include "support/named_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using kovra::platform::ProcessTable;

namespace {

// A TCP socket on loopback with a kernel-chosen port; listening or only bound.
struct LoopbackSocket {
    int fd = -1;
    std::uint16_t port = 0;

    LoopbackSocket(bool v6, bool listening)
    {
        fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_storage address {};
        socklen_t length = 0;
        if (v6) {
            auto& a = reinterpret_cast<sockaddr_in6&>(address);
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            length = sizeof a;
        } else {
            auto& a = reinterpret_cast<sockaddr_in&>(address);
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof a;
        }
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0
            || (listening && ::listen(fd, 4) != 0)
            || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                        : reinterpret_cast<sockaddr_in&>(address).sin_port);
    }
    ~LoopbackSocket()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

// Only a listener the process itself holds counts: a bound socket that does not listen, another
// port, another process and no process at all do not.
TEST(ProcessTable, ListensOnSeesOnlyTheProcesssOwnListener)
{
    const LoopbackSocket v4(false, true), v6(true, true), bound(false, false);
    ASSERT_NE(v4.port, 0);
    ASSERT_NE(bound.port, 0);
    EXPECT_TRUE(ProcessTable::listensOn(::getpid(), v4.port));
    if (v6.port != 0) { // a machine without IPv6 loopback has nothing to see here
        EXPECT_TRUE(ProcessTable::listensOn(::getpid(), v6.port));
    }
    EXPECT_FALSE(ProcessTable::listensOn(::getpid(), bound.port));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Holds no socket of its own: the inherited listener is closed first.
        ::close(v4.fd);
        ::pause();
        ::_exit(0);
    }
    // Until the child has closed what it inherited: bounded, the close comes at once.
    bool childHoldsIt = true;
    for (int i = 0; i < 200 && childHoldsIt; ++i) {
        childHoldsIt = ProcessTable::listensOn(child, v4.port);
        if (childHoldsIt)
            ::usleep(5000);
    }
    EXPECT_FALSE(childHoldsIt) << "the child still holds the listener it closed";
    EXPECT_TRUE(ProcessTable::listensOn(::getpid(), v4.port));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(ProcessTable::listensOn(child, v4.port));
    EXPECT_FALSE(ProcessTable::listensOn(0, v4.port));
    EXPECT_FALSE(ProcessTable::listensOn(-1, v4.port));
}

// A program is named as a person knows it: the kernel's short name where it is whole, the full
// name where the kernel cut it to 15 bytes; none for no process.
TEST(ProcessTable, ProgramNameIsTheFullNameWhereTheKernelCutIt)
{
    for (const char* const name : { "kovra-a-long-program-name", "kovra-short" }) {
        kovra::test::NamedProcess process(name);
        ASSERT_GT(process.pid(), 0) << name;
        EXPECT_EQ(ProcessTable::name(process.pid()), ProcessTable::commName(name)) << name;
        EXPECT_EQ(ProcessTable::programName(process.pid()), name);
    }
    EXPECT_EQ(ProcessTable::programName(-1), std::nullopt);
}
