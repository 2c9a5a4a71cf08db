// The feedback client against the cloud stand-in over TLS: the report as the service receives it,
// which replies count as taken, the snapshot's preparation, and the upload's one retry.
#include "app/feedback/idea_nudge.h"
#include "feedback_fixture.h"

#include <QImageWriter>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <fstream>

namespace {

using namespace kovra;
using namespace kovra::feedback;
using kovra::test::FeedbackTest;

TEST_F(FeedbackTest, TheReportAsTheServiceReceivesIt)
{
    const auto code = kovra::test::waitFor(Feedback::send(FeedbackIntent::bug, "It froze\nafter a while",
        "ana@example.org", "", std::optional<std::string>("HTTP 413")));
    ASSERT_TRUE(code);
    ASSERT_EQ(cloud.server->feedbackReports().size(), 1u);
    const auto& received = cloud.server->feedbackReports().back();
    EXPECT_EQ(received.code, *code);
    EXPECT_EQ(received.contentType, "application/json");
    const auto body = nlohmann::json::parse(received.body);
    EXPECT_EQ(body.size(), 8u);
    EXPECT_EQ(body["app_key"], "kovra-desktop");
    EXPECT_EQ(body["platform"], "macos");
    EXPECT_EQ(body["intent"], "bug");
    EXPECT_EQ(body["message"], "It froze\nafter a while");
    EXPECT_EQ(body["contact"], "ana@example.org");
    EXPECT_EQ(body["screenshot_url"], "");
    EXPECT_EQ(body["version"], Feedback::version());
    const auto& bundle = body["bundle"];
    EXPECT_EQ(bundle["app_version"], Feedback::version() + " (" + Feedback::build() + ")");
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"))
                    .match(QString::fromStdString(bundle["ts"].get<std::string>()))
                    .hasMatch());
    EXPECT_TRUE(bundle["os"].is_string());
    EXPECT_TRUE(bundle["thermal"].is_number_integer());
    EXPECT_EQ(bundle["screenshot_upload"], "failed: HTTP 413");
    // The accepted report resets the nudge's closings.
    EXPECT_GT(IdeaNudge::standard().key("lastSubmitAt").size(), 0u);
    EXPECT_GT(platform::Defaults::standard().doubleValue(IdeaNudge::standard().key("lastSubmitAt")), 0);
    expectNoSecretsLogged("ana@example.org");
}

TEST_F(FeedbackTest, WhichRepliesCountAsTaken)
{
    struct Case {
        const char* name;
        std::optional<cloud::CloudServer::ScriptedReply> reply; // none: the route answers itself
        std::optional<std::string> code; // none: any code of the route's
        bool taken;
        bool recorded;
    };
    const std::vector<Case> cases = {
        { "an error status with a code", cloud::CloudServer::ScriptedReply { 500, R"({"code":"FB-500"})" },
            "FB-500", true, true },
        { "a code that is a number", cloud::CloudServer::ScriptedReply { 200, R"({"code":5})" }, std::nullopt,
            false, true },
        { "no code", cloud::CloudServer::ScriptedReply { 500, "" }, std::nullopt, false, false },
        { "not JSON", cloud::CloudServer::ScriptedReply { 200, "<html>" }, std::nullopt, false, false },
    };
    const auto defaults = platform::Defaults::standard();
    const std::string submitted = IdeaNudge::standard().key("lastSubmitAt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults.remove(submitted);
        cloud.server->reportScript.push_back(*c.reply);
        const auto code
            = kovra::test::waitFor(Feedback::send(FeedbackIntent::idea, "x", "", "", std::nullopt));
        EXPECT_EQ(code.has_value(), c.taken);
        if (c.code) {
            EXPECT_EQ(code, c.code);
        }
        EXPECT_EQ(defaults.doubleValue(submitted) > 0, c.recorded);
    }
    // Without the ingest key nothing goes out; a wrong key is refused by the service.
    const std::size_t reports = cloud.server->feedbackReports().size();
    Feedback::ingestKey().clear();
    EXPECT_EQ(
        kovra::test::waitFor(Feedback::send(FeedbackIntent::idea, "x", "", "", std::nullopt)), std::nullopt);
    EXPECT_EQ(cloud.server->feedbackReports().size(), reports);
    Feedback::ingestKey() = "ffffffffffffffffffffffffffffffffffffffff";
    EXPECT_EQ(
        kovra::test::waitFor(Feedback::send(FeedbackIntent::idea, "x", "", "", std::nullopt)), std::nullopt);
    const auto lines = DiagLog::shared().lines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                  [](const std::string& line) {
                      return line.find("feedback: report not taken: HTTP 401 from https://127.0.0.1:")
                          != std::string::npos;
                  }),
        lines.end());
    expectNoSecretsLogged("");
}

TEST_F(FeedbackTest, SnapshotsArePreparedWithinTheLimits)
{
    const QByteArray jpeg = encoded(bands(1200, 800), "JPEG");
    ASSERT_LT(jpeg.size(), 400000);
    EXPECT_EQ(Feedback::preparedScreenshot(jpeg), jpeg); // already fits: unchanged
    const auto fromPng = Feedback::preparedScreenshot(encoded(bands(1200, 800), "PNG"));
    ASSERT_TRUE(fromPng);
    EXPECT_TRUE(fromPng->startsWith("\xff\xd8")); // re-encoded as JPEG
    EXPECT_EQ(sizeOf(*fromPng), QSize(1200, 800));
    EXPECT_EQ(sizeOf(*Feedback::preparedScreenshot(encoded(bands(3200, 1000), "PNG"))), QSize(1600, 500));
    EXPECT_EQ(sizeOf(*Feedback::preparedScreenshot(jpeg, 800)), QSize(800, 533));
    EXPECT_EQ(Feedback::preparedScreenshot(QByteArray("not a picture")), std::nullopt);
    // Noise never gets under 16,000 bytes: the smallest of five encodings comes back.
    const QImage hard = noise(1000, 1000);
    const auto smallest = Feedback::preparedScreenshot(encoded(hard, "PNG"), 2000, 1);
    ASSERT_TRUE(smallest);
    EXPECT_LE(smallest->size(), 16000);
    EXPECT_EQ(sizeOf(*smallest), QSize(320, 320)); // 1000, 750, 562, 421 px are too big: the fifth pass fits
    // The picture's orientation is applied.
    QByteArray turned;
    {
        QBuffer out(&turned);
        out.open(QIODevice::WriteOnly);
        QImageWriter writer(&out, "jpeg");
        writer.setTransformation(QImageIOHandler::TransformationRotate90);
        ASSERT_TRUE(writer.write(bands(2000, 1000)));
    }
    EXPECT_EQ(sizeOf(*Feedback::preparedScreenshot(turned)), QSize(800, 1600));
}

TEST_F(FeedbackTest, TheUploadRetriesOnceAsTheFirstFailureCallsFor)
{
    using Reply = cloud::CloudServer::ScriptedReply;
    const QByteArray picture = encoded(bands(1800, 1200), "PNG");
    struct Case {
        const char* name;
        std::vector<Reply> script;
        std::size_t posts;
        std::optional<std::string> failure; // none: uploaded
    };
    const std::vector<Case> cases = {
        { "accepted", {}, 1, std::nullopt },
        { "413 then accepted", { { 413, "" } }, 2, std::nullopt },
        { "413 twice", { { 413, "" }, { 413, "" } }, 2, "HTTP 413" },
        { "408 then accepted", { { 408, "" } }, 2, std::nullopt },
        { "500 twice", { { 500, "" }, { 503, "" } }, 2, "HTTP 503" },
        { "no id then accepted", { { 200, R"({"id":""})" } }, 2, std::nullopt },
        { "no id twice", { { 201, "{}" }, { 200, "[]" } }, 2, "the hub answered without a screenshot id" },
        { "404", { { 404, "" } }, 1, "HTTP 404" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = cloud.server->feedbackSnapshots().size();
        for (const auto& r : c.script)
            cloud.server->snapshotScript.push_back(r);
        const ScreenshotUpload result
            = kovra::test::waitFor(Feedback::uploadScreenshotResult(picture, QStringLiteral("image/png")));
        cloud.server->snapshotScript.clear();
        const auto& shots = cloud.server->feedbackSnapshots();
        ASSERT_EQ(shots.size() - before, c.posts);
        for (std::size_t i = before; i < shots.size(); ++i) {
            EXPECT_EQ(shots[i].contentType, "image/jpeg");
            EXPECT_EQ(shots[i].app, "kovra-desktop");
            EXPECT_EQ(shots[i].purpose, "debug");
            EXPECT_EQ(shots[i].appVersion, Feedback::version() + " (" + Feedback::build() + ")");
        }
        const QSize first = sizeOf(QByteArray::fromStdString(shots[before].bytes));
        EXPECT_EQ(first, QSize(1600, 1066));
        if (std::string(c.name).starts_with("413")) {
            EXPECT_EQ(
                sizeOf(QByteArray::fromStdString(shots.back().bytes)), QSize(800, 533)); // smaller at once
        } else if (c.posts == 2) {
            EXPECT_EQ(shots.back().bytes, shots[before].bytes); // the same body again
        }
        if (c.failure) {
            ASSERT_TRUE(result.error);
            EXPECT_EQ(result.error->summary(), *c.failure);
        } else {
            ASSERT_TRUE(result.url);
            const std::string prefix
                = "https://127.0.0.1:" + std::to_string(cloud.server->port()) + "/screenshot/";
            EXPECT_EQ(*result.url, prefix + shots.back().id);
        }
    }
    // A JPEG that fits goes out as the caller's bytes and type; without the app key nothing goes.
    const QByteArray jpeg = encoded(bands(640, 480), "JPEG");
    const auto sent
        = kovra::test::waitFor(Feedback::uploadScreenshotResult(jpeg, QStringLiteral("image/pjpeg")));
    ASSERT_TRUE(sent.url);
    EXPECT_EQ(cloud.server->feedbackSnapshots().back().contentType, "image/pjpeg");
    EXPECT_EQ(cloud.server->feedbackSnapshots().back().bytes, jpeg.toStdString());
    Feedback::appKey().clear();
    const std::size_t before = cloud.server->feedbackSnapshots().size();
    const auto missing
        = kovra::test::waitFor(Feedback::uploadScreenshotResult(jpeg, QStringLiteral("image/jpeg")));
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->summary(), "Feedback.appKey is not set");
    EXPECT_EQ(cloud.server->feedbackSnapshots().size(), before);
}

TEST(FeedbackRules, ContactAddressesAndThermalState)
{
    kovra::test::TempHome home;
    const auto defaults = platform::Defaults::standard();
    defaults.setString("ostrelAccountEmail", "@nobody.org");
    defaults.setString("account.email", "two words@x.org");
    defaults.setString("signedInEmail", "  ana@example.org\n");
    EXPECT_EQ(Feedback::resolveContactEmail(defaults), "ana@example.org");
    EXPECT_EQ(Feedback::resolveContactEmail(defaults, std::vector<std::string> { "account.email" }), "");
    defaults.setString("ostrel.account.email", "first@example.org");
    EXPECT_EQ(Feedback::resolveContactEmail(defaults), "first@example.org");
    EXPECT_EQ(intentFromWord("praise"), FeedbackIntent::praise);
    EXPECT_EQ(intentFromWord("Praise"), std::nullopt);

    QTemporaryDir sys;
    const std::filesystem::path root = sys.path().toStdString();
    EXPECT_EQ(Feedback::thermalState(root / "missing"), 0);
    const auto zone = [&](const char* name, int temp, std::vector<std::pair<int, const char*>> trips) {
        std::filesystem::create_directories(root / name);
        std::ofstream(root / name / "temp") << temp;
        for (std::size_t i = 0; i < trips.size(); ++i) {
            std::ofstream(root / name / ("trip_point_" + std::to_string(i) + "_temp")) << trips[i].first;
            std::ofstream(root / name / ("trip_point_" + std::to_string(i) + "_type")) << trips[i].second;
        }
    };
    zone("thermal_zone0", 50000, { { 80000, "passive" }, { 100000, "critical" } });
    EXPECT_EQ(Feedback::thermalState(root), 0);
    zone("thermal_zone1", 90000, { { 80000, "passive" }, { 95000, "hot" }, { 100000, "critical" } });
    EXPECT_EQ(Feedback::thermalState(root), 1);
    zone("thermal_zone2", 101000, { { 100000, "critical" } });
    EXPECT_EQ(Feedback::thermalState(root), 3);
}

} // namespace
