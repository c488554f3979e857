// A local HTTPS server for download tests: "openssl s_server -WWW" serving
// the files of a folder, with a certificate made for 127.0.0.1 on the spot.
// Clients trust it through the certificate file, never by turning
// verification off.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.h"

namespace voice_test {

// Makes a short-lived self-signed certificate, starts openssl as a child process on a loopback
// port and waits until it takes connections. All of this happens in the constructor. When an
// openssl step fails or the wait runs out, certificate_ stays empty, so check certificate() before
// using origin(). The key and certificate go to a "tls" folder beside the served one.
class HttpsFiles {
 public:
  /// Serves `root`; `certificate()` is empty when the server could not start.
  explicit HttpsFiles(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_);
    const std::filesystem::path keys = root_.parent_path() / "tls";
    std::filesystem::create_directories(keys);
    // Clients that connect by address compare it with the subjectAltName entry, so the common name
    // alone would not do. Being self-signed, the certificate is also its own trust anchor.
    process::Command make({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                           "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                           (keys / "key.pem").string(), "-out", (keys / "cert.pem").string()});
    auto made = process::run(make);
    if (!made.ok() || !made->status.success()) return;
    port_ = free_port();
    process::Command serve({"openssl", "s_server", "-quiet", "-WWW", "-accept", "127.0.0.1:" + std::to_string(port_),
                            "-cert", (keys / "cert.pem").string(), "-key", (keys / "key.pem").string()});
    // With -WWW, openssl looks up requested paths relative to its working directory.
    serve.cwd = root_;
    auto child = process::Child::start(serve, {process::Stdio::Null, process::Stdio::Null, process::Stdio::Null});
    if (!child.ok()) return;
    server_.emplace(child.take_value());
    // Sleeps at most 200 times 20 ms, about four seconds, and stops early once a probe connects.
    for (int i = 0; i < 200 && !accepting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (accepting()) certificate_ = keys / "cert.pem";
  }

  const std::filesystem::path& certificate() const { return certificate_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& root() const { return root_; }

 private:
  // Binding to port 0 lets the kernel choose; getsockname() reads the choice back, and closing the
  // socket frees the port for openssl.
  static int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
  }

  // Checks just that a TCP connection opens; no TLS handshake takes place.
  bool accepting() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }

  std::filesystem::path root_;
  std::filesystem::path certificate_;
  int port_ = 0;
  std::optional<process::Child> server_;
};

}  // namespace voice_test
