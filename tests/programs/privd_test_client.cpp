// A bare client of kovra-privd's socket for tests, in three forms:
//   <socket> <line>        waits for the service's ready line, sends <line>, prints every reply line
//                          until the service closes the connection (exit 3: no connection)
//   --hold <fd>            does nothing until <fd> reaches its end (a signed program that lingers)
//   --race <socket> <signed program> <line> child|early|child-after-ready [<pid to stop>]
//                          a caller that is not a signed program trying to pass as one: it connects,
//                          forks a child that keeps the connection, and becomes <signed program>
//                          (run with --hold) by exec. "early" writes <line> itself before the exec;
//                          "child" has the child write it once the exec is done; "child-after-ready"
//                          has the child wait (at most 1 s) for a first line from the service first.
//                          With a pid, that process (the service) is stopped before the connect and
//                          continued once the line is written, so the service looks at the caller
//                          only after the exec. The child prints "served <reply>" or "closed".
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int connectTo(const char* path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return -1;
    return fd;
}

bool writeAll(int fd, const std::string& text)
{
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Reads one line (at most `limitMs` in all); empty when none came.
std::string readLine(int fd, int limitMs)
{
    std::string line;
    char c;
    for (int waited = 0; waited <= limitMs;) {
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, 10) == 0) {
            waited += 10;
            continue;
        }
        if (::read(fd, &c, 1) != 1)
            return {};
        line += c;
        if (c == '\n')
            return line;
    }
    return {};
}

// Everything until the service closes (at most `limitMs`).
std::string readToEnd(int fd, int limitMs)
{
    std::string text;
    char buffer[4096];
    for (int waited = 0; waited <= limitMs;) {
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, 10) == 0) {
            waited += 10;
            continue;
        }
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

bool isReadyLine(const std::string& line)
{
    return line.find("\"ready\"") != std::string::npos;
}

int call(const char* socket, const char* request)
{
    const int fd = connectTo(socket);
    if (fd < 0)
        return 3;
    std::string first = readLine(fd, 10000);
    if (!isReadyLine(first)) {
        std::fwrite(first.data(), 1, first.size(), stdout);
        ::close(fd);
        return 0;
    }
    if (!writeAll(fd, std::string(request) + "\n"))
        return 3;
    const std::string reply = readToEnd(fd, 30000);
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    ::close(fd);
    return 0;
}

int hold(int fd)
{
    char c;
    while (::read(fd, &c, 1) > 0) { }
    return 0;
}

std::string exeOf(pid_t pid)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", pid);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

int race(const char* socket, const char* signedProgram, const std::string& line, const std::string& mode,
    pid_t stop)
{
    if (stop > 0)
        ::kill(stop, SIGSTOP);
    const int fd = connectTo(socket);
    if (fd < 0) {
        if (stop > 0)
            ::kill(stop, SIGCONT);
        std::printf("closed (no connection)\n");
        return 0;
    }
    int holding[2];
    if (::pipe(holding) != 0)
        return 4;
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0)
        return 4;
    if (child > 0) {
        // The connecting process: speak first when told to, then become the signed program.
        ::close(holding[1]);
        if (mode == "early")
            writeAll(fd, line + "\n");
        const std::string fdText = std::to_string(holding[0]);
        ::execl(signedProgram, signedProgram, "--hold", fdText.c_str(), static_cast<char*>(nullptr));
        return 4;
    }
    ::close(holding[0]);
    // Wait (at most 2 s) until the parent runs the signed program.
    for (int i = 0; i < 2000 && exeOf(parent) != signedProgram; ++i) {
        timespec pause { 0, 1000000 };
        ::nanosleep(&pause, nullptr);
    }
    if (mode == "child-after-ready") {
        if (stop > 0)
            ::kill(stop, SIGCONT);
        readLine(fd, 1000);
        writeAll(fd, line + "\n");
    } else {
        if (mode == "child")
            writeAll(fd, line + "\n");
        if (stop > 0)
            ::kill(stop, SIGCONT);
    }
    std::string reply = readToEnd(fd, 10000);
    // A ready line alone is no service.
    const auto ready = reply.find("\"ready\"");
    if (ready != std::string::npos)
        reply.erase(0, reply.find('\n', ready) + 1);
    if (reply.empty())
        std::printf("closed\n");
    else
        std::printf("served %s", reply.c_str());
    std::fflush(stdout);
    ::close(holding[1]);
    ::_exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--hold")
        return hold(std::atoi(argv[2]));
    if (argc >= 6 && std::string(argv[1]) == "--race")
        return race(argv[2], argv[3], argv[4], argv[5], argc > 6 ? std::atoi(argv[6]) : 0);
    if (argc < 3)
        return 2;
    return call(argv[1], argv[2]);
}
