#include "platform/host_lookup.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netdb.h>
#include <signal.h>

namespace kovra::platform {
namespace {

// One asynchronous lookup. Its owners are the caller and glibc's completion notice; whichever
// lets go last frees it, so an abandoned lookup still ends cleanly when it completes.
struct PendingLookup {
    std::string name;
    addrinfo hints {};
    gaicb request {};
    std::atomic<int> owners { 2 };
};

void releaseLookup(PendingLookup* lookup)
{
    if (lookup->owners.fetch_sub(1) == 1) {
        if (lookup->request.ar_result)
            freeaddrinfo(lookup->request.ar_result);
        delete lookup;
    }
}

void lookupCompleted(sigval value)
{
    releaseLookup(static_cast<PendingLookup*>(value.sival_ptr));
}

} // namespace

std::vector<std::string> resolveIPv4WithDeadline(const std::string& host, std::chrono::milliseconds deadline)
{
    in_addr literal {};
    if (inet_pton(AF_INET, host.c_str(), &literal) == 1)
        return { host };
    if (host.empty() || deadline.count() <= 0)
        return {};
    auto* lookup = new PendingLookup;
    lookup->name = host;
    lookup->hints.ai_family = AF_INET;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->request.ar_name = lookup->name.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb* list[1] = { &lookup->request };
    sigevent notice {};
    notice.sigev_notify = SIGEV_THREAD;
    notice.sigev_notify_function = lookupCompleted;
    notice.sigev_value.sival_ptr = lookup;
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, &notice) != 0) {
        delete lookup;
        return {};
    }
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (gai_error(&lookup->request) == EAI_INPROGRESS) {
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero())
            break;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
        timespec wait { time_t(secs.count()),
            long(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count()) };
        const gaicb* waiting[1] = { &lookup->request };
        gai_suspend(waiting, 1, &wait);
    }
    std::vector<std::string> out;
    if (gai_error(&lookup->request) == 0) {
        for (addrinfo* a = lookup->request.ar_result; a; a = a->ai_next) {
            if (a->ai_family != AF_INET || !a->ai_addr)
                continue;
            char text[1025] = {};
            if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
                continue;
            const std::string address = text;
            if (!address.empty() && std::find(out.begin(), out.end(), address) == out.end())
                out.push_back(address);
        }
        releaseLookup(lookup);
        return out;
    }
    // Still running or failed: a request taken off the queue gets no completion notice, so its
    // share is released here too.
    if (gai_cancel(&lookup->request) == EAI_CANCELED)
        releaseLookup(lookup);
    releaseLookup(lookup);
    return out;
}

} // namespace kovra::platform
