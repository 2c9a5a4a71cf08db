#include "simulated-host/simulated_audio_server.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace kovra::micplugin {

namespace {

uint64_t monotonicNow()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

void fail(std::string* error, const std::string& why)
{
    if (error)
        *error = why;
}

} // namespace

std::unique_ptr<SimulatedAudioServer> SimulatedAudioServer::load(const std::string& path, std::string* error)
{
    namespace fs = std::filesystem;
    char folder[] = "/tmp/kovra-mic-plugin-XXXXXX";
    if (!mkdtemp(folder)) {
        fail(error, "no temporary folder");
        return nullptr;
    }
    const fs::path copy = fs::path(folder) / "libKovraMicPlugin.so";
    std::error_code failed;
    fs::copy_file(path, copy, failed);
    void* library = failed ? nullptr : dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    const std::string loadError = library ? "" : (failed ? failed.message() : std::string(dlerror()));
    fs::remove_all(folder, failed);
    if (!library) {
        fail(error, "cannot load " + path + ": " + loadError);
        return nullptr;
    }
    std::unique_ptr<SimulatedAudioServer> server(new SimulatedAudioServer());
    server->library_ = library;
    server->factory_ = reinterpret_cast<KovraMicPluginFactory>(dlsym(library, KOVRA_MIC_PLUGIN_FACTORY_NAME));
    if (!server->factory_) {
        fail(error, "no factory in " + path);
        return nullptr;
    }
    const KovraHalUUID type = KOVRA_HAL_PLUGIN_TYPE_UUID;
    void* made = server->factory_(nullptr, &type);
    if (!made) {
        fail(error, "the factory refused the plug-in type");
        return nullptr;
    }
    auto* unknown = static_cast<KovraHalDriverRef>(made);
    void* driver = nullptr;
    const KovraHalUUID driverInterface = KOVRA_HAL_DRIVER_INTERFACE_UUID;
    if ((*unknown)->QueryInterface(made, driverInterface, &driver) != 0 || !driver) {
        fail(error, "the plug-in has no driver interface");
        return nullptr;
    }
    server->ref_ = static_cast<KovraHalDriverRef>(driver);
    server->driver().AddRef(driver);
    server->host_.iface.PropertiesChanged = &SimulatedAudioServer::onPropertiesChanged;
    server->host_.iface.RequestDeviceConfigurationChange = &SimulatedAudioServer::onConfigurationChange;
    server->host_.iface.HostTime = &SimulatedAudioServer::onHostTime;
    server->host_.server = server.get();
    if (server->driver().Initialize(server->ref_, &server->host_.iface) != 0) {
        fail(error, "the plug-in did not initialise");
        return nullptr;
    }
    return server;
}

SimulatedAudioServer::~SimulatedAudioServer()
{
    if (ref_) {
        driver().Release(const_cast<void*>(static_cast<const void*>(ref_)));
        driver().Release(const_cast<void*>(static_cast<const void*>(ref_)));
    }
    if (library_)
        dlclose(library_);
}

uint64_t SimulatedAudioServer::clock() const
{
    return manualClock_ ? clock_.load() : monotonicNow();
}

KovraHalStatus SimulatedAudioServer::onPropertiesChanged(const KovraHalHostInterface* host,
    KovraHalObjectID object, uint32_t count, const KovraHalPropertyAddress* addresses)
{
    auto* self = reinterpret_cast<const HostSide*>(host)->server;
    std::lock_guard guard(self->lock_);
    self->notifications_.push_back(
        { object, std::vector<KovraHalPropertyAddress>(addresses, addresses + count) });
    return 0;
}

KovraHalStatus SimulatedAudioServer::onConfigurationChange(
    const KovraHalHostInterface* host, KovraHalObjectID, uint64_t action, void*)
{
    auto* self = reinterpret_cast<const HostSide*>(host)->server;
    std::lock_guard guard(self->lock_);
    self->pending_.push_back(action);
    return 0;
}

uint64_t SimulatedAudioServer::onHostTime(const KovraHalHostInterface* host)
{
    return reinterpret_cast<const HostSide*>(host)->server->clock();
}

std::vector<uint64_t> SimulatedAudioServer::pendingChanges() const
{
    std::lock_guard guard(lock_);
    return pending_;
}

std::vector<SimulatedAudioServer::Notification> SimulatedAudioServer::notifications() const
{
    std::lock_guard guard(lock_);
    return notifications_;
}

KovraHalStatus SimulatedAudioServer::performPendingChanges()
{
    std::vector<uint64_t> changes;
    {
        std::lock_guard guard(lock_);
        changes.swap(pending_);
    }
    KovraHalStatus first = 0;
    for (uint64_t action : changes) {
        const KovraHalStatus status
            = driver().PerformDeviceConfigurationChange(ref_, kKovraHalObjectDevice, action, nullptr);
        if (status != 0 && first == 0)
            first = status;
    }
    return first;
}

KovraHalStatus SimulatedAudioServer::size(KovraHalObjectID object, uint32_t selector, uint32_t* out,
    uint32_t scope, uint32_t qualifierSize, const void* qualifier) const
{
    const auto a = address(selector, scope);
    return driver().GetPropertyDataSize(ref_, object, getpid(), &a, qualifierSize, qualifier, out);
}

KovraHalStatus SimulatedAudioServer::get(KovraHalObjectID object, uint32_t selector, void* data,
    uint32_t dataSize, uint32_t* outSize, uint32_t scope, uint32_t qualifierSize, const void* qualifier) const
{
    const auto a = address(selector, scope);
    return driver().GetPropertyData(
        ref_, object, getpid(), &a, qualifierSize, qualifier, dataSize, outSize, data);
}

KovraHalStatus SimulatedAudioServer::set(
    KovraHalObjectID object, uint32_t selector, const void* data, uint32_t dataSize) const
{
    const auto a = address(selector);
    return driver().SetPropertyData(ref_, object, getpid(), &a, 0, nullptr, dataSize, data);
}

std::optional<uint32_t> SimulatedAudioServer::u32(
    KovraHalObjectID object, uint32_t selector, uint32_t scope) const
{
    uint32_t value = 0, written = 0;
    if (get(object, selector, &value, sizeof value, &written, scope) != 0 || written != sizeof value)
        return std::nullopt;
    return value;
}

std::optional<double> SimulatedAudioServer::f64(KovraHalObjectID object, uint32_t selector) const
{
    double value = 0;
    uint32_t written = 0;
    if (get(object, selector, &value, sizeof value, &written) != 0 || written != sizeof value)
        return std::nullopt;
    return value;
}

std::optional<std::string> SimulatedAudioServer::text(KovraHalObjectID object, uint32_t selector) const
{
    KovraHalStringRef string = nullptr;
    uint32_t written = 0;
    if (get(object, selector, &string, sizeof string, &written) != 0 || written != sizeof string || !string)
        return std::nullopt;
    std::string value = string->utf8 ? string->utf8 : "";
    KovraHalStringRelease(string);
    return value;
}

KovraHalStatus SimulatedAudioServer::startIO(uint32_t client) const
{
    return driver().StartIO(ref_, kKovraHalObjectDevice, client);
}

KovraHalStatus SimulatedAudioServer::stopIO(uint32_t client) const
{
    return driver().StopIO(ref_, kKovraHalObjectDevice, client);
}

KovraHalStatus SimulatedAudioServer::cycle(uint32_t operation, KovraHalObjectID stream, double sampleTime,
    float* buffer, uint32_t frames, uint32_t client) const
{
    KovraHalBoolean willDo = 0, inPlace = 0;
    KovraHalStatus status
        = driver().WillDoIOOperation(ref_, kKovraHalObjectDevice, client, operation, &willDo, &inPlace);
    if (status != 0 || !willDo)
        return status;
    KovraHalIOCycleInfo info {};
    info.mNominalIOBufferFrameSize = frames;
    info.mInputTime.mSampleTime = sampleTime;
    info.mOutputTime.mSampleTime = sampleTime;
    status = driver().BeginIOOperation(ref_, kKovraHalObjectDevice, client, operation, frames, &info);
    if (status == 0)
        status = driver().DoIOOperation(
            ref_, kKovraHalObjectDevice, stream, client, operation, frames, &info, buffer, nullptr);
    const KovraHalStatus ended
        = driver().EndIOOperation(ref_, kKovraHalObjectDevice, client, operation, frames, &info);
    return status != 0 ? status : ended;
}

KovraHalStatus SimulatedAudioServer::writeMix(
    double sampleTime, float* interleaved, uint32_t frames, uint32_t client) const
{
    return cycle(
        kKovraHalIOOperationWriteMix, kKovraHalObjectOutputStream, sampleTime, interleaved, frames, client);
}

KovraHalStatus SimulatedAudioServer::readInput(
    double sampleTime, float* interleaved, uint32_t frames, uint32_t client) const
{
    return cycle(
        kKovraHalIOOperationReadInput, kKovraHalObjectInputStream, sampleTime, interleaved, frames, client);
}

SimulatedAudioServer::LoopbackResult SimulatedAudioServer::runLoopback(const LoopbackPlan& plan)
{
    constexpr uint64_t kRing = 65536;
    LoopbackResult result;
    std::atomic<uint64_t> written { 0 }; // frames the first writer has written
    std::atomic<int> writersLeft { plan.writers };
    std::atomic<uint64_t> read { 0 }, heard { 0 }, wrong { 0 };
    std::atomic<int> changesDone { 0 };
    // What each reader has read up to: the first writer lets every reader take a cycle before it
    // writes the next, so a loaded machine cannot run the writers through the ring ahead of the
    // reads (the other writer still runs free).
    std::vector<std::atomic<uint64_t>> consumed(size_t(plan.readers));
    // The change that falls after `cycles` cycles of the first writer, or -1.
    const auto changeAt = [&](int cycles) {
        for (int k = 0; k < plan.rateChanges; ++k)
            if (cycles == plan.cycles * (k + 1) / (plan.rateChanges + 1))
                return k;
        return -1;
    };
    for (int c = 1; c <= plan.writers + plan.readers; ++c)
        startIO(uint32_t(c));
    std::vector<std::thread> threads;
    for (int w = 0; w < plan.writers; ++w) {
        threads.emplace_back([&, w] {
            std::vector<float> buffer(size_t(plan.framesPerCycle) * 2);
            for (int n = 0; n < plan.cycles; ++n) {
                const uint64_t t = uint64_t(n) * plan.framesPerCycle;
                // Each frame carries its ring position (plus one, so silence stays apart), left and
                // right negated: every writer writes the same values at the same times.
                for (uint32_t i = 0; i < plan.framesPerCycle; ++i) {
                    const float mark = float((t + i) % kRing + 1);
                    buffer[2 * i] = mark;
                    buffer[2 * i + 1] = -mark;
                }
                writeMix(double(t), buffer.data(), plan.framesPerCycle, uint32_t(1 + w));
                if (w == 0) {
                    written.store(t + plan.framesPerCycle);
                    const auto paced = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                    const auto allRead = [&] {
                        for (const auto& upTo : consumed)
                            if (upTo.load() < t + plan.framesPerCycle)
                                return false;
                        return true;
                    };
                    while (!allRead() && std::chrono::steady_clock::now() < paced)
                        std::this_thread::yield();
                    // At each change point the first writer waits (bounded) for the change, so
                    // every change falls inside the run, with the others still going.
                    const int k = changeAt(n + 1);
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                    while (k >= 0 && changesDone.load() <= k && std::chrono::steady_clock::now() < deadline)
                        std::this_thread::yield();
                }
            }
            writersLeft.fetch_sub(1);
        });
    }
    for (int r = 0; r < plan.readers; ++r) {
        threads.emplace_back([&, r] {
            std::vector<float> buffer(size_t(plan.framesPerCycle) * 2);
            // Each read follows fresh audio of the first writer, four cycles behind it; bounded
            // in count and in its waits.
            uint64_t lastEnd = 0;
            for (int n = 0; n < plan.cycles * 2; ++n) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                while (written.load() == lastEnd && writersLeft.load() > 0
                    && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
                const uint64_t end = written.load();
                if (end == lastEnd && writersLeft.load() == 0)
                    break;
                lastEnd = end;
                const uint64_t t = end > 4 * plan.framesPerCycle ? end - 4 * plan.framesPerCycle : 0;
                readInput(double(t), buffer.data(), plan.framesPerCycle, uint32_t(1 + plan.writers + r));
                for (uint32_t i = 0; i < plan.framesPerCycle; ++i) {
                    const float left = buffer[2 * i], right = buffer[2 * i + 1];
                    if (left == 0 && right == 0)
                        continue;
                    if (left == float((t + i) % kRing + 1) && right == -left)
                        heard.fetch_add(1);
                    else
                        wrong.fetch_add(1);
                }
                read.fetch_add(plan.framesPerCycle);
                consumed[size_t(r)].store(end);
            }
        });
    }
    // Rate changes between cycles, as the server performs them, while the others run.
    static constexpr double kRates[] = { 44100.0, 96000.0, 88200.0, 48000.0 };
    for (int k = 0; k < plan.rateChanges; ++k) {
        const uint64_t target
            = uint64_t(plan.cycles * (k + 1) / (plan.rateChanges + 1)) * plan.framesPerCycle;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (written.load() < target && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        const double rate = kRates[k % 4];
        if (set(kKovraHalObjectDevice, kKovraHalDevicePropertyNominalSampleRate, &rate, sizeof rate) == 0
            && performPendingChanges() == 0)
            ++result.ratesChanged;
        changesDone.store(k + 1);
    }
    for (auto& thread : threads)
        thread.join();
    for (int c = 1; c <= plan.writers + plan.readers; ++c)
        stopIO(uint32_t(c));
    result.framesRead = read.load();
    result.framesHeard = heard.load();
    result.framesWrong = wrong.load();
    return result;
}

} // namespace kovra::micplugin
