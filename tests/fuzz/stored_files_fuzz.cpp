// Files and documents read at start, which another program, an older version or a damaged disk
// may have written: the host lock's flag and its watchdog's heartbeat (and the watchdog's verdict
// on them), the lock policy, and the account's preference document. What decodes is written out
// and read again unchanged.
#include "app/account/prefs_document.h"
#include "app/lock/lock_policy.h"
#include "app/shell/kovra_lock_flag.h"
#include "app/viewer/connect/tile_layout_store.h"
#include "fuzz_input.h"

#include <nlohmann/json.hpp>

using kovra::KovraLockFlag;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kovra::fuzz::kMaxInput)
        return 0;
    kovra::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.byte();
    const std::string text = in.rest();
    switch (mode % 4) {
    case 0: {
        const auto state = KovraLockFlag::decodeState(text);
        (void)KovraLockFlag::verdict(state, 1'800'000'000.0, mode & 0x10, 30, 1'799'000'000.0);
        if (state && KovraLockFlag::decodeState(KovraLockFlag::encode(*state)) != state)
            __builtin_trap();
        break;
    }
    case 1: {
        const auto beat = KovraLockFlag::decodeWatchdog(text);
        if (beat && KovraLockFlag::decodeWatchdog(KovraLockFlag::encode(*beat)) != beat)
            __builtin_trap();
        break;
    }
    case 2: {
        const auto policy = kovra::KovraLockPolicy::parse(text);
        if (policy && kovra::KovraLockPolicy::parse(policy->json()) != policy)
            __builtin_trap();
        break;
    }
    default: {
        const auto document = nlohmann::json::parse(text, nullptr, false);
        const auto prefs = kovra::PrefsDocument::read(document, "dev-here");
        (void)kovra::themeToTake(prefs, 1000);
        (void)kovra::intentToTake(prefs, 1000);
        (void)kovra::TileLayoutStore::documentStamp(document, "tileLayoutUpdatedAt");
        (void)kovra::KovraLockPolicy::parse(prefs.lockPolicy);
        break;
    }
    }
    return 0;
}
