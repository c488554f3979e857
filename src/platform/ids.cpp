/*
 * Builds ids as text: sixteen random bytes are drawn, version bits and sometimes a timestamp are
 * written over part of them, and the result is formatted as hex, with a prefix in front when one
 * is asked for. The time-ordered kind also shares a last time and a counter between threads,
 * guarded by one mutex.
 */
#include "platform/ids.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

#include <openssl/rand.h>

namespace ids {

namespace {

std::array<uint8_t, 16> random_bytes() {
  std::array<uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The CSPRNG cannot fail on a working system; fall back rather than abort.
    std::random_device device;
    for (auto& b : bytes) b = static_cast<uint8_t>(device());
  }
  return bytes;
}

std::string uuid_text(const std::array<uint8_t, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // A dash goes before bytes 4, 6, 8 and 10, so 32 hex digits and 4 dashes fill the 36
    // characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

std::string with_prefix(std::string_view prefix, std::string_view uuid) {
  std::string id;
  id.reserve(prefix.size() + 1 + uuid.size());
  id.append(prefix).push_back('_');
  id.append(uuid);
  return id;
}

}  // namespace

std::string new_uuid() {
  std::array<uint8_t, 16> bytes = random_bytes();
  // Keeps the random low half and sets the version: 0xab becomes 0x4b.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  return uuid_text(bytes);
}

std::string new_time_ordered_uuid() {
  static std::mutex mutex;
  static uint64_t last_ms = 0;
  static uint32_t counter = 0;
  constexpr uint32_t kCounterValues = 1u << 12;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  uint32_t count = 0;
  {
    std::lock_guard lock(mutex);
    if (ms > last_ms) {
      counter = 0;
    } else if (++counter == kCounterValues) {
      // With last_ms at 1000 and counter at 4095, another call at 1000 gets time 1001 and count 0;
      // a call when the clock really reads 1001 then gets count 1.
      counter = 0;
      ++last_ms;
    }
    if (ms < last_ms) ms = last_ms;
    last_ms = ms;
    count = counter;
  }
  std::array<uint8_t, 16> bytes = random_bytes();
  // Highest byte first, so that comparing the hex text compares the times.
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  // count stays below 4096, so its top four bits fit beside the version: 0xabc gives 0x7a, then
  // 0xbc.
  bytes[6] = static_cast<uint8_t>(0x70 | (count >> 8));
  bytes[7] = static_cast<uint8_t>(count & 0xff);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  return uuid_text(bytes);
}

std::string new_time_ordered_id(std::string_view prefix) { return with_prefix(prefix, new_time_ordered_uuid()); }

std::string new_prefixed_id(std::string_view prefix) { return with_prefix(prefix, new_uuid()); }

}  // namespace ids
