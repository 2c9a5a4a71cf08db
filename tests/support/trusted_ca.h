// Trusts one more certificate authority in this test process for as long as it lives.
#pragma once

#include "parlane/core/network_access.h"

#include <QNetworkAccessManager>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace kovra::test {

class TrustedCa {
public:
    /// `replace` trusts `authority` alone instead of adding it to the trusted ones.
    explicit TrustedCa(const QSslCertificate& authority, bool replace = false)
        : saved_(QSslConfiguration::defaultConfiguration())
    {
        QSslConfiguration trusting = saved_;
        if (replace)
            trusting.setCaCertificates({ authority });
        else
            trusting.addCaCertificate(authority);
        apply(trusting);
    }
    ~TrustedCa() { apply(saved_); }
    TrustedCa(const TrustedCa&) = delete;
    TrustedCa& operator=(const TrustedCa&) = delete;

private:
    // The shared network manager keeps connections per host and port with the TLS settings they
    // were opened under; a server of a later case on a reused port would meet an old trust.
    static void apply(const QSslConfiguration& config)
    {
        QSslConfiguration::setDefaultConfiguration(config);
        parlane::sharedNetworkManager().clearConnectionCache();
    }

    QSslConfiguration saved_;
};

} // namespace kovra::test
