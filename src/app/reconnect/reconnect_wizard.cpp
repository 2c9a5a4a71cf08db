#include "app/reconnect/reconnect_wizard.h"

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>

#include <cstdio>
#include <filesystem>

namespace kovra::VQReconnectWizard {

namespace {

void emitEvent(const std::string& name)
{
    if (onEvent)
        onEvent(name);
}

std::map<std::string, std::string> storedLastConnected()
{
    const auto stored = VQDeviceMove::load(product.slug);
    return stored ? stored->lastConnected : std::map<std::string, std::string> {};
}

std::shared_ptr<VQReconnectModel> makeModel(std::optional<std::string> movedFrom,
    std::vector<VQReconnectItem> list, std::map<std::string, std::string> lastConnected)
{
    auto made = std::make_shared<VQReconnectModel>(
        product, std::move(list), std::move(movedFrom), std::move(lastConnected));
    made->onEvent = [](const std::string& name) { emitEvent(name); };
    return made;
}

void refreshCurrent()
{
    if (model)
        model->refresh();
}

// The wizard's window: closing it by its close button tears the wizard down.
class WizardWindow : public QWidget {
public:
    WizardWindow()
        : QWidget(
            nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint)
    {
        setObjectName(QStringLiteral("reconnectWizard"));
        setWindowTitle(QString());
    }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        QWidget::closeEvent(event);
        if (event->isAccepted() && VQReconnectWizard::window == this)
            teardown();
    }
};

} // namespace

void configure(
    VQReconnectProduct configuredProduct, VQAccent configuredAccent, std::vector<VQReconnectItem> list)
{
    product = std::move(configuredProduct);
    accent = std::move(configuredAccent);
    items = std::move(list);
    const auto [result, current] = VQDeviceMove::detect(product.slug);
    pendingMove = result;
    currentFingerprint = current;
    if (pendingMove.kind == VQDeviceMove::Result::Kind::firstRun)
        record({});
}

bool presentIfMoved()
{
    switch (pendingMove.kind) {
    case VQDeviceMove::Result::Kind::firstRun:
        return false;
    case VQDeviceMove::Result::Kind::sameDevice:
        touch();
        return false;
    case VQDeviceMove::Result::Kind::moved:
        break;
    }
    model = makeModel(pendingMove.movedFrom, items, storedLastConnected());
    std::weak_ptr<VQReconnectModel> weak = model;
    QTimer::singleShot(0, [weak] {
        auto checking = weak.lock();
        if (!checking)
            return;
        checking->refresh([weak] {
            auto checked = weak.lock();
            if (!checked)
                return;
            if (checked->allConnected()) {
                record(checked->lastConnected());
                emitEvent("reconnect_all_clear");
            } else {
                show(checked);
            }
        });
    });
    return true;
}

void touch()
{
    auto once = makeModel(std::nullopt, items, storedLastConnected());
    QTimer::singleShot(0, [once] { once->refresh([once] { record(once->lastConnected()); }); });
}

void present()
{
    // An open window keeps the model it draws (its timer and teardown use the same one).
    if (!window || !model)
        model = makeModel(std::nullopt, items, storedLastConnected());
    auto shown = model;
    show(shown);
    shown->refresh();
}

void show(std::shared_ptr<VQReconnectModel> shown)
{
    emitEvent("reconnect_shown");
    if (window) {
        window->show();
        window->raise();
        window->activateWindow();
        return;
    }
    auto* made = new WizardWindow();
    auto* frame = new QVBoxLayout(made);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSizeConstraint(QLayout::SetFixedSize); // the window takes its size from the view
    frame->addWidget(new VQReconnectView(
        std::move(shown), accent, [] { finish(); }, std::nullopt, made));
    made->adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect centred = made->frameGeometry();
        centred.moveCenter(screen->availableGeometry().center());
        made->move(centred.topLeft());
    }
    window = made;
    activeObserver = QObject::connect(
        qApp, &QGuiApplication::applicationStateChanged, made, [](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                refreshCurrent();
        });
    auto* timer = new QTimer(made);
    timer->setInterval(kPollMs);
    QObject::connect(timer, &QTimer::timeout, [] { refreshCurrent(); });
    timer->start();
    poll = timer;
    made->show();
    made->raise();
    // A wizard opening while the app runs in the background does not take the focus.
    if (QGuiApplication::applicationState() == Qt::ApplicationActive)
        made->activateWindow();
    // The launch's own windows may still be opening: once they did, the checklist comes back to
    // the front (only while the app is the active one).
    QTimer::singleShot(kSettleMs, made, [made] {
        if (QGuiApplication::applicationState() == Qt::ApplicationActive && !made->isActiveWindow()) {
            made->raise();
            made->activateWindow();
        }
    });
}

void record(const std::map<std::string, std::string>& lastConnected)
{
    if (!currentFingerprint)
        return;
    auto merged = storedLastConnected();
    for (const auto& [id, detail] : lastConnected)
        merged[id] = detail;
    VQDeviceMove::Record made;
    made.fingerprint = *currentFingerprint;
    made.deviceName = VQDeviceMove::deviceName();
    made.lastSeen = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    made.lastConnected = std::move(merged);
    VQDeviceMove::save(made, product.slug);
}

void finish()
{
    emitEvent(model && model->allConnected() ? "reconnect_done_all_clear" : "reconnect_done_pending");
    if (window)
        window->close();
    teardown();
}

void teardown()
{
    if (model)
        record(model->lastConnected());
    pendingMove = VQDeviceMove::Result::sameDevice();
    if (poll) {
        poll->stop();
        poll->deleteLater();
    }
    poll = nullptr;
    QObject::disconnect(activeObserver);
    activeObserver = {};
    if (window) {
        QWidget* closing = window;
        window = nullptr;
        closing->hide();
        closing->deleteLater();
    }
    model.reset();
}

std::vector<VQReconnectItem> sampleItems()
{
    std::vector<VQReconnectItem> out;
    VQReconnectItem account;
    account.id = "account";
    account.title = "Ostrel Account";
    account.systemImage = "person.crop.circle";
    account.actionLabel = "Sign In";
    account.group = "Accounts";
    account.check = VQReconnectItem::answering(
        [] { return VQReconnectStatus::connected("Signed in as sam@example.com"); });
    account.action = VQReconnectItem::doing({});
    out.push_back(account);
    VQReconnectItem google;
    google.id = "google";
    google.title = "Google Calendar";
    google.systemImage = "calendar";
    google.actionLabel = "Open";
    google.group = "Accounts";
    google.check = VQReconnectItem::answering(
        [] { return VQReconnectStatus::needsAction("Opened on this computer at 2:46pm. Confirm once it works"); });
    google.labelFor = [](const VQReconnectStatus& s) -> std::string {
        return s.kind == VQReconnectStatus::Kind::needsAction && s.detail && s.detail->rfind("Opened", 0) == 0
            ? "Confirm"
            : "Open";
    };
    google.action = VQReconnectItem::doing({});
    out.push_back(google);
    VQReconnectItem ax;
    ax.id = "ax";
    ax.title = "Input control";
    ax.systemImage = "accessibility";
    ax.actionLabel = "Allow";
    ax.group = "Permissions";
    ax.check = VQReconnectItem::answering([] { return VQReconnectStatus::needsAction(); });
    ax.action = VQReconnectItem::doing({});
    out.push_back(ax);
    return out;
}

int runWindowshotCLI(const std::string& outDir, std::optional<std::vector<VQReconnectItem>> given,
    std::optional<std::string> movedFrom)
{
    std::error_code ignored;
    std::filesystem::create_directories(outDir, ignored);
    const std::vector<VQReconnectItem> list = given ? *given : sampleItems();
    int status = 0;
    for (const bool dark : { false, true }) {
        const char* appearance = dark ? "dark" : "light";
        auto shot = makeModel(movedFrom, list, { { "ax", "Allowed" } });
        // The first refresh, with the loop turning so later answers arrive; a stuck check ends
        // this appearance instead of hanging the harness.
        auto checked = std::make_shared<bool>(false);
        shot->refresh([checked] { *checked = true; });
        QElapsedTimer waited;
        waited.start();
        while (!*checked && waited.elapsed() < windowshotWaitMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (!*checked)
                QThread::msleep(10);
        }
        const std::string path
            = (std::filesystem::path(outDir) / (std::string("reconnect-") + appearance + ".png")).string();
        if (!*checked) {
            std::printf("FAIL could not render %s\n", appearance);
            status = 1;
            continue;
        }
        VQReconnectView view(
            shot, accent, [] {}, dark);
        view.ensurePolished();
        view.adjustSize();
        const QSize size = view.size();
        QImage image(size * 2, QImage::Format_ARGB32_Premultiplied);
        QByteArray png;
        if (!size.isEmpty()) {
            image.setDevicePixelRatio(2);
            image.fill(Qt::transparent);
            view.render(&image);
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
        }
        if (png.isEmpty()) {
            std::printf("FAIL could not render %s\n", appearance);
            status = 1;
            continue;
        }
        QFile file(QString::fromStdString(path));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(png) != png.size()) {
            std::printf("FAIL could not write %s: %s\n", path.c_str(), qUtf8Printable(file.errorString()));
            status = 1;
            continue;
        }
        file.close();
        const auto written = std::filesystem::file_size(path, ignored);
        const auto onDisk = ignored ? 0 : written;
        if (onDisk != static_cast<std::uintmax_t>(png.size())) {
            std::printf("FAIL %s reads back %ju bytes, expected %lld\n", path.c_str(), onDisk,
                static_cast<long long>(png.size()));
            status = 1;
            continue;
        }
        std::printf("wrote %s %dx%d\n", path.c_str(), size.width(), size.height());
    }
    std::fflush(stdout);
    return status;
}

void reset()
{
    teardown();
    product = {};
    accent = {};
    items.clear();
    onEvent = {};
    pendingMove = VQDeviceMove::Result::sameDevice();
    currentFingerprint.reset();
}

} // namespace kovra::VQReconnectWizard
