// The usage journal's file format and its pure rules: events, the header, rollup and event lines,
// day indexes, session ids, time stamps and values, and the bench test.
#pragma once

#include "app/journal/usage_vocabulary.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kovra {

/// One journal event.
struct UsageEvent {
    std::string id;
    double ts = 0; ///< seconds since 1970, millisecond precision, 0 … 4102444800
    std::optional<long long> v; ///< 0 … 100000000
    std::optional<UsageLeg> leg;
    std::optional<std::string> sid; ///< 8 lower-case hex characters
    bool operator==(const UsageEvent&) const = default;
};

/// Per-day counts of events older than the journal's horizon: id → day index → count.
using UsageRollup = std::map<std::string, std::map<long long, long long>>;

namespace UsageCodec {

inline constexpr std::size_t kCap = 20000;
inline constexpr std::size_t kSlack = 500;
inline constexpr double kHorizon = 7776000; // 90 days
inline constexpr long long kRollupDays = 400;
inline constexpr double kDay = 86400;
inline constexpr double kCeiling = 4102444800; // 2100-01-01 UTC
inline constexpr long long kLastDay = 47482;
inline constexpr long long kValueCeiling = 100000000;
inline constexpr long long kCountCeiling = 1000000000;
inline constexpr int kSchema = 1;
inline constexpr const char* kFileName = "usage-events.jsonl";

/// Whole UTC days since 1970; 0 for a time that is not finite or not positive.
long long dayIndex(double ts);
/// Exactly 8 bytes, each 0-9 or a-f.
bool validSID(std::string_view sid);
/// A date (seconds since 1970) as a journal time stamp.
double timestamp(double seconds);
/// Seconds clamped to 0 … the ceiling (not finite: 0).
double clampedNow(double seconds);
long long normalisedValue(long long value);
/// Adds to a rollup count, capped at the count ceiling.
void addRollup(UsageRollup& rollup, const std::string& id, long long day, long long count);

/// {"kind":"kovra-usage-events","schema":1} and a line feed.
std::string headerLine();
/// The schema of a header line; none when the line is not a readable header.
std::optional<long long> headerSchema(std::string_view line);
/// The event as a compact line with sorted keys and a line feed; none when it cannot be encoded.
std::optional<std::string> encodeLine(const UsageEvent& event);
/// An event line read back (no check against the vocabulary or the time range).
std::optional<UsageEvent> decodeLine(std::string_view line);
/// Whether a line starts like a rollup line.
bool isRollupLine(std::string_view line);
/// The readable part of a rollup line, or none when the line is not a rollup object.
std::optional<UsageRollup> parseRollup(std::string_view line);
/// The rollup line, or none for an empty rollup.
std::optional<std::string> rollupLine(const UsageRollup& rollup);

/// Why this run must not journal ("BENCH_IGNORE_IDLE", "KOVRA_BENCH", "XCTestConfigurationFilePath",
/// "bench-guard"), or none.
std::optional<std::string> benchReason(const std::map<std::string, std::string>& environment, int32_t pid,
    const std::filesystem::path& benchGuardDir);

/// 8 fresh random lower-case hex characters.
std::string freshHex8();

} // namespace UsageCodec

} // namespace kovra
