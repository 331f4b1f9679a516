#pragma once
// A loopback TLS server for tests, with a self-signed certificate made for the test; a client trusts it
// through SSL_CERT_FILE, the standard way to point OpenSSL at further trusted certificates.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackServer.h"

namespace vantrel::testing {

// A self-signed certificate for the names localhost and secure.test (no IP address), and its key. With
// names empty, it has no subjectAltName at all, and localhost only as its subject's common name.
class TestCertificate {
public:
    explicit TestCertificate(const std::string& names = "DNS:localhost,DNS:secure.test") {
        key_ = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key_);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
        if (!names.empty()) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, names.c_str());
            X509_add_ext(cert, extension, -1);
            X509_EXTENSION_free(extension);
        }
        X509_sign(cert, key_, EVP_sha256());
        cert_ = cert;
        char pattern[] = "/tmp/vantrel-cert-XXXXXX";
        const int fd = mkstemp(pattern);
        path_ = pattern;
        FILE* out = fdopen(fd, "w");
        PEM_write_X509(out, cert_);
        std::fclose(out);
    }
    ~TestCertificate() {
        std::remove(path_.c_str());
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    X509* cert() const { return cert_; }
    EVP_PKEY* key() const { return key_; }
    const std::string& path() const { return path_; }

private:
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    std::string path_;
};

// Serves one TLS connection after the other on a loopback port, each with the next of the given replies;
// with highest_version, no later TLS version than that.
class TlsServer {
public:
    TlsServer(const TestCertificate& certificate, std::vector<std::string> replies, int highest_version = 0)
        : replies_(std::move(replies)) {
        context_ = SSL_CTX_new(TLS_server_method());
        if (highest_version) SSL_CTX_set_max_proto_version(context_, highest_version);
        SSL_CTX_use_certificate(context_, certificate.cert());
        SSL_CTX_use_PrivateKey(context_, certificate.key());
        listener_ = BoundLoopbackSocket(8, port_);
        thread_ = std::thread([this] { Serve(); });
    }
    ~TlsServer() {
        thread_.join();
        close(listener_);
        SSL_CTX_free(context_);
    }
    int port() const { return port_; }
    std::vector<std::string> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void Serve() {
        // A client that hangs up (as one refusing the certificate does) must not end the test by SIGPIPE.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        for (const std::string& reply : replies_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (poll(&waiting, 1, 10000) != 1) return;  // bounded: nobody came
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            timeval limit{10, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            SSL* ssl = SSL_new(context_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                std::string request;
                char buffer[4096];
                std::size_t wanted = std::string::npos;
                while (request.size() < wanted) {
                    const int n = SSL_read(ssl, buffer, sizeof buffer);
                    if (n <= 0) break;
                    request.append(buffer, static_cast<std::size_t>(n));
                    const std::size_t end = request.find("\r\n\r\n");
                    if (end != std::string::npos && wanted == std::string::npos) {
                        const std::size_t at = request.find("Content-Length: ");
                        wanted =
                            end + 4 + (at != std::string::npos && at < end ? std::stoul(request.substr(at + 16)) : 0);
                    }
                }
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                }
                SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
                // No closing alert: the reply's own framing (or the plain close) ends it.
            }
            SSL_free(ssl);
            close(fd);
        }
    }

    std::vector<std::string> replies_;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

}  // namespace vantrel::testing
