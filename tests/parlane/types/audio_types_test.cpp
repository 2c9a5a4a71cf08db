#include "parlane/types/audio_options.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace parlane;

TEST(AudioEncodingTest, PresetsAndOrder)
{
    std::vector<std::int64_t> rates;
    for (const auto& preset : AudioEncoding::presets()) {
        rates.push_back(preset.maxBitrate());
    }
    EXPECT_EQ(rates, (std::vector<std::int64_t> { 12'000, 24'000, 48'000, 64'000, 96'000, 128'000 }));
    auto sorted = AudioEncoding::presets();
    std::reverse(sorted.begin(), sorted.end());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, AudioEncoding::presets());

    const AudioEncoding plain(48'000);
    const AudioEncoding prioritised(48'000, Priority::low);
    EXPECT_EQ(AudioEncoding::presetMusic(), plain);
    EXPECT_NE(AudioEncoding::presetMusic(), prioritised);
    EXPECT_FALSE(plain < prioritised);
    EXPECT_FALSE(prioritised < plain);
}

TEST(AudioProcessingTest, ModeCodesBothWays)
{
    EXPECT_EQ(toRTCCode(EchoCancellationMode::platform), 1);
    EXPECT_EQ(toRTCCode(NoiseSuppressionMode::software), 2);
    EXPECT_EQ(toRTCCode(HighpassFilterMode::software), 2);
    EXPECT_EQ(toRTCCode(HighpassFilterMode::automatic), 0);
    EXPECT_EQ(audioProcessingModeFromRTC<AutoGainControlMode>(1), AutoGainControlMode::platform);
    EXPECT_EQ(audioProcessingModeFromRTC<AutoGainControlMode>(9), AutoGainControlMode::automatic);
    EXPECT_EQ(audioProcessingModeFromRTC<HighpassFilterMode>(1), HighpassFilterMode::automatic);
    EXPECT_EQ(audioProcessingModeFromRTC<HighpassFilterMode>(2), HighpassFilterMode::software);

    EXPECT_EQ(toRTCType(AudioProcessingOptions::noProcessing()), RTCAudioProcessingOptions {});
    AudioProcessingOptions options;
    options.highpassFilter = true;
    options.highpassFilterMode = HighpassFilterMode::software;
    options.noiseSuppression = true;
    options.noiseSuppressionMode = NoiseSuppressionMode::platform;
    const auto rtc = toRTCType(options);
    EXPECT_EQ(rtc.highPassFilter, (RTCAudioProcessingComponentOptions { true, 2 }));
    EXPECT_EQ(rtc.noiseSuppression, (RTCAudioProcessingComponentOptions { true, 1 }));
    EXPECT_EQ(rtc.echoCancellation, (RTCAudioProcessingComponentOptions { false, 0 }));
}

TEST(AudioProcessingTest, ResultCodesAndErrorText)
{
    EXPECT_EQ(audioProcessingResultFromRTC(0, ""), AudioProcessingOptionsResult::applied);
    EXPECT_EQ(audioProcessingResultFromRTC(1, "x"), AudioProcessingOptionsResult::stored);
    using Code = AudioProcessingOptionsError::Code;
    struct Row {
        int code;
        Code expected;
        const char* message;
        const char* description;
    };
    const Row rows[] = {
        { 2, Code::invalidState, "", "Failed to set audio processing options: invalidState" },
        { 3, Code::invalidCombination, "aec needs ns",
            "Failed to set audio processing options: invalidCombination: aec needs ns" },
        { 4, Code::platformUnavailable, "", "Failed to set audio processing options: platformUnavailable" },
        { 7, Code::applyFailed, "boom", "Failed to set audio processing options: applyFailed: boom" },
        { -1, Code::applyFailed, "", "Failed to set audio processing options: applyFailed" },
    };
    for (const auto& row : rows) {
        try {
            audioProcessingResultFromRTC(row.code, row.message);
            ADD_FAILURE() << "code " << row.code << " did not fail";
        } catch (const AudioProcessingOptionsError& error) {
            EXPECT_EQ(error.code(), row.expected);
            EXPECT_EQ(error.message(), row.message);
            EXPECT_EQ(error.description(), row.description);
        }
    }
}

TEST(AudioProcessingTest, StateConversions)
{
    RTCAudioProcessingState rtc;
    rtc.highPassFilter = { true, true, 1, true, false, false, true, true, 9 };
    rtc.echoCancellation = { false, false, 0, false, false, true, true, false, 4 };
    const auto state = toParlaneType(rtc);
    ASSERT_TRUE(state.highpassFilter.requested);
    EXPECT_EQ(state.highpassFilter.requested->mode, HighpassFilterMode::automatic);
    EXPECT_TRUE(state.highpassFilter.requested->isEnabled);
    EXPECT_EQ(state.highpassFilter.platform, std::nullopt); // not available, whatever its flags say
    EXPECT_EQ(state.highpassFilter.effective, AudioProcessingImplementation::unknown);
    EXPECT_EQ(state.highpassFilter.software, (AudioProcessingPathState { true, false }));
    EXPECT_EQ(state.echoCancellation.requested, std::nullopt);
    EXPECT_EQ(state.echoCancellation.platform, (AudioProcessingPathState { true, false }));
    EXPECT_EQ(state.echoCancellation.effective, AudioProcessingImplementation::softwareAndPlatform);
    EXPECT_EQ(description(AudioProcessingImplementation::softwareAndPlatform), "Software + Platform");

    RTCPlatformAudioProcessingState platform;
    platform.topology = 5;
    platform.isVoiceProcessingBypassedActive = true;
    platform.noiseSuppression = { true, true, false };
    auto platformState = toParlaneType(platform);
    EXPECT_EQ(platformState.topology, PlatformVoiceProcessingTopology::independent);
    EXPECT_EQ(platformState.voiceProcessingBypassed, (PlatformVoiceProcessingFlagState { false, true }));
    EXPECT_EQ(platformState.noiseSuppression, (PlatformVoiceProcessingComponentState { true, true, false }));
    platform.topology = 1;
    EXPECT_EQ(toParlaneType(platform).topology,
        PlatformVoiceProcessingTopology::echoCancellationAndNoiseSuppressionCoupled);
    EXPECT_EQ(platformVoiceProcessingTopologyFromRaw(2), std::nullopt);
}

TEST(AudioTypesTest, DuckingLevelsAndAvailability)
{
    EXPECT_EQ(audioDuckingLevelFromRaw(4), std::nullopt);
    EXPECT_EQ(audioDuckingLevelFromRaw(3), AudioDuckingLevel::max);
    EXPECT_EQ(audioDuckingLevelFromModule(4), AudioDuckingLevel::defaultLevel);
    EXPECT_EQ(audioDuckingLevelFromModule(2), AudioDuckingLevel::mid);
    EXPECT_EQ(AudioEngineAvailability::none(), (AudioEngineAvailability { false, false }));
    EXPECT_EQ(AudioEngineAvailability::defaultAvailability(), AudioEngineAvailability {});
}

TEST(AudioOptionsTest, CaptureFeaturesAndEquality)
{
    using F = zadivur::AudioTrackFeature;
    EXPECT_EQ(AudioCaptureOptions().toFeatures(),
        (std::set<F> {
            zadivur::TF_ECHO_CANCELLATION, zadivur::TF_NOISE_SUPPRESSION, zadivur::TF_AUTO_GAIN_CONTROL }));
    EXPECT_TRUE(AudioCaptureOptions::noProcessing().toFeatures().empty());
    EXPECT_EQ(AudioCaptureOptions(false, true, false, true, true).toFeatures(),
        (std::set<F> { zadivur::TF_AUTO_GAIN_CONTROL }));

    AudioCaptureOptions typing;
    typing.typingNoiseDetection = true;
    EXPECT_NE(typing, AudioCaptureOptions());
    AudioCaptureOptions highpass;
    highpass.highpassFilterMode = HighpassFilterMode::software;
    EXPECT_NE(highpass, AudioCaptureOptions());
    EXPECT_NE(highpass.hash(), AudioCaptureOptions().hash());

    const auto processing = AudioCaptureOptions(true, true, true, true, false).audioProcessing();
    EXPECT_EQ(processing, (AudioProcessingOptions { true, true, true, true }));
}

TEST(AudioOptionsTest, PublishFeaturesAndPreconnect)
{
    using F = zadivur::AudioTrackFeature;
    const AudioPublishOptions defaults;
    EXPECT_TRUE(defaults.toFeatures().empty());
    AudioPublishOptions noDtx;
    noDtx.dtx = false;
    EXPECT_EQ(noDtx.toFeatures(), (std::set<F> { zadivur::TF_NO_DTX }));

    AudioPublishOptions named;
    named.name = "mic";
    named.encoding = AudioEncoding::presetSpeech();
    named.red = false;
    const auto pre = named.withPreconnect(true);
    EXPECT_EQ(pre.toFeatures(), (std::set<F> { zadivur::TF_PRECONNECT_BUFFER }));
    EXPECT_EQ(pre.name, named.name);
    EXPECT_EQ(pre.encoding, named.encoding);
    EXPECT_FALSE(pre.red);
    EXPECT_EQ(pre.withPreconnect(false), named);

    AudioPublishOptions a;
    a.encoding = AudioEncoding(24'000, Priority::high);
    AudioPublishOptions b;
    b.encoding = AudioEncoding(24'000, Priority::high);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_NE(a, AudioPublishOptions());
}
