// The reading follows git's own parser step for step (a file git reads
// differently from this one could hide a setting from it): comments, the
// two forms of a section header, keys of letters, digits and "-", values
// with quotes, the escapes git knows and lines continued by a backslash.
#include "skills/git_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "platform/process.h"

namespace skills::git_config {

namespace {

// In the "C" locale, isalnum and isalpha accept just ASCII letters and digits, so a byte of a
// UTF-8 character ends a key or makes a header fail.
bool is_key_char(int c) { return std::isalnum(c) != 0 || c == '-'; }
bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
int lower(int c) { return std::tolower(c); }

// The characters of a file one at a time, "\r\n" read as "\n" and a "\n"
// given once more at the end, as git reads them.
class Reader {
 public:
  // A leading byte order mark is stepped over, since its first byte is no letter and would stop
  // parse() at once. The reader holds a view, so the text must outlive it.
  explicit Reader(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
  }
  // The end shows up as a "\n" with eof() true from then on, so a last line without a line break
  // still ends like the others. eof() stays false while the last real character is handed out;
  // callers have to ask after the read, not before.
  int next() {
    if (at_ >= text_.size()) {
      eof_ = true;
      return '\n';
    }
    // The cast keeps bytes above 127 positive, which the cctype functions require.
    int c = static_cast<unsigned char>(text_[at_++]);
    // A "\r" without "\n" after it is passed on as it is, and is_space then counts it as white
    // space.
    if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') c = text_[at_++];
    return c;
  }
  bool eof() const { return eof_; }

 private:
  std::string_view text_;
  size_t at_ = 0;
  bool eof_ = false;
};

// Reads from behind the "=" up to and including the line's end. None means a broken value (a quote
// still open at the line's end, or an unknown escape), while an empty value is an empty string;
// parse() relies on that difference.
std::optional<std::string> parse_value(Reader& in) {
  std::string value;
  bool quote = false;
  bool comment = false;
  size_t spaces = 0;
  for (;;) {
    int c = in.next();
    if (c == '\n') {
      if (quote) return std::nullopt;
      return value;
    }
    // This comes before the escape handling, so a backslash at the end of a comment does not
    // continue the line.
    if (comment) continue;
    // White space outside quotes is only counted, and written once another character shows that it
    // was not trailing. With `a  b  # c` the two spaces before "b" are added, the two before "#"
    // never are, and the value is `a  b`. Leading space is not even counted, as the value is still
    // empty.
    if (is_space(c) && !quote) {
      if (!value.empty()) ++spaces;
      continue;
    }
    if (!quote && (c == ';' || c == '#')) {
      comment = true;
      continue;
    }
    value.append(spaces, ' ');
    spaces = 0;
    if (c == '\\') {
      c = in.next();
      switch (c) {
        // A backslash before the line break joins the next line to the value; nothing is added and
        // an open quote stays open.
        case '\n':
          continue;
        case 't':
          c = '\t';
          break;
        case 'b':
          c = '\b';
          break;
        case 'n':
          c = '\n';
          break;
        case '\\':
        case '"':
          break;
        default:
          return std::nullopt;
      }
      value += static_cast<char>(c);
      continue;
    }
    if (c == '"') {
      quote = !quote;
      continue;
    }
    value += static_cast<char>(c);
  }
}

// After "[": the section's name, and its subsection in either form. False
// where git stops.
bool parse_header(Reader& in, std::string& section, std::string& subsection) {
  std::string name;
  for (;;) {
    int c = in.next();
    if (in.eof()) return false;
    if (c == ']') break;
    if (is_space(c)) {
      // [section "subsection"]
      do {
        // The test stands before the next read so that a line break, itself white space, is caught
        // on the following turn and cannot carry the header over to another line.
        if (c == '\n') return false;
        c = in.next();
      } while (is_space(c));
      if (c != '"') return false;
      section = name;
      subsection.clear();
      for (;;) {
        c = in.next();
        if (c == '\n') return false;
        if (c == '"') break;
        // In a subsection a backslash only makes the next character literal: `\"` gives a quote
        // and `\t` gives the letter t, unlike in a value.
        if (c == '\\') {
          c = in.next();
          if (c == '\n') return false;
        }
        subsection += static_cast<char>(c);
      }
      return in.next() == ']' && !section.empty();
    }
    if (!is_key_char(c) && c != '.') return false;
    name += static_cast<char>(lower(c));
  }
  // [section] or the older [section.subsection], lower case throughout.
  const size_t dot = name.find('.');
  // Only the first dot divides: `[a.b.c]` gives section "a" and subsection "b.c". Without a dot,
  // substr takes the whole name.
  section = name.substr(0, dot);
  subsection = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  return !name.empty();
}

// Writes text so that parse_header (subsection) or parse_value (value) reads back the same
// characters. A header knows no `\n` or `\t`, so there only quotes and backslashes are escaped. In
// a value a raw line break inside quotes would make the reading fail, so it becomes `\n`. The
// surrounding quotes keep outer spaces, "#" and ";" from being dropped.
std::string quoted(std::string_view text, bool subsection) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (!subsection && c == '\n') {
      out += "\\n";
    } else if (!subsection && c == '\t') {
      out += "\\t";
    } else if (!subsection && c == '\b') {
      out += "\\b";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::optional<std::string> read_file(int folder, const char* name, bool follow_link) {
  process::UniqueFd fd(
      ::openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)));
  struct stat info {};
  // The checks are made on the opened descriptor, not on the name, so they hold for the very file
  // that is read even if the name is replaced meanwhile.
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<size_t>(info.st_size) > kMaxFileBytes) {
    return std::nullopt;
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
    // Checked again while reading, because the file can grow after fstat gave its size.
    if (text.size() > kMaxFileBytes) return std::nullopt;
  }
  return text;
}

// Each turn of the loop starts at a line's beginning or just after a header, so `[user] name = x`
// on one line works. Section and subsection carry over to the settings that follow. A break out of
// the loop means text that cannot be read and leads to `complete` false; the proper end returns
// from inside.
Parsed parse(std::string_view text) {
  Parsed parsed;
  Reader in(text);
  std::string section;
  std::string subsection;
  bool comment = false;
  for (;;) {
    int c = in.next();
    if (c == '\n') {
      if (in.eof()) return parsed;
      comment = false;
      continue;
    }
    if (comment || is_space(c)) continue;
    if (c == '#' || c == ';') {
      comment = true;
      continue;
    }
    if (c == '[') {
      if (!parse_header(in, section, subsection)) break;
      continue;
    }
    // A key has to begin with a letter; digits and "-" are accepted only after it.
    if (std::isalpha(c) == 0) break;
    Setting setting{section, subsection, std::string(1, static_cast<char>(lower(c))), std::nullopt};
    for (;;) {
      c = in.next();
      if (in.eof() || !is_key_char(c)) break;
      setting.key += static_cast<char>(lower(c));
    }
    while (c == ' ' || c == '\t') c = in.next();
    // A line break right after the key leaves the value none, whereas `key =` gives an empty
    // string. Anything but "=" here stops the reading, even a comment behind a lone key.
    if (c != '\n') {
      if (c != '=') break;
      setting.value = parse_value(in);
      if (!setting.value) break;
    }
    parsed.settings.push_back(std::move(setting));
    if (in.eof()) return parsed;
  }
  parsed.complete = false;
  return parsed;
}

// Order and duplicates are kept, because for many settings git lets the last one win. Settings are
// therefore not gathered by section: core, user, core gives three headers. The older `[a.b]` form
// comes out as `[a "b"]`.
std::string write(const std::vector<Setting>& settings) {
  std::string out;
  const Setting* header = nullptr;
  for (const Setting& setting : settings) {
    if (header == nullptr || header->section != setting.section || header->subsection != setting.subsection) {
      out += "[" + setting.section;
      if (!setting.subsection.empty()) out += " " + quoted(setting.subsection, true);
      out += "]\n";
      header = &setting;
    }
    out += "\t" + setting.key;
    // A key without a value is written alone; written as `key = ""` it would no longer mean true.
    if (setting.value) out += " = " + quoted(*setting.value, false);
    out += "\n";
  }
  return out;
}

// Goes by the names alone and never looks at the value, so `pager.log = false` counts too. The
// comparisons are with lower-case names, so a Setting built by hand must have its section and key
// lowered as parse() does.
bool names_a_command(const Setting& setting) {
  const std::string& section = setting.section;
  const std::string& key = setting.key;
  const bool plain = setting.subsection.empty();
  if (section == "core") {
    return key == "fsmonitor" || key == "sshcommand" || key == "editor" || key == "pager" || key == "askpass" ||
           key == "gitproxy" || key == "alternaterefscommand";
  }
  // `diff.external` stands without a subsection, while `command` and `textconv` belong to a named
  // driver, `diff.<driver>.command`.
  if (section == "diff") return plain ? key == "external" : key == "command" || key == "textconv";
  if (section == "difftool" || section == "mergetool") return key == "cmd" || key == "path";
  if (section == "filter") return key == "clean" || key == "smudge" || key == "process";
  if (section == "merge") return key == "driver";
  if (section == "credential") return key == "helper";
  if (section == "gpg") return key == "program";
  if (section == "sequence") return key == "editor";
  if (section == "interactive") return key == "difffilter";
  if (section == "remote") return key == "uploadpack" || key == "receivepack" || key == "vcs" || key == "proxy";
  if (section == "uploadpack") return key == "packobjectshook";
  // Here the key is a git command or a name the user chose, so no list of keys could cover them.
  if (section == "pager" || section == "alias") return true;
  if (section == "browser" || section == "man") return key == "cmd" || key == "path";
  if (section == "sendemail") return key == "sendmailcmd" || key == "tocmd" || key == "cccmd" || key == "smtpserver";
  if (section == "web") return key == "browser";
  return false;
}

bool includes_a_file(const Setting& setting) {
  // A condition of includeIf sits in the subsection and is not evaluated, so an include counts
  // even where its condition does not hold.
  return setting.key == "path" && (setting.section == "include" || setting.section == "includeif");
}

namespace {

// The words of a command as git's shell splits them, quotes taken off,
// one list per simple command (";", "&", "|", "(", ")" and redirections end
// one; a redirection's target is a word of the command it belongs to).
std::vector<std::vector<std::string>> command_words(std::string_view command) {
  // The last list is the one being filled, so there must be at least one at all times until the
  // final pop_back.
  std::vector<std::vector<std::string>> commands(1);
  std::string word;
  bool quoted = false;
  char quote = 0;
  auto end_word = [&] {
    // `quoted` lets an empty word written as `''` count as a word, which keeps the positions of
    // the words after it right.
    if (!word.empty() || quoted) commands.back().push_back(word);
    word.clear();
    quoted = false;
  };
  auto end_command = [&] {
    end_word();
    // A new list is opened only after a non-empty one, so `a && b` gives two commands and no empty
    // one between them.
    if (!commands.back().empty()) commands.emplace_back();
  };
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < command.size()) {
        word += command[++i];
      } else {
        word += c;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      quoted = true;
    } else if (c == '\\' && i + 1 < command.size()) {
      word += command[++i];
    } else if (is_space(static_cast<unsigned char>(c)) || c == '<' || c == '>') {
      end_word();
    } else if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '`') {
      end_command();
    } else {
      word += c;
    }
  }
  // Ends the last word, also one whose quote was never closed. The last list is then always empty,
  // and pop_back removes it; an empty command gives no lists at all.
  end_command();
  commands.pop_back();
  // An alias's "!" marks a shell command; the word after it is the program.
  for (auto& words : commands) {
    if (!words.empty() && words.front().starts_with('!')) words.front().erase(0, 1);
  }
  return commands;
}

}  // namespace

std::vector<std::string> command_paths(std::string_view command) {
  std::vector<std::string> paths;
  // The words are copied, since options are cut down in place below. `/opt/t -v --file=/x/y a`
  // gives "/opt/t" and "/x/y": the program's own path counts, and `-v` becomes empty and drops
  // out.
  for (auto words : command_words(command)) {
    for (auto& word : words) {
      // An option's value ("--file=/x/y") is the path, the option's name none.
      if (word.starts_with('-')) {
        const size_t equals = word.find('=');
        word = equals == std::string::npos ? std::string() : word.substr(equals + 1);
      }
      if (word.find('/') != std::string::npos) paths.push_back(word);
    }
  }
  return paths;
}

std::vector<std::string> command_local_names(std::string_view command) {
  std::vector<std::string> names;
  for (const auto& words : command_words(command)) {
    // Starts at 1 because the program's own word is looked up on the search path, not in the
    // folder. This holds for each simple command: `a x | b y` gives "x" and "y".
    for (size_t i = 1; i < words.size(); ++i) {
      const std::string& word = words[i];
      if (word == "-m" && i + 1 < words.size()) {
        // A module's top package: NAME.py or the folder NAME.
        const std::string& named = words[++i];
        // Only the part before the first dot is looked up in the folder: `-m pkg.tool` gives
        // "pkg.py" and "pkg".
        const std::string module = named.substr(0, named.find('.'));
        if (!module.empty() && module.find('/') == std::string::npos) {
          names.push_back(module + ".py");
          names.push_back(module);
        }
        continue;
      }
      if (word.empty() || word.starts_with('-') || word.find('/') != std::string::npos) continue;
      // Words with "%" or "$" are filled in only when the command runs (git's `%f`, a shell
      // variable), so they name no fixed file.
      if (word.find('%') != std::string::npos || word.find('$') != std::string::npos) continue;
      names.push_back(word);
    }
  }
  return names;
}

}  // namespace skills::git_config
