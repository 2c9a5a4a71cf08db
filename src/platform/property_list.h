// Property lists over libplist: a dictionary in and out as a QVariantMap. Integers read as
// qint64, reals as double, texts as QString, data as QByteArray, dates as QDateTime.
#pragma once

#include <QByteArray>
#include <QVariantMap>

#include <optional>

namespace kovra::platform {

/// The dictionary as an XML property list; none when a value has no property-list form.
std::optional<QByteArray> propertyListXml(const QVariantMap& dictionary);
/// The dictionary as a binary property list.
std::optional<QByteArray> propertyListBinary(const QVariantMap& dictionary);
/// Decodes an XML or binary property list; none when it does not decode or is not a dictionary.
std::optional<QVariantMap> decodePropertyList(const QByteArray& bytes);

} // namespace kovra::platform
