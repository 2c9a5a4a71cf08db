// The "Kovra Mic" plug-in: one virtual device whose output stream loops back into its input stream
// through a ring indexed by sample time, so what the app plays at a sample time is what recording
// apps read at that time. All state is process-wide; the plug-in never logs and reports failures
// only as status codes. The I/O path takes no lock: ring frames and counters are atomics.
#include "kovra_hal.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <pthread.h>
#include <vector>

namespace {

constexpr uint32_t kRingFrames = 65536;
constexpr double kRates[] = { 44100.0, 48000.0, 88200.0, 96000.0 };

const KovraHalString kManufacturer { "Ostrel", nullptr };
const KovraHalString kBoxUID { "KovraMicrophoneBox_UID", nullptr };
const KovraHalString kDeviceUID { "KovraMicrophoneDevice_UID", nullptr };
const KovraHalString kModelUID { "KovraMicrophoneModel_UID", nullptr };
const KovraHalString kName { "Kovra Mic", nullptr };
const KovraHalString kInputStreamName { "Kovra Mic (what apps hear)", nullptr };
const KovraHalString kOutputStreamName { "Kovra Mic (Kovra feeds this)", nullptr };
const KovraHalString kSerialNumber { "1.0", nullptr };
const KovraHalString kResourceBundle { "", nullptr };

// ---- process-wide state

pthread_mutex_t gPlugIn_StateMutex = PTHREAD_MUTEX_INITIALIZER;
uint32_t gPlugIn_RefCount = 0; // (mutex)
std::atomic<const KovraHalHostInterface*> gPlugIn_Host { nullptr };
bool gBox_Acquired = true; // (mutex)
double gDevice_SampleRate = 48000.0; // (mutex)
double gDevice_HostTicksPerFrame = 0.0; // (mutex)
uint32_t gDevice_IORunningCount = 0; // (mutex)
uint64_t gDevice_NumberTimeStamps = 0; // (mutex)
uint64_t gDevice_AnchorHostTime = 0; // (mutex)
bool gStream_Input_IsActive = true; // (mutex)
bool gStream_Output_IsActive = true; // (mutex)
// 65,536 frames of two 32-bit floats, each frame one atomic word: the writer and the readers run on
// different server threads at once.
std::atomic<uint64_t> gRing[kRingFrames];

using Counter = std::atomic<uint64_t>;
Counter gStat_WriteMixCalls, gStat_FramesWritten, gStat_LastWriteSampleTime, gStat_LastWriteStreamID,
    gStat_ReadInputCalls, gStat_FramesRead, gStat_LastReadSampleTime, gStat_LastReadStreamID,
    gStat_OtherOpCalls, gStat_WillDoAsk_ReadInput, gStat_WillDoAsk_WriteMix, gStat_WillDoAsk_Other,
    gStat_BeginIO_ReadInput, gStat_BeginIO_WriteMix, gStat_StartIOCalls, gStat_StopIOCalls,
    gStat_AddClientCalls;

uint64_t load(const Counter& c)
{
    return c.load(std::memory_order_relaxed);
}

void bump(Counter& c, uint64_t by = 1)
{
    c.fetch_add(by, std::memory_order_relaxed);
}

class Locked {
public:
    Locked() { pthread_mutex_lock(&gPlugIn_StateMutex); }
    ~Locked() { pthread_mutex_unlock(&gPlugIn_StateMutex); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

uint64_t hostTimeNow()
{
    const KovraHalHostInterface* host = gPlugIn_Host.load(std::memory_order_acquire);
    if (host && host->HostTime)
        return host->HostTime(host);
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

// Mutex held. The host clock counts nanoseconds.
void computeTicksPerFrame()
{
    gDevice_HostTicksPerFrame = 1000000000.0 / gDevice_SampleRate;
}

// Mutex held.
void zeroRing()
{
    for (auto& frame : gRing)
        frame.store(0, std::memory_order_relaxed);
}

bool supportedRate(double rate)
{
    for (double r : kRates)
        if (r == rate)
            return true;
    return false;
}

KovraHalStreamBasicDescription streamFormat(double rate)
{
    KovraHalStreamBasicDescription d {};
    d.mSampleRate = rate;
    d.mFormatID = kKovraHalFormatLinearPCM;
    d.mFormatFlags = kKovraHalFormatFlagIsFloat | kKovraHalFormatFlagIsPacked;
    d.mBytesPerPacket = 8;
    d.mFramesPerPacket = 1;
    d.mBytesPerFrame = 8;
    d.mChannelsPerFrame = 2;
    d.mBitsPerChannel = 32;
    return d;
}

// A sample time as an unsigned frame number; times before 0 wrap as two's complement, so the ring
// index stays the same modulo 65,536 (a plain cast of a negative value would be undefined).
uint64_t frameNumber(double sampleTime)
{
    if (!std::isfinite(sampleTime))
        return 0;
    if (sampleTime >= 18446744073709551616.0 || sampleTime <= -9223372036854775808.0)
        return 0;
    if (sampleTime >= 0)
        return uint64_t(sampleTime);
    return uint64_t(int64_t(sampleTime));
}

// ---- the driver reference

extern const KovraHalDriverInterface gAudioServerPlugInDriverInterface;
const KovraHalDriverInterface* gAudioServerPlugInDriverInterfacePtr = &gAudioServerPlugInDriverInterface;

void* driverRef()
{
    return const_cast<void*>(static_cast<const void*>(&gAudioServerPlugInDriverInterfacePtr));
}

bool isOurs(const void* driver)
{
    return driver == static_cast<const void*>(&gAudioServerPlugInDriverInterfacePtr);
}

bool sameUUID(const KovraHalUUID& a, const KovraHalUUID& b)
{
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

// ---- property answers

// One property's answer: its size column and its value (fixed, or a list of whole items).
struct Answer {
    KovraHalStatus status = kKovraHalNoError;
    uint32_t size = 0;
    std::vector<uint8_t> value;
    uint32_t itemSize = 0; // 0: a fixed-size value
    bool firmware = false; // the counter report, made only when read
};

template <typename T> void put(Answer& a, const T& value)
{
    a.value.resize(sizeof(T));
    std::memcpy(a.value.data(), &value, sizeof(T));
}

Answer fixedU32(uint32_t value)
{
    Answer a;
    a.size = 4;
    put(a, value);
    return a;
}

Answer text(const KovraHalString& string)
{
    Answer a;
    a.size = 8;
    put(a, static_cast<KovraHalStringRef>(&string));
    return a;
}

Answer ids(uint32_t size, std::initializer_list<KovraHalObjectID> items)
{
    Answer a;
    a.size = size;
    a.itemSize = 4;
    for (KovraHalObjectID id : items) {
        const size_t at = a.value.size();
        a.value.resize(at + 4);
        std::memcpy(a.value.data() + at, &id, 4);
    }
    return a;
}

Answer failure(KovraHalStatus status)
{
    Answer a;
    a.status = status;
    return a;
}

bool qualifierIsOneString(uint32_t qualifierSize, const void* qualifier)
{
    return qualifierSize == sizeof(KovraHalStringRef) && qualifier != nullptr;
}

bool qualifierEquals(const void* qualifier, const KovraHalString& expected)
{
    KovraHalStringRef given = nullptr;
    std::memcpy(&given, qualifier, sizeof given);
    return given && given->utf8 && std::strcmp(given->utf8, expected.utf8) == 0;
}

Answer plugInProperty(const KovraHalPropertyAddress& address, uint32_t qualifierSize, const void* qualifier)
{
    switch (address.mSelector) {
    case kKovraHalPropertyBaseClass:
        return fixedU32(kKovraHalObjectClassID);
    case kKovraHalPropertyClass:
        return fixedU32(kKovraHalPlugInClassID);
    case kKovraHalPropertyOwner:
        return fixedU32(kKovraHalObjectUnknown);
    case kKovraHalPropertyManufacturer:
        return text(kManufacturer);
    case kKovraHalPropertyOwnedObjects:
        return ids(8, { kKovraHalObjectBox, kKovraHalObjectDevice });
    case kKovraHalPlugInPropertyBoxList:
        return ids(4, { kKovraHalObjectBox });
    case kKovraHalPlugInPropertyDeviceList: {
        bool acquired;
        {
            Locked lock;
            acquired = gBox_Acquired;
        }
        return acquired ? ids(4, { kKovraHalObjectDevice }) : ids(4, {});
    }
    case kKovraHalPlugInPropertyTranslateUIDToBox:
    case kKovraHalPlugInPropertyTranslateUIDToDevice: {
        if (!qualifierIsOneString(qualifierSize, qualifier))
            return failure(kKovraHalBadPropertySizeError);
        const bool toBox = address.mSelector == kKovraHalPlugInPropertyTranslateUIDToBox;
        const bool match = qualifierEquals(qualifier, toBox ? kBoxUID : kDeviceUID);
        return fixedU32(
            match ? (toBox ? kKovraHalObjectBox : kKovraHalObjectDevice) : kKovraHalObjectUnknown);
    }
    case kKovraHalPlugInPropertyResourceBundle:
        return text(kResourceBundle);
    default:
        return failure(kKovraHalUnknownPropertyError);
    }
}

Answer boxProperty(const KovraHalPropertyAddress& address)
{
    switch (address.mSelector) {
    case kKovraHalPropertyBaseClass:
        return fixedU32(kKovraHalObjectClassID);
    case kKovraHalPropertyClass:
        return fixedU32(kKovraHalBoxClassID);
    case kKovraHalPropertyOwner:
        return fixedU32(kKovraHalObjectPlugIn);
    case kKovraHalPropertyName: {
        Locked lock;
        return text(kName);
    }
    case kKovraHalPropertyModelName:
        return text(kName);
    case kKovraHalPropertyManufacturer:
        return text(kManufacturer);
    case kKovraHalPropertyOwnedObjects:
        return ids(0, {});
    case kKovraHalPropertyIdentify:
        return fixedU32(0);
    case kKovraHalPropertySerialNumber:
        return text(kSerialNumber);
    case kKovraHalPropertyFirmwareVersion: {
        Answer a;
        a.size = 8;
        a.firmware = true;
        return a;
    }
    case kKovraHalBoxPropertyBoxUID:
        return text(kBoxUID);
    case kKovraHalBoxPropertyHasAudio:
        return fixedU32(1);
    case kKovraHalBoxPropertyHasVideo:
    case kKovraHalBoxPropertyHasMIDI:
    case kKovraHalBoxPropertyIsProtected:
        return fixedU32(0);
    case kKovraHalBoxPropertyAcquired:
    case kKovraHalBoxPropertyDeviceList: {
        bool acquired;
        {
            Locked lock;
            acquired = gBox_Acquired;
        }
        if (address.mSelector == kKovraHalBoxPropertyAcquired)
            return fixedU32(acquired ? 1 : 0);
        return acquired ? ids(4, { kKovraHalObjectDevice }) : ids(0, {});
    }
    default:
        return failure(kKovraHalUnknownPropertyError);
    }
}

Answer deviceProperty(const KovraHalPropertyAddress& address)
{
    switch (address.mSelector) {
    case kKovraHalPropertyBaseClass:
        return fixedU32(kKovraHalObjectClassID);
    case kKovraHalPropertyClass:
        return fixedU32(kKovraHalDeviceClassID);
    case kKovraHalPropertyOwner:
        return fixedU32(kKovraHalObjectPlugIn);
    case kKovraHalPropertyName:
    case kKovraHalPropertyModelName:
        return text(kName);
    case kKovraHalPropertyManufacturer:
        return text(kManufacturer);
    case kKovraHalDevicePropertyDeviceUID:
        return text(kDeviceUID);
    case kKovraHalDevicePropertyModelUID:
        return text(kModelUID);
    case kKovraHalDevicePropertyTransportType:
        return fixedU32(kKovraHalTransportTypeVirtual);
    case kKovraHalDevicePropertyClockDomain:
        return fixedU32(0);
    case kKovraHalDevicePropertyDeviceIsAlive:
        return fixedU32(1);
    case kKovraHalDevicePropertyDeviceIsRunning: {
        Locked lock;
        return fixedU32(gDevice_IORunningCount != 0 ? 1 : 0);
    }
    case kKovraHalDevicePropertyDeviceCanBeDefaultDevice:
        return fixedU32(address.mScope == kKovraHalScopeInput ? 1 : 0);
    case kKovraHalDevicePropertyDeviceCanBeDefaultSystemDevice:
    case kKovraHalDevicePropertyLatency:
    case kKovraHalDevicePropertySafetyOffset:
    case kKovraHalDevicePropertyIsHidden:
        return fixedU32(0);
    case kKovraHalDevicePropertyStreams:
    case kKovraHalPropertyOwnedObjects:
        switch (address.mScope) {
        case kKovraHalScopeGlobal:
            return ids(8, { kKovraHalObjectInputStream, kKovraHalObjectOutputStream });
        case kKovraHalScopeInput:
            return ids(4, { kKovraHalObjectInputStream });
        case kKovraHalScopeOutput:
            return ids(4, { kKovraHalObjectOutputStream });
        default:
            return ids(0, {});
        }
    case kKovraHalPropertyControlList:
        return ids(0, {});
    case kKovraHalDevicePropertyNominalSampleRate: {
        Answer a;
        a.size = 8;
        Locked lock;
        put(a, gDevice_SampleRate);
        return a;
    }
    case kKovraHalDevicePropertyAvailableNominalSampleRates: {
        Answer a;
        a.size = 64;
        a.itemSize = sizeof(KovraHalValueRange);
        for (double rate : kRates) {
            const KovraHalValueRange range { rate, rate };
            const size_t at = a.value.size();
            a.value.resize(at + sizeof range);
            std::memcpy(a.value.data() + at, &range, sizeof range);
        }
        return a;
    }
    case kKovraHalDevicePropertyZeroTimeStampPeriod:
        return fixedU32(kRingFrames);
    case kKovraHalDevicePropertyPreferredChannelsForStereo: {
        Answer a;
        a.size = 8;
        const uint32_t channels[2] = { 1, 2 };
        put(a, channels);
        return a;
    }
    case kKovraHalDevicePropertyPreferredChannelLayout: {
        Answer a;
        a.size = sizeof(KovraHalStereoChannelLayout);
        KovraHalStereoChannelLayout layout {};
        layout.mChannelLayoutTag = kKovraHalChannelLayoutTagUseChannelDescriptions;
        layout.mNumberChannelDescriptions = 2;
        layout.mChannelDescriptions[0].mChannelLabel = 1;
        layout.mChannelDescriptions[1].mChannelLabel = 2;
        put(a, layout);
        return a;
    }
    case kKovraHalDevicePropertyDiagnostics: {
        Answer a;
        a.size = 56;
        const uint64_t counters[7] = { load(gStat_WriteMixCalls), load(gStat_ReadInputCalls),
            load(gStat_OtherOpCalls), load(gStat_FramesWritten), load(gStat_FramesRead),
            load(gStat_LastWriteStreamID), load(gStat_LastReadStreamID) };
        put(a, counters);
        return a;
    }
    default:
        return failure(kKovraHalUnknownPropertyError);
    }
}

Answer streamProperty(KovraHalObjectID stream, const KovraHalPropertyAddress& address)
{
    const bool input = stream == kKovraHalObjectInputStream;
    switch (address.mSelector) {
    case kKovraHalPropertyBaseClass:
        return fixedU32(kKovraHalObjectClassID);
    case kKovraHalPropertyClass:
        return fixedU32(kKovraHalStreamClassID);
    case kKovraHalPropertyOwner:
        return fixedU32(kKovraHalObjectDevice);
    case kKovraHalPropertyName:
        return text(input ? kInputStreamName : kOutputStreamName);
    case kKovraHalPropertyOwnedObjects:
        return ids(0, {});
    case kKovraHalStreamPropertyIsActive: {
        Locked lock;
        return fixedU32((input ? gStream_Input_IsActive : gStream_Output_IsActive) ? 1 : 0);
    }
    case kKovraHalStreamPropertyDirection:
        return fixedU32(input ? 1 : 0);
    case kKovraHalStreamPropertyTerminalType:
        return fixedU32(input ? kKovraHalTerminalTypeMicrophone : kKovraHalTerminalTypeSpeaker);
    case kKovraHalStreamPropertyStartingChannel:
        return fixedU32(1);
    case kKovraHalStreamPropertyLatency:
        return fixedU32(0);
    case kKovraHalStreamPropertyVirtualFormat:
    case kKovraHalStreamPropertyPhysicalFormat: {
        Answer a;
        a.size = sizeof(KovraHalStreamBasicDescription);
        Locked lock;
        put(a, streamFormat(gDevice_SampleRate));
        return a;
    }
    case kKovraHalStreamPropertyAvailableVirtualFormats:
    case kKovraHalStreamPropertyAvailablePhysicalFormats: {
        Answer a;
        a.size = 4 * sizeof(KovraHalStreamRangedDescription);
        a.itemSize = sizeof(KovraHalStreamRangedDescription);
        for (double rate : kRates) {
            const KovraHalStreamRangedDescription ranged { streamFormat(rate), { rate, rate } };
            const size_t at = a.value.size();
            a.value.resize(at + sizeof ranged);
            std::memcpy(a.value.data() + at, &ranged, sizeof ranged);
        }
        return a;
    }
    default:
        return failure(kKovraHalUnknownPropertyError);
    }
}

Answer answerFor(KovraHalObjectID object, const KovraHalPropertyAddress& address, uint32_t qualifierSize,
    const void* qualifier)
{
    switch (object) {
    case kKovraHalObjectPlugIn:
        return plugInProperty(address, qualifierSize, qualifier);
    case kKovraHalObjectBox:
        return boxProperty(address);
    case kKovraHalObjectDevice:
        return deviceProperty(address);
    case kKovraHalObjectInputStream:
    case kKovraHalObjectOutputStream:
        return streamProperty(object, address);
    default:
        return failure(kKovraHalBadObjectError);
    }
}

void releaseMadeString(const KovraHalString* string)
{
    if (!string)
        return;
    std::free(const_cast<char*>(string->utf8));
    delete string;
}

// The counter report, made anew for every query; its receiver releases it.
KovraHalStringRef firmwareVersion()
{
    char buffer[512];
    std::snprintf(buffer, sizeof buffer,
        "1.0 write=%llu(f=%llu,t=%llu,sid=%llu) read=%llu(f=%llu,t=%llu,sid=%llu) other=%llu | asked: "
        "read=%llu "
        "write=%llu other=%llu | began: read=%llu write=%llu | start=%llu stop=%llu clients=%llu",
        (unsigned long long)load(gStat_WriteMixCalls), (unsigned long long)load(gStat_FramesWritten),
        (unsigned long long)load(gStat_LastWriteSampleTime),
        (unsigned long long)load(gStat_LastWriteStreamID), (unsigned long long)load(gStat_ReadInputCalls),
        (unsigned long long)load(gStat_FramesRead), (unsigned long long)load(gStat_LastReadSampleTime),
        (unsigned long long)load(gStat_LastReadStreamID), (unsigned long long)load(gStat_OtherOpCalls),
        (unsigned long long)load(gStat_WillDoAsk_ReadInput),
        (unsigned long long)load(gStat_WillDoAsk_WriteMix), (unsigned long long)load(gStat_WillDoAsk_Other),
        (unsigned long long)load(gStat_BeginIO_ReadInput), (unsigned long long)load(gStat_BeginIO_WriteMix),
        (unsigned long long)load(gStat_StartIOCalls), (unsigned long long)load(gStat_StopIOCalls),
        (unsigned long long)load(gStat_AddClientCalls));
    char* copy = strdup(buffer);
    if (!copy)
        return nullptr;
    return new KovraHalString { copy, &releaseMadeString };
}

void requestRateChange(double rate)
{
    double current;
    {
        Locked lock;
        current = gDevice_SampleRate;
    }
    const KovraHalHostInterface* host = gPlugIn_Host.load(std::memory_order_acquire);
    if (rate != current && host && host->RequestDeviceConfigurationChange)
        host->RequestDeviceConfigurationChange(host, kKovraHalObjectDevice, uint64_t(rate), nullptr);
}

void propertiesChanged(KovraHalObjectID object, std::initializer_list<uint32_t> selectors)
{
    const KovraHalHostInterface* host = gPlugIn_Host.load(std::memory_order_acquire);
    if (!host || !host->PropertiesChanged)
        return;
    KovraHalPropertyAddress addresses[2];
    uint32_t count = 0;
    for (uint32_t selector : selectors)
        addresses[count++] = { selector, kKovraHalScopeGlobal, kKovraHalElementMain };
    host->PropertiesChanged(host, object, count, addresses);
}

// ---- entry points

int32_t KovraAudio_QueryInterface(void* driver, KovraHalUUID interfaceID, void** outInterface)
{
    if (!isOurs(driver) || !outInterface)
        return kKovraHalBadObjectError;
    const KovraHalUUID unknown = KOVRA_HAL_IUNKNOWN_UUID;
    const KovraHalUUID driverInterface = KOVRA_HAL_DRIVER_INTERFACE_UUID;
    if (!sameUUID(interfaceID, unknown) && !sameUUID(interfaceID, driverInterface))
        return KOVRA_HAL_E_NOINTERFACE;
    {
        Locked lock;
        if (gPlugIn_RefCount != std::numeric_limits<uint32_t>::max())
            ++gPlugIn_RefCount;
    }
    *outInterface = driverRef();
    return kKovraHalNoError;
}

uint32_t KovraAudio_AddRef(void* driver)
{
    if (!isOurs(driver))
        return 0;
    Locked lock;
    if (gPlugIn_RefCount != std::numeric_limits<uint32_t>::max())
        ++gPlugIn_RefCount;
    return gPlugIn_RefCount;
}

uint32_t KovraAudio_Release(void* driver)
{
    if (!isOurs(driver))
        return 0;
    Locked lock;
    if (gPlugIn_RefCount > 0)
        --gPlugIn_RefCount;
    return gPlugIn_RefCount; // nothing is freed at 0
}

KovraHalStatus KovraAudio_Initialize(KovraHalDriverRef driver, const KovraHalHostInterface* host)
{
    if (!isOurs(driver))
        return kKovraHalBadObjectError;
    gPlugIn_Host.store(host, std::memory_order_release);
    Locked lock;
    computeTicksPerFrame();
    zeroRing();
    return kKovraHalNoError;
}

KovraHalStatus KovraAudio_CreateDevice(
    KovraHalDriverRef driver, const void*, const KovraHalClientInfo*, KovraHalObjectID*)
{
    return isOurs(driver) ? kKovraHalUnsupportedOperationError : kKovraHalBadObjectError;
}

KovraHalStatus KovraAudio_DestroyDevice(KovraHalDriverRef driver, KovraHalObjectID)
{
    return isOurs(driver) ? kKovraHalUnsupportedOperationError : kKovraHalBadObjectError;
}

KovraHalStatus KovraAudio_AddDeviceClient(
    KovraHalDriverRef driver, KovraHalObjectID device, const KovraHalClientInfo*)
{
    if (!isOurs(driver) || device != kKovraHalObjectDevice)
        return kKovraHalBadObjectError;
    bump(gStat_AddClientCalls);
    return kKovraHalNoError;
}

KovraHalStatus KovraAudio_RemoveDeviceClient(
    KovraHalDriverRef driver, KovraHalObjectID device, const KovraHalClientInfo*)
{
    return isOurs(driver) && device == kKovraHalObjectDevice ? kKovraHalNoError : kKovraHalBadObjectError;
}

KovraHalStatus KovraAudio_PerformDeviceConfigurationChange(
    KovraHalDriverRef driver, KovraHalObjectID device, uint64_t action, void*)
{
    if (!isOurs(driver) || device != kKovraHalObjectDevice)
        return kKovraHalBadObjectError;
    if (action != 44100 && action != 48000 && action != 88200 && action != 96000)
        return kKovraHalBadObjectError;
    Locked lock;
    gDevice_SampleRate = double(action);
    computeTicksPerFrame();
    zeroRing();
    return kKovraHalNoError;
}

KovraHalStatus KovraAudio_AbortDeviceConfigurationChange(
    KovraHalDriverRef driver, KovraHalObjectID device, uint64_t, void*)
{
    return isOurs(driver) && device == kKovraHalObjectDevice ? kKovraHalNoError : kKovraHalBadObjectError;
}

KovraHalStatus KovraAudio_GetPropertyDataSize(KovraHalDriverRef driver, KovraHalObjectID object, pid_t,
    const KovraHalPropertyAddress* address, uint32_t qualifierSize, const void* qualifier, uint32_t* outSize)
{
    if (!isOurs(driver) || object < kKovraHalObjectPlugIn || object > kKovraHalObjectOutputStream)
        return kKovraHalBadObjectError;
    if (!address || !outSize)
        return kKovraHalIllegalOperationError;
    const Answer answer = answerFor(object, *address, qualifierSize, qualifier);
    if (answer.status != kKovraHalNoError)
        return answer.status;
    *outSize = answer.size;
    return kKovraHalNoError;
}

KovraHalBoolean KovraAudio_HasProperty(
    KovraHalDriverRef driver, KovraHalObjectID object, pid_t client, const KovraHalPropertyAddress* address)
{
    if (!isOurs(driver) || object < kKovraHalObjectPlugIn || object > kKovraHalObjectOutputStream || !address)
        return 0;
    uint32_t size = 0;
    return KovraAudio_GetPropertyDataSize(driver, object, client, address, 0, nullptr, &size)
        == kKovraHalNoError;
}

KovraHalStatus KovraAudio_IsPropertySettable(KovraHalDriverRef driver, KovraHalObjectID object, pid_t,
    const KovraHalPropertyAddress* address, KovraHalBoolean* outSettable)
{
    if (!isOurs(driver) || object < kKovraHalObjectPlugIn || object > kKovraHalObjectOutputStream)
        return kKovraHalBadObjectError;
    if (!address || !outSettable)
        return kKovraHalIllegalOperationError;
    const uint32_t s = address->mSelector;
    *outSettable = s == kKovraHalBoxPropertyAcquired || s == kKovraHalDevicePropertyNominalSampleRate
        || s == kKovraHalStreamPropertyPhysicalFormat || s == kKovraHalStreamPropertyVirtualFormat;
    return kKovraHalNoError;
}

KovraHalStatus KovraAudio_GetPropertyData(KovraHalDriverRef driver, KovraHalObjectID object, pid_t,
    const KovraHalPropertyAddress* address, uint32_t qualifierSize, const void* qualifier, uint32_t dataSize,
    uint32_t* outSize, void* outData)
{
    if (!isOurs(driver) || object < kKovraHalObjectPlugIn || object > kKovraHalObjectOutputStream)
        return kKovraHalBadObjectError;
    if (!address || !outSize || !outData)
        return kKovraHalIllegalOperationError;
    const Answer answer = answerFor(object, *address, qualifierSize, qualifier);
    if (answer.status != kKovraHalNoError)
        return answer.status;
    if (answer.itemSize != 0) {
        const uint32_t fit
            = uint32_t(std::min<size_t>(dataSize / answer.itemSize, answer.value.size() / answer.itemSize));
        if (fit > 0) // an empty list has no bytes to copy from
            std::memcpy(outData, answer.value.data(), size_t(fit) * answer.itemSize);
        *outSize = fit * answer.itemSize;
        return kKovraHalNoError;
    }
    if (dataSize < answer.size)
        return kKovraHalBadPropertySizeError;
    if (answer.firmware) {
        const KovraHalStringRef made = firmwareVersion();
        std::memcpy(outData, &made, sizeof made);
    } else {
        std::memcpy(outData, answer.value.data(), answer.size);
    }
    *outSize = answer.size;
    return kKovraHalNoError;
}

KovraHalStatus KovraAudio_SetPropertyData(KovraHalDriverRef driver, KovraHalObjectID object, pid_t,
    const KovraHalPropertyAddress* address, uint32_t, const void*, uint32_t dataSize, const void* data)
{
    if (!isOurs(driver))
        return kKovraHalBadObjectError;
    if (!address)
        return kKovraHalIllegalOperationError;
    const uint32_t selector = address->mSelector;
    switch (object) {
    case kKovraHalObjectBox: {
        if (selector != kKovraHalBoxPropertyAcquired)
            return kKovraHalUnknownPropertyError;
        if (dataSize != 4 || !data)
            return kKovraHalBadPropertySizeError;
        uint32_t value;
        std::memcpy(&value, data, 4);
        bool changed;
        {
            Locked lock;
            changed = gBox_Acquired != (value != 0);
            gBox_Acquired = value != 0;
        }
        if (changed) {
            propertiesChanged(
                kKovraHalObjectBox, { kKovraHalBoxPropertyAcquired, kKovraHalBoxPropertyDeviceList });
            propertiesChanged(kKovraHalObjectPlugIn, { kKovraHalPlugInPropertyDeviceList });
        }
        return kKovraHalNoError;
    }
    case kKovraHalObjectDevice: {
        if (selector != kKovraHalDevicePropertyNominalSampleRate)
            return kKovraHalUnknownPropertyError;
        if (dataSize != 8 || !data)
            return kKovraHalBadPropertySizeError;
        double rate;
        std::memcpy(&rate, data, 8);
        if (!supportedRate(rate))
            return kKovraHalIllegalOperationError;
        requestRateChange(rate);
        return kKovraHalNoError;
    }
    case kKovraHalObjectInputStream:
    case kKovraHalObjectOutputStream: {
        if (selector == kKovraHalStreamPropertyVirtualFormat
            || selector == kKovraHalStreamPropertyPhysicalFormat) {
            if (dataSize != sizeof(KovraHalStreamBasicDescription) || !data)
                return kKovraHalBadPropertySizeError;
            KovraHalStreamBasicDescription format;
            std::memcpy(&format, data, sizeof format);
            if (format.mFormatID != kKovraHalFormatLinearPCM
                || !(format.mFormatFlags & kKovraHalFormatFlagIsFloat) || format.mBitsPerChannel != 32
                || format.mChannelsPerFrame != 2 || !supportedRate(format.mSampleRate))
                return kKovraHalUnsupportedFormatError;
            requestRateChange(format.mSampleRate);
            return kKovraHalNoError;
        }
        if (selector == kKovraHalStreamPropertyIsActive) {
            if (dataSize != 4 || !data)
                return kKovraHalBadPropertySizeError;
            uint32_t value;
            std::memcpy(&value, data, 4);
            bool changed;
            {
                Locked lock;
                bool& flag
                    = object == kKovraHalObjectInputStream ? gStream_Input_IsActive : gStream_Output_IsActive;
                changed = flag != (value != 0);
                flag = value != 0;
            }
            if (changed)
                propertiesChanged(object, { kKovraHalStreamPropertyIsActive });
            return kKovraHalNoError;
        }
        return kKovraHalUnknownPropertyError;
    }
    default:
        return kKovraHalBadObjectError;
    }
}

KovraHalStatus KovraAudio_StartIO(KovraHalDriverRef driver, KovraHalObjectID device, uint32_t)
{
    if (!isOurs(driver) || device != kKovraHalObjectDevice)
        return kKovraHalBadObjectError;
    bump(gStat_StartIOCalls);
    Locked lock;
    if (gDevice_IORunningCount == 0) {
        gDevice_IORunningCount = 1;
        gDevice_NumberTimeStamps = 0;
        gDevice_AnchorHostTime = hostTimeNow();
        zeroRing();
    } else {
        ++gDevice_IORunningCount;
    }
    return kKovraHalNoError;
}

KovraHalStatus KovraAudio_StopIO(KovraHalDriverRef driver, KovraHalObjectID device, uint32_t)
{
    if (!isOurs(driver) || device != kKovraHalObjectDevice)
        return kKovraHalBadObjectError;
    bump(gStat_StopIOCalls);
    Locked lock;
    if (gDevice_IORunningCount > 0) {
        if (--gDevice_IORunningCount == 0)
            zeroRing();
    } else {
        zeroRing();
    }
    return kKovraHalNoError;
}

KovraHalStatus KovraAudio_GetZeroTimeStamp(KovraHalDriverRef driver, KovraHalObjectID device, uint32_t,
    double* outSampleTime, uint64_t* outHostTime, uint64_t* outSeed)
{
    if (!isOurs(driver) || device != kKovraHalObjectDevice)
        return kKovraHalBadObjectError;
    Locked lock;
    const uint64_t now = hostTimeNow();
    const double period = gDevice_HostTicksPerFrame * double(kRingFrames);
    const uint64_t next = gDevice_NumberTimeStamps + 1;
    if (now - gDevice_AnchorHostTime >= uint64_t(double(next) * period))
        gDevice_NumberTimeStamps = next; // at most one period per call
    const uint64_t count = gDevice_NumberTimeStamps;
    if (outSampleTime)
        *outSampleTime = double(count) * double(kRingFrames);
    if (outHostTime)
        *outHostTime = gDevice_AnchorHostTime + uint64_t(double(count) * period);
    if (outSeed)
        *outSeed = 1;
    return kKovraHalNoError;
}

KovraHalStatus KovraAudio_WillDoIOOperation(KovraHalDriverRef driver, KovraHalObjectID device, uint32_t,
    uint32_t operation, KovraHalBoolean* outWillDo, KovraHalBoolean* outWillDoInPlace)
{
    if (!isOurs(driver) || device != kKovraHalObjectDevice)
        return kKovraHalBadObjectError;
    bool willDo = false;
    if (operation == kKovraHalIOOperationReadInput) {
        bump(gStat_WillDoAsk_ReadInput);
        willDo = true;
    } else if (operation == kKovraHalIOOperationWriteMix) {
        bump(gStat_WillDoAsk_WriteMix);
        willDo = true;
    } else {
        bump(gStat_WillDoAsk_Other);
    }
    if (outWillDo)
        *outWillDo = willDo;
    if (outWillDoInPlace)
        *outWillDoInPlace = 1;
    return kKovraHalNoError;
}

KovraHalStatus KovraAudio_BeginIOOperation(KovraHalDriverRef driver, KovraHalObjectID device, uint32_t,
    uint32_t operation, uint32_t, const KovraHalIOCycleInfo*)
{
    if (!isOurs(driver) || device != kKovraHalObjectDevice)
        return kKovraHalBadObjectError;
    if (operation == kKovraHalIOOperationReadInput)
        bump(gStat_BeginIO_ReadInput);
    else if (operation == kKovraHalIOOperationWriteMix)
        bump(gStat_BeginIO_WriteMix);
    return kKovraHalNoError;
}

KovraHalStatus KovraAudio_DoIOOperation(KovraHalDriverRef driver, KovraHalObjectID device,
    KovraHalObjectID stream, uint32_t, uint32_t operation, uint32_t frames, const KovraHalIOCycleInfo* cycle,
    void* mainBuffer, void*)
{
    if (!isOurs(driver) || device != kKovraHalObjectDevice)
        return kKovraHalBadObjectError;
    if (!cycle || !mainBuffer)
        return kKovraHalNoError;
    auto* bytes = static_cast<unsigned char*>(mainBuffer);
    if (operation == kKovraHalIOOperationWriteMix) {
        bump(gStat_WriteMixCalls);
        gStat_LastWriteStreamID.store(stream, std::memory_order_relaxed);
        bump(gStat_FramesWritten, frames);
        const uint64_t t = frameNumber(cycle->mOutputTime.mSampleTime);
        gStat_LastWriteSampleTime.store(t, std::memory_order_relaxed);
        for (uint32_t i = 0; i < frames; ++i) {
            uint64_t frame;
            std::memcpy(&frame, bytes + size_t(i) * 8, 8);
            gRing[(t + i) & (kRingFrames - 1)].store(frame, std::memory_order_relaxed);
        }
    } else if (operation == kKovraHalIOOperationReadInput) {
        bump(gStat_ReadInputCalls);
        gStat_LastReadStreamID.store(stream, std::memory_order_relaxed);
        bump(gStat_FramesRead, frames);
        const uint64_t t = frameNumber(cycle->mInputTime.mSampleTime);
        gStat_LastReadSampleTime.store(t, std::memory_order_relaxed);
        for (uint32_t i = 0; i < frames; ++i) {
            const uint64_t frame = gRing[(t + i) & (kRingFrames - 1)].load(std::memory_order_relaxed);
            std::memcpy(bytes + size_t(i) * 8, &frame, 8);
        }
    } else {
        bump(gStat_OtherOpCalls);
    }
    return kKovraHalNoError;
}

KovraHalStatus KovraAudio_EndIOOperation(KovraHalDriverRef driver, KovraHalObjectID device, uint32_t,
    uint32_t, uint32_t, const KovraHalIOCycleInfo*)
{
    return isOurs(driver) && device == kKovraHalObjectDevice ? kKovraHalNoError : kKovraHalBadObjectError;
}

const KovraHalDriverInterface gAudioServerPlugInDriverInterface = {
    nullptr,
    KovraAudio_QueryInterface,
    KovraAudio_AddRef,
    KovraAudio_Release,
    KovraAudio_Initialize,
    KovraAudio_CreateDevice,
    KovraAudio_DestroyDevice,
    KovraAudio_AddDeviceClient,
    KovraAudio_RemoveDeviceClient,
    KovraAudio_PerformDeviceConfigurationChange,
    KovraAudio_AbortDeviceConfigurationChange,
    KovraAudio_HasProperty,
    KovraAudio_IsPropertySettable,
    KovraAudio_GetPropertyDataSize,
    KovraAudio_GetPropertyData,
    KovraAudio_SetPropertyData,
    KovraAudio_StartIO,
    KovraAudio_StopIO,
    KovraAudio_GetZeroTimeStamp,
    KovraAudio_WillDoIOOperation,
    KovraAudio_BeginIOOperation,
    KovraAudio_DoIOOperation,
    KovraAudio_EndIOOperation,
};

} // namespace

extern "C" __attribute__((visibility("default"))) void* KovraMicPlugin_Create(
    void*, const KovraHalUUID* requestedType)
{
    const KovraHalUUID pluginType = KOVRA_HAL_PLUGIN_TYPE_UUID;
    if (!requestedType || !sameUUID(*requestedType, pluginType))
        return nullptr;
    return driverRef();
}
