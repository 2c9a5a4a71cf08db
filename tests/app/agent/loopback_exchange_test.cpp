// The agent cases' loopback exchange (tests/support/loopback_http.h) reads a reply whole when a
// signal lands on the reading thread in the middle of it, as a child's SIGCHLD does in a process
// that also starts programs: an interrupted read is not the end of the reply.
#include "support/loopback_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace kovra {
namespace {

std::atomic<bool> g_interrupted { false };

void noteSignal(int)
{
    g_interrupted = true;
}

// Whether thread `tid` of this process waits in recvfrom now (its current system call).
bool waitsInRecv(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (in >> number) && number == SYS_recvfrom;
}

TEST(LoopbackExchange, ReplyReadWholeThroughASignal)
{
    // A handler without SA_RESTART: the blocked read returns EINTR, as it does under Qt's own.
    struct sigaction act { };
    struct sigaction old { };
    act.sa_handler = noteSignal;
    sigemptyset(&act.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR2, &act, &old), 0);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size), 0);
    const std::uint16_t port = ntohs(a.sin_port);

    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    std::atomic<pid_t> readerTid { 0 };
    std::string reply;
    std::thread reader([&] {
        readerTid = pid_t(::syscall(SYS_gettid));
        reply = test::exchange(port, { "GET /x HTTP/1.1\r\n\r\n" });
    });
    bool signalled = false;
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    test::sendAll(peer, head);
    // Once the reader waits for the rest, a signal interrupts that wait; the rest follows it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!waitsInRecv(readerTid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (waitsInRecv(readerTid)) {
        signalled = ::pthread_kill(reader.native_handle(), SIGUSR2) == 0;
        while (!g_interrupted && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    test::sendAll(peer, "hello");
    ::close(peer);
    reader.join();
    ::close(listener);
    ::sigaction(SIGUSR2, &old, nullptr);

    ASSERT_TRUE(signalled && g_interrupted) << "the reader never waited in recv within 8 s";
    EXPECT_EQ(reply, head + "hello");
}

} // namespace
} // namespace kovra
