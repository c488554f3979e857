// The untrusted TLS peer: a fresh key and self-signed certificate per server.
#include "fakes/fake_tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace fakes {

namespace {

// Runs a small TLS server on a loopback port with a certificate made at construction, either
// self-signed or signed by an authority whose certificate is written out for clients to trust. The
// constructor builds the context, binds the port and then starts one thread, which accepts
// connections and handles them one after another. Each connection gets a handshake and, if that
// succeeds and a relay port is set, has its decrypted bytes copied to and from that port until one
// side ends. The destructor stops the thread before it releases the listener and context the
// thread uses.
X509* new_certificate(EVP_PKEY* key, const char* common_name, long serial) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that can carry extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting a minute in the past keeps the certificate valid from its first use despite rounding
  // or a slight clock difference; it expires an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

SSL_CTX* make_context() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (key == nullptr || context == nullptr) {
    ADD_FAILURE() << "could not make the TLS server's key or context";
    return context;
  }
  X509* cert = new_certificate(key, "127.0.0.1", 1);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(context, cert);
  SSL_CTX_use_PrivateKey(context, key);
  // The context took its own references to the certificate and key, so only the local ones are
  // dropped here.
  X509_free(cert);
  EVP_PKEY_free(key);
  return context;
}

// Call this before X509_sign, since the signature covers the extensions. The issuer is consulted
// by values such as "keyid"; a self-signed authority passes itself.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) {
    ADD_FAILURE() << "could not make the certificate extension " << value;
    return;
  }
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate authority of the test's own (its certificate written to
// `authority_file`) and a server certificate for 127.0.0.1 that it signed.
SSL_CTX* make_signed_context(const std::filesystem::path& authority_file) {
  EVP_PKEY* authority_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* authority = new_certificate(authority_key, "Veltrin Test Company CA", 1);
  X509_set_issuer_name(authority, X509_get_subject_name(authority));
  add_extension(authority, authority, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(authority, authority, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The server certificate's "keyid" extension below is copied from this one, so the authority
  // needs it first.
  add_extension(authority, authority, NID_subject_key_identifier, "hash");
  X509_sign(authority, authority_key, EVP_sha256());

  // Serial 2, because the authority's own certificate already uses 1 under the same issuer name.
  X509* cert = new_certificate(key, "127.0.0.1", 2);
  X509_set_issuer_name(cert, X509_get_subject_name(authority));
  // Clients that connect by IP address match it against this entry.
  add_extension(cert, authority, NID_subject_alt_name, "IP:127.0.0.1");
  add_extension(cert, authority, NID_ext_key_usage, "serverAuth");
  add_extension(cert, authority, NID_authority_key_identifier, "keyid");
  X509_sign(cert, authority_key, EVP_sha256());

  if (FILE* out = std::fopen(authority_file.c_str(), "w")) {
    PEM_write_X509(out, authority);
    std::fclose(out);
  } else {
    ADD_FAILURE() << "could not write " << authority_file;
  }
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(context, cert);
  SSL_CTX_use_PrivateKey(context, key);
  X509_free(cert);
  X509_free(authority);
  EVP_PKEY_free(key);
  EVP_PKEY_free(authority_key);
  return context;
}

// A write may take only part of the data, so this loops until all of it is gone; false means the
// peer can no longer be written to.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FakeTlsServer::FakeTlsServer() {
  context_ = make_context();
  listen_and_serve();
}

FakeTlsServer::FakeTlsServer(const std::filesystem::path& authority_file, int relay_port) : relay_port_(relay_port) {
  context_ = make_signed_context(authority_file);
  listen_and_serve();
}

void FakeTlsServer::listen_and_serve() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at 0, so the system picks a free one and getsockname reads it back.
  // Listening starts before the thread does, so clients can connect as soon as the constructor
  // returns.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "the TLS server could not listen";
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeTlsServer::~FakeTlsServer() {
  stop_ = true;
  // The thread sees stop_ only between connections, so this can wait for a relay in progress to
  // end. It was never started if listening failed.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string FakeTlsServer::last_server_name() const {
  std::lock_guard lock(name_mutex_);
  return last_server_name_;
}

void FakeTlsServer::serve() {
  while (!stop_) {
    pollfd waiting{listener_, POLLIN, 0};
    // The 50 ms limit is what lets an idle server notice stop_.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) continue;
    timeval limit{5, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    SSL_set_fd(ssl, connection);
    // Counted before the handshake, so attempts the client breaks off are included.
    ++handshakes_;
    // Without a relay the client gives up on the certificate.
    const bool accepted = SSL_accept(ssl) == 1;
    {
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      std::lock_guard lock(name_mutex_);
      // Stored even after a failed handshake; empty when the client sent no server name.
      last_server_name_ = name != nullptr ? name : "";
    }
    if (accepted && relay_port_ != 0) relay(ssl, connection);
    // SSL_set_fd leaves the descriptor to the caller, so it is closed separately.
    SSL_free(ssl);
    ::close(connection);
  }
}

// One connection's plain bytes to the relay port and back, until either
// side closes (or goes quiet for the socket time-out).
void FakeTlsServer::relay(void* handle, int connection) {
  SSL* ssl = static_cast<SSL*>(handle);
  int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(relay_port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(upstream);
    return;
  }
  char buffer[16384];
  for (;;) {
    pollfd both[2] = {{connection, POLLIN, 0}, {upstream, POLLIN, 0}};
    // Bytes already decrypted inside the SSL object don't make the socket readable, so polling
    // then could stall. With the poll skipped, revents stays 0 and only the client side is handled
    // this round.
    if (SSL_pending(ssl) == 0 && ::poll(both, 2, 5000) <= 0) break;
    if (SSL_pending(ssl) > 0 || (both[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0 || !write_all(upstream, buffer, static_cast<size_t>(n))) break;
    }
    // Hang-ups and errors also lead to a read, whose result of 0 or less ends the loop once the
    // remaining data is through.
    if ((both[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::read(upstream, buffer, sizeof buffer);
      if (n <= 0 || SSL_write(ssl, buffer, static_cast<int>(n)) <= 0) break;
    }
  }
  ::close(upstream);
}

}  // namespace fakes
