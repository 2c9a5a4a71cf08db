#include "app/lock/local_key_watch.h"

namespace kovra {

KovraLockLocalKeyWatch::Mode KovraLockLocalKeyWatch::mode(bool offSetting, bool enforceSetting)
{
    if (offSetting)
        return Mode::off;
    return enforceSetting ? Mode::enforce : Mode::observe;
}

KovraLockLocalKeyWatch::Outcome KovraLockLocalKeyWatch::read(const Reading& r)
{
    const bool enteredSecure = r.secure && !wasSecure;
    wasSecure = r.secure;
    // The counter is 32 bits wide: the signed step makes a wrap a small step and a step back by
    // one minus one, never four billion presses.
    if (lastSystem)
        systemTotal += int64_t(int32_t(r.system - *lastSystem));
    lastSystem = r.system;
    // Presses the system counted that this app did not post and the gate did not see.
    const int64_t level = systemTotal - (int64_t(r.posted) + r.gateOther);
    if (!base) {
        if (!pending || *pending != level) {
            pending = level;
            pendingSince = r.now;
        } else if (r.now - pendingSince >= settle) {
            base = level;
            pending.reset();
        }
        return {};
    }
    const int64_t d = level - *base;
    if (d == 0) {
        lowSince.reset();
        highSince.reset();
        return {};
    }
    if (d < 0) {
        // Posted presses the system has not counted yet; believed lost only after the settle time.
        highSince.reset();
        if (!lowSince || lowValue != level) {
            lowSince = r.now;
            lowValue = level;
        } else if (r.now - *lowSince >= settle) {
            neverLanded += *base - level;
            base = level;
            lowSince.reset();
        }
        return {};
    }
    lowSince.reset();
    if (r.secure) {
        // A rise open before the grab began, or arriving in its first reading, is not counted.
        const bool counted = !enteredSecure && !highSince;
        highSince.reset();
        base = level;
        if (reliable && counted) {
            found += d;
            return { Outcome::Kind::found, d };
        }
        return {};
    }
    // Outside a grab the gate should have seen such presses; a rise that stays means the count
    // cannot tell who pressed a key here.
    if (!highSince) {
        highSince = r.now;
        return {};
    }
    if (r.now - *highSince < settle)
        return {};
    base = level;
    highSince.reset();
    if (!reliable)
        return {};
    reliable = false;
    return { Outcome::Kind::untrusted, d };
}

namespace {

// A watch fed on a 0.1 s tick, as the lock's tick feeds it.
struct WatchRun {
    KovraLockLocalKeyWatch watch;
    uint64_t posted = 0;
    int64_t gate = 0;
    uint32_t system = 0;
    bool secure = false;
    double t = 100;
    int foundReports = 0;
    int untrustedReports = 0;

    KovraLockLocalKeyWatch::Outcome step()
    {
        t += 0.1;
        const auto o = watch.read({ posted, gate, system, secure, t });
        foundReports += o.kind == KovraLockLocalKeyWatch::Outcome::Kind::found ? 1 : 0;
        untrustedReports += o.kind == KovraLockLocalKeyWatch::Outcome::Kind::untrusted ? 1 : 0;
        return o;
    }
    /// Readings over `seconds`; true when none of them found or distrusted anything.
    bool quietFor(double seconds)
    {
        bool quiet = true;
        for (int i = 0; i < int(seconds * 10 + 0.5); ++i)
            quiet = step().kind == KovraLockLocalKeyWatch::Outcome::Kind::nothing && quiet;
        return quiet;
    }
    /// Until the first level is set.
    WatchRun& settled()
    {
        for (int i = 0; i < 30 && !watch.base; ++i)
            step();
        return *this;
    }
    static WatchRun at(bool secure, uint32_t system = 500)
    {
        WatchRun run;
        run.secure = secure;
        run.system = system;
        run.posted = 40;
        run.gate = 7;
        return run;
    }
};

using Kind = KovraLockLocalKeyWatch::Outcome::Kind;

} // namespace

void localKeyWatchSelftest(const std::function<void(const std::string&, bool)>& check)
{
    using W = KovraLockLocalKeyWatch;
    check("observing is the default; the enforce key makes it act; the off key wins over both",
        W::mode(false, false) == W::Mode::observe && W::mode(false, true) == W::Mode::enforce
            && W::mode(true, true) == W::Mode::off && W::mode(true, false) == W::Mode::off);
    {
        auto run = WatchRun::at(true).settled();
        run.posted += 3;
        run.system += 3;
        check("decoy: a remote person typing (posted and counted together) is not a key at this computer",
            run.quietFor(2) && run.watch.found == 0);
    }
    {
        auto run = WatchRun::at(true).settled();
        run.posted += 1;
        const bool inFlight = run.quietFor(0.3);
        check("decoy: a posted key that has not landed in the system's count yet is not a key at this computer",
            inFlight);
        run.system += 1;
        check("decoy: nor is the moment it lands", run.quietFor(2) && run.watch.found == 0);
    }
    {
        auto run = WatchRun::at(true).settled();
        run.system += 2;
        const auto o = run.step();
        check("two keys pressed at this computer under another program's keyboard grab are found",
            o == W::Outcome { Kind::found, 2 });
        check(
            "and are reported once, not again on the next reading", run.quietFor(1) && run.foundReports == 1);
        run.posted += 3;
        run.system += 4;
        check("a key at this computer in the same reading as three remote keys is still found",
            run.step() == W::Outcome { Kind::found, 1 });
        const bool counted = run.watch.found == 3;
        {
            auto seen = WatchRun::at(false).settled();
            seen.system += 1;
            seen.gate += 1;
            check("decoy: a key at this computer outside another program's keyboard grab, seen by the gate, "
                  "is the gate's business",
                seen.quietFor(2) && seen.watch.reliable);
        }
        {
            auto early = WatchRun::at(false).settled();
            early.system += 1;
            const bool before = early.step().kind == Kind::nothing;
            early.gate += 1;
            check("decoy: the instant before the gate's tap has seen that key is not a finding either",
                before && early.quietFor(2) && early.watch.reliable);
        }
        check("the watch counts what it found", counted);
    }
    {
        auto run = WatchRun::at(true);
        run.posted += 1; // in flight at the very first reading
        run.step();
        run.step();
        run.system += 1;
        check("decoy: a posted key in flight at the very first reading does not read as a key at this computer "
              "when it lands",
            run.quietFor(2) && run.watch.found == 0 && run.watch.base.has_value());
        run.system += 1;
        check("once the counts have stood still the level is set, and the next key at this computer is found",
            run.step() == W::Outcome { Kind::found, 1 });
    }
    {
        auto run = WatchRun::at(false).settled();
        run.system += 1; // unexplained outside the grab, still open
        run.step();
        run.secure = true;
        check("decoy: a rise still open at the instant another program grabs the keyboard is not reported",
            run.quietFor(1) && run.watch.found == 0);
    }
    {
        auto run = WatchRun::at(false).settled();
        run.secure = true;
        run.system += 1;
        check("decoy: nor is a rise that arrives in that same first reading",
            run.quietFor(1) && run.watch.found == 0);
        run.system += 1;
        check("the next key after that instant is found", run.step() == W::Outcome { Kind::found, 1 });
    }
    {
        auto run = WatchRun::at(true).settled();
        run.posted += 1;
        run.system += 1; // a key here, level with the posted key still in flight
        check("decoy: a local key level with a posted key still in flight reads as nothing yet",
            run.step().kind == Kind::nothing);
        run.system += 1;
        check("and is found the moment the posted key lands", run.step() == W::Outcome { Kind::found, 1 });
    }
    {
        auto run = WatchRun::at(true).settled();
        run.posted += 1; // never lands
        check("decoy: a posted key that never landed is not believed inside the settle time",
            run.quietFor(0.9) && run.watch.neverLanded == 0);
        run.quietFor(0.3);
        run.system += 1;
        check("after it has stood for the settle time it is recorded, and the next key at this computer is found",
            run.watch.neverLanded == 1 && run.step() == W::Outcome { Kind::found, 1 });
    }
    {
        auto run = WatchRun::at(true).settled();
        run.posted += 1; // never lands
        run.quietFor(0.9);
        run.posted += 1; // in flight as the older shortfall comes of age
        run.step();
        run.step();
        run.system += 1;
        check("decoy: a key in flight when an older shortfall comes of age does not read as a key at this "
              "computer when it lands",
            run.quietFor(2) && run.watch.found == 0 && run.watch.neverLanded == 1);
    }
    {
        auto run = WatchRun::at(false).settled();
        run.system += 1;
        check("decoy: an unexplained rise outside another program's keyboard grab is not acted on at once",
            run.quietFor(0.5) && run.watch.reliable);
        run.quietFor(0.7);
        check("once it has stood for the settle time the watch reports it cannot be trusted here",
            run.untrustedReports == 1 && !run.watch.reliable);
        run.secure = true;
        run.step();
        run.system += 1;
        check(
            "and from then on finds nothing under another program's keyboard grab (Kovra behaves as 610 did)",
            run.quietFor(1) && run.watch.found == 0);
        run.watch = {};
        run.settled();
        run.system += 1;
        check("a new lock trusts the reading again", run.step() == W::Outcome { Kind::found, 1 });
    }
    {
        auto run = WatchRun::at(true, 0xFFFF'FFFFu).settled();
        run.system += 2; // wraps to 1
        check("the system's count wrapping past its top is two key presses, not four billion",
            run.step() == W::Outcome { Kind::found, 2 });
    }
    {
        auto run = WatchRun::at(true).settled();
        run.system -= 1;
        check("decoy: the system's count stepping back by one is not four billion key presses at this computer",
            run.quietFor(2) && run.watch.found == 0);
    }
}

} // namespace kovra
