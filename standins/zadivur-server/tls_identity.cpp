#include "tls_identity.h"

#include "private_file.h"

#include <QFile>
#include <QHostAddress>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace kovra::zadivur_server {
namespace {

template <auto Free> struct Deleter {
    template <typename T> void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

QByteArray bioBytes(BIO* bio)
{
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? QByteArray(data, qsizetype(n)) : QByteArray();
}

bool addExtension(X509* cert, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

std::variant<QByteArray, TlsError> readFile(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly))
        return TlsError { "cannot read " + path };
    return f.readAll();
}

} // namespace

std::variant<TlsIdentity, TlsError> makeSelfSignedIdentity(const std::vector<std::string>& hosts, int days)
{
    PKeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    if (!key || !cert)
        return TlsError { "cannot create a key" };
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        return TlsError { "no random bytes for the serial number" };
    serial[0] &= 0x7f; // positive
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool serialSet = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    std::string san;
    for (const auto& h : hosts) {
        if (h.empty())
            continue;
        san += san.empty() ? "" : ",";
        san += (QHostAddress().setAddress(QString::fromStdString(h)) ? "IP:" : "DNS:") + h;
    }
    X509_NAME* name = X509_get_subject_name(cert.get());
    const bool ok = serialSet && X509_set_version(cert.get(), X509_VERSION_3) == 1
        && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600)
        && X509_gmtime_adj(X509_getm_notAfter(cert.get()), long(days) * 24 * 3600)
        && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
               reinterpret_cast<const unsigned char*>("zadivur-server test"), -1, -1, 0)
            == 1
        && X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1
        && addExtension(cert.get(), NID_ext_key_usage, "serverAuth")
        && (san.empty() || addExtension(cert.get(), NID_subject_alt_name, san))
        && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok)
        return TlsError { "cannot make the certificate" };
    BioPtr certBio(BIO_new(BIO_s_mem()));
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1
        || PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return TlsError { "cannot write the certificate" };
    return TlsIdentity { bioBytes(certBio.get()), bioBytes(keyBio.get()) };
}

std::variant<TlsIdentity, TlsError> loadTlsIdentity(const std::string& certPath, const std::string& keyPath)
{
    std::string error;
    auto key = readPrivateFile(keyPath, "TLS key file", error);
    if (!key)
        return TlsError { error };
    auto cert = readFile(certPath);
    if (auto* e = std::get_if<TlsError>(&cert))
        return *e;
    return TlsIdentity { std::get<QByteArray>(cert), QByteArray::fromStdString(*key) };
}

} // namespace kovra::zadivur_server
