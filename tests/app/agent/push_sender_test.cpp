// The push sender against the push service of the cloud stand-in on loopback, through the main
// thread's network access: the key file found by itself, the alert and Live Activity requests with
// a provider token that verifies, the tenancy rules, the service's gone-device answers and the
// owner-only device file. The key and provider tokens never reach the log.
#include "cloud_server.h"
#include "engine/agent/push_sender.h"
#include "platform/crypto.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

class PushSenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cloud_ = std::make_unique<cloud::CloudServer>(
            cloud::CloudSettings {}, (folder_.path() + "/cloud.json").toStdString());
        ASSERT_TRUE(cloud_->listenPlain(QHostAddress::LocalHost, 0));
        cloud_->pushPublicKeyPem = key_.publicKeyPem();
        cloud_->pushKeyId = "K3YID12345";
        std::ofstream(dir() / "AuthKey_K3YID12345.p8") << key_.privateKeyPem();
    }
    std::filesystem::path dir() const { return folder_.path().toStdString(); }
    std::string origin(const std::string& path = "") const
    {
        return "http://127.0.0.1:" + std::to_string(cloud_->port()) + path;
    }
    std::shared_ptr<PushSender> sender(bool allowPlain = true)
    {
        PushSender::Options o;
        o.folder = dir();
        o.productionOrigin = origin();
        o.developmentOrigin = origin("/sandbox");
        o.allowPlain = allowPlain;
        o.now = [this] { return clock_; };
        o.log = [this](const std::string& line) { lines_.push_back(line); };
        return PushSender::create(std::move(o));
    }
    bool waitForRequests(std::size_t n)
    {
        return test::pumpUntil([&] { return cloud_->pushRequests.size() >= n; }, 10s);
    }
    bool logged(const std::string& part) const
    {
        return std::any_of(
            lines_.begin(), lines_.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
    }
    static AgentStateEvent event(AgentStateEvent::State state, std::string detail = "")
    {
        return { state, "Claude Code", "org.example.Term", std::move(detail), "" };
    }

    QTemporaryDir folder_;
    platform::crypto::P256SigningKey key_ = platform::crypto::P256SigningKey::generate();
    std::unique_ptr<cloud::CloudServer> cloud_;
    double clock_ = 1'800'000'000;
    std::vector<std::string> lines_;
    const std::string phone_ = std::string(56, 'a') + "0123beef";
    const std::string activity_ = std::string(60, 'c') + "9999";
};

TEST_F(PushSenderTest, AHookNeedingThePersonReachesTheBoundPhoneWithAVerifiedProviderToken)
{
    auto push = sender();
    ASSERT_TRUE(push->configured());
    // The key file alone made the settings.
    std::ifstream made(dir() / "apns.json");
    const auto settings = nlohmann::json::parse(made);
    EXPECT_EQ(settings["keyId"], "K3YID12345");
    EXPECT_EQ(settings["teamId"], "V2PLM8QXT5");
    EXPECT_EQ(settings["keyPath"], (dir() / "AuthKey_K3YID12345.p8").string());
    EXPECT_TRUE(logged("push: APNs configured (key K3YID12345, production)"));

    push->setHostRoom("kovra-host-a");
    push->registerDevice(phone_, "prod", std::string("com.unknown.app"), "kovra-host-a", "ios-viewer-1");
    push->registerLiveActivity(
        activity_, "prod", std::string("com.ostrel.kovradesktop.ios"), "kovra-host-a", "ios-viewer-1");
    EXPECT_FALSE(push->devices().at(phone_).contains("topic")); // not a known topic: never stored
    EXPECT_TRUE(
        logged("registered device token \u20260123beef (prod) room 'kovra-host-a' viewer 'ios-viewer-1'"));

    push->pushAgentEvent(event(AgentStateEvent::State::needsInput));
    ASSERT_TRUE(waitForRequests(2));
    const auto alert = cloud_->pushRequests[0];
    EXPECT_TRUE(alert.providerTokenValid) << alert.authorization;
    EXPECT_EQ(alert.teamId, "V2PLM8QXT5");
    EXPECT_EQ(alert.token, phone_);
    EXPECT_EQ(alert.topic, "com.morvith.kovramymac");
    EXPECT_EQ(alert.pushType, "alert");
    EXPECT_EQ(alert.priority, "10");
    EXPECT_EQ(alert.payload["aps"]["alert"]["title"], "Claude Code needs you");
    EXPECT_EQ(alert.payload["aps"]["alert"]["body"], "Waiting for your input.");
    EXPECT_EQ(alert.payload["aps"]["thread-id"], "agent-org.example.Term");
    EXPECT_EQ(alert.payload["aps"]["interruption-level"], "time-sensitive");
    EXPECT_EQ(alert.payload["agent"]["state"], "needs_input");
    const auto live = cloud_->pushRequests[1];
    EXPECT_EQ(live.token, activity_);
    EXPECT_EQ(live.topic, "com.ostrel.kovradesktop.ios.push-type.liveactivity");
    EXPECT_EQ(live.payload["aps"]["event"], "update");
    EXPECT_EQ(live.payload["aps"]["relevance-score"], 100);
    EXPECT_EQ(live.payload["aps"]["content-state"]["since"], 1'800'000'000);

    // Done: the other texts and the activity's end; the same provider token within 40 minutes.
    clock_ += 39 * 60;
    push->pushAgentEvent(event(AgentStateEvent::State::done));
    ASSERT_TRUE(waitForRequests(4));
    EXPECT_EQ(cloud_->pushRequests[2].payload["aps"]["alert"]["title"], "Claude Code finished");
    EXPECT_EQ(cloud_->pushRequests[2].payload["aps"]["alert"]["body"], "Tap to see the result.");
    EXPECT_EQ(cloud_->pushRequests[3].payload["aps"]["event"], "end");
    EXPECT_EQ(cloud_->pushRequests[3].payload["aps"]["relevance-score"], 50);
    EXPECT_EQ(cloud_->pushRequests[2].authorization, alert.authorization);
    clock_ += 2 * 60; // 41 minutes after the first
    push->pushAgentEvent(event(AgentStateEvent::State::needsInput, "Allow edit?"));
    ASSERT_TRUE(waitForRequests(6));
    EXPECT_NE(cloud_->pushRequests[4].authorization, alert.authorization);
    EXPECT_TRUE(cloud_->pushRequests[4].providerTokenValid);
    EXPECT_EQ(cloud_->pushRequests[4].payload["aps"]["alert"]["body"], "Allow edit?");

    // Neither the key nor a provider token is in any line.
    const std::string pem = key_.privateKeyPem();
    const std::string keyBody = pem.substr(pem.find('\n') + 1, 40);
    for (const auto& line : lines_) {
        EXPECT_EQ(line.find(keyBody), std::string::npos) << line;
        EXPECT_EQ(line.find(alert.authorization.substr(7, 30)), std::string::npos) << line;
    }
    // The device file is the owner's alone.
    struct stat st { };
    ASSERT_EQ(::stat((dir() / "push-devices.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PushSenderTest, OnlyPhonesBoundToThisRoomAndHeardFromRecentlyArePushed)
{
    const auto seen = [&](double ago) { return PushTenancy::isoTime(clock_ - ago); };
    const nlohmann::json file {
        { "push",
            { { std::string(64, '1'),
                  { { "env", "prod" }, { "room", "kovra-host-a" }, { "seen", seen(3600) } } },
                { std::string(64, '2'),
                    { { "env", "prod" }, { "room", "kovra-host-b" }, { "seen", seen(60) } } },
                { std::string(64, '3'),
                    { { "env", "prod" }, { "room", "kovra-host-a" }, { "seen", seen(31 * 86400.0) } } },
                { std::string(64, '4'),
                    { { "env", "dev" }, { "room", "kovra-host-a" }, { "seen", "yesterday" } } },
                { std::string(64, '5'), { { "env", "prod" }, { "seen", seen(60) } } } } },
        { "la", nlohmann::json::object() }
    };
    std::ofstream(dir() / "push-devices.json") << file.dump();
    auto push = sender();

    // Before the host joined a room, every phone is held back.
    push->pushAgentEvent(event(AgentStateEvent::State::needsInput));
    EXPECT_TRUE(logged("push: 0/5 devices eligible; withheld from \u202611111111 (no room binding "
                       "(pre-tenancy token; re-register to restore))"));

    push->setHostRoom("kovra-host-a");
    EXPECT_TRUE(logged("push: host room is 'kovra-host-a' (tokens from other rooms will not be pushed)"));
    push->pushAgentEvent(event(AgentStateEvent::State::needsInput));
    ASSERT_TRUE(waitForRequests(2));
    test::pumpUntil([] { return false; }, 200ms);
    ASSERT_EQ(cloud_->pushRequests.size(), 2u);
    EXPECT_EQ(cloud_->pushRequests[0].token, std::string(64, '1'));
    // An unreadable "seen" is allowed; "env" "dev" goes to the development endpoint.
    EXPECT_FALSE(cloud_->pushRequests[0].development);
    EXPECT_EQ(cloud_->pushRequests[1].token, std::string(64, '4'));
    EXPECT_TRUE(cloud_->pushRequests[1].development);
    EXPECT_TRUE(
        logged("push: 2/5 devices eligible; withheld from \u202622222222 (bound to another computer's room), "
               "\u202633333333 (not seen in 30 days), \u202655555555 (no room binding"));

    // Registering again in this room rebinds the foreign phone.
    lines_.clear();
    push->registerDevice(std::string(64, '2'), "prod", std::nullopt, "kovra-host-a", "ios-viewer-2");
    EXPECT_TRUE(logged("registered device token"));
    lines_.clear();
    push->registerDevice(std::string(64, '2'), "prod", std::nullopt, "kovra-host-a", "ios-viewer-2");
    EXPECT_FALSE(logged("registered device token")); // same room: nothing to say
}

TEST_F(PushSenderTest, GoneDevicesAreForgottenAndOtherRefusalsKeepThem)
{
    const std::string gone = std::string(64, 'd');
    const std::string bad = std::string(64, 'e');
    const std::string busy = std::string(64, 'f');
    cloud_->pushAnswers[gone] = { 410, R"({"reason":"Unregistered"})" };
    cloud_->pushAnswers[bad] = { 400, R"({"reason":"BadDeviceToken"})" };
    cloud_->pushAnswers[busy] = { 400, R"({"reason":"TopicDisallowed"})" };
    auto push = sender();
    push->setHostRoom("r");
    for (const auto& token : { gone, bad, busy })
        push->registerDevice(token, "prod", std::nullopt, "r", "v");
    push->registerLiveActivity(gone, "prod", std::nullopt, "r", "v");
    push->pushAgentEvent(event(AgentStateEvent::State::done));
    ASSERT_TRUE(waitForRequests(4));
    // The answers come back in any order: the refusal that keeps its device may be the last.
    const std::string kept
        = "push: APNs alert \u2192 \u2026ffffffff HTTP 400 {\"reason\":\"TopicDisallowed\"}";
    ASSERT_TRUE(test::pumpUntil([&] { return push->devices().size() == 1 && logged(kept); }, 10s))
        << push->devices().size() << " devices kept";
    EXPECT_TRUE(push->devices().contains(busy));
    EXPECT_TRUE(push->liveActivities().empty());
    std::ifstream in(dir() / "push-devices.json");
    const auto file = nlohmann::json::parse(in);
    EXPECT_EQ(file["push"].size(), 1u);
    EXPECT_TRUE(file["la"].empty());
}

TEST_F(PushSenderTest, UnsafeAsksAreRefused)
{
    // A token that is not hexadecimal would reach the request's path.
    auto push = sender();
    push->setHostRoom("r");
    push->registerDevice("../../1/x?y", "prod", std::nullopt, "r", "v");
    EXPECT_TRUE(push->devices().empty());
    // The provider token never travels over plain http outside the test setting.
    auto plain = sender(false);
    plain->setHostRoom("r");
    plain->registerDevice(phone_, "prod", std::nullopt, "r", "v");
    plain->pushAgentEvent(event(AgentStateEvent::State::needsInput));
    test::pumpUntil([] { return false; }, 300ms);
    EXPECT_TRUE(cloud_->pushRequests.empty());
    EXPECT_TRUE(logged("is not https; nothing is sent"));
    // A key file that is no P-256 key: said once per try, nothing sent.
    QTemporaryDir other;
    std::ofstream(std::filesystem::path(other.path().toStdString()) / "apns.json")
        << R"({"keyId":"X","teamId":"T","keyPath":")" << other.path().toStdString() << R"(/k.p8"})";
    std::ofstream(std::filesystem::path(other.path().toStdString()) / "k.p8") << "not a key";
    PushSender::Options o;
    o.folder = other.path().toStdString();
    o.log = [this](const std::string& line) { lines_.push_back(line); };
    EXPECT_FALSE(PushSender::create(std::move(o))->configured());
    EXPECT_TRUE(
        logged("push: apns.json present but key unreadable at " + other.path().toStdString() + "/k.p8"));
}

} // namespace
} // namespace kovra
