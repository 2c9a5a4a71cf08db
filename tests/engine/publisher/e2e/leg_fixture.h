// The fixture of the host-leg tests: a stand-in media server child on loopback, a private Xvfb
// drawn by kovra-test-pattern (one per test program), the shared capture of that display, legs
// whose log lines are kept, and scripted viewers.
#pragma once

#include "engine/access/host_state_watch.h"
#include "engine/admission/occupants.h"
#include "engine/displays/fit_profiles.h"
#include "engine/displays/fit_state.h"
#include "engine/input/input_injector.h"
#include "engine/publisher/publisher.h"
#include "engine/streamer/screen_streamer.h"
#include "parlane/codec/kovra_video_decoder_factory.h"
#include "parlane/codec/kovra_video_encoder_factory.h"
#include "parlane/participant/local_participant.h"
#include "platform/x11/x11_displays.h"
#include "platform/x11/x11_screen_capture.h"
#include "support/async_wait.h"
#include "support/pattern_display.h"
#include "support/scripted_viewer.h"
#include "support/temp_home.h"
#include "support/zadivur_server_child.h"
#include "webrtc/peer_connection.h"
#include "webrtc/runtime.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

using namespace std::chrono_literals;

namespace kovra::test {

// Every line one leg logs, in order. The tap shares the lines: a leg's detached work (a retried
// announcement) may still log after its test ended.
class LegLines : public std::enable_shared_from_this<LegLines> {
public:
    std::function<void(const std::string&)> tap()
    {
        return [self = shared_from_this()](const std::string& line) {
            std::lock_guard lock(self->mutex_);
            self->lines_.push_back(line);
        };
    }
    int count(const std::string& line) const
    {
        std::lock_guard lock(mutex_);
        return int(std::count(lines_.begin(), lines_.end(), line));
    }
    bool has(const std::string& line) const { return count(line) > 0; }
    bool contains(const std::string& part) const
    {
        std::lock_guard lock(mutex_);
        return std::any_of(
            lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
    }
    bool hasPrefix(const std::string& prefix) const
    {
        std::lock_guard lock(mutex_);
        return std::any_of(
            lines_.begin(), lines_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
    // Whether `wanted` appear in this order (other lines may come between).
    bool inOrder(const std::vector<std::string>& wanted) const
    {
        std::lock_guard lock(mutex_);
        size_t next = 0;
        for (const auto& l : lines_) {
            if (next < wanted.size() && l == wanted[next])
                ++next;
        }
        return next == wanted.size();
    }
    std::string dump() const
    {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& l : lines_)
            out += l + "\n";
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

/// A host state watch over a session that starts unlocked (`session` is what it reads), without
/// secure input, polled only when asked.
struct UnlockedHostState {
    std::optional<platform::SessionFacts> session = platform::SessionFacts {};
    HostStateWatch watch { services() };

private:
    HostStateWatch::Services services()
    {
        HostStateWatch::Services s;
        s.facts = [this] { return session; };
        s.secureInput = [] { return false; };
        s.pollInterval = std::chrono::hours(1);
        return s;
    }
};

/// Shuts a leg down when it leaves scope, before the watches a test made for it (declared earlier)
/// go, whatever the test's outcome.
struct ShutDownFirst {
    std::shared_ptr<Publisher> leg;
    ~ShutDownFirst()
    {
        try {
            await(leg->shutdown(), std::chrono::seconds(15));
        } catch (const std::exception&) {
        }
    }
};

class PublisherLegTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // One home for the process, set before the shared roster's heartbeat thread starts reading
        // HOME and never restored: changing the environment while that thread runs is a data race.
        // The folder goes at exit.
        if (!home_) {
            home_ = new test::TempHome();
            static std::string folder = home_->path().toStdString();
            std::atexit([] {
                std::error_code ignored;
                std::filesystem::remove_all(folder, ignored);
            });
        }
        webrtc::initialize();
        parlane::LocalParticipant::setAudioEngineAvailability(parlane::AudioEngineAvailability::none());
        // Room to grow: the fit cases make RandR monitors beside the screen.
        display_ = new test::PatternDisplay(640, 480, 30, false, true);
    }
    static void TearDownTestSuite()
    {
        delete display_;
        display_ = nullptr;
    }

    void SetUp() override
    {
        // The home and this machine's memories outlive the case, and the next case (or the same
        // one repeated) would read them as its own past: the fit sizes saved (a display seen
        // before), the fit builds made (six in a minute brake the next build) and the viewers'
        // idle reports (a viewer reported away stays away when it joins again under its name).
        std::error_code ignored;
        std::filesystem::remove(FitProfiles::defaultFile(), ignored);
        {
            auto& policy = FitState::shared().policy;
            std::lock_guard guard(policy.fitPolicyLock);
            policy.builds.clear();
        }
        SeatPresence::resetForTesting();
        ASSERT_TRUE(display_->ok()) << "Xvfb or kovra-test-pattern did not start";
        ASSERT_TRUE(server_.start()) << server_.output().toStdString();
        engine_.factory = std::make_shared<webrtc::PeerConnectionFactory>(
            std::make_shared<parlane::KovraVideoEncoderFactory>(),
            std::make_shared<parlane::KovraVideoDecoderFactory>());
        engine_.loopbackOnly = true;

        auto capture
            = std::shared_ptr<platform::ScreenCapture>(platform::X11ScreenCapture::open(display_->display()));
        ASSERT_TRUE(capture);
        capture_ = capture;
        ScreenStreamerOptions options;
        options.capture = capture;
        options.displays
            = std::shared_ptr<platform::Displays>(platform::X11Displays::open(display_->display()));
        options.contentCache = ShareableContentCache::make(capture, std::chrono::milliseconds(0));
        streamer_ = ScreenStreamer::create(true, options);
        await(streamer_->start(), 10s);
    }

    void TearDown() override
    {
        if (frozen_)
            ::kill(pid_t(server_.pid()), SIGCONT);
        for (auto& leg : legs_) {
            try {
                await(leg->shutdown(), 15s);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "shutdown: " << e.what();
            }
        }
        legs_.clear();
        for (auto& viewer : viewers_) {
            try {
                await(viewer->leave(), 10s);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "leave: " << e.what();
            }
        }
        viewers_.clear();
        if (streamer_)
            await(streamer_->stop(), 10s);
        server_.stop();
        if (HasFailure()) {
            for (const auto& [name, lines] : lines_)
                std::fprintf(stderr, "--- leg %s ---\n%s", name.c_str(), lines->dump().c_str());
            // The media server's side of the failure: its last lines.
            const QByteArray output = server_.output();
            const qsizetype from = std::max<qsizetype>(0, output.size() - 64 * 1024);
            std::fprintf(stderr, "--- media server (last lines) ---\n%s\n", output.mid(from).constData());
        }
    }

    std::shared_ptr<Publisher> leg(const std::string& name)
    {
        auto lines = std::make_shared<LegLines>();
        lines_[name] = lines;
        PublisherOptions options;
        options.engine = engine_;
        options.logTap = lines->tap();
        options.primeInterval = 0.2;
        if (tuneLeg_)
            tuneLeg_(options);
        auto publisher = Publisher::create(streamer_, name, options);
        legs_.push_back(publisher);
        return publisher;
    }
    LegLines& lines(const std::string& name) { return *lines_.at(name); }

    std::shared_ptr<ScriptedViewer> viewer(const std::string& identity, const std::string& metadata = "{}")
    {
        auto v = std::make_shared<ScriptedViewer>(engine_);
        await(v->join(server_.url(), server_.token(identity, metadata)), 20s);
        viewers_.push_back(v);
        return v;
    }

    inline static test::PatternDisplay* display_ = nullptr;
    inline static test::TempHome* home_ = nullptr;
    test::ZadivurServerChild server_;
    parlane::RoomEngineOptions engine_;
    std::shared_ptr<platform::ScreenCapture> capture_;
    std::shared_ptr<ScreenStreamer> streamer_;
    std::vector<std::shared_ptr<Publisher>> legs_;
    std::vector<std::shared_ptr<ScriptedViewer>> viewers_;
    std::map<std::string, std::shared_ptr<LegLines>> lines_;
    bool frozen_ = false;
    /// Adjusts each leg's options before it is made.
    std::function<void(PublisherOptions&)> tuneLeg_;
};

} // namespace kovra::test
