// Remote help end to end: "kovra-desktop --assist <code>" in a terminal of its own on a private
// Xvfb, the assist service of the cloud stand-in in process, the stand-in media server as a child.
// After YES the host's leg is in the session's room in assist mode; the helper (a scripted viewer)
// drives the pointer only while the service says control is granted; commands and unlock stay
// refused; a revocation, Ctrl-C and the time limit each end the run with status 0 after the revoke.
#include "cloud_server.h"
#include "kovra_build_paths.h"
#include "parlane/codec/kovra_video_decoder_factory.h"
#include "parlane/codec/kovra_video_encoder_factory.h"
#include "parlane/participant/local_participant.h"
#include "platform/defaults.h"
#include "support/async_wait.h"
#include "support/pattern_display.h"
#include "support/scripted_viewer.h"
#include "support/temp_home.h"
#include "support/zadivur_server_child.h"
#include "webrtc/peer_connection.h"
#include "webrtc/runtime.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace std::chrono_literals;
using kovra::test::await;
using kovra::test::pumpUntil;

class AssistSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        home_ = new kovra::test::TempHome;
        qputenv("GST_REGISTRY", QByteArrayLiteral(KOVRA_E2E_GST_REGISTRY));
        kovra::webrtc::initialize();
        parlane::LocalParticipant::setAudioEngineAvailability(parlane::AudioEngineAvailability::none());
        display_ = new kovra::test::PatternDisplay(640, 480, 30, false, false);
        server_ = new kovra::test::ZadivurServerChild;
        serverOk_ = server_->start();
        const auto key = server_->adminKey("any");
        kovra::cloud::CloudSettings settings;
        settings.relayUrl = server_->url();
        settings.relayKey = key.apiKey;
        settings.relaySecret = key.secret;
        cloud_ = new kovra::cloud::CloudServer(settings, (home_->path() + "/cloud.json").toStdString());
        cloudOk_ = cloud_->listenPlain(QHostAddress::LocalHost, 0);
        kovra::platform::Defaults::standard().setBool("cloud.allowPlainForTests", true);
        kovra::platform::Defaults::standard().setBool("host.loopbackOnly", true);
    }
    static void TearDownTestSuite()
    {
        delete cloud_;
        delete server_;
        delete display_;
        delete home_;
    }
    void SetUp() override
    {
        ASSERT_TRUE(display_->ok() && serverOk_ && cloudOk_);
        engine_.factory = std::make_shared<kovra::webrtc::PeerConnectionFactory>(
            std::make_shared<parlane::KovraVideoEncoderFactory>(),
            std::make_shared<parlane::KovraVideoDecoderFactory>());
        engine_.loopbackOnly = true;
    }
    void TearDown() override
    {
        cloud_->assistStatusScript.clear(); // a case that stopped half-way leaves the next one none
        if (helper_) {
            try {
                await(helper_->leave(), 10s);
            } catch (const std::exception&) {
            }
        }
        if (run_ && run_->state() != QProcess::NotRunning) {
            run_->kill();
            run_->waitForFinished(5000);
        }
        if (HasFailure())
            std::fprintf(stderr, "--- assist run ---\n%s\n--- media server ---\n%s\n", output().c_str(),
                server_->output().right(3000).constData());
    }

    void startRun(const QStringList& arguments, const std::string& answer)
    {
        run_ = std::make_unique<QProcess>();
        run_->setProgram(QStringLiteral(KOVRA_DESKTOP_PATH));
        run_->setArguments(arguments);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display_->display()));
        env.insert(
            QStringLiteral("KOVRA_AUTH_BASE"), QStringLiteral("http://127.0.0.1:%1").arg(cloud_->port()));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        run_->setProcessEnvironment(env);
        run_->setProcessChannelMode(QProcess::MergedChannels);
        run_->start();
        ASSERT_TRUE(run_->waitForStarted(10000));
        run_->write(QByteArray::fromStdString(answer));
        output_.clear();
    }
    std::string output()
    {
        if (run_)
            output_ += run_->readAll().toStdString();
        return output_;
    }
    bool said(const std::string& text, std::chrono::milliseconds limit)
    {
        return pumpUntil([&] { return output().find(text) != std::string::npos; }, limit);
    }
    bool endsWith(int status, std::chrono::milliseconds limit)
    {
        const bool ended = pumpUntil([&] { return run_->state() == QProcess::NotRunning; }, limit);
        output();
        return ended && run_->exitStatus() == QProcess::NormalExit && run_->exitCode() == status;
    }
    int calls(const std::string& call) const
    {
        return int(std::count(cloud_->assistCalls.begin(), cloud_->assistCalls.end(), call));
    }
    // The helper in the session's room, watching the host's picture.
    void joinHelper(const std::string& code)
    {
        helper_ = std::make_shared<kovra::test::ScriptedViewer>(engine_);
        await(helper_->join(server_->url(), *cloud_->assistHelperToken(code)), 30s);
        ASSERT_TRUE(kovra::test::picturesFollowTheScreen(*helper_, 3, 2, 60s)) << output();
    }
    std::vector<nlohmann::json> received(const std::string& type) const
    {
        std::vector<nlohmann::json> out;
        for (const auto& m : helper_->messages())
            if (m.type == type)
                out.push_back(nlohmann::json::parse(m.data, nullptr, false));
        return out;
    }
    static std::pair<int, int> pointer()
    {
        QProcess xdotool;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display_->display()));
        xdotool.setProcessEnvironment(env);
        xdotool.start(QStringLiteral("xdotool"), { "getmouselocation", "--shell" });
        xdotool.waitForFinished(5000);
        int x = -1, y = -1;
        for (const auto& line : QString::fromUtf8(xdotool.readAll()).split('\n')) {
            if (line.startsWith("X="))
                x = line.mid(2).toInt();
            if (line.startsWith("Y="))
                y = line.mid(2).toInt();
        }
        return { x, y };
    }
    // Moves the pointer as the helper; whether it arrived within `limit`. With `again` the move is
    // sent again every half second, as a person's hand goes on moving: a move that reached the run
    // before it had read the grant back is dropped, and the next one must get through.
    bool moves(double x, double y, std::chrono::milliseconds limit, bool again = false)
    {
        const std::pair<int, int> want { int(x * 640), int(y * 480) };
        const auto arrived = [&] {
            const auto at = pointer();
            return std::abs(at.first - want.first) <= 2 && std::abs(at.second - want.second) <= 2;
        };
        const auto slice = again ? std::min<std::chrono::milliseconds>(limit, 500ms) : limit;
        for (auto left = limit; left > 0ms; left -= slice) {
            await(helper_->sendJson({ { "t", "move" }, { "x", x }, { "y", y } }), 10s);
            if (pumpUntil(arrived, std::min(slice, left)))
                return true;
        }
        return false;
    }
    // Asks for the floor until the host names the helper its holder.
    bool takeFloor()
    {
        const auto local = helper_->room()->localParticipant();
        const std::string me = local && local->identity() ? local->identity()->stringValue() : "";
        for (int ask = 0; ask < 4; ++ask) {
            await(helper_->sendJson({ { "t", "floor" }, { "a", "take" } }), 10s);
            if (pumpUntil(
                    [&] {
                        for (const auto& f : received("floor"))
                            if (f.value("holder", nlohmann::json()) == me)
                                return true;
                        return false;
                    },
                    5s))
                return true;
        }
        return false;
    }

    inline static kovra::test::TempHome* home_ = nullptr;
    inline static kovra::test::PatternDisplay* display_ = nullptr;
    inline static kovra::test::ZadivurServerChild* server_ = nullptr;
    inline static kovra::cloud::CloudServer* cloud_ = nullptr;
    inline static bool serverOk_ = false;
    inline static bool cloudOk_ = false;
    parlane::RoomEngineOptions engine_;
    std::unique_ptr<QProcess> run_;
    std::string output_;
    std::shared_ptr<kovra::test::ScriptedViewer> helper_;
};

TEST_F(AssistSessionTest, TheHelperDrivesOnlyWhileGrantedAndARevocationEndsTheRun)
{
    cloud_->openAssistSession("AB12CD", "Dana", 1800);
    startRun({ "--assist", "ab-12 cd" }, "  yes\n");
    ASSERT_TRUE(said("Dana is asking to CONTROL this computer (click and type for you).", 20s));
    ASSERT_TRUE(said("Control allowed for 30 minutes. Dana can now help.", 20s));
    EXPECT_EQ(calls("grant AB12CD"), 1);
    ASSERT_TRUE(said("(assist mode: ambient subsystems off)", 60s));
    joinHelper("AB12CD");
    ASSERT_TRUE(takeFloor()) << output();
    ASSERT_TRUE(moves(0.25, 0.75, 20s)) << output();

    // Answers the run cannot read withhold the helper's input until the next "granted", and with it
    // the verbs that would act on this computer (here: covering its screen).
    const int before = calls("status AB12CD");
    for (int i = 0; i < 100; ++i)
        cloud_->assistStatusScript.push_back({ 500, "busy" });
    ASSERT_TRUE(pumpUntil([&] { return calls("status AB12CD") > before; }, 10s));
    pumpUntil([] { return false; }, 300ms);
    EXPECT_FALSE(moves(0.75, 0.25, 2s)) << "input while the service did not confirm the grant";
    await(helper_->sendJson({ { "t", "curtain" }, { "on", true } }), 10s);
    EXPECT_TRUE(said("gate: 'curtain' withheld from", 10s)) << output();
    const int withheld = calls("status AB12CD");
    cloud_->assistStatusScript.clear();
    ASSERT_TRUE(pumpUntil([&] { return calls("status AB12CD") > withheld; }, 10s));
    EXPECT_TRUE(moves(0.75, 0.25, 10s, true)) << output();

    // Commands, tunnels and unlock stay refused in a remote-help session.
    await(helper_->sendJson({ { "t", "exec.run" }, { "id", "c1" }, { "cmd", "id" } }), 10s);
    await(helper_->sendJson({ { "t", "tunnel.open" }, { "id", "t1" }, { "port", 22 } }), 10s);
    await(helper_->sendJson({ { "t", "unlock" }, { "box", "x" } }), 10s);
    ASSERT_TRUE(
        pumpUntil([&] { return received("refused").size() >= 2 && !received("unlockResult").empty(); }, 10s))
        << output();
    EXPECT_EQ(received("refused")[0]["verb"], "exec.run");
    EXPECT_EQ(received("refused")[1]["verb"], "tunnel.open");
    EXPECT_EQ(received("unlockResult").front()["code"], "not_allowed");

    // The helper's side ends the session: the run says so, revokes and exits 0.
    cloud_->assistSessions["AB12CD"].status = "ended";
    ASSERT_TRUE(endsWith(0, 15s)) << output();
    EXPECT_NE(output().find("Control ended (ended)."), std::string::npos);
    EXPECT_EQ(calls("revoke AB12CD"), 1);
}

TEST_F(AssistSessionTest, CtrlCAndTheTimeLimitEachRevokeAndEndCleanly)
{
    cloud_->openAssistSession("SIG1", "", 1800);
    startRun({ "--assist", "sig1", "--yes" }, "");
    ASSERT_TRUE(said("Control allowed for 30 minutes. Your helper can now help.", 20s));
    ASSERT_TRUE(said("(assist mode: ambient subsystems off)", 60s));
    ::kill(pid_t(run_->processId()), SIGINT);
    ASSERT_TRUE(endsWith(0, 10s)) << output();
    EXPECT_NE(output().find("\nControl ended."), std::string::npos);
    EXPECT_EQ(calls("revoke SIG1"), 1);

    cloud_->openAssistSession("TTL1", "Lee", 5);
    startRun({ "--assist", "TTL1", "--yes" }, "");
    ASSERT_TRUE(said("Control allowed for 0 minutes.", 20s));
    ASSERT_TRUE(endsWith(0, 30s)) << output();
    EXPECT_NE(output().find("Control ended (time limit)."), std::string::npos);
    EXPECT_EQ(calls("revoke TTL1"), 1);

    // Declining gives nothing: no grant is asked for.
    cloud_->openAssistSession("NO1", "Lee", 1800);
    startRun({ "--assist", "NO1" }, "no\n");
    ASSERT_TRUE(endsWith(0, 20s)) << output();
    EXPECT_NE(output().find("Declined. No control was given."), std::string::npos);
    EXPECT_EQ(calls("grant NO1"), 0);
}

} // namespace
