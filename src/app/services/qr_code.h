// The pairing link a phone scans and its QR picture.
#pragma once

#include <QImage>
#include <QString>

#include <string>

namespace kovra {

struct QR {
    /// The product site's pairing page (its host the setting "site.host") with `room` and `name` (this
    /// computer's name, "My Mac" when unknown) in the query, and `url`, `key` and `secret` percent-encoded in
    /// the fragment, so they never reach a server; the bare pairing page when the link cannot be formed.
    static QString connectURL(
        const std::string& ws, const std::string& room, const std::string& key, const std::string& secret);
    /// Same, with the computer's name given.
    static QString connectURL(const std::string& ws, const std::string& room, const std::string& key,
        const std::string& secret, const QString& computerName);
    /// The text's QR code (error correction H) as a square `size` pixels wide, with the app's mark
    /// on a white rounded plate in the centre (mark 0.2 × size, plate 1.32 × mark). A blank
    /// (transparent) square when the text is too long for a code.
    static QImage image(const QString& text, int size);
};

} // namespace kovra
