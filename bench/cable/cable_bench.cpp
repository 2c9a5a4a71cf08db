// Cable link figures: AES-256-GCM seal and open throughput of one core on 64-row strips, then a
// host fed pictures that change every strip and a viewer, over loopback and (as root) over a
// veth pair between two network namespaces, at 1920x1080 and 3840x2160: frames per second and
// capture-to-received latency (one machine, one clock). Usage: cable_bench [seconds per run].
#include "cable/cable_clock.h"
#include "cable/cable_sealing.h"
#include "cable_netns_support.h"
#include "cable_test_support.h"
#include "platform/crypto.h"

#include <cstdio>
#include <cstdlib>

using namespace kovra::cable;
using namespace kovra::cable::test;

namespace {

void sealOpenPerCore()
{
    const size_t bytes = size_t(64) * 7680; // one strip of a 1920-wide picture
    std::vector<unsigned char> plain(bytes, 0x5A), sealed(bytes), back(bytes);
    unsigned char tag[16];
    CableChannel channel(kovra::platform::crypto::randomBytes(32));
    const auto aad = CableChannel::aad(CableMsgType::frame, 1234);
    auto rate = [&](bool open) {
        const double start = hostNow();
        uint64_t done = 0;
        uint64_t seq = 1;
        while (hostNow() - start < 1.0) {
            if (open)
                (void)channel.open(sealed.data(), bytes, tag, 1, 0, aad, back.data());
            else
                (void)channel.seal(plain.data(), bytes, ++seq, 0, aad, sealed.data(), tag);
            done += bytes;
        }
        return double(done) / (hostNow() - start) / 1e6;
    };
    const double seal = rate(false);
    channel.seal(plain.data(), bytes, 1, 0, aad, sealed.data(), tag);
    const double open = rate(true);
    std::printf("seal %.0f MB/s, open %.0f MB/s per core (AES-256-GCM, 491,520-byte strips)\n", seal, open);
}

struct RunResult {
    double fps = 0, p50 = 0, p95 = 0;
    uint64_t frames = 0;
};

/// A host on `hostAddress` (its listener made inside `hostNs` when given) and a viewer (inside
/// `viewerNs`), pictures of w × h that change every strip fed at 240 per second.
RunResult run(int w, int h, double seconds, const std::string& hostAddress, const std::string& hostNs,
    const std::string& viewerNs, const std::optional<std::string>& viewerInterface)
{
    RunResult out;
    const std::string secret = CableKeys::freshSecret();
    Lines lines;
    CableHost::Options o(hostAddress, 0, secret);
    o.log = lines.sink();
    CableHost host(o);
    std::atomic<uint16_t> port { 0 };
    auto serveBody = [&] {
        port = host.openListener().value_or(1);
        host.serve();
    };
    std::thread serve = hostNs.empty() ? std::thread(serveBody) : VethPair::inside(hostNs, serveBody);
    waitUntil([&] { return port.load() != 0; });
    if (port.load() <= 1) {
        std::printf("  host did not listen: %s", lines.all().c_str());
        host.stop();
        serve.join();
        return out;
    }
    const auto a = picture(w, h, [](int x, int y) { return 0xFF000000u | uint32_t(x * 13 + y * 7); });
    const auto b = picture(w, h, [](int x, int y) { return 0xFF000000u | uint32_t(x * 5 + y * 11 + 1); });
    feed(host, a);
    CableViewer::Options vo(hostAddress, port.load(), secret);
    vo.bindInterface = viewerInterface;
    vo.log = lines.sink();
    std::unique_ptr<ViewerRun> v;
    auto open = [&] {
        v = std::make_unique<ViewerRun>(vo);
        if (!v->start(0.25))
            v.reset();
    };
    if (viewerNs.empty())
        open();
    else
        VethPair::inside(viewerNs, open).join();
    if (!v) {
        std::printf("  viewer did not connect: %s", lines.all().c_str());
        host.stop();
        serve.join();
        return out;
    }
    waitUntil([&] { return v->viewer.frameCount() >= 1; });
    v->viewer.drainTimings();
    const double start = hostNow();
    int n = 0;
    while (hostNow() - start < seconds) {
        feed(host, (++n % 2) ? b : a);
        std::this_thread::sleep_for(std::chrono::microseconds(4166));
    }
    const auto timings = v->viewer.drainTimings();
    const double span = hostNow() - start;
    std::vector<double> latency;
    for (const auto& t : timings)
        latency.push_back((t.recvDone - t.captureTime) * 1000);
    out.frames = timings.size();
    out.fps = double(timings.size()) / span;
    out.p50 = percentile(latency, 0.5);
    out.p95 = percentile(latency, 0.95);
    v.reset();
    host.stop();
    serve.join();
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    std::printf("cable_bench: %u cores\n", std::thread::hardware_concurrency());
    sealOpenPerCore();
    const std::pair<int, int> sizes[] = { { 1920, 1080 }, { 3840, 2160 } };
    const int probe = CableSocket::listen("127.0.0.1", 0, "lo");
    if (probe >= 0) {
        ::close(probe);
        for (const auto& [w, h] : sizes) {
            const auto r = run(w, h, seconds, "127.0.0.1", "", "", std::nullopt);
            std::printf(
                "loopback %dx%d: %.1f fps, capture to received p50 %.1f ms p95 %.1f ms (%llu frames, every "
                "strip changed)\n",
                w, h, r.fps, r.p50, r.p95, (unsigned long long)r.frames);
        }
    } else {
        std::printf(
            "loopback: a socket cannot be pinned here (CAP_NET_RAW needed before Linux 5.7); skipped\n");
    }
    if (::geteuid() != 0) {
        std::printf("veth: needs root (network namespaces); skipped\n");
        return 0;
    }
    VethPair veth;
    if (!veth.ok) {
        std::printf("veth: namespaces or veth pairs not allowed here; skipped\n");
        return 0;
    }
    for (const auto& [w, h] : sizes) {
        const auto r
            = run(w, h, seconds, veth.hostAddress, veth.hostNs, veth.viewerNs, std::string("bridge0"));
        std::printf(
            "veth %dx%d: %.1f fps, capture to received p50 %.1f ms p95 %.1f ms (%llu frames, every strip "
            "changed)\n",
            w, h, r.fps, r.p50, r.p95, (unsigned long long)r.frames);
    }
    return 0;
}
