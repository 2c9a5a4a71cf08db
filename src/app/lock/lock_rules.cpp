#include "app/lock/lock_rules.h"

#include <algorithm>
#include <cmath>

namespace kovra {

namespace {

// Unicode scalars of a UTF-8 text; a malformed or cut sequence reads as U+FFFD for its first byte.
template <typename F> void forEachScalar(const std::string& s, F f)
{
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t extra = c < 0x80 ? 0
            : (c >> 5) == 0x6         ? 1
            : (c >> 4) == 0xE         ? 2
            : (c >> 3) == 0x1E        ? 3
                                      : 4;
        char32_t v = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        bool ok = extra < 4 && i + extra < s.size();
        for (size_t k = 1; ok && k <= extra; ++k) {
            const auto n = static_cast<unsigned char>(s[i + k]);
            ok = (n >> 6) == 0x2;
            v = (v << 6) | (n & 0x3F);
        }
        if (!ok) {
            f(U'\uFFFD');
            ++i;
            continue;
        }
        f(v);
        i += extra + 1;
    }
}

bool isControl(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

} // namespace

LockKey LockKey::classify(int64_t macCode, const std::optional<std::string>& characters, uint64_t flags)
{
    if (macCode == 36 || macCode == 76)
        return { Kind::submit, {} };
    if (macCode == 51 || macCode == 117)
        return { Kind::backspace, {} };
    if (macCode == 53)
        return { Kind::escape, {} };
    if ((flags & (LockFlags::control | LockFlags::command)) || !characters || characters->empty())
        return { Kind::other, {} };
    bool plain = true;
    forEachScalar(*characters, [&](char32_t c) {
        if (isControl(c) || (c >= 0xF700 && c <= 0xF74F))
            plain = false;
    });
    if (!plain)
        return { Kind::other, {} };
    return { Kind::character, *characters };
}

KovraLockTouchRead::Restart KovraLockTouchRead::restart(double age, bool someoneArrived)
{
    if (someoneArrived)
        return age >= arrivalAfter ? Restart::arrival : Restart::none;
    return age >= maxAge ? Restart::tenMinutes : Restart::none;
}

bool isHelperMarker(int64_t marker)
{
    // "PLQ1" and "HKNMZA01", ASCII packed big-endian.
    static constexpr int64_t plq1 = 0x504C5131;
    static constexpr int64_t hknmza01 = 0x484B4E4D5A413031;
    return marker == plq1 || marker == hknmza01;
}

bool KovraLockBackoff::fail(double now)
{
    failures += 1;
    if (failures >= 4) {
        const int64_t step = std::min<int64_t>(failures, 14) - 4;
        const double wait = std::min(900.0, 5.0 * std::ldexp(1.0, int(step)));
        blockedUntil = now + wait;
    }
    return failures >= 10;
}

std::string lockWaitMessage(double seconds)
{
    const double s = std::ceil(std::max(0.0, seconds));
    if (s < 60)
        return "Too many tries. Try again in " + std::to_string(int64_t(s)) + " second(s).";
    return "Too many tries. Try again in " + std::to_string(int64_t(std::ceil(s / 60))) + " minute(s).";
}

int characterCount(const std::string& utf8)
{
    int n = 0;
    forEachScalar(utf8, [&](char32_t) { ++n; });
    return n;
}

namespace {

// The erased bytes are overwritten first: the buffer keeps them past the new end otherwise.
void dropLastCharacter(std::string& s)
{
    if (s.empty())
        return;
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
        --i;
    std::fill(s.begin() + std::ptrdiff_t(i), s.end(), '\0');
    s.erase(i);
}

void wipeAll(std::string& s)
{
    s.resize(s.capacity());
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i)
        p[i] = 0;
    s.clear();
}

} // namespace

PasswordKeyOutcome applyPasswordKey(std::string& password, const LockKey& key, double wait)
{
    using Show = PasswordKeyOutcome::Show;
    switch (key.kind) {
    case LockKey::Kind::backspace:
        dropLastCharacter(password);
        return { Show::field, {} };
    case LockKey::Kind::escape:
        wipeAll(password);
        return { Show::field, {} };
    case LockKey::Kind::other:
        return { Show::nothing, {} };
    case LockKey::Kind::character:
        if (wait > 0)
            return { Show::wait, {} };
        if (characterCount(password) <= 255)
            password += key.text;
        return { Show::field, {} };
    case LockKey::Kind::submit:
        if (wait > 0)
            return { Show::wait, {} };
        if (password.empty())
            return { Show::nothing, {} };
        PasswordKeyOutcome out { Show::submit, password };
        wipeAll(password);
        return out;
    }
    return { Show::nothing, {} };
}

} // namespace kovra
