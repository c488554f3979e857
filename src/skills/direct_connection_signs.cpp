// The words are the runtimes' own, so this list follows what they print, not
// what a skill might choose to say: a skill that prints "connection refused"
// of its own accord gets a note it did not need, which costs a sentence.
#include "skills/direct_connection_signs.h"

#include <array>
#include <string>

#include "platform/text.h"

namespace skills::execution {

namespace {

constexpr std::array<std::string_view, 17> kSigns = {
    // Node's error codes, as "connect ECONNREFUSED 1.2.3.4:443" or
    // "getaddrinfo EAI_AGAIN example.com".
    "econnrefused",
    "enetunreach",
    "ehostunreach",
    "eai_again",
    "enotfound",
    "connect eacces",
    "connect eperm",
    // The C library's texts (Python, Ruby, curl and most others print them).
    "connection refused",
    "network is unreachable",
    "no route to host",
    "temporary failure in name resolution",
    "name or service not known",
    "no address associated with hostname",
    // Python's socket module names the call in its traceback when the
    // kernel turns the connection down ("Permission denied" alone could be
    // any file).
    "sock.connect(",
    // requests and urllib3.
    "failed to establish a new connection",
    "nameresolutionerror",
    // curl.
    "could not resolve host",
};

}  // namespace

bool shows_direct_connection(std::string_view output) {
  const std::string lower = text::ascii_lower(output);
  for (std::string_view sign : kSigns) {
    if (lower.find(sign) != std::string::npos) return true;
  }
  return false;
}

}  // namespace skills::execution
