// The credential-name rule.
#include "platform/secret_names.h"

#include <algorithm>
#include <array>

namespace secrets {

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_char(char c) { return is_upper(c) || is_lower(c) || is_digit(c); }
char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr std::array<std::string_view, 12> kAlwaysSecret = {
    "secret", "secrets", "password", "passwd", "passphrase", "pwd", "credential", "credentials", "cookie",
    "auth",   "authorization", "apikey"};
constexpr std::array<std::string_view, 3> kSecretLast = {"key", "token", "pass"};
constexpr std::array<std::string_view, 7> kSecretEndings = {"secret", "token",      "password",     "passwd",
                                                            "apikey", "passphrase", "authorization"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool ends_with_secret(std::string_view word) {
  return std::any_of(kSecretEndings.begin(), kSecretEndings.end(),
                     [&](std::string_view ending) { return word.size() > ending.size() && word.ends_with(ending); });
}

}  // namespace

std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  auto finish = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_word_char(c)) {
      finish();
      continue;
    }
    if (is_upper(c) && i > 0) {
      const char before = name[i - 1];
      const bool after_lower = is_lower(before) || is_digit(before);
      const bool ends_capitals = is_upper(before) && i + 1 < name.size() && is_lower(name[i + 1]);
      if (after_lower || ends_capitals) finish();
    }
    word.push_back(lower(c));
  }
  finish();
  return words;
}

bool is_secret_name(std::string_view name) {
  const std::vector<std::string> words = name_words(name);
  if (words.empty()) return false;
  // The working-folder variable, not a password.
  if (words.size() == 1 && words.front() == "pwd") return false;
  if (std::any_of(words.begin(), words.end(), [](const std::string& w) { return listed(kAlwaysSecret, w); })) {
    return true;
  }
  const std::string& last = words.back();
  if (listed(kSecretLast, last)) return true;
  // Compound words a header or a framework glued together (csrftoken,
  // apptoken, accesstoken, proxyauthorization) still end a name the way its
  // secret does.
  return ends_with_secret(last);
}

}  // namespace secrets
