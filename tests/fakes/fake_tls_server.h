// A TLS peer nobody trusts: a server on 127.0.0.1 with a self-signed
// certificate made at start, so a client that verifies its peer fails the
// handshake on the certificate. It completes no exchange and answers no
// request; tests use it to see how a certificate failure is reported.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace fakes {

class FakeTlsServer {
 public:
  FakeTlsServer();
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
  void serve();

  int listener_ = -1;
  int port_ = 0;
  void* context_ = nullptr;  // SSL_CTX, kept out of this header
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  mutable std::mutex name_mutex_;
  std::string last_server_name_;  // under name_mutex_
  std::thread thread_;
};

}  // namespace fakes
