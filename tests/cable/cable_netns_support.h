// Two network namespaces joined by a veth pair whose ends are both named "bridge0", made with
// ip(8) for one test and removed after it; and running work on a thread inside one of them.
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace kovra::cable::test {

class VethPair {
public:
    VethPair()
    {
        const std::string tag = std::to_string(::getpid() % 100000);
        hostNs = "kvcable-h" + tag;
        viewerNs = "kvcable-v" + tag;
        const int subnet = 1 + ::getpid() % 250;
        hostAddress = "169.254." + std::to_string(subnet) + ".1";
        viewerAddress = "169.254." + std::to_string(subnet) + ".2";
        const std::string a = "kvca" + tag, b = "kvcb" + tag;
        cleanup();
        const std::string script = "ip netns add " + hostNs + " && ip netns add " + viewerNs
            + " && ip link add " + a + " type veth peer name " + b + " && ip link set " + a + " netns "
            + hostNs + " && ip link set " + b + " netns " + viewerNs + " && ip -n " + hostNs + " link set "
            + a + " name bridge0 && ip -n " + viewerNs + " link set " + b + " name bridge0 && ip -n " + hostNs
            + " addr add " + hostAddress + "/24 dev bridge0 && ip -n " + viewerNs + " addr add "
            + viewerAddress + "/24 dev bridge0 && ip -n " + hostNs + " link set bridge0 up && ip -n "
            + viewerNs + " link set bridge0 up && ip -n " + hostNs + " link set lo up && ip -n " + viewerNs
            + " link set lo up";
        ok = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
        if (!ok)
            cleanup();
    }
    ~VethPair() { cleanup(); }
    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;

    /// Runs `work` on a new thread that has entered `ns` (threads it starts stay there).
    static std::thread inside(const std::string& ns, std::function<void()> work)
    {
        return std::thread([ns, work = std::move(work)] {
            const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            ::close(fd);
            work();
        });
    }

    bool ok = false;
    std::string hostNs, viewerNs, hostAddress, viewerAddress;

private:
    void cleanup()
    {
        (void)std::system(
            ("ip netns del " + hostNs + " >/dev/null 2>&1; ip netns del " + viewerNs + " >/dev/null 2>&1")
                .c_str());
    }
};

} // namespace kovra::cable::test
