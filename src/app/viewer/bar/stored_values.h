// Typed reads of stored settings for the bar's stores: the INI file keeps no types, so a Bool is a
// Bool value or the text "true"/"false", and anything else counts as another type.
#pragma once

#include <QVariant>

#include <optional>

namespace kovra::stored {

std::optional<bool> asBool(const std::optional<QVariant>& value);
/// A whole number: an integer value, or a text of one (optionally signed).
std::optional<long long> asInteger(const std::optional<QVariant>& value);

} // namespace kovra::stored
