// Word segmentation: a hand-written scan finds runs of word characters (the
// common ASCII case never leaves it), ICU's dictionary word break cuts the
// runs of scripts written without spaces, and each word is folded.
#include "platform/word_segmenter.h"

#include <memory>
#include <utility>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utext.h>
#include <unicode/uvernum.h>

#include "platform/text.h"

namespace words {

namespace {

enum class Kind { separator, spaced, dictionary, mark };

bool is_ascii_word_byte(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

bool is_dictionary_script(UScriptCode script) {
  switch (script) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
      return true;
    default:
      return false;
  }
}

Kind kind_of(char32_t c) {
  if (c < 0x80) return is_ascii_word_byte(static_cast<unsigned char>(c)) ? Kind::spaced : Kind::separator;
  // The common ideographs, kana and Hangul syllables, without a table look-up.
  if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3041 && c <= 0x3096) ||
      (c >= 0x30A1 && c <= 0x30FA)) {
    return Kind::dictionary;
  }
  if (c >= 0xAC00 && c <= 0xD7A3) return Kind::spaced;
  const UChar32 cp = static_cast<UChar32>(c);
  const int8_t category = u_charType(cp);
  switch (category) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
      return Kind::mark;
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_PRIVATE_USE_CHAR:
      break;
    default:
      return Kind::separator;
  }
  UErrorCode status = U_ZERO_ERROR;
  UScriptCode script = uscript_getScript(cp, &status);
  if (U_FAILURE(status)) return Kind::spaced;
  // The iteration marks and the long vowel mark belong to no script but are
  // written inside Japanese and Chinese words.
  if (script == USCRIPT_COMMON && (c == 0x3005 || c == 0x3006 || c == 0x3007 || c == 0x30FC || c == 0xFF70)) {
    return Kind::dictionary;
  }
  return is_dictionary_script(script) ? Kind::dictionary : Kind::spaced;
}

bool is_plain_cjk(std::string_view word) {
  size_t pos = 0;
  while (pos < word.size()) {
    char32_t c = text::decode_at(word, pos);
    if (!((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3041 && c <= 0x3096) ||
          (c >= 0x30A1 && c <= 0x30FA))) {
      return false;
    }
  }
  return true;
}

bool is_accented_script(UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  UScriptCode script = uscript_getScript(c, &status);
  return U_SUCCESS(status) && (script == USCRIPT_LATIN || script == USCRIPT_GREEK || script == USCRIPT_CYRILLIC);
}

/// Drops the accents of Latin, Greek and Cyrillic letters: a letter whose
/// canonical decomposition is a base letter and marks becomes the base, and a
/// mark written after such a letter is dropped. Marks of other scripts stay,
/// since there they are vowels, not accents.
std::string strip_accents(std::string_view folded) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  std::string out;
  out.reserve(folded.size());
  bool after_accented = false;
  size_t pos = 0;
  while (pos < folded.size()) {
    char32_t c = text::decode_at(folded, pos);
    const UChar32 cp = static_cast<UChar32>(c);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      // A mark that did not compose with an ASCII letter ("i" and the dot
      // of a folded "İ") is an accent too.
      after_accented = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      continue;
    }
    const int8_t category = u_charType(cp);
    if (category == U_NON_SPACING_MARK && after_accented) continue;
    if (U_SUCCESS(status) && is_accented_script(cp)) {
      after_accented = true;
      icu::UnicodeString decomposition;
      if (nfd->getDecomposition(cp, decomposition) && decomposition.length() > 0) {
        UChar32 base = decomposition.char32At(0);
        bool only_marks = true;
        for (int32_t i = U16_LENGTH(base); i < decomposition.length();) {
          UChar32 next = decomposition.char32At(i);
          if (u_charType(next) != U_NON_SPACING_MARK) only_marks = false;
          i += U16_LENGTH(next);
        }
        if (only_marks) {
          text::append_utf8(out, static_cast<char32_t>(base));
          continue;
        }
      }
    } else {
      after_accented = false;
    }
    text::append_utf8(out, c);
  }
  return out;
}

/// Folds one word into `out` (reused between words to spare allocations).
void fold_into(std::string_view word, std::string& out) {
  out.clear();
  bool ascii = true;
  for (char ch : word) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    out.reserve(word.size());
    for (char ch : word) out.push_back((ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch);
    return;
  }
  if (is_plain_cjk(word)) {
    out.assign(word);
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* casefold = icu::Normalizer2::getNFKCCasefoldInstance(status);
  std::string normalized;
  if (U_SUCCESS(status)) {
    icu::StringByteSink<std::string> sink(&normalized, static_cast<int32_t>(word.size()));
    casefold->normalizeUTF8(0, icu::StringPiece(word.data(), static_cast<int32_t>(word.size())), sink, nullptr,
                            status);
  }
  if (U_FAILURE(status)) normalized = text::lower(word);
  out = strip_accents(normalized);
}

/// A word iterator per thread: building one loads rules and dictionaries,
/// and an iterator must not be shared between threads.
icu::BreakIterator* thread_word_breaker() {
  thread_local std::unique_ptr<icu::BreakIterator> breaker = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return breaker.get();
}

class Emitter {
 public:
  Emitter(std::string_view text, const std::function<void(const Word&)>& emit) : text_(text), emit_(emit) {}

  void word(size_t begin, size_t end, size_t run_begin, size_t run_end, bool dictionary) {
    if (end <= begin) return;
    fold_into(text_.substr(begin, end - begin), folded_);
    if (folded_.empty()) return;
    emit_(Word{folded_, begin, end, run_begin, run_end, dictionary});
  }

  void run(size_t begin, size_t end, bool dictionary) {
    if (end <= begin) return;
    if (!dictionary) {
      word(begin, end, begin, end, false);
      return;
    }
    icu::BreakIterator* breaker = thread_word_breaker();
    UErrorCode status = U_ZERO_ERROR;
    UText utext = UTEXT_INITIALIZER;
    if (breaker != nullptr) {
      utext_openUTF8(&utext, text_.data() + begin, static_cast<int64_t>(end - begin), &status);
      if (U_SUCCESS(status)) breaker->setText(&utext, status);
    }
    if (breaker == nullptr || U_FAILURE(status)) {
      utext_close(&utext);
      word(begin, end, begin, end, true);
      return;
    }
    // The pieces are collected before any is emitted: the callback may
    // segment another text on this thread, which resets the shared iterator.
    std::vector<std::pair<int32_t, int32_t>> pieces;
    int32_t start = breaker->first();
    for (int32_t stop = breaker->next(); stop != icu::BreakIterator::DONE; start = stop, stop = breaker->next()) {
      // Only letter, kana and ideograph pieces are words; a stray mark or
      // symbol ICU leaves on its own is not.
      if (breaker->getRuleStatus() < UBRK_WORD_NONE_LIMIT) continue;
      pieces.emplace_back(start, stop);
    }
    // The iterator keeps a shallow copy that points into the text; it is not
    // read again before the next setText.
    utext_close(&utext);
    for (const auto& [piece_begin, piece_end] : pieces) {
      word(begin + static_cast<size_t>(piece_begin), begin + static_cast<size_t>(piece_end), begin, end, true);
    }
  }

 private:
  std::string_view text_;
  const std::function<void(const Word&)>& emit_;
  std::string folded_;
};

}  // namespace

void segment(std::string_view text, const std::function<void(const Word&)>& emit) {
  Emitter emitter(text, emit);
  size_t pos = 0;
  size_t run_start = 0;
  Kind run_kind = Kind::separator;
  while (pos < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    const size_t here = pos;
    Kind kind;
    if (byte < 0x80) {
      ++pos;
      kind = is_ascii_word_byte(byte) ? Kind::spaced : Kind::separator;
    } else {
      kind = kind_of(text::decode_at(text, pos));
    }
    // A combining mark belongs to the word before it; on its own it is part
    // of a spaced-script word.
    if (kind == Kind::mark) kind = run_kind == Kind::separator ? Kind::spaced : run_kind;
    if (kind == run_kind) continue;
    if (run_kind != Kind::separator) emitter.run(run_start, here, run_kind == Kind::dictionary);
    run_kind = kind;
    run_start = here;
  }
  if (run_kind != Kind::separator) emitter.run(run_start, text.size(), run_kind == Kind::dictionary);
}

std::vector<std::string> folded_words(std::string_view text) {
  std::vector<std::string> out;
  segment(text, [&out](const Word& word) { out.emplace_back(word.folded); });
  return out;
}

std::string fold(std::string_view word) {
  std::string out;
  fold_into(word, out);
  return out;
}

std::string segmenter_version() { return "icu" + std::to_string(U_ICU_VERSION_MAJOR_NUM); }

}  // namespace words
