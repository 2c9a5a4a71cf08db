#include "app/viewer/picture/picture_reveal.h"

#include "app/viewer/picture/picture_back_rules.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kovra {

namespace {

std::string revealFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string revealFormat(const char* format, ...)
{
    char text[400];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

} // namespace

bool PictureReveal::revealOnQualityFromEnvironment()
{
    static const bool value = [] {
        const char* v = std::getenv("KOVRA_REVEAL_ON_QUALITY");
        return v && std::strcmp(v, "1") == 0;
    }();
    return value;
}

void PictureReveal::openGap(double at, std::string openedBy)
{
    if (pictureGapStartedAt)
        return;
    pictureGapStartedAt = at;
    backFrameAt.reset();
    gapOpenedBy = std::move(openedBy);
}

void PictureReveal::nameGapCause(std::string cause)
{
    if (pictureGapStartedAt)
        gapOpenedBy = std::move(cause);
}

PictureReveal::Outcome PictureReveal::tick(const PictureGateSnapshot& s, const Context& c)
{
    Outcome out;
    if (!s.first || (!revealed && !c.pictureOnView))
        return out;
    out.sawFrame = true;
    const auto log = [&c](const std::string& line) {
        if (c.log)
            c.log(line);
    };
    if (!firstPictureLogged) {
        firstPictureLogged = true;
        if (c.connectStartedAt) {
            const double took = *s.first - *c.connectStartedAt;
            log(revealFormat(
                "tarnwell: FIRST PICTURE %.2fs after connect started for %s", took, c.deviceName.c_str()));
            if (c.firstFrame)
                c.firstFrame(static_cast<long long>(took * 1000));
        }
    }
    // The gap closes on a picture that is shown and stays (PictureBackRules): frames of a track the
    // host swaps out do not close it.
    if (pictureGapStartedAt)
        backFrameAt = viewer::PictureBackRules::keptFrame(
            backFrameAt, *pictureGapStartedAt, s.last, { c.hasTrack, c.trackSubscribedAt });
    if (pictureGapStartedAt && viewer::PictureBackRules::back(c.now, backFrameAt)) {
        log(revealFormat(
            "tarnwell: PICTURE BACK %.1fs after the picture stopped (%d hard resubscribe%s; %s) for %s",
            *backFrameAt - *pictureGapStartedAt, rejoinsSinceGap, rejoinsSinceGap == 1 ? "" : "s",
            gapOpenedBy.c_str(), c.deviceName.c_str()));
        pictureGapStartedAt.reset();
        backFrameAt.reset();
        rejoinsSinceGap = 0;
        gapOpenedBy.clear();
    }
    const double sinceFirst = c.now - *s.first;
    const double sinceChanged = s.changed ? c.now - *s.changed : 0;
    const bool onTarget = c.viewWidth > 0 && s.w >= 0.85 * c.viewWidth;
    const bool settled = sinceFirst >= 1.0 && sinceChanged >= 1.2;
    const bool onQuality = settled && (onTarget || sinceChanged >= 2.5);
    const char* word = onTarget ? "on-target" : "plateau";
    const long long viewPx = static_cast<long long>(c.viewWidth);
    if (!revealed) {
        if (!revealOnQuality_) {
            revealed = true;
            log(revealFormat("tarnwell: revealed after %.2fs at %dx%d (on decode; quality settling)",
                sinceFirst, s.w, s.h));
        } else if (onQuality) {
            revealed = true;
            log(revealFormat("tarnwell: revealed after %.2fs at %dx%d (%s for %.1fs, view %lldpx)",
                sinceFirst, s.w, s.h, word, sinceChanged, viewPx));
        } else if (sinceFirst >= 8) {
            revealed = true;
            if (!revealCapLogged) {
                revealCapLogged = true;
                log(revealFormat(
                    "tarnwell: revealed at the 8s cap at %dx%d — dims still settling (stable %.1fs, view "
                    "%lldpx); early-and-blurry possible, honestly reported",
                    s.w, s.h, sinceChanged, viewPx));
            }
        }
    }
    if (!qualityLogged) {
        if (onQuality) {
            qualityLogged = true;
            log(revealFormat("tarnwell: on-quality after %.2fs at %dx%d (%s for %.1fs, view %lldpx)",
                sinceFirst, s.w, s.h, word, sinceChanged, viewPx));
        } else if (sinceFirst >= 8) {
            qualityLogged = true;
            log(revealFormat(
                "tarnwell: on-quality not reached within 8s — at %dx%d, stable %.1fs, view %lldpx", s.w, s.h,
                sinceChanged, viewPx));
        }
    }
    out.stop = revealed && qualityLogged && !pictureGapStartedAt;
    return out;
}

} // namespace kovra
