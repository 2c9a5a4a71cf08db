// A simulated audio server for the "Kovra Mic" plug-in (no Linux sound server loads it): loads the
// library, runs the factory, QueryInterface, AddRef and Initialize, answers the plug-in's host
// calls (property changes recorded, configuration changes queued until performed), reads and sets
// properties, and drives I/O cycles from any number of threads.
#pragma once

#include "kovra_hal.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra::micplugin {

class SimulatedAudioServer {
public:
    /// Loads a private copy of the library, so every server starts from the plug-in's first state
    /// (its state is process-wide). None (and `error` says why) when the library or its factory
    /// cannot be loaded or refuses.
    static std::unique_ptr<SimulatedAudioServer> load(const std::string& path, std::string* error = nullptr);
    ~SimulatedAudioServer();
    SimulatedAudioServer(const SimulatedAudioServer&) = delete;
    SimulatedAudioServer& operator=(const SimulatedAudioServer&) = delete;

    const KovraHalDriverInterface& driver() const { return **ref_; }
    KovraHalDriverRef ref() const { return ref_; }
    /// The factory itself, for asking it for other types.
    KovraMicPluginFactory factory() const { return factory_; }

    static KovraHalPropertyAddress address(uint32_t selector, uint32_t scope = kKovraHalScopeGlobal)
    {
        return { selector, scope, kKovraHalElementMain };
    }
    KovraHalStatus size(KovraHalObjectID object, uint32_t selector, uint32_t* out,
        uint32_t scope = kKovraHalScopeGlobal, uint32_t qualifierSize = 0,
        const void* qualifier = nullptr) const;
    KovraHalStatus get(KovraHalObjectID object, uint32_t selector, void* data, uint32_t dataSize,
        uint32_t* outSize, uint32_t scope = kKovraHalScopeGlobal, uint32_t qualifierSize = 0,
        const void* qualifier = nullptr) const;
    KovraHalStatus set(KovraHalObjectID object, uint32_t selector, const void* data, uint32_t dataSize) const;
    /// A 4-byte value (none on failure).
    std::optional<uint32_t> u32(
        KovraHalObjectID object, uint32_t selector, uint32_t scope = kKovraHalScopeGlobal) const;
    std::optional<double> f64(KovraHalObjectID object, uint32_t selector) const;
    /// A text value; strings made for the query are released here.
    std::optional<std::string> text(KovraHalObjectID object, uint32_t selector) const;

    /// The server's clock in nanoseconds: the real monotonic clock until `setClock` fixes it.
    void setClock(uint64_t nanoseconds) { manualClock_ = true, clock_ = nanoseconds; }
    uint64_t clock() const;

    /// Configuration changes the plug-in asked for, not yet performed.
    std::vector<uint64_t> pendingChanges() const;
    /// Performs each pending change as the server does between I/O cycles; the first failure.
    KovraHalStatus performPendingChanges();
    struct Notification {
        KovraHalObjectID object;
        std::vector<KovraHalPropertyAddress> addresses;
    };
    std::vector<Notification> notifications() const;

    KovraHalStatus startIO(uint32_t client = 1) const;
    KovraHalStatus stopIO(uint32_t client = 1) const;
    /// One WriteMix cycle into the output stream at `sampleTime` (two floats per frame).
    KovraHalStatus writeMix(
        double sampleTime, float* interleaved, uint32_t frames, uint32_t client = 1) const;
    /// One ReadInput cycle from the input stream at `sampleTime`.
    KovraHalStatus readInput(
        double sampleTime, float* interleaved, uint32_t frames, uint32_t client = 2) const;

    /// Writers and readers on threads of their own at once, with rate changes between cycles.
    struct LoopbackPlan {
        int writers = 1;
        int readers = 2;
        int cycles = 2000; ///< per writer
        uint32_t framesPerCycle = 512;
        int rateChanges = 8; ///< spread over the run
    };
    struct LoopbackResult {
        uint64_t framesRead = 0;
        uint64_t framesHeard = 0; ///< read frames that carried the written pattern
        uint64_t framesWrong = 0; ///< neither silence nor the pattern of their sample time
        int ratesChanged = 0;
    };
    /// Each frame written carries its own ring position, so a reader tells a torn or misplaced
    /// frame from silence or audio.
    LoopbackResult runLoopback(const LoopbackPlan& plan);

private:
    struct HostSide {
        KovraHalHostInterface iface;
        SimulatedAudioServer* server;
    };
    SimulatedAudioServer() = default;
    static KovraHalStatus onPropertiesChanged(
        const KovraHalHostInterface*, KovraHalObjectID, uint32_t, const KovraHalPropertyAddress*);
    static KovraHalStatus onConfigurationChange(
        const KovraHalHostInterface*, KovraHalObjectID, uint64_t, void*);
    static uint64_t onHostTime(const KovraHalHostInterface*);
    KovraHalStatus cycle(uint32_t operation, KovraHalObjectID stream, double sampleTime, float* buffer,
        uint32_t frames, uint32_t client) const;

    void* library_ = nullptr;
    KovraMicPluginFactory factory_ = nullptr;
    KovraHalDriverRef ref_ = nullptr;
    HostSide host_ {};
    std::atomic<bool> manualClock_ { false };
    std::atomic<uint64_t> clock_ { 0 };
    mutable std::mutex lock_;
    std::vector<uint64_t> pending_;
    std::vector<Notification> notifications_;
};

} // namespace kovra::micplugin
