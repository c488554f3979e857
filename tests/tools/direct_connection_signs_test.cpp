// Which failed runs went around their proxy: the words real runtimes print
// for a direct connection or lookup that reached nothing, against a skill's
// own failures, which must not be taken for one.
#include "skills/direct_connection_signs.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The verdict rests on the output text alone, with no exit code or connection record to help, so
// each row holds wording that has to be enough by itself.
TEST(DirectConnectionSigns, TellARunThatWentAroundItsProxyFromOneThatFailedOnItsOwn) {
  struct Case {
    const char* what;
    std::string output;
    bool around;
  };
  // Several rows differ only in detail. "Permission denied" counts when it follows a socket
  // connect, but not when a file path comes after it. "fetch failed" is not a sign in itself: with
  // a failed name lookup as its cause it counts, and with a refusal that came from the proxy it
  // does not, since that run did reach its proxy.
  const Case cases[] = {
      {"Node fetch without the proxy, name lookup",
       "TypeError: fetch failed\n    at node:internal/deps/undici/undici:13502:13 {\n  [cause]: Error: getaddrinfo "
       "EAI_AGAIN api.example.com\n",
       true},
      {"Node http with an agent of its own", "Error: connect ENETUNREACH 93.184.215.14:80\n    at TCPConnectWrap", true},
      {"Node held by the kernel's port rule", "Error: connect EACCES 93.184.215.14:443", true},
      {"Python urllib without the proxy",
       "urllib.error.URLError: <urlopen error [Errno -3] Temporary failure in name resolution>", true},
      {"Python socket turned down by the kernel",
       "  File \"/usr/lib/python3.11/socket.py\", line 836, in create_connection\n    sock.connect(sa)\n"
       "PermissionError: [Errno 13] Permission denied",
       true},
      {"Python socket in the run's own namespace", "ConnectionRefusedError: [Errno 111] Connection refused", true},
      {"requests", "requests.exceptions.ConnectionError: ... Failed to establish a new connection", true},
      {"curl", "curl: (6) Could not resolve host: api.example.com", true},
      {"a missing key", "Command failed: node run.js\nExit code: 1\nstdout:\n(empty)\nstderr:\nError: missing API key",
       false},
      {"a file it may not read", "PermissionError: [Errno 13] Permission denied: '/etc/shadow'", false},
      {"bad input", "SyntaxError: Unexpected token } in JSON at position 4", false},
      {"a refusal of its proxy (it did use it)",
       "TypeError: fetch failed\n  [cause]: Error: Not allowed to connect to 10.0.0.1: a local, private or reserved "
       "address",
       false},
  };
  for (const Case& c : cases) {
    // A failed expectation does not end the loop, so one run reports every misjudged row by its
    // description.
    EXPECT_EQ(skills::execution::shows_direct_connection(c.output), c.around) << c.what;
  }
}

}  // namespace
