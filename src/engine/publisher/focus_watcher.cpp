#include "engine/publisher/focus_watcher.h"

#include "parlane/support/continuation.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kovra {

namespace {

bool rectsIntersect(const FocusRect& a, const FocusRect& b)
{
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

double unitClamped(double v)
{
    return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
}

std::string focusFormatted(const char* format, double a, double b, double c, double d)
{
    char text[160];
    std::snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}

} // namespace

// ---- messages ----

std::optional<FocusRect> FocusMessages::normalizedFocusRect(const FocusRect& r, const FocusRect& d)
{
    if (!(d.width > 0) || !(d.height > 0) || !rectsIntersect(r, d))
        return std::nullopt;
    const double x = unitClamped((r.x - d.x) / d.width);
    const double y = unitClamped((r.y - d.y) / d.height);
    const double w = std::min(1 - x, r.width / d.width);
    const double h = std::min(1 - y, r.height / d.height);
    if (!(w > 0.002) || !(h > 0.002))
        return std::nullopt;
    return FocusRect { x, y, w, h };
}

nlohmann::json FocusMessages::textFocus(bool on, bool secure, bool replay,
    const std::optional<std::string>& by, const std::optional<FocusRect>& field)
{
    nlohmann::json m { { "t", "textFocus" }, { "on", on } };
    if (secure)
        m["secure"] = true;
    if (replay)
        m["replay"] = true;
    m["attr"] = true;
    if (by)
        m["by"] = *by;
    if (field) {
        m["x"] = field->x;
        m["y"] = field->y;
        m["w"] = field->width;
        m["h"] = field->height;
    }
    return m;
}

std::string FocusMessages::textFocusLine(
    bool on, bool secure, bool active, const std::optional<FocusRect>& field)
{
    std::string line = std::string("focus: textInput=") + (on ? "true" : "false");
    if (secure)
        line += " SECURE";
    if (active)
        line += " (local-active → no autozoom)";
    if (field)
        line += focusFormatted(
            " field=(%.3f,%.3f,%.3f,%.3f)", field->x, field->y, field->width, field->height);
    return line;
}

std::optional<nlohmann::json> FocusMessages::caret(const FocusRect& r, const FocusRect& d)
{
    const double midY = r.y + r.height / 2;
    if (!(d.width > 0) || !(d.height > 0) || r.x < d.x || r.x >= d.x + d.width || midY < d.y
        || midY >= d.y + d.height)
        return std::nullopt;
    const double x = (r.x - d.x) / d.width;
    const double y = (r.y - d.y) / d.height;
    const double h = std::min(1 - y, r.height / d.height);
    return nlohmann::json { { "t", "caret" }, { "x", x }, { "y", y }, { "h", h } };
}

std::optional<nlohmann::json> FocusMessages::caretField(const FocusRect& field, const FocusRect& d)
{
    const auto f = normalizedFocusRect(field, d);
    if (!f)
        return std::nullopt;
    return nlohmann::json { { "t", "caretField" }, { "x", f->x }, { "y", f->y }, { "w", f->width },
        { "h", f->height } };
}

// ---- the watcher ----

FocusWatcher::Reader FocusWatcher::readerOver(std::shared_ptr<CaretFeed> feed)
{
    struct Listening final : Observation {
        std::shared_ptr<void> token;
    };
    Reader reader;
    reader.application = [feed](int32_t pid) { return feed->reader()->application(pid); };
    reader.observe
        = [feed](int32_t pid, std::function<void(std::string)> notice) -> std::unique_ptr<Observation> {
        if (!feed->reader()->unavailableReason().empty())
            return nullptr;
        auto observation = std::make_unique<Listening>();
        // Moves of another application's elements are not this watch's business.
        observation->token = feed->listen([pid, notice = std::move(notice)](int32_t focused) {
            if (focused == pid)
                notice("AXFocusedUIElementChanged");
        });
        return observation;
    };
    reader.unavailableReason = [feed] { return feed->reader()->unavailableReason(); };
    return reader;
}

std::shared_ptr<FocusWatcher> FocusWatcher::create(Reader reader)
{
    return std::shared_ptr<FocusWatcher>(new FocusWatcher(std::move(reader)));
}

FocusWatcher::FocusWatcher(Reader reader)
    : ax_(std::make_shared<AxCore>())
{
    ax_->reader = std::move(reader);
}

FocusWatcher::~FocusWatcher()
{
    // No notice arrives for a watcher that is gone; queued reads see a stale generation.
    observer_.reset();
    std::lock_guard guard(ax_->genLock);
    ax_->liveGen = 0;
}

void FocusWatcher::setHooks(Hooks hooks)
{
    hooks_ = std::move(hooks);
}

void FocusWatcher::onMain(std::weak_ptr<FocusWatcher> weak, std::function<void(FocusWatcher&)> work)
{
    if (!QCoreApplication::instance())
        return;
    parlane::Executor::main().post([weak = std::move(weak), work = std::move(work)] {
        if (auto self = weak.lock())
            work(*self);
    });
}

void FocusWatcher::appActivated(int32_t pid)
{
    attach(pid);
    evaluate();
}

void FocusWatcher::attach(int32_t pid)
{
    if (pid < 1 || pid == pid_)
        return;
    observer_.reset();
    pid_ = pid;
    const uint64_t gen = ++attachGen_;
    {
        std::lock_guard guard(ax_->genLock);
        ax_->liveGen = gen;
    }
    std::weak_ptr<FocusWatcher> weak = weak_from_this();
    axQueue_.async([ax = ax_, weak, gen, pid] {
        if (!ax->live(gen) || !ax->reader.observe)
            return;
        std::shared_ptr<Observation> observation = ax->reader.observe(pid, [weak](std::string name) {
            onMain(weak, [name = std::move(name)](FocusWatcher& w) { w.notice(name); });
        });
        if (!observation)
            return; // unobserved until the next activation
        onMain(weak, [gen, pid, observation](FocusWatcher& w) {
            // Another application came forward meanwhile: this observation is dropped.
            if (gen == w.attachGen_ && pid == w.pid_)
                w.observer_ = observation;
        });
    });
}

void FocusWatcher::notice(const std::string& name)
{
    if (name == "AXSelectedTextChanged")
        scheduleCaret(0.06, false);
    else
        evaluate();
}

void FocusWatcher::evaluate()
{
    if (pid_ < 1) {
        reportFocus(false, std::nullopt, false);
        return;
    }
    const uint64_t gen = attachGen_;
    const int32_t pid = pid_;
    std::weak_ptr<FocusWatcher> weak = weak_from_this();
    axQueue_.async([ax = ax_, weak, gen, pid] {
        if (!ax->live(gen))
            return;
        auto app = ax->reader.application ? ax->reader.application(pid) : nullptr;
        std::optional<FocusReading> reading;
        if (app)
            reading = CaretGeometry::readFocus(*app);
        else
            reading = FocusReading {}; // unreadable: no text input
        if (!reading)
            return; // the application did not answer in time: the last state stands
        onMain(weak, [gen, pid, reading = *reading](FocusWatcher& w) {
            if (gen != w.attachGen_ || pid != w.pid_)
                return;
            w.reportFocus(reading.isText, reading.rect, reading.isSecure);
            if (reading.isText)
                w.scheduleCaret(0.06, false);
        });
    });
}

void FocusWatcher::reportAfresh()
{
    last_.reset();
    lastRect_.reset();
    lastSecure_.reset();
    evaluate();
}

void FocusWatcher::reportFocus(bool isText, std::optional<FocusRect> rect, bool secure)
{
    bool moved = false;
    bool changed = false;
    if (isText && rect) {
        if (!lastRect_)
            changed = true;
        else
            moved = !similar(*lastRect_, *rect);
    }
    if (!changed && last_ == isText && !moved && lastSecure_ == secure)
        return;
    last_ = isText;
    lastRect_ = isText ? rect : std::nullopt;
    lastSecure_ = secure;
    if (hooks_.onTextFocusChange)
        hooks_.onTextFocusChange(isText, rect, secure);
}

void FocusWatcher::scheduleCaret(double after, bool force)
{
    if (!hooks_.onCaret || pid_ < 1 || !hooks_.caretWanted || !hooks_.caretWanted())
        return;
    force = pendingForce_ || force;
    caretWork_.reset();
    pendingForce_ = force;
    caretWork_ = std::make_unique<QTimer>();
    caretWork_->setSingleShot(true);
    std::weak_ptr<FocusWatcher> weak = weak_from_this();
    QObject::connect(caretWork_.get(), &QTimer::timeout, [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        const bool forced = self->pendingForce_;
        self->pendingForce_ = false;
        self->caretWork_.release()->deleteLater(); // this timer is still delivering
        self->evaluateCaret(forced);
    });
    caretWork_->start(static_cast<int>(std::lround(after * 1000)));
}

void FocusWatcher::evaluateCaret(bool force)
{
    if (!hooks_.onCaret || pid_ < 1 || !hooks_.caretWanted || !hooks_.caretWanted())
        return;
    const uint64_t gen = attachGen_;
    const int32_t pid = pid_;
    std::weak_ptr<FocusWatcher> weak = weak_from_this();
    axQueue_.async([ax = ax_, weak, gen, pid, force] {
        if (!ax->live(gen) || !ax->reader.application)
            return;
        auto app = ax->reader.application(pid);
        if (!app)
            return;
        auto focused = app->focusedElement();
        if (focused.busy || !focused.value || !*focused.value)
            return;
        auto& element = **focused.value;
        if (!element.isTextInput())
            return;
        const auto caret = CaretGeometry::caretRect(element);
        const auto field = !caret && force ? CaretGeometry::frame(element) : std::nullopt;
        onMain(weak, [gen, pid, force, caret, field](FocusWatcher& w) {
            if (gen != w.attachGen_ || pid != w.pid_ || !w.hooks_.onCaret || !w.hooks_.caretWanted
                || !w.hooks_.caretWanted())
                return;
            if (caret) {
                if (!force && w.lastCaret_ && similar(*w.lastCaret_, *caret))
                    return; // moved by less than 4 points
                w.lastCaret_ = caret;
                w.lastCaretAt_ = w.hooks_.now ? w.hooks_.now() : 0;
                w.hooks_.onCaret(*caret);
            } else if (field && w.hooks_.onCaretField) {
                w.hooks_.onCaretField(*field);
            }
        });
    });
}

bool FocusWatcher::similar(const FocusRect& a, const FocusRect& b)
{
    return std::fabs(a.x - b.x) < 4 && std::fabs(a.y - b.y) < 4 && std::fabs(a.width - b.width) < 4
        && std::fabs(a.height - b.height) < 4;
}

} // namespace kovra
