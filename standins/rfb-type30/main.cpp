// kovra-rfb-type30: an RFB server on loopback that signs clients in with security type 30 (the
// Diffie-Hellman sign-in of macOS Screen Sharing), for tests only. Its arithmetic is OpenSSL's, not
// the client's, so the two are checked against each other.
//   kovra-rfb-type30 [--port N] [--types 30|1,2|…] [--key-length BYTES] [--generator G]
//                    [--user NAME] [--password TEXT]
//                    [--fault close-version|refuse|generator-one|silent]
// It prints "listening <port>", then one line per event: "connection", "credentials accepted
// user=<name>" or "credentials refused", "key <1|0> <keysym hex>", "pointer <mask> <x> <y>",
// "closed". --key-length outside 64-512 is sent as it is (the client must refuse it).
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The 1024-bit MODP prime of RFC 2409 (Oakley group 2).
const char* kPrime1024
    = "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
      "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B"
      "0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

struct Options {
    int port = 0;
    std::vector<int> types { 30 };
    int keyLength = 128;
    int generator = 2;
    std::string user = "person";
    std::string password = "right horse";
    std::string fault;
};

bool readAll(int fd, void* out, size_t n)
{
    auto* p = static_cast<unsigned char*>(out);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, p + got, n - got, 0);
        if (r <= 0)
            return false;
        got += size_t(r);
    }
    return true;
}

bool writeAll(int fd, const void* data, size_t n)
{
    const auto* p = static_cast<const unsigned char*>(data);
    size_t sent = 0;
    while (sent < n) {
        const ssize_t w = ::send(fd, p + sent, n - sent, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        sent += size_t(w);
    }
    return true;
}

std::vector<unsigned char> padded(const BIGNUM* n, int length)
{
    std::vector<unsigned char> out(size_t(length), 0);
    BN_bn2binpad(n, out.data(), length);
    return out;
}

bool aesDecrypt(const unsigned char key[16], const unsigned char* in, unsigned char* out)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    const bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) > 0
        && EVP_CIPHER_CTX_set_padding(ctx, 0) > 0 && EVP_DecryptUpdate(ctx, out, &n, in, 128) > 0
        && EVP_DecryptFinal_ex(ctx, out + n, &tail) > 0;
    EVP_CIPHER_CTX_free(ctx);
    return ok && n + tail == 128;
}

void serve(int fd, const Options& o)
{
    std::printf("connection\n");
    const char* version = "RFB 003.889\n";
    if (o.fault == "close-version") {
        writeAll(fd, version, 5);
        return;
    }
    if (o.fault == "silent") {
        char byte;
        ::recv(fd, &byte, 1, 0); // says nothing until the client gives up
        return;
    }
    char theirs[12];
    if (!writeAll(fd, version, 12) || !readAll(fd, theirs, 12))
        return;
    if (o.fault == "refuse") {
        const unsigned char refusal[] = { 0, 0, 0, 0, 7, 'n', 'o', ' ', 'm', 'o', 'r', 'e' };
        writeAll(fd, refusal, sizeof refusal);
        return;
    }
    std::vector<unsigned char> types { static_cast<unsigned char>(o.types.size()) };
    for (int t : o.types)
        types.push_back(static_cast<unsigned char>(t));
    unsigned char choice = 0;
    if (!writeAll(fd, types.data(), types.size()) || !readAll(fd, &choice, 1) || choice != 30)
        return;
    const int length = o.keyLength;
    BIGNUM* p = BN_new();
    if (length == 128) {
        BN_hex2bn(&p, kPrime1024);
    } else if (length >= 64 && length <= 512) {
        BN_generate_prime_ex(p, length * 8, 0, nullptr, nullptr, nullptr);
    }
    BIGNUM* g = BN_new();
    BN_set_word(g, static_cast<BN_ULONG>(o.fault == "generator-one" ? 1 : o.generator));
    BIGNUM* y = BN_new();
    BN_rand(y, 256, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* pub = BN_new();
    BN_mod_exp(pub, g, y, p, ctx);
    const unsigned char head[4]
        = { 0, static_cast<unsigned char>(o.fault == "generator-one" ? 1 : o.generator),
              static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length) };
    bool ok = writeAll(fd, head, 4);
    if (ok && length >= 64 && length <= 512) {
        const auto prime = padded(p, length);
        const auto server = padded(pub, length);
        ok = writeAll(fd, prime.data(), prime.size()) && writeAll(fd, server.data(), server.size());
        std::vector<unsigned char> cipher(128), client(size_t(length), 0);
        ok = ok && readAll(fd, cipher.data(), 128) && readAll(fd, client.data(), client.size());
        if (ok) {
            BIGNUM* c = BN_bin2bn(client.data(), length, nullptr);
            BIGNUM* shared = BN_new();
            BN_mod_exp(shared, c, y, p, ctx);
            const auto secret = padded(shared, length);
            unsigned char key[16];
            unsigned int keyLength = 16;
            EVP_Digest(secret.data(), secret.size(), key, &keyLength, EVP_md5(), nullptr);
            unsigned char block[128];
            const bool opened = aesDecrypt(key, cipher.data(), block);
            const std::string user(
                reinterpret_cast<char*>(block), strnlen(reinterpret_cast<char*>(block), 64));
            const std::string password(
                reinterpret_cast<char*>(block + 64), strnlen(reinterpret_cast<char*>(block + 64), 64));
            const bool accepted = opened && user == o.user && password == o.password;
            std::printf(accepted ? "credentials accepted user=%s\n" : "credentials refused\n", user.c_str());
            if (accepted) {
                const unsigned char status[4] = { 0, 0, 0, 0 };
                unsigned char init = 0;
                std::vector<unsigned char> serverInit(20, 0);
                const unsigned char name[] = { 0, 0, 0, 4, 't', 'e', 's', 't' };
                ok = writeAll(fd, status, 4) && readAll(fd, &init, 1) && writeAll(fd, serverInit.data(), 20)
                    && writeAll(fd, name, sizeof name);
                while (ok) {
                    unsigned char type = 0;
                    if (!readAll(fd, &type, 1))
                        break;
                    if (type == 4) {
                        unsigned char e[7];
                        if (!readAll(fd, e, 7))
                            break;
                        std::printf("key %d %x\n", e[0],
                            (unsigned(e[3]) << 24) | (unsigned(e[4]) << 16) | (unsigned(e[5]) << 8) | e[6]);
                    } else if (type == 5) {
                        unsigned char e[5];
                        if (!readAll(fd, e, 5))
                            break;
                        std::printf("pointer %d %d %d\n", e[0], (e[1] << 8) | e[2], (e[3] << 8) | e[4]);
                    } else {
                        break;
                    }
                }
            } else {
                const unsigned char refused[] = { 0, 0, 0, 1, 0, 0, 0, 21, 'a', 'u', 't', 'h', 'e', 'n', 't',
                    'i', 'c', 'a', 't', 'i', 'o', 'n', ' ', 'f', 'a', 'i', 'l', 'e', 'd' };
                writeAll(fd, refused, sizeof refused);
            }
            OPENSSL_cleanse(block, sizeof block);
            BN_free(c);
            BN_free(shared);
        }
    }
    BN_free(p);
    BN_free(g);
    BN_clear_free(y);
    BN_free(pub);
    BN_CTX_free(ctx);
}

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string a = argv[i];
        const std::string v = argv[++i];
        if (a == "--port")
            o.port = std::atoi(v.c_str());
        else if (a == "--key-length")
            o.keyLength = std::atoi(v.c_str());
        else if (a == "--generator")
            o.generator = std::atoi(v.c_str());
        else if (a == "--user")
            o.user = v;
        else if (a == "--password")
            o.password = v;
        else if (a == "--fault")
            o.fault = v;
        else if (a == "--types") {
            o.types.clear();
            for (size_t at = 0; at < v.size();) {
                const size_t comma = v.find(',', at);
                o.types.push_back(std::atoi(v.substr(at, comma - at).c_str()));
                at = comma == std::string::npos ? v.size() : comma + 1;
            }
        }
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(o.port));
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 4) != 0
        || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::fprintf(stderr, "kovra-rfb-type30: cannot listen on 127.0.0.1:%d\n", o.port);
        return 1;
    }
    std::printf("listening %d\n", ntohs(address.sin_port));
    for (int served = 0; served < 1000; ++served) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        serve(fd, o);
        ::close(fd);
        std::printf("closed\n");
    }
    return 0;
}
