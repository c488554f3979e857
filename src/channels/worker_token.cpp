// The per-launch worker token.
#include "channels/worker_token.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace channel_server {

namespace {

std::string make_token() {
  unsigned char bytes[32];
  // Without randomness there is no token worth having; the process cannot
  // safely accept worker posts at all.
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  std::string hex;
  hex.reserve(64);
  char pair[3];
  for (unsigned char b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  return hex;
}

}  // namespace

const std::string& worker_token() {
  static const std::string token = make_token();
  return token;
}

bool worker_token_matches(std::string_view presented) {
  const std::string& token = worker_token();
  if (presented.size() != token.size()) return false;
  return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

}  // namespace channel_server
