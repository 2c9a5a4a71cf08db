#include "platform/host_lookup.h"

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>
#include <thread>

namespace kovra::platform {
namespace {

// At most this many lookups run past their deadline at once; a resolver that keeps hanging
// then gets no new ones until some finish.
constexpr int kAbandonedLimit = 8;

// One lookup shared by the asking thread and the thread that runs it: whichever lets go last
// frees it, so an abandoned lookup ends cleanly in the background.
struct PendingLookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false; // the asker stopped waiting; counted in abandonedCount() until done
    std::vector<std::string> addresses;
};

std::mutex& abandonedLock()
{
    static std::mutex lock;
    return lock;
}

int& abandonedCount()
{
    static int count = 0;
    return count;
}

std::vector<std::string> blockingLookupOf(const std::string& host, int family)
{
    addrinfo hints {};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::vector<std::string> out;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0)
        return out;
    for (addrinfo* a = list; a; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || !a->ai_addr)
            continue;
        char text[1025] = {};
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        const std::string address = text;
        if (!address.empty() && std::find(out.begin(), out.end(), address) == out.end())
            out.push_back(address);
    }
    freeaddrinfo(list);
    return out;
}

std::vector<std::string> blockingLookup(const std::string& host)
{
    return blockingLookupOf(host, AF_INET);
}

std::vector<std::string> blockingLookupBoth(const std::string& host)
{
    return blockingLookupOf(host, AF_UNSPEC);
}

bool isAddressLiteral(const std::string& host)
{
    in_addr v4 {};
    in6_addr v6 {};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Runs `resolver` for `host`, waiting at most `deadline` for it.
std::vector<std::string> lookupWithDeadline(
    const std::string& host, std::chrono::milliseconds deadline, BlockingResolver resolver)
{
    if (host.empty() || deadline.count() <= 0)
        return {};
    {
        std::lock_guard guard(abandonedLock());
        if (abandonedCount() >= kAbandonedLimit)
            return {};
    }
    // The lookup runs on a thread of its own (not glibc's getaddrinfo_a helper, which thread
    // checkers cannot follow), so the caller's wait is bounded whatever the resolver does.
    auto lookup = std::make_shared<PendingLookup>();
    std::thread([lookup, host, resolver = std::move(resolver)] {
        auto found = resolver(host);
        {
            std::lock_guard guard(lookup->mutex);
            lookup->addresses = std::move(found);
            lookup->finished = true;
            if (lookup->abandoned) {
                std::lock_guard count(abandonedLock());
                --abandonedCount();
            }
        }
        lookup->done.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mutex);
    if (lookup->done.wait_for(lock, deadline, [&] { return lookup->finished; }))
        return lookup->addresses;
    lookup->abandoned = true;
    std::lock_guard count(abandonedLock());
    ++abandonedCount();
    return {};
}

} // namespace

std::vector<std::string> resolveIPv4WithDeadline(const std::string& host, std::chrono::milliseconds deadline)
{
    return resolveIPv4WithDeadline(host, deadline, blockingLookup);
}

std::vector<std::string> resolveIPv4WithDeadline(
    const std::string& host, std::chrono::milliseconds deadline, BlockingResolver resolver)
{
    in_addr literal {};
    if (inet_pton(AF_INET, host.c_str(), &literal) == 1)
        return { host };
    return lookupWithDeadline(host, deadline, std::move(resolver));
}

std::vector<std::string> resolveAddressesWithDeadline(
    const std::string& host, std::chrono::milliseconds deadline)
{
    return resolveAddressesWithDeadline(host, deadline, blockingLookupBoth);
}

std::vector<std::string> resolveAddressesWithDeadline(
    const std::string& host, std::chrono::milliseconds deadline, BlockingResolver resolver)
{
    if (isAddressLiteral(host))
        return { host };
    auto out = lookupWithDeadline(host, deadline, std::move(resolver));
    // IPv4 first: a host that answers on both is usually reached faster there.
    std::stable_partition(
        out.begin(), out.end(), [](const std::string& a) { return a.find(':') == std::string::npos; });
    return out;
}

} // namespace kovra::platform
