#include "app/viewer/bar/microphone_source.h"
#include "engine/control/sound_verb.h"
#include "support/temp_home.h"

#include <QDir>
#include <QTest>
#include <gtest/gtest.h>

#include <stdexcept>

namespace kovra {
namespace {

class MicrophoneSourceTest : public testing::Test {
protected:
    std::unique_ptr<KovraMicrophoneSource> make(bool automaticOpen = false)
    {
        KovraMicrophoneSource::Dependencies deps;
        deps.defaults = defaults;
        deps.log = [this](const std::string& l) { lines.push_back(l); };
        deps.microphone = [this]() -> std::optional<std::function<QCoro::Task<void>(bool)>> {
            if (roomGone)
                return std::nullopt;
            return [this](bool on) -> QCoro::Task<void> {
                calls.push_back(on);
                if (on && failPublish)
                    throw std::runtime_error("no capture device");
                co_return;
            };
        };
        deps.access = [this]() -> QCoro::Task<bool> {
            ++accessAsked;
            co_return granted;
        };
        deps.automaticOpen = automaticOpen;
        deps.controlOn = [this] { return control; };
        return std::make_unique<KovraMicrophoneSource>("Studio", std::move(deps));
    }

    static bool settled(const KovraMicrophoneSource& s, KovraMicState::Kind kind)
    {
        return QTest::qWaitFor([&] { return s.state().kind == kind; }, 5000);
    }

    int count(const std::string& text) const
    {
        return static_cast<int>(std::count(lines.begin(), lines.end(), text));
    }

    void TearDown() override
    {
        KovraAudioSeat::shared().release(KovraAudioClaim::microphoneToHost);
        KovraAudioSeat::shared().release(KovraAudioClaim::systemAudioToViewer);
    }

    test::TempHome home;
    platform::Defaults defaults { QDir(home.path()).filePath("mic.ini").toStdString() };
    std::vector<std::string> lines;
    std::vector<bool> calls;
    int accessAsked = 0;
    bool granted = true;
    bool roomGone = false;
    bool failPublish = false;
    bool control = false;
};

TEST_F(MicrophoneSourceTest, FollowsTheSettingOnEveryOpenSession)
{
    auto a = make();
    auto b = make();
    a->applyStoredSetting(); // nothing stored: far Mac's own microphone
    EXPECT_EQ(a->state().kind, KovraMicState::Kind::off);
    EXPECT_TRUE(calls.empty());

    KovraMicSources::store(KovraMicSource::driversSeat, defaults);
    ASSERT_TRUE(settled(*a, KovraMicState::Kind::active));
    ASSERT_TRUE(settled(*b, KovraMicState::Kind::active));
    EXPECT_EQ(calls, (std::vector<bool> { true, true }));
    EXPECT_EQ(KovraAudioSeat::shared().holder(), KovraAudioClaim::microphoneToHost);
    EXPECT_EQ(count("mic source: publishing this computer's microphone to Studio"), 2);

    KovraMicSources::store(KovraMicSource::farMacsOwn, defaults);
    ASSERT_TRUE(settled(*a, KovraMicState::Kind::off));
    ASSERT_TRUE(settled(*b, KovraMicState::Kind::off));
    EXPECT_EQ(count("mic source: stopped publishing to Studio"), 2);
    EXPECT_EQ(KovraAudioSeat::shared().holder(), std::nullopt);

    // Ending the session unpublishes whatever the setting says.
    KovraMicSources::store(KovraMicSource::driversSeat, defaults);
    ASSERT_TRUE(settled(*a, KovraMicState::Kind::active));
    b.reset();
    calls.clear();
    a->sessionEnded();
    ASSERT_TRUE(settled(*a, KovraMicState::Kind::off));
    EXPECT_EQ(calls, std::vector<bool> { false });
}

TEST_F(MicrophoneSourceTest, BlockedAndFailedStarts)
{
    defaults.setString("kovra_microphone_source", "driversSeat");
    KovraAudioSeat::shared().acquire(KovraAudioClaim::systemAudioToViewer);
    auto source = make();
    source->applyStoredSetting();
    ASSERT_TRUE(settled(*source, KovraMicState::Kind::blocked));
    EXPECT_EQ(source->state().text, KovraAudioSeatRefusal(KovraAudioClaim::systemAudioToViewer).reason());
    EXPECT_EQ(accessAsked, 0); // never prompts while the seat is taken
    KovraAudioSeat::shared().release(KovraAudioClaim::systemAudioToViewer);

    granted = false;
    source->applyStoredSetting();
    ASSERT_TRUE(QTest::qWaitFor([&] { return accessAsked == 1; }, 5000));
    EXPECT_EQ(count("mic source: blocked -- microphone permission not granted"), 1);

    granted = true;
    failPublish = true;
    source->applyStoredSetting();
    ASSERT_TRUE(settled(*source, KovraMicState::Kind::failed));
    EXPECT_EQ(source->state().text, "Could not start the microphone: no capture device");
    EXPECT_EQ(KovraAudioSeat::shared().holder(), std::nullopt);

    roomGone = true;
    source->sessionEnded();
    ASSERT_TRUE(settled(*source, KovraMicState::Kind::off));
}

TEST_F(MicrophoneSourceTest, AnAutomaticOpenKeepsTheMicrophoneOffUntilControl)
{
    defaults.setString("kovra_microphone_source", "driversSeat");
    auto source = make(true);
    source->applyStoredSetting();
    source->applyStoredSetting();
    EXPECT_EQ(count("mic source: kept off for Studio (automatic open)"), 1);
    EXPECT_TRUE(calls.empty());
    control = true;
    source->applyStoredSetting();
    ASSERT_TRUE(settled(*source, KovraMicState::Kind::active));
}

} // namespace
} // namespace kovra
