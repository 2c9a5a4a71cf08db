// The certificate and key of the server's "wss" listener: read from PEM files, or a self-signed
// pair made at start for tests (OpenSSL).
#pragma once

#include <QByteArray>

#include <string>
#include <variant>
#include <vector>

namespace kovra::zadivur_server {

struct TlsIdentity {
    QByteArray certificatePem;
    QByteArray privateKeyPem;
};

struct TlsError {
    std::string message;
};

/// A fresh P-256 key and a self-signed server certificate valid for `days` from an hour ago, naming
/// `hosts` (IP addresses or DNS names) as subject alternative names.
std::variant<TlsIdentity, TlsError> makeSelfSignedIdentity(
    const std::vector<std::string>& hosts, int days = 30);

/// Certificate and private key from PEM files; the key file is refused unless owner-only.
std::variant<TlsIdentity, TlsError> loadTlsIdentity(const std::string& certPath, const std::string& keyPath);

} // namespace kovra::zadivur_server
