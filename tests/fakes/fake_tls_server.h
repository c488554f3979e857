// A TLS peer on 127.0.0.1 with a certificate made at start. By default
// nobody trusts it (self-signed), so a client that verifies its peer fails
// the handshake on the certificate; it completes no exchange and answers no
// request, for tests of how a certificate failure is reported.
//
// Made with an authority file and a port, it stands in for a server behind
// a company's TLS-inspecting proxy: its certificate is signed by a
// certificate authority of the test's own (written to that file as PEM, and
// trusted by nobody who is not given it), and it relays each connection's
// plain bytes to the HTTP server on that port.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace fakes {

class FakeTlsServer {
 public:
  FakeTlsServer();
  FakeTlsServer(const std::filesystem::path& authority_file, int relay_port);
  ~FakeTlsServer();
  FakeTlsServer(const FakeTlsServer&) = delete;
  FakeTlsServer& operator=(const FakeTlsServer&) = delete;

  int port() const { return port_; }
  /// "https://127.0.0.1:<port>".
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  /// Handshakes attempted so far.
  int handshakes() const { return handshakes_.load(); }
  /// The server name (SNI) the last client hello named; empty when none did.
  std::string last_server_name() const;

 private:
  void listen_and_serve();
  void serve();
  void relay(void* ssl, int connection);

  int listener_ = -1;
  int port_ = 0;
  int relay_port_ = 0;  // 0: no relay
  void* context_ = nullptr;  // SSL_CTX, kept out of this header
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  mutable std::mutex name_mutex_;
  std::string last_server_name_;  // under name_mutex_
  std::thread thread_;
};

}  // namespace fakes
