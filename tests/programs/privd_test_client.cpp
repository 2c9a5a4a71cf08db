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
//   --forge <socket> <signed program> <line> [<pid to stop>]
//                          the same caller in a user and pid namespace of its own (run as root, so
//                          uid 0 maps to itself): there, pid 1 connects, forks a child and becomes
//                          <signed program>; the child, once the exec is done and the service has
//                          said it is ready, writes <line> naming pid 1 as its writer
//                          (SCM_CREDENTIALS, which its namespace lets it name). With a pid, that
//                          process is stopped from before the connect until the exec is done.
//   --flood <socket> <line> <count>
//                          opens <count> connections, writes <line> on each once the service is
//                          ready on it (printing at once a line it says instead), prints "asked
//                          <count>", then each reply line as it comes (at most 60 s in all).
//   --hold-open <socket> <count> <signed program> [nudge]
//                          opens <count> connections, reads the service's first line on each and
//                          becomes <signed program> (run with --hold on the first), keeping them
//                          all and writing nothing (with "nudge", one byte on each, no whole
//                          request); prints, before the exec, how many the service was ready on
//                          and how long the connecting took ("ready <n> of <count> in <ms> ms")
//                          and each other first line once.
//   --stdio <socket> <pid to stop> <program> [<argument>...]
//                          connects and becomes <program> with the connection as its standard
//                          output and error; with a pid other than 0, that process is stopped
//                          from before the connect until <program> runs.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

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

bool writeText(const char* path, const char* text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done = writeAll(fd, text);
    ::close(fd);
    return done;
}

// Writes `text` naming `pid` (and uid and gid 0) as its writer.
bool writeAs(int fd, const std::string& text, pid_t pid)
{
    iovec part { const_cast<char*>(text.data()), text.size() };
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] {};
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(ucred));
    const ucred named { pid, 0, 0 };
    std::memcpy(CMSG_DATA(c), &named, sizeof named);
    return ::sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

int forge(const char* socket, const char* signedProgram, const std::string& line, pid_t stop)
{
    if (stop > 0)
        ::kill(stop, SIGSTOP);
    // Told once the exec is done, so the stopped service is let go only then.
    int execd[2];
    if (::pipe(execd) != 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0
        || !writeText("/proc/self/setgroups", "deny") || !writeText("/proc/self/uid_map", "0 0 1")
        || !writeText("/proc/self/gid_map", "0 0 1")) {
        if (stop > 0)
            ::kill(stop, SIGCONT);
        std::printf("no namespace (%s)\n", std::strerror(errno));
        return 4;
    }
    const pid_t first = ::fork(); // pid 1 of the new pid namespace
    if (first < 0)
        return 4;
    if (first == 0) {
        ::close(execd[0]);
        const int fd = connectTo(socket);
        if (fd < 0) {
            std::printf("closed (no connection)\n");
            ::_exit(0);
        }
        int holding[2];
        int exec[2]; // its write end closes at the exec
        if (::pipe(holding) != 0 || ::pipe2(exec, O_CLOEXEC) != 0)
            ::_exit(4);
        const pid_t child = ::fork();
        if (child < 0)
            ::_exit(4);
        if (child > 0) {
            ::close(holding[1]);
            ::close(exec[0]);
            const std::string fdText = std::to_string(holding[0]);
            ::execl(signedProgram, signedProgram, "--hold", fdText.c_str(), static_cast<char*>(nullptr));
            ::_exit(4);
        }
        ::close(holding[0]);
        ::close(exec[1]);
        char c;
        while (::read(exec[0], &c, 1) > 0) { }
        writeAll(execd[1], "x");
        ::close(execd[1]);
        std::string reply;
        if (readLine(fd, 5000).find("\"ready\"") != std::string::npos && writeAs(fd, line + "\n", 1))
            reply = readToEnd(fd, 10000);
        if (reply.empty())
            std::printf("closed\n");
        else
            std::printf("served %s", reply.c_str());
        std::fflush(stdout);
        ::close(holding[1]); // the signed program ends, and with it the namespace
        ::_exit(0);
    }
    ::close(execd[1]);
    char c;
    [[maybe_unused]] const auto told = ::read(execd[0], &c, 1);
    if (stop > 0)
        ::kill(stop, SIGCONT);
    int status = 0;
    ::waitpid(first, &status, 0);
    return 0;
}

int flood(const char* socket, const std::string& line, int count)
{
    std::vector<pollfd> waiting;
    for (int i = 0; i < count; ++i) {
        const int fd = connectTo(socket);
        if (fd < 0) {
            std::printf("refused at %d\n", i);
            return 3;
        }
        const std::string first = readLine(fd, 10000);
        if (!isReadyLine(first)) {
            std::printf("%s", first.empty() ? "closed\n" : first.c_str());
            ::close(fd);
            continue;
        }
        if (!writeAll(fd, line + "\n")) {
            std::printf("refused at %d\n", i);
            return 3;
        }
        waiting.push_back({ fd, POLLIN, 0 });
    }
    std::printf("asked %d\n", count);
    std::fflush(stdout);
    std::vector<std::string> replies(waiting.size());
    std::size_t open = waiting.size();
    const std::time_t end = std::time(nullptr) + 60;
    while (open > 0 && std::time(nullptr) < end) {
        if (::poll(waiting.data(), waiting.size(), 1000) <= 0)
            continue;
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].fd < 0 || !(waiting[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            const ssize_t got = ::read(waiting[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                replies[i].append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            std::printf("%s", replies[i].empty() ? "closed\n" : replies[i].c_str());
            std::fflush(stdout);
            ::close(waiting[i].fd);
            waiting[i].fd = -1;
            --open;
        }
    }
    return 0;
}

int holdOpen(const char* socket, int count, const char* signedProgram, bool nudge)
{
    timespec began {};
    ::clock_gettime(CLOCK_MONOTONIC, &began);
    std::vector<int> held;
    std::vector<std::string> said;
    for (int i = 0; i < count; ++i) {
        const int fd = connectTo(socket);
        if (fd < 0)
            return 3;
        const std::string first = readLine(fd, 10000);
        if (isReadyLine(first)) {
            if (nudge && !writeAll(fd, "{"))
                return 3;
            held.push_back(fd);
            continue;
        }
        ::close(fd);
        if (std::find(said.begin(), said.end(), first) == said.end())
            said.push_back(first);
    }
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long ms = (now.tv_sec - began.tv_sec) * 1000 + (now.tv_nsec - began.tv_nsec) / 1000000;
    std::printf("ready %zu of %d in %ld ms\n", held.size(), count, ms);
    for (const auto& line : said)
        std::printf("%s", line.empty() ? "closed\n" : line.c_str());
    std::fflush(stdout);
    if (held.empty())
        return 0;
    const std::string fdText = std::to_string(held.front());
    ::execl(signedProgram, signedProgram, "--hold", fdText.c_str(), static_cast<char*>(nullptr));
    return 4;
}

int stdio(const char* socket, pid_t stop, char** program)
{
    if (stop > 0) {
        ::kill(stop, SIGSTOP);
        const pid_t parent = ::getpid();
        const pid_t watcher = ::fork();
        if (watcher < 0)
            return 4;
        if (watcher == 0) {
            // Lets the service go once the parent runs the program (at most 2 s).
            for (int i = 0; i < 2000 && exeOf(parent) != program[0]; ++i) {
                timespec pause { 0, 1000000 };
                ::nanosleep(&pause, nullptr);
            }
            ::kill(stop, SIGCONT);
            ::_exit(0);
        }
    }
    const int fd = connectTo(socket);
    if (fd < 0 || ::dup2(fd, 1) != 1 || ::dup2(fd, 2) != 2)
        return 3;
    ::close(fd);
    ::execv(program[0], program);
    return 4;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 5 && std::string(argv[1]) == "--forge")
        return forge(argv[2], argv[3], argv[4], argc > 5 ? std::atoi(argv[5]) : 0);
    if (argc == 5 && std::string(argv[1]) == "--flood")
        return flood(argv[2], argv[3], std::atoi(argv[4]));
    if ((argc == 5 || argc == 6) && std::string(argv[1]) == "--hold-open")
        return holdOpen(argv[2], std::atoi(argv[3]), argv[4], argc == 6 && std::string(argv[5]) == "nudge");
    if (argc >= 5 && std::string(argv[1]) == "--stdio")
        return stdio(argv[2], std::atoi(argv[3]), argv + 4);
    if (argc == 3 && std::string(argv[1]) == "--hold")
        return hold(std::atoi(argv[2]));
    if (argc >= 6 && std::string(argv[1]) == "--race")
        return race(argv[2], argv[3], argv[4], argv[5], argc > 6 ? std::atoi(argv[6]) : 0);
    if (argc < 3)
        return 2;
    return call(argv[1], argv[2]);
}
