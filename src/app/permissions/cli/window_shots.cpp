#include "app/permissions/cli/window_shots.h"

#include "app/permissions/drag/drag_helper.h"
#include "app/permissions/drag/drag_helper_views.h"
#include "app/permissions/legacy_repair.h"
#include "app/permissions/wizard/wizard_view.h"
#include "app/shell/shown_texts.h"
#include "app/ui/menubar/hero_shot.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QEventLoop>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace kovra {

namespace {

void out(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

long long roundedAway(double v)
{
    return static_cast<long long>(std::round(v));
}

// Ends the process when one frame takes longer than its limit, whatever the frame is doing: a
// page that blocks the event loop cannot hang the run.
class FrameWatchdog {
public:
    explicit FrameWatchdog(double seconds)
        : limit_(seconds)
        , thread_([this] { watch(); })
    {
    }
    ~FrameWatchdog()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void begin(const std::string& frame)
    {
        std::lock_guard lock(mutex_);
        frame_ = frame;
        deadline_ = std::chrono::steady_clock::now()
            + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(limit_));
        armed_ = true;
        wake_.notify_all();
    }
    void end()
    {
        std::lock_guard lock(mutex_);
        armed_ = false;
    }

private:
    void watch()
    {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            if (!armed_) {
                wake_.wait(lock);
                continue;
            }
            if (wake_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ && !stop_
                && std::chrono::steady_clock::now() >= deadline_) {
                const std::string line = "windowshot: NOT MEASURED, " + frame_ + " did not render within "
                    + QString::number(limit_).toStdString() + " s\n";
                (void)!::write(STDOUT_FILENO, line.data(), line.size());
                ::_exit(1);
            }
        }
    }
    double limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool armed_ = false;
    std::string frame_;
    std::chrono::steady_clock::time_point deadline_;
    std::thread thread_;
};

void runFor(double seconds)
{
    QEventLoop loop;
    QTimer::singleShot(std::chrono::milliseconds(static_cast<int>(seconds * 1000)), &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the loop until the page no longer says it is settling, at most `limit` seconds.
bool settled(QWidget* page, double limit)
{
    const auto busy = [page] {
        const QVariant v = page->property(VQWindowShots::settlingProperty);
        if (v.isValid() && v.toBool())
            return true;
        for (QWidget* child : page->findChildren<QWidget*>()) {
            const QVariant c = child->property(VQWindowShots::settlingProperty);
            if (c.isValid() && c.toBool())
                return true;
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (busy()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        runFor(0.05);
    }
    return true;
}

void collectScrollAreas(QWidget* widget, std::vector<QAbstractScrollArea*>& found)
{
    for (QObject* child : widget->children()) {
        auto* w = qobject_cast<QWidget*>(child);
        if (!w)
            continue;
        if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) {
            found.push_back(area);
            continue;
        }
        collectScrollAreas(w, found);
    }
}

QWidget* hostFor(QWidget* content, QSize size, std::optional<QColor> background)
{
    auto* host = new QWidget;
    host->setAttribute(Qt::WA_DontShowOnScreen);
    host->setFixedSize(size);
    if (background) {
        QPalette palette = host->palette();
        palette.setColor(QPalette::Window, *background);
        host->setPalette(palette);
        host->setAutoFillBackground(true);
    }
    content->setParent(host);
    return host;
}

// The wizard window's own view with the shot's forced inputs.
QWidget* wizardPage(const VQWindowShots::PageInputs& in, bool dark)
{
    VQPermissionWizardView::Inputs inputs {
        .brand = *VQPermissionWizard::brand,
        .product = VQPermissionWizard::product,
        .permissions = VQPermissionWizard::permissions,
        .onClose = [] {},
        .initialStep = in.step,
        .forcedGrants = in.forcedGrants,
        .forcedDidAsk = in.forcedDidAsk,
        .forcedTickedDead = in.forcedTickedDead,
        .forcedRelaunched = in.forcedRelaunched,
        .forcedLegacyNotice = in.forcedLegacyNotice,
    };
    return new VQPermissionWizardView(std::move(inputs), dark);
}

} // namespace

std::vector<VQWindowShots::Shot> VQWindowShots::shots(
    const VQWizardProduct& product, const std::vector<VQPermission>& permissions)
{
    std::vector<Shot> list;
    list.push_back({ "summary", -1, {}, false, false });
    for (std::size_t i = 0; i < permissions.size(); ++i) {
        const auto& p = permissions[i];
        const int step = static_cast<int>(i);
        list.push_back({ p.id, step, {}, false, false });
        list.push_back({ p.id + "-waiting", step, {}, true, false });
        list.push_back({ p.id + "-granted", step, { p.id }, false, false });
        if (!product.legacyBundleIdentifiers.empty() && VQLegacyIdentityRepair::tccService(p.settingsURL))
            list.push_back({ p.id + "-legacy-cleared", step, {}, false, true });
    }
    list.push_back({ "done", static_cast<int>(permissions.size()), {}, false, false });
    return list;
}

double VQWindowShots::height(const std::optional<std::string>& variable, double configured)
{
    if (!variable)
        return configured;
    bool ok = false;
    const double value = QString::fromStdString(*variable).toDouble(&ok);
    // A number that does not end the run with a report (infinity, not a number) is not taken.
    return ok && std::isfinite(value) ? value : configured;
}

std::string VQWindowShots::fitText(QWidget* root, double deficit, bool& pastFold)
{
    pastFold = false;
    if (deficit > 0.5) {
        pastFold = true;
        return "CLIPPED by " + std::to_string(roundedAway(deficit)) + "pt (window below the 560pt minimum)";
    }
    std::vector<QAbstractScrollArea*> areas;
    collectScrollAreas(root, areas);
    const std::string notMeasured = "fit NOT MEASURED (no scroll view on this screen)";
    if (areas.empty())
        return notMeasured;
    double overflow = 0;
    if (auto* scroll = qobject_cast<QScrollArea*>(areas.front())) {
        if (!scroll->widget())
            return notMeasured;
        overflow = scroll->widget()->height() - scroll->viewport()->height();
    } else {
        overflow = areas.front()->verticalScrollBar()->maximum();
    }
    if (overflow > 0.5) {
        pastFold = true;
        return "OVERFLOWS by " + std::to_string(roundedAway(overflow)) + "pt";
    }
    return "fits";
}

std::string VQWindowShots::longestPaneTitle(const std::vector<VQPermission>& permissions)
{
    std::string best;
    qsizetype length = -1;
    for (const auto& p : permissions) {
        const std::string title = p.paneTitle();
        const qsizetype n = QString::fromStdString(title).size();
        if (n > length) {
            length = n;
            best = title;
        }
    }
    return best;
}

int VQWindowShots::run(const std::string& outDir)
{
    const auto& brand = VQPermissionWizard::brand;
    const auto& permissions = VQPermissionWizard::permissions;
    if (!brand || permissions.empty()) {
        std::fputs("windowshot: NOT MEASURED (configure() has not run)\n", stderr);
        return 2;
    }
    std::error_code ignored;
    std::filesystem::create_directories(outDir, ignored);
    const char* variable = std::getenv("VQ_WINDOWSHOT_HEIGHT");
    const double h = height(
        variable ? std::optional<std::string>(variable) : std::nullopt, VQPermissionWizard::contentHeight);
    const double deficit = 560 - h;
    const auto list = shots(VQPermissionWizard::product, permissions);
    const int expected = static_cast<int>(2 * list.size() + 6);
    int frames = 0;
    std::vector<std::string> pastFold;
    FrameWatchdog watchdog(frameLimit);

    // Draws `host`, writes it to `file`; the line is printed and the frame counted only when written.
    const auto take = [&](QWidget* host, QWidget* page, const std::string& file, double slice,
                          const std::optional<std::string>& fit) {
        host->show();
        runFor(slice);
        const bool calm = settled(page, settleLimit);
        const std::string path = outDir + "/" + file;
        if (!calm) {
            out("not rendered " + path + "  (did not settle within "
                + QString::number(settleLimit).toStdString() + " s)");
            return;
        }
        const QImage image = host->grab().toImage();
        recordShownTexts(host);
        if (image.isNull() || HeroShot::distinctColors(image) < 2) {
            out("not rendered " + path + "  (blank)");
            return;
        }
        if (!image.save(QString::fromStdString(path), "PNG"))
            return;
        out("wrote " + path + (fit ? "  " + *fit : std::string()));
        ++frames;
    };

    for (const bool dark : { true, false }) {
        const std::string appearance = dark ? "dark" : "light";
        for (const Shot& shot : list) {
            const std::string frame = shot.name + "-" + appearance;
            watchdog.begin("window-" + frame);
            PageInputs inputs;
            inputs.step = shot.step;
            for (const auto& p : permissions)
                inputs.forcedGrants[p.id] = shot.granted.count(p.id) > 0;
            inputs.forcedDidAsk = shot.waiting;
            inputs.forcedLegacyNotice = shot.legacyCleared;
            QWidget* page = pageBuilder ? pageBuilder(inputs, dark) : wizardPage(inputs, dark);
            if (!page) {
                out("not rendered " + outDir + "/window-" + frame + ".png  (this build has no wizard pages)");
                watchdog.end();
                continue;
            }
            const int height = std::max(1, static_cast<int>(std::lround(h)));
            page->setFixedSize(660, height);
            QWidget* host = hostFor(page, QSize(660, height), std::nullopt);
            host->ensurePolished();
            bool past = false;
            // The fit is judged on the laid-out page, after its first slice.
            host->show();
            runFor(0.35);
            const std::string fit = fitText(host, deficit, past);
            if (past)
                pastFold.push_back(frame);
            take(host, page, "window-" + frame + ".png", 0, fit);
            host->close();
            delete host;
            watchdog.end();
        }
    }

    const std::string paneTitle = longestPaneTitle(permissions);
    const std::string item = AppIdentity::current().bundlePath.string();
    const QPixmap icon = VQPermissionDragHelper::itemIcon(item);
    for (const bool dark : { true, false }) {
        const std::string appearance = dark ? "dark" : "light";
        for (const char* state : { "add", "not-in-list", "granted" }) {
            const std::string name = std::string("companion-") + state + "-" + appearance;
            watchdog.begin(name);
            const VQWizardBrand theBrand = *brand;
            auto* model = new VQDragHelperModel(
                VQPermissionWizard::product.name, paneTitle,
                std::string(state) == "not-in-list" ? VQDragMode::notInList : VQDragMode::add, item, icon,
                [theBrand](bool d) { return VQResolvedBrand(theBrand, d).accent; }, VQDragSkin::standard());
            model->setGranted(std::string(state) == "granted");
            auto* card = new VQDragHelperCard(model, [] {});
            model->setParent(card);
            card->setDark(dark);
            card->setFixedSize(560, 132);
            auto* frame = new QWidget;
            card->setParent(frame);
            card->move(20, 20);
            QWidget* host = hostFor(frame, QSize(600, 172),
                dark ? QColor::fromRgbF(0.25f, 0.25f, 0.25f) : QColor::fromRgbF(0.86f, 0.86f, 0.86f));
            frame->setFixedSize(600, 172);
            take(host, card, name + ".png", 0.2, std::nullopt);
            host->close();
            delete host;
            watchdog.end();
        }
    }

    if (frames == expected)
        out("windowshot: " + std::to_string(frames) + " frames at 660x"
            + std::to_string(static_cast<long long>(h)) + " (+6 drag-panel frames)");
    else
        out("windowshot: NOT MEASURED, " + std::to_string(frames) + " of " + std::to_string(expected)
            + " frames");
    if (!pastFold.empty())
        out("windowshot: content runs past the fold on " + joined(pastFold, ", "));
    return frames == expected && pastFold.empty() ? 0 : 1;
}

int VQPermissionWizard::runWindowshotCLI(const std::string& outDir)
{
    return VQWindowShots::run(outDir);
}

} // namespace kovra
