// The feedback form, its window and the Help menu, against the cloud stand-in: what Send sends,
// the thank-you card with its code, the failure banner, the snapshot note, and grabs of both faces.
#include "app/account/account_seams.h"
#include "app/feedback/feedback_view.h"
#include "app/feedback/feedback_window.h"
#include "app/ui/session/about_window.h"
#include "feedback_fixture.h"
#include "platform/sim/sim_pasteboard.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using namespace kovra;
using namespace kovra::feedback;
using kovra::test::FeedbackTest;
using kovra::test::pumpUntil;

/// Grabs go to KOVRA_GRAB_DIR when set (for review), else into the test's home.
QString grabPath(const QString& name)
{
    QString dir = qEnvironmentVariable("KOVRA_GRAB_DIR");
    if (dir.isEmpty())
        dir = QDir::homePath();
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + name;
}

using FeedbackViewTest = FeedbackTest;

TEST_F(FeedbackViewTest, SendTurnsTheFormIntoTheThankYouCard)
{
    account::Feedback::setContactEmail("ana@example.org");
    auto board = std::make_shared<platform::SimPasteboard>();
    FeedbackView view(FeedbackIntent::idea, std::nullopt, nullptr, board);
    view.show();
    EXPECT_EQ(view.contactField()->text(), "ana@example.org");
    EXPECT_EQ(view.placeholderLabel()->text(), "What would make this better for you?");
    EXPECT_FALSE(view.sendButton()->isEnabled());
    EXPECT_EQ(view.hintLabel()->text(), "Add a line about your idea, then Send.");
    EXPECT_EQ(view.attachToggle(), nullptr); // no snapshot, no row

    // Only blanks: the placeholder goes, Send stays off and the hint stays.
    view.messageEditor()->setPlainText(" \n ");
    EXPECT_FALSE(view.placeholderLabel()->isVisible());
    EXPECT_FALSE(view.sendButton()->isEnabled());
    EXPECT_TRUE(view.hintLabel()->isVisible());
    view.intentCard(FeedbackIntent::bug)->click();
    EXPECT_EQ(view.intent(), FeedbackIntent::bug);
    EXPECT_EQ(view.hintLabel()->text(), "Add a line about what went wrong, then Send.");
    EXPECT_TRUE(view.intentCard(FeedbackIntent::bug)->isChecked());
    EXPECT_FALSE(view.intentCard(FeedbackIntent::idea)->isChecked());
    QApplication::processEvents();
    EXPECT_FALSE(view.grab().isNull());
    view.grab().save(grabPath(QStringLiteral("feedback-form.png")));

    view.messageEditor()->setPlainText("\n  The picture stutters\n  on Wi-Fi  \n");
    view.contactField()->setText("  ana@example.org ");
    ASSERT_TRUE(view.sendButton()->isEnabled());
    EXPECT_TRUE(view.sendButton()->icon().isNull());
    view.sendButton()->click();
    EXPECT_TRUE(view.sending());
    EXPECT_EQ(view.sendButton()->text(), "Sending\u2026");
    EXPECT_FALSE(view.sendButton()->isEnabled());
    // The send shows its progress: a spinner beside the words, drawn on the disabled button too.
    EXPECT_FALSE(view.sendButton()->icon().isNull());
    EXPECT_FALSE(view.sendButton()->icon().pixmap(QSize(16, 16), QIcon::Disabled).isNull());
    view.intentCard(FeedbackIntent::praise)->click(); // the report already has its intent
    ASSERT_TRUE(pumpUntil([&] { return !view.sending(); }));
    ASSERT_TRUE(view.code());
    EXPECT_TRUE(view.sendButton()->icon().isNull()); // the spinner went with the send
    const auto body = nlohmann::json::parse(cloud.server->feedbackReports().back().body);
    EXPECT_EQ(body["intent"], "bug");
    EXPECT_EQ(body["message"], "The picture stutters\n  on Wi-Fi");
    EXPECT_EQ(body["contact"], "ana@example.org");
    EXPECT_EQ(*view.code(), QString::fromStdString(cloud.server->feedbackReports().back().code));
    EXPECT_TRUE(view.successCard()->isVisible());
    EXPECT_TRUE(view.codeChip()->text().startsWith(*view.code()));
    EXPECT_EQ(view.codeChip()->accessibleName(), "Copy reference code " + *view.code());
    EXPECT_FALSE(view.noteLabel()->isVisible());

    board->write({ { "text/html", "<b>old</b>" } });
    view.codeChip()->click();
    EXPECT_EQ(board->types(), std::vector<std::string> { "text/plain" });
    EXPECT_EQ(board->string(), view.code()->toStdString());
    EXPECT_TRUE(view.copiedCode());
    ASSERT_TRUE(pumpUntil([&] { return !view.copiedCode(); }, std::chrono::seconds(4)));
    view.grab().save(grabPath(QStringLiteral("feedback-thanks.png")));
    expectNoSecretsLogged("ana@example.org");
}

// The thank-you card enters: it fades in over the form while its seal grows from 0.4 of its size,
// transparent, past its full size once and back (a spring), and both come to rest.
TEST_F(FeedbackViewTest, TheThankYouCardFadesInAndItsSealSpringsIn)
{
    FeedbackView view(FeedbackIntent::idea, std::nullopt);
    view.show();
    EXPECT_EQ(view.sealProgress(), 0.0) << "the seal waits, small and transparent";
    std::optional<std::pair<double, double>> atArrival; // (card opacity, seal progress)
    QObject::connect(&view, &FeedbackView::sendFinished, &view,
        [&] { atArrival = std::make_pair(view.successOpacity(), view.sealProgress()); });
    view.messageEditor()->setPlainText("Dark mode");
    view.submit();
    ASSERT_TRUE(pumpUntil([&] { return atArrival.has_value(); }));
    ASSERT_TRUE(view.code());
    EXPECT_EQ(atArrival->first, 0.0) << "the card starts transparent";
    EXPECT_EQ(atArrival->second, 0.0) << "the seal starts at its entrance";
    EXPECT_TRUE(pumpUntil([&] { return view.successOpacity() == 1.0 && view.sealProgress() == 1.0; }))
        << "opacity " << view.successOpacity() << ", seal " << view.sealProgress();
    EXPECT_EQ(view.successCard()->graphicsEffect(), nullptr) << "the fade's effect goes once it is in";
}

// Both springs swing past 1 once, where and by how much an under-damped spring does (the first
// peak at π / ωd, higher by e^(−ζπ/√(1−ζ²))), and rest at exactly 1.
TEST(FeedbackLook, TheSpringsOvershootAndRest)
{
    struct Spring {
        const char* what;
        double (*at)(double);
        double response, damping, rest;
    };
    for (const Spring& s : { Spring { "seal", sealSpring, 0.45, 0.6, sealSpringSeconds },
             Spring { "intent card", intentSpring, 0.3, 0.75, intentSpringSeconds } }) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.at(0), 0.0);
        double peak = 0, peakAt = 0;
        for (int ms = 1; ms <= 1200; ++ms) {
            const double v = s.at(ms / 1000.0);
            if (v > peak) {
                peak = v;
                peakAt = ms / 1000.0;
            }
        }
        const double root = std::sqrt(1 - s.damping * s.damping);
        const double ringing = 2 * M_PI / s.response * root;
        EXPECT_NEAR(peak, 1 + std::exp(-s.damping * M_PI / root), 0.0005);
        EXPECT_NEAR(peakAt, M_PI / ringing, 0.001);
        EXPECT_NEAR(s.at(s.rest - 0.001), 1.0, 0.001);
        EXPECT_EQ(s.at(s.rest), 1.0);
        EXPECT_EQ(s.at(5), 1.0);
    }
}

// A newly picked kind of feedback brings its card's highlight in on the spring (picking the same
// card again does not); the code chip's copy symbol cross-fades to the check and, once the
// confirmation is over, back.
TEST_F(FeedbackViewTest, APickedCardSpringsInAndTheCopiedCheckFadesInAndOut)
{
    FeedbackView view(FeedbackIntent::idea, std::nullopt);
    view.show();
    EXPECT_EQ(view.intentHighlight(), 1.0) << "the opening card rests";
    view.intentCard(FeedbackIntent::bug)->click();
    EXPECT_EQ(view.intent(), FeedbackIntent::bug);
    EXPECT_EQ(view.intentHighlight(), 0.0);
    ASSERT_TRUE(pumpUntil([&] { return view.intentHighlight() == 1.0; }));
    view.intentCard(FeedbackIntent::bug)->click();
    EXPECT_EQ(view.intentHighlight(), 1.0);
    EXPECT_TRUE(view.intentCard(FeedbackIntent::bug)->isChecked());

    view.messageEditor()->setPlainText("Stutters");
    view.submit();
    ASSERT_TRUE(pumpUntil([&] { return view.code().has_value(); }));
    EXPECT_EQ(view.copiedCheck(), 0.0);
    std::vector<double> seen;
    view.codeChip()->click();
    ASSERT_TRUE(pumpUntil([&] {
        seen.push_back(view.copiedCheck());
        return view.copiedCheck() == 1.0;
    }));
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](double c) { return c > 0 && c < 1; }))
        << "no step between the symbol and the check";
    ASSERT_TRUE(pumpUntil([&] { return !view.copiedCode(); }, std::chrono::seconds(4)));
    ASSERT_TRUE(pumpUntil([&] { return view.copiedCheck() == 0.0; }));
}

TEST_F(FeedbackViewTest, AFailedSendKeepsEverythingAndSaysSo)
{
    cloud.server->reportScript.push_back({ 500, "" });
    FeedbackView view(FeedbackIntent::praise, std::nullopt);
    view.show();
    view.messageEditor()->setPlainText("Love it");
    view.contactField()->setText("");
    view.submit();
    ASSERT_TRUE(pumpUntil([&] { return !view.sending(); }));
    EXPECT_EQ(view.code(), std::nullopt);
    EXPECT_EQ(view.errorText(), "Couldn't send. Check your connection and try again.");
    EXPECT_TRUE(view.errorBanner()->isVisible());
    EXPECT_EQ(view.messageEditor()->toPlainText(), "Love it");
    EXPECT_TRUE(view.sendButton()->isEnabled());
    EXPECT_EQ(view.sendButton()->text(), "Send");
    EXPECT_TRUE(view.sendButton()->icon().isNull());
    EXPECT_EQ(nlohmann::json::parse(cloud.server->feedbackReports().back().body)["contact"], "");
    // Again: the banner goes while it sends, the report is taken this time.
    view.submit();
    EXPECT_EQ(view.errorText(), std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return !view.sending(); }));
    EXPECT_TRUE(view.code());
}

TEST_F(FeedbackViewTest, ASnapshotThatDidNotUploadIsNotedOnTheCard)
{
    const QByteArray picture = encoded(bands(300, 200), "JPEG");
    {
        cloud.server->snapshotScript.push_back({ 404, "" });
        FeedbackView view(FeedbackIntent::bug, picture);
        view.show();
        ASSERT_TRUE(view.attachToggle());
        EXPECT_TRUE(view.attachToggle()->isChecked());
        view.messageEditor()->setPlainText("Crash");
        view.submit();
        ASSERT_TRUE(pumpUntil([&] { return !view.sending(); }));
        ASSERT_TRUE(view.code());
        EXPECT_EQ(view.screenshotNote(), "Screenshot didn't upload; your words were sent.");
        EXPECT_TRUE(view.noteLabel()->isVisible());
        const auto body = nlohmann::json::parse(cloud.server->feedbackReports().back().body);
        EXPECT_EQ(body["screenshot_url"], "");
        EXPECT_EQ(body["bundle"]["screenshot_upload"], "failed: HTTP 404");
    }
    {
        FeedbackView view(FeedbackIntent::bug, picture);
        view.messageEditor()->setPlainText("Crash again");
        view.submit();
        ASSERT_TRUE(pumpUntil([&] { return !view.sending(); }));
        const auto body = nlohmann::json::parse(cloud.server->feedbackReports().back().body);
        EXPECT_TRUE(
            body["screenshot_url"].get<std::string>().ends_with(cloud.server->feedbackSnapshots().back().id));
        EXPECT_FALSE(body["bundle"].contains("screenshot_upload"));
        EXPECT_EQ(view.screenshotNote(), std::nullopt);
    }
    {
        const std::size_t shots = cloud.server->feedbackSnapshots().size();
        FeedbackView view(FeedbackIntent::bug, picture);
        view.attachToggle()->setChecked(false); // nothing is uploaded
        view.messageEditor()->setPlainText("No picture");
        view.submit();
        ASSERT_TRUE(pumpUntil([&] { return !view.sending(); }));
        EXPECT_EQ(cloud.server->feedbackSnapshots().size(), shots);
        EXPECT_EQ(nlohmann::json::parse(cloud.server->feedbackReports().back().body)["screenshot_url"], "");
    }
}

TEST(FeedbackLook, LabelsOnTheAccent)
{
    EXPECT_EQ(
        accentLabel(QColor::fromRgbF(1, 1, 0.6f)), QColor::fromRgbF(0.1f, 0.1f, 0.12f, 1.0f)); // pale yellow
    EXPECT_EQ(accentLabel(QColor::fromRgbF(0.2f, 0.3f, 0.8f)), QColor(Qt::white));
    EXPECT_EQ(accentLabel(QColor::fromRgbF(0.55f, 0.55f, 0.55f)), QColor(Qt::white)); // exactly 0.55
    EXPECT_EQ(intentTexts(FeedbackIntent::praise).whatHappensNext,
        "It goes straight to the people who build " + QString::fromStdString(Feedback::productName()) + ".");
}

TEST(FeedbackWindowTest, OneWindowFromEveryMenuBar)
{
    kovra::test::TempHome home;
    QWidget host;
    QMenuBar bar(&host);
    ui::addAppMenu(bar);
    bar.addMenu(QStringLiteral("Session"));
    kovra::test::drainEvents();
    ASSERT_FALSE(bar.actions().isEmpty());
    EXPECT_EQ(bar.actions().back()->text(), "Help"); // last, after the window's own menus
    QAction* send = bar.findChild<QAction*>(QStringLiteral("sendFeedback"));
    ASSERT_TRUE(send);
    EXPECT_EQ(send->text(), QString::fromUtf8("Send Feedback\u2026"));
    feedback::addHelpMenu(bar); // once per bar
    EXPECT_EQ(bar.findChildren<QMenu*>(QStringLiteral("helpMenu")).size(), 1);

    send->trigger();
    kovra::test::drainEvents();
    FeedbackWindow* first = FeedbackWindow::current();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->windowTitle(), "Send Feedback");
    EXPECT_EQ(first->form()->intent(), FeedbackIntent::idea);
    first->form()->messageEditor()->setPlainText("half a thought");
    send->trigger();
    kovra::test::drainEvents();
    EXPECT_EQ(FeedbackWindow::current(), first); // brought forward, text intact
    EXPECT_EQ(first->form()->messageEditor()->toPlainText(), "half a thought");
    QPointer<FeedbackWindow> gone(first);
    first->close();
    ASSERT_TRUE(pumpUntil([&] { return gone.isNull(); }));
    send->trigger();
    kovra::test::drainEvents();
    ASSERT_TRUE(FeedbackWindow::current());
    EXPECT_TRUE(FeedbackWindow::current()->form()->messageEditor()->toPlainText().isEmpty());
    FeedbackWindow::current()->close();
}

} // namespace
