/* The binary interface between an audio server and the "Kovra Mic" plug-in: object ids, classes,
 * four-character property selectors, status codes, the value structures and the two function
 * tables (the plug-in's driver interface and the server's host interface). Plain C, so any host can
 * load the plug-in with dlopen and call KovraMicPlugin_Create. */
#ifndef KOVRA_HAL_H
#define KOVRA_HAL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t KovraHalStatus;
typedef uint32_t KovraHalObjectID;
typedef uint8_t KovraHalBoolean;

#define KOVRA_HAL_FOURCC(a, b, c, d)                                                                         \
    ((uint32_t)(uint8_t)(a) << 24 | (uint32_t)(uint8_t)(b) << 16 | (uint32_t)(uint8_t)(c) << 8               \
        | (uint32_t)(uint8_t)(d))

/* Status codes. */
enum {
    kKovraHalNoError = 0,
    kKovraHalBadObjectError = KOVRA_HAL_FOURCC('!', 'o', 'b', 'j'),
    kKovraHalIllegalOperationError = KOVRA_HAL_FOURCC('n', 'o', 'p', 'e'),
    kKovraHalUnsupportedOperationError = KOVRA_HAL_FOURCC('u', 'n', 'o', 'p'),
    kKovraHalUnknownPropertyError = KOVRA_HAL_FOURCC('w', 'h', 'o', '?'),
    kKovraHalBadPropertySizeError = KOVRA_HAL_FOURCC('!', 's', 'i', 'z'),
    kKovraHalUnsupportedFormatError = KOVRA_HAL_FOURCC('!', 'd', 'a', 't')
};
#define KOVRA_HAL_E_NOINTERFACE ((int32_t)0x80000004)

/* The fixed objects of the plug-in. */
enum {
    kKovraHalObjectUnknown = 0,
    kKovraHalObjectPlugIn = 1,
    kKovraHalObjectBox = 2,
    kKovraHalObjectDevice = 3,
    kKovraHalObjectInputStream = 4,
    kKovraHalObjectOutputStream = 5
};

/* Classes. */
enum {
    kKovraHalObjectClassID = KOVRA_HAL_FOURCC('a', 'o', 'b', 'j'),
    kKovraHalPlugInClassID = KOVRA_HAL_FOURCC('a', 'p', 'l', 'g'),
    kKovraHalBoxClassID = KOVRA_HAL_FOURCC('a', 'b', 'o', 'x'),
    kKovraHalDeviceClassID = KOVRA_HAL_FOURCC('a', 'd', 'e', 'v'),
    kKovraHalStreamClassID = KOVRA_HAL_FOURCC('a', 's', 't', 'r')
};

/* Scopes and the main element. */
enum {
    kKovraHalScopeGlobal = KOVRA_HAL_FOURCC('g', 'l', 'o', 'b'),
    kKovraHalScopeInput = KOVRA_HAL_FOURCC('i', 'n', 'p', 't'),
    kKovraHalScopeOutput = KOVRA_HAL_FOURCC('o', 'u', 't', 'p'),
    kKovraHalElementMain = 0
};

/* Property selectors. */
enum {
    kKovraHalPropertyBaseClass = KOVRA_HAL_FOURCC('b', 'c', 'l', 's'),
    kKovraHalPropertyClass = KOVRA_HAL_FOURCC('c', 'l', 'a', 's'),
    kKovraHalPropertyOwner = KOVRA_HAL_FOURCC('s', 't', 'd', 'v'),
    kKovraHalPropertyName = KOVRA_HAL_FOURCC('l', 'n', 'a', 'm'),
    kKovraHalPropertyModelName = KOVRA_HAL_FOURCC('l', 'm', 'o', 'd'),
    kKovraHalPropertyManufacturer = KOVRA_HAL_FOURCC('l', 'm', 'a', 'k'),
    kKovraHalPropertyOwnedObjects = KOVRA_HAL_FOURCC('o', 'w', 'n', 'd'),
    kKovraHalPropertyIdentify = KOVRA_HAL_FOURCC('i', 'd', 'e', 'n'),
    kKovraHalPropertySerialNumber = KOVRA_HAL_FOURCC('s', 'n', 'u', 'm'),
    kKovraHalPropertyFirmwareVersion = KOVRA_HAL_FOURCC('f', 'w', 'v', 'n'),
    kKovraHalPropertyControlList = KOVRA_HAL_FOURCC('c', 't', 'r', 'l'),
    kKovraHalPlugInPropertyBoxList = KOVRA_HAL_FOURCC('b', 'o', 'x', '#'),
    kKovraHalPlugInPropertyDeviceList = KOVRA_HAL_FOURCC('d', 'e', 'v', '#'),
    kKovraHalPlugInPropertyTranslateUIDToBox = KOVRA_HAL_FOURCC('u', 'i', 'd', 'b'),
    kKovraHalPlugInPropertyTranslateUIDToDevice = KOVRA_HAL_FOURCC('u', 'i', 'd', 'd'),
    kKovraHalPlugInPropertyResourceBundle = KOVRA_HAL_FOURCC('r', 's', 'r', 'c'),
    kKovraHalBoxPropertyBoxUID = KOVRA_HAL_FOURCC('b', 'u', 'i', 'd'),
    kKovraHalBoxPropertyHasAudio = KOVRA_HAL_FOURCC('b', 'h', 'a', 'u'),
    kKovraHalBoxPropertyHasVideo = KOVRA_HAL_FOURCC('b', 'h', 'v', 'i'),
    kKovraHalBoxPropertyHasMIDI = KOVRA_HAL_FOURCC('b', 'h', 'm', 'i'),
    kKovraHalBoxPropertyIsProtected = KOVRA_HAL_FOURCC('b', 'p', 'r', 'o'),
    kKovraHalBoxPropertyAcquired = KOVRA_HAL_FOURCC('b', 'x', 'o', 'n'),
    kKovraHalBoxPropertyDeviceList = KOVRA_HAL_FOURCC('b', 'd', 'v', '#'),
    kKovraHalDevicePropertyDeviceUID = KOVRA_HAL_FOURCC('u', 'i', 'd', ' '),
    kKovraHalDevicePropertyModelUID = KOVRA_HAL_FOURCC('m', 'u', 'i', 'd'),
    kKovraHalDevicePropertyTransportType = KOVRA_HAL_FOURCC('t', 'r', 'a', 'n'),
    kKovraHalDevicePropertyClockDomain = KOVRA_HAL_FOURCC('c', 'l', 'k', 'd'),
    kKovraHalDevicePropertyDeviceIsAlive = KOVRA_HAL_FOURCC('l', 'i', 'v', 'n'),
    kKovraHalDevicePropertyDeviceIsRunning = KOVRA_HAL_FOURCC('g', 'o', 'i', 'n'),
    kKovraHalDevicePropertyDeviceCanBeDefaultDevice = KOVRA_HAL_FOURCC('d', 'f', 'l', 't'),
    kKovraHalDevicePropertyDeviceCanBeDefaultSystemDevice = KOVRA_HAL_FOURCC('s', 'f', 'l', 't'),
    kKovraHalDevicePropertyLatency = KOVRA_HAL_FOURCC('l', 't', 'n', 'c'),
    kKovraHalDevicePropertySafetyOffset = KOVRA_HAL_FOURCC('s', 'a', 'f', 't'),
    kKovraHalDevicePropertyStreams = KOVRA_HAL_FOURCC('s', 't', 'm', '#'),
    kKovraHalDevicePropertyNominalSampleRate = KOVRA_HAL_FOURCC('n', 's', 'r', 't'),
    kKovraHalDevicePropertyAvailableNominalSampleRates = KOVRA_HAL_FOURCC('n', 's', 'r', '#'),
    kKovraHalDevicePropertyIsHidden = KOVRA_HAL_FOURCC('h', 'i', 'd', 'n'),
    kKovraHalDevicePropertyZeroTimeStampPeriod = KOVRA_HAL_FOURCC('r', 'i', 'n', 'g'),
    kKovraHalDevicePropertyPreferredChannelsForStereo = KOVRA_HAL_FOURCC('d', 'c', 'h', '2'),
    kKovraHalDevicePropertyPreferredChannelLayout = KOVRA_HAL_FOURCC('s', 'r', 'n', 'd'),
    kKovraHalDevicePropertyDiagnostics = KOVRA_HAL_FOURCC('K', 'v', 'r', 'D'),
    kKovraHalStreamPropertyIsActive = KOVRA_HAL_FOURCC('s', 'a', 'c', 't'),
    kKovraHalStreamPropertyDirection = KOVRA_HAL_FOURCC('s', 'd', 'i', 'r'),
    kKovraHalStreamPropertyTerminalType = KOVRA_HAL_FOURCC('t', 'e', 'r', 'm'),
    kKovraHalStreamPropertyStartingChannel = KOVRA_HAL_FOURCC('s', 'c', 'h', 'n'),
    kKovraHalStreamPropertyLatency = KOVRA_HAL_FOURCC('l', 't', 'n', 'c'),
    kKovraHalStreamPropertyVirtualFormat = KOVRA_HAL_FOURCC('s', 'f', 'm', 't'),
    kKovraHalStreamPropertyPhysicalFormat = KOVRA_HAL_FOURCC('p', 'f', 't', ' '),
    kKovraHalStreamPropertyAvailableVirtualFormats = KOVRA_HAL_FOURCC('s', 'f', 'm', 'a'),
    kKovraHalStreamPropertyAvailablePhysicalFormats = KOVRA_HAL_FOURCC('p', 'f', 't', 'a')
};

/* Property values. */
enum {
    kKovraHalTransportTypeVirtual = KOVRA_HAL_FOURCC('v', 'i', 'r', 't'),
    kKovraHalTerminalTypeMicrophone = KOVRA_HAL_FOURCC('m', 'i', 'c', 'r'),
    kKovraHalTerminalTypeSpeaker = KOVRA_HAL_FOURCC('s', 'p', 'k', 'r'),
    kKovraHalFormatLinearPCM = KOVRA_HAL_FOURCC('l', 'p', 'c', 'm'),
    kKovraHalFormatFlagIsFloat = 1,
    kKovraHalFormatFlagIsPacked = 8,
    kKovraHalChannelLayoutTagUseChannelDescriptions = 0
};

/* I/O operations. */
enum {
    kKovraHalIOOperationReadInput = KOVRA_HAL_FOURCC('r', 'e', 'a', 'd'),
    kKovraHalIOOperationWriteMix = KOVRA_HAL_FOURCC('r', 'i', 't', 'e'),
    kKovraHalIOOperationMixOutput = KOVRA_HAL_FOURCC('m', 'i', 'x', 'o'),
    kKovraHalIOOperationProcessOutput = KOVRA_HAL_FOURCC('p', 'r', 'o', 'o')
};

typedef struct KovraHalPropertyAddress {
    uint32_t mSelector;
    uint32_t mScope;
    uint32_t mElement;
} KovraHalPropertyAddress;

/* 40 bytes. */
typedef struct KovraHalStreamBasicDescription {
    double mSampleRate;
    uint32_t mFormatID;
    uint32_t mFormatFlags;
    uint32_t mBytesPerPacket;
    uint32_t mFramesPerPacket;
    uint32_t mBytesPerFrame;
    uint32_t mChannelsPerFrame;
    uint32_t mBitsPerChannel;
    uint32_t mReserved;
} KovraHalStreamBasicDescription;

/* 16 bytes. */
typedef struct KovraHalValueRange {
    double mMinimum;
    double mMaximum;
} KovraHalValueRange;

/* 56 bytes. */
typedef struct KovraHalStreamRangedDescription {
    KovraHalStreamBasicDescription mFormat;
    KovraHalValueRange mSampleRateRange;
} KovraHalStreamRangedDescription;

/* 20 bytes. */
typedef struct KovraHalChannelDescription {
    uint32_t mChannelLabel;
    uint32_t mChannelFlags;
    float mCoordinates[3];
} KovraHalChannelDescription;

/* 52 bytes: the layout of two described channels. */
typedef struct KovraHalStereoChannelLayout {
    uint32_t mChannelLayoutTag;
    uint32_t mChannelBitmap;
    uint32_t mNumberChannelDescriptions;
    KovraHalChannelDescription mChannelDescriptions[2];
} KovraHalStereoChannelLayout;

typedef struct KovraHalTimeStamp {
    double mSampleTime;
    uint64_t mHostTime;
    double mRateScalar;
    uint32_t mFlags;
    uint32_t mReserved;
} KovraHalTimeStamp;

typedef struct KovraHalIOCycleInfo {
    uint64_t mIOCycleCounter;
    uint32_t mNominalIOBufferFrameSize;
    uint32_t mReserved;
    KovraHalTimeStamp mInputTime;
    KovraHalTimeStamp mOutputTime;
    KovraHalTimeStamp mCurrentTime;
} KovraHalIOCycleInfo;

/* A string value: pointer-sized, as the property sizes of text values say (8). A string made for
 * one query carries a release function, which its receiver calls once; constants have none. */
typedef struct KovraHalString {
    const char* utf8;
    void (*release)(const struct KovraHalString* string);
} KovraHalString;
typedef const KovraHalString* KovraHalStringRef;

static inline void KovraHalStringRelease(KovraHalStringRef string)
{
    if (string && string->release)
        string->release(string);
}

typedef struct KovraHalUUID {
    uint8_t bytes[16];
} KovraHalUUID;

/* 443ABAB8-E7B3-491A-B985-BEB9187030DB: the type of an audio server plug-in. */
#define KOVRA_HAL_PLUGIN_TYPE_UUID                                                                           \
    {                                                                                                        \
        {                                                                                                    \
            0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB   \
        }                                                                                                    \
    }
/* EEA5773D-CC43-49F1-8E00-8F96E7D23B17: the driver interface. */
#define KOVRA_HAL_DRIVER_INTERFACE_UUID                                                                      \
    {                                                                                                        \
        {                                                                                                    \
            0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17   \
        }                                                                                                    \
    }
/* 00000000-0000-0000-C000-000000000046: the base interface. */
#define KOVRA_HAL_IUNKNOWN_UUID                                                                              \
    {                                                                                                        \
        {                                                                                                    \
            0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46                                             \
        }                                                                                                    \
    }

typedef struct KovraHalClientInfo {
    uint32_t mClientID;
    pid_t mProcessID;
} KovraHalClientInfo;

struct KovraHalHostInterface;
typedef struct KovraHalHostInterface KovraHalHostInterface;

/* What the audio server offers the plug-in. HostTime is the server's clock in nanoseconds (null:
 * the plug-in reads CLOCK_MONOTONIC itself). */
struct KovraHalHostInterface {
    KovraHalStatus (*PropertiesChanged)(const KovraHalHostInterface* host, KovraHalObjectID object,
        uint32_t count, const KovraHalPropertyAddress* addresses);
    KovraHalStatus (*RequestDeviceConfigurationChange)(
        const KovraHalHostInterface* host, KovraHalObjectID device, uint64_t action, void* info);
    uint64_t (*HostTime)(const KovraHalHostInterface* host);
};

struct KovraHalDriverInterface;
typedef struct KovraHalDriverInterface* const* KovraHalDriverRef;

/* The plug-in's entry points, in slot order after the reserved slot. */
typedef struct KovraHalDriverInterface {
    void* _reserved;
    int32_t (*QueryInterface)(void* driver, KovraHalUUID interfaceID, void** outInterface);
    uint32_t (*AddRef)(void* driver);
    uint32_t (*Release)(void* driver);
    KovraHalStatus (*Initialize)(KovraHalDriverRef driver, const KovraHalHostInterface* host);
    KovraHalStatus (*CreateDevice)(KovraHalDriverRef driver, const void* description,
        const KovraHalClientInfo* client, KovraHalObjectID* outDevice);
    KovraHalStatus (*DestroyDevice)(KovraHalDriverRef driver, KovraHalObjectID device);
    KovraHalStatus (*AddDeviceClient)(
        KovraHalDriverRef driver, KovraHalObjectID device, const KovraHalClientInfo* client);
    KovraHalStatus (*RemoveDeviceClient)(
        KovraHalDriverRef driver, KovraHalObjectID device, const KovraHalClientInfo* client);
    KovraHalStatus (*PerformDeviceConfigurationChange)(
        KovraHalDriverRef driver, KovraHalObjectID device, uint64_t action, void* info);
    KovraHalStatus (*AbortDeviceConfigurationChange)(
        KovraHalDriverRef driver, KovraHalObjectID device, uint64_t action, void* info);
    KovraHalBoolean (*HasProperty)(KovraHalDriverRef driver, KovraHalObjectID object, pid_t client,
        const KovraHalPropertyAddress* address);
    KovraHalStatus (*IsPropertySettable)(KovraHalDriverRef driver, KovraHalObjectID object, pid_t client,
        const KovraHalPropertyAddress* address, KovraHalBoolean* outSettable);
    KovraHalStatus (*GetPropertyDataSize)(KovraHalDriverRef driver, KovraHalObjectID object, pid_t client,
        const KovraHalPropertyAddress* address, uint32_t qualifierSize, const void* qualifier,
        uint32_t* outSize);
    KovraHalStatus (*GetPropertyData)(KovraHalDriverRef driver, KovraHalObjectID object, pid_t client,
        const KovraHalPropertyAddress* address, uint32_t qualifierSize, const void* qualifier,
        uint32_t dataSize, uint32_t* outSize, void* outData);
    KovraHalStatus (*SetPropertyData)(KovraHalDriverRef driver, KovraHalObjectID object, pid_t client,
        const KovraHalPropertyAddress* address, uint32_t qualifierSize, const void* qualifier,
        uint32_t dataSize, const void* data);
    KovraHalStatus (*StartIO)(KovraHalDriverRef driver, KovraHalObjectID device, uint32_t client);
    KovraHalStatus (*StopIO)(KovraHalDriverRef driver, KovraHalObjectID device, uint32_t client);
    KovraHalStatus (*GetZeroTimeStamp)(KovraHalDriverRef driver, KovraHalObjectID device, uint32_t client,
        double* outSampleTime, uint64_t* outHostTime, uint64_t* outSeed);
    KovraHalStatus (*WillDoIOOperation)(KovraHalDriverRef driver, KovraHalObjectID device, uint32_t client,
        uint32_t operation, KovraHalBoolean* outWillDo, KovraHalBoolean* outWillDoInPlace);
    KovraHalStatus (*BeginIOOperation)(KovraHalDriverRef driver, KovraHalObjectID device, uint32_t client,
        uint32_t operation, uint32_t frames, const KovraHalIOCycleInfo* cycle);
    KovraHalStatus (*DoIOOperation)(KovraHalDriverRef driver, KovraHalObjectID device,
        KovraHalObjectID stream, uint32_t client, uint32_t operation, uint32_t frames,
        const KovraHalIOCycleInfo* cycle, void* mainBuffer, void* secondaryBuffer);
    KovraHalStatus (*EndIOOperation)(KovraHalDriverRef driver, KovraHalObjectID device, uint32_t client,
        uint32_t operation, uint32_t frames, const KovraHalIOCycleInfo* cycle);
} KovraHalDriverInterface;

/* The factory, the plug-in's one exported symbol: the driver reference when `requestedType` is the
 * plug-in type, else null. */
typedef void* (*KovraMicPluginFactory)(void* allocator, const KovraHalUUID* requestedType);
#define KOVRA_MIC_PLUGIN_FACTORY_NAME "KovraMicPlugin_Create"

#ifdef __cplusplus
}
#endif

#endif
