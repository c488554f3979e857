// Allow-lists of options for the restricted shell's programs and the walk
// that reads arguments the way each program does.
#include "skills/builtins/shell_options.h"

#include <algorithm>
#include <array>
#include <functional>
#include <span>

#include "i18n/catalogue.h"
#include "platform/text.h"

namespace skills::builtins {

namespace {

/// What an option takes after it. Only options known for sure to take a
/// value are marked so: a value is skipped by the walk, and marking a flag as
/// taking one would let the next argument reach the program unread. A File
/// is a value curl opens by name; an Address one it connects to.
enum class Takes { Nothing, Value, File, Address };

struct Option {
  char letter;            // '\0' when the option has no short form
  std::string_view name;  // long name without "--"; empty when none
  Takes takes;
};

struct Program {
  std::string_view command;
  std::span<const Option> options;
  /// "--" ends the options and everything after it is an operand.
  bool knows_double_dash;
  /// Operands are addresses (curl), held to http(s).
  bool address_operands;
};

// curl: transfer, output and request options. Left out on purpose, among
// others: -K/--config, -:/--next and -q (they restart or redirect option
// reading), --proto* (the run fixes http and https), -x/--proxy and the
// socket options (other peers), -O/-J (the server names the file), -E/--cert,
// --netrc* and -z (files outside), -k (no TLS checks), --trace* and
// --libcurl (files of their own), -Q/-t/-P (other protocols), and -L: a
// redirect would lead curl to a host whose address was never checked.
constexpr Option kCurlOptions[] = {
    {'s', "silent", Takes::Nothing},
    {'S', "show-error", Takes::Nothing},
    {'i', "include", Takes::Nothing},
    {'I', "head", Takes::Nothing},
    {'v', "verbose", Takes::Nothing},
    {'f', "fail", Takes::Nothing},
    {'\0', "fail-with-body", Takes::Nothing},
    {'G', "get", Takes::Nothing},
    {'g', "globoff", Takes::Nothing},
    {'#', "progress-bar", Takes::Nothing},
    {'\0', "no-progress-meter", Takes::Nothing},
    {'N', "no-buffer", Takes::Nothing},
    {'0', "http1.0", Takes::Nothing},
    {'\0', "http1.1", Takes::Nothing},
    {'\0', "http2", Takes::Nothing},
    {'4', "ipv4", Takes::Nothing},
    {'6', "ipv6", Takes::Nothing},
    {'R', "remote-time", Takes::Nothing},
    {'j', "junk-session-cookies", Takes::Nothing},
    {'\0', "compressed", Takes::Nothing},
    {'\0', "create-dirs", Takes::Nothing},
    {'\0', "basic", Takes::Nothing},
    {'\0', "digest", Takes::Nothing},
    {'\0', "anyauth", Takes::Nothing},
    {'\0', "no-keepalive", Takes::Nothing},
    {'\0', "raw", Takes::Nothing},
    {'h', "help", Takes::Nothing},
    {'M', "manual", Takes::Nothing},
    {'V', "version", Takes::Nothing},
    {'A', "user-agent", Takes::Value},
    {'b', "cookie", Takes::File},
    {'c', "cookie-jar", Takes::File},
    {'C', "continue-at", Takes::Value},
    {'d', "data", Takes::Value},
    {'\0', "data-ascii", Takes::Value},
    {'\0', "data-binary", Takes::Value},
    {'\0', "data-raw", Takes::Value},
    {'\0', "data-urlencode", Takes::Value},
    {'\0', "json", Takes::Value},
    {'D', "dump-header", Takes::File},
    {'e', "referer", Takes::Value},
    {'F', "form", Takes::Value},
    {'\0', "form-string", Takes::Value},
    {'H', "header", Takes::Value},
    {'m', "max-time", Takes::Value},
    {'\0', "connect-timeout", Takes::Value},
    {'\0', "max-redirs", Takes::Value},
    {'\0', "max-filesize", Takes::Value},
    {'\0', "limit-rate", Takes::Value},
    {'\0', "retry", Takes::Value},
    {'\0', "retry-delay", Takes::Value},
    {'\0', "retry-max-time", Takes::Value},
    {'Y', "speed-limit", Takes::Value},
    {'y', "speed-time", Takes::Value},
    {'o', "output", Takes::File},
    {'\0', "output-dir", Takes::File},
    {'r', "range", Takes::Value},
    {'T', "upload-file", Takes::File},
    {'u', "user", Takes::Value},
    {'\0', "oauth2-bearer", Takes::Value},
    {'w', "write-out", Takes::Value},
    {'X', "request", Takes::Value},
    {'\0', "url", Takes::Address},
};

// ls: everything but the options that dereference links (-L, -H and their
// long forms), which would list folders outside the workspace.
constexpr Option kLsOptions[] = {
    {'a', "all", Takes::Nothing},
    {'A', "almost-all", Takes::Nothing},
    {'\0', "author", Takes::Nothing},
    {'b', "escape", Takes::Nothing},
    {'B', "ignore-backups", Takes::Nothing},
    {'c', "", Takes::Nothing},
    {'C', "", Takes::Nothing},
    {'d', "directory", Takes::Nothing},
    {'D', "dired", Takes::Nothing},
    {'f', "", Takes::Nothing},
    {'F', "classify", Takes::Nothing},
    {'\0', "file-type", Takes::Nothing},
    {'\0', "full-time", Takes::Nothing},
    {'g', "", Takes::Nothing},
    {'G', "no-group", Takes::Nothing},
    {'\0', "group-directories-first", Takes::Nothing},
    {'h', "human-readable", Takes::Nothing},
    {'\0', "si", Takes::Nothing},
    {'i', "inode", Takes::Nothing},
    {'k', "kibibytes", Takes::Nothing},
    {'l', "", Takes::Nothing},
    {'m', "", Takes::Nothing},
    {'n', "numeric-uid-gid", Takes::Nothing},
    {'N', "literal", Takes::Nothing},
    {'o', "", Takes::Nothing},
    {'p', "", Takes::Nothing},
    {'q', "hide-control-chars", Takes::Nothing},
    {'\0', "show-control-chars", Takes::Nothing},
    {'Q', "quote-name", Takes::Nothing},
    {'r', "reverse", Takes::Nothing},
    {'R', "recursive", Takes::Nothing},
    {'s', "size", Takes::Nothing},
    {'S', "", Takes::Nothing},
    {'t', "", Takes::Nothing},
    {'u', "", Takes::Nothing},
    {'U', "", Takes::Nothing},
    {'v', "", Takes::Nothing},
    {'x', "", Takes::Nothing},
    {'X', "", Takes::Nothing},
    {'Z', "context", Takes::Nothing},
    {'1', "", Takes::Nothing},
    {'\0', "zero", Takes::Nothing},
    // Optional values, given only as "--name=value".
    {'\0', "color", Takes::Nothing},
    {'\0', "hyperlink", Takes::Nothing},
    {'\0', "indicator-style", Takes::Value},
    {'\0', "block-size", Takes::Value},
    {'\0', "format", Takes::Value},
    {'\0', "hide", Takes::Value},
    {'I', "ignore", Takes::Value},
    {'\0', "quoting-style", Takes::Value},
    {'\0', "sort", Takes::Value},
    {'\0', "time", Takes::Value},
    {'\0', "time-style", Takes::Value},
    {'T', "tabsize", Takes::Value},
    {'w', "width", Takes::Value},
    {'\0', "help", Takes::Nothing},
    {'\0', "version", Takes::Nothing},
};

constexpr Option kCatOptions[] = {
    {'A', "show-all", Takes::Nothing},
    {'b', "number-nonblank", Takes::Nothing},
    {'e', "", Takes::Nothing},
    {'E', "show-ends", Takes::Nothing},
    {'n', "number", Takes::Nothing},
    {'s', "squeeze-blank", Takes::Nothing},
    {'t', "", Takes::Nothing},
    {'T', "show-tabs", Takes::Nothing},
    {'u', "", Takes::Nothing},
    {'v', "show-nonprinting", Takes::Nothing},
    {'\0', "help", Takes::Nothing},
    {'\0', "version", Takes::Nothing},
};

constexpr Option kPwdOptions[] = {
    {'L', "logical", Takes::Nothing},
    {'P', "physical", Takes::Nothing},
    {'\0', "help", Takes::Nothing},
    {'\0', "version", Takes::Nothing},
};

// rg: searching and output options. Left out: -L/--follow (links out of the
// workspace), --pre and --pre-glob (run a program per file), -z (runs
// decompressors), --hostname-bin (runs a program), --type-add/--type-clear
// and --generate.
constexpr Option kRgOptions[] = {
    {'A', "after-context", Takes::Value},
    {'B', "before-context", Takes::Value},
    {'C', "context", Takes::Value},
    {'b', "byte-offset", Takes::Nothing},
    {'s', "case-sensitive", Takes::Nothing},
    {'\0', "color", Takes::Value},
    {'\0', "column", Takes::Nothing},
    {'\0', "no-column", Takes::Nothing},
    {'\0', "context-separator", Takes::Value},
    {'\0', "no-context-separator", Takes::Nothing},
    {'c', "count", Takes::Nothing},
    {'\0', "count-matches", Takes::Nothing},
    {'\0', "crlf", Takes::Nothing},
    {'E', "encoding", Takes::Value},
    {'\0', "engine", Takes::Value},
    {'\0', "field-context-separator", Takes::Value},
    {'\0', "field-match-separator", Takes::Value},
    {'f', "file", Takes::Value},
    {'\0', "files", Takes::Nothing},
    {'l', "files-with-matches", Takes::Nothing},
    {'\0', "files-without-match", Takes::Nothing},
    {'F', "fixed-strings", Takes::Nothing},
    {'g', "glob", Takes::Value},
    {'\0', "glob-case-insensitive", Takes::Nothing},
    {'h', "help", Takes::Nothing},
    {'\0', "heading", Takes::Nothing},
    {'\0', "no-heading", Takes::Nothing},
    {'.', "hidden", Takes::Nothing},
    {'\0', "iglob", Takes::Value},
    {'i', "ignore-case", Takes::Nothing},
    {'\0', "ignore-file", Takes::Value},
    {'\0', "include-zero", Takes::Nothing},
    {'v', "invert-match", Takes::Nothing},
    {'\0', "json", Takes::Nothing},
    {'n', "line-number", Takes::Nothing},
    {'N', "no-line-number", Takes::Nothing},
    {'x', "line-regexp", Takes::Nothing},
    {'M', "max-columns", Takes::Value},
    {'\0', "max-columns-preview", Takes::Nothing},
    {'m', "max-count", Takes::Value},
    {'\0', "max-depth", Takes::Value},
    {'\0', "max-filesize", Takes::Value},
    {'U', "multiline", Takes::Nothing},
    {'\0', "multiline-dotall", Takes::Nothing},
    {'\0', "no-config", Takes::Nothing},
    {'I', "no-filename", Takes::Nothing},
    {'H', "with-filename", Takes::Nothing},
    {'\0', "no-ignore", Takes::Nothing},
    {'\0', "no-ignore-dot", Takes::Nothing},
    {'\0', "no-ignore-vcs", Takes::Nothing},
    {'\0', "no-messages", Takes::Nothing},
    {'0', "null", Takes::Nothing},
    {'o', "only-matching", Takes::Nothing},
    {'\0', "passthru", Takes::Nothing},
    {'P', "pcre2", Takes::Nothing},
    {'p', "pretty", Takes::Nothing},
    {'q', "quiet", Takes::Nothing},
    {'e', "regexp", Takes::Value},
    {'r', "replace", Takes::Value},
    {'S', "smart-case", Takes::Nothing},
    {'\0', "sort", Takes::Value},
    {'\0', "sortr", Takes::Value},
    {'\0', "stats", Takes::Nothing},
    {'a', "text", Takes::Nothing},
    {'j', "threads", Takes::Value},
    {'\0', "trim", Takes::Nothing},
    {'t', "type", Takes::Value},
    {'T', "type-not", Takes::Value},
    {'\0', "type-list", Takes::Nothing},
    {'u', "unrestricted", Takes::Nothing},
    {'V', "version", Takes::Nothing},
    {'\0', "vimgrep", Takes::Nothing},
    {'w', "word-regexp", Takes::Nothing},
};

constexpr std::array<Program, 5> kPrograms = {{
    {"curl", kCurlOptions, false, true},
    {"ls", kLsOptions, true, false},
    {"cat", kCatOptions, true, false},
    {"pwd", kPwdOptions, true, false},
    {"rg", kRgOptions, true, false},
}};

// find's expression words and how many arguments follow each. Left out:
// -L, -H and -follow (links), -delete, the -exec/-ok family, -fprint*, -fls
// (files of its own choosing), -files0-from, -xtype (looks through links),
// -D and -O.
struct FindWord {
  std::string_view word;
  int values;
};

constexpr FindWord kFindWords[] = {
    {"-P", 0},          {"-depth", 0},      {"-d", 0},          {"-xdev", 0},       {"-mount", 0},
    {"-noleaf", 0},     {"-daystart", 0},   {"-ignore_readdir_race", 0},            {"-noignore_readdir_race", 0},
    {"-empty", 0},      {"-readable", 0},   {"-writable", 0},   {"-executable", 0}, {"-nouser", 0},
    {"-nogroup", 0},    {"-true", 0},       {"-false", 0},      {"-print", 0},      {"-print0", 0},
    {"-ls", 0},         {"-prune", 0},      {"-quit", 0},       {"-not", 0},        {"-a", 0},
    {"-and", 0},        {"-o", 0},          {"-or", 0},         {"(", 0},           {")", 0},
    {"!", 0},           {",", 0},           {"-help", 0},       {"--help", 0},      {"-version", 0},
    {"--version", 0},   {"-maxdepth", 1},   {"-mindepth", 1},   {"-regextype", 1},  {"-name", 1},
    {"-iname", 1},      {"-path", 1},       {"-ipath", 1},      {"-wholename", 1},  {"-iwholename", 1},
    {"-regex", 1},      {"-iregex", 1},     {"-lname", 1},      {"-ilname", 1},     {"-type", 1},
    {"-size", 1},       {"-mtime", 1},      {"-mmin", 1},       {"-atime", 1},      {"-amin", 1},
    {"-ctime", 1},      {"-cmin", 1},       {"-used", 1},       {"-perm", 1},       {"-user", 1},
    {"-group", 1},      {"-uid", 1},        {"-gid", 1},        {"-links", 1},      {"-inum", 1},
    {"-newer", 1},      {"-anewer", 1},     {"-cnewer", 1},     {"-newermt", 1},    {"-newerat", 1},
    {"-newerct", 1},    {"-samefile", 1},   {"-printf", 1},     {"-fstype", 1},
};

Error pick(bool is_zh, std::string_view zh, std::string_view en) { return fail(std::string(is_zh ? zh : en)); }

Error option_error(std::string_view command, std::string_view option, bool is_zh) {
  if (is_zh) {
    return fail(std::string(command) + " 不允许使用选项 " + std::string(option) +
                "：只能使用已知安全的选项（不能启动其他程序、跟随链接、删除文件或读写授权工作目录以外的内容）");
  }
  return fail("Option " + std::string(option) + " is not allowed for " + std::string(command) +
              ": only options known to be safe can be used (nothing that starts another program, follows links, "
              "deletes files, or reads or writes outside the authorized workspace).");
}

Error glob_error(std::string_view argument, bool is_zh) {
  return fail(i18n::format_with_text(is_zh, "skills.shell.curlGlob", "argument", argument));
}

// curl expands "{a,b}" and "[1-9]" in addresses and upload names into other
// addresses and files, and "#1" in an output name into text taken from the
// address; the run turns that off with --globoff, and these characters are
// refused besides so no reading of an argument can differ from curl's.
Status check_no_glob(std::string_view argument, bool is_zh) {
  if (argument.find_first_of("{}[]#") != std::string_view::npos) return glob_error(argument, is_zh);
  return {};
}

Error address_error(std::string_view argument, bool is_zh) {
  return pick(is_zh, "curl 只能访问 http:// 或 https:// 地址：" + std::string(argument),
              "curl can only fetch http:// or https:// addresses: " + std::string(argument));
}

bool is_http_scheme(std::string_view scheme) {
  std::string lowered = text::ascii_lower(text::trim_view(scheme));
  return lowered == "http" || lowered == "https";
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Any argument that spells an address with a scheme must use http(s): curl
// reads addresses from option values too (--url, a referer, -F content), and
// its globs ("{file,http}://") would otherwise hide a second scheme.
Status check_scheme(std::string_view argument, bool is_zh) {
  size_t separator = argument.find("://");
  if (separator != std::string_view::npos && !is_http_scheme(argument.substr(0, separator))) {
    return address_error(argument, is_zh);
  }
  return {};
}

// An address operand without "://" is host[:port][/path...]; anything with a
// colon that is not a port ("file:/x", "dict:x") names a scheme of its own.
Status check_address_operand(std::string_view argument, bool is_zh) {
  TRY(check_scheme(argument, is_zh));
  if (argument.find("://") != std::string_view::npos) return {};
  std::string_view head = argument.substr(0, argument.find_first_of("/?#"));
  size_t start = 0;
  if (text::starts_with(head, "[")) {
    size_t close = head.find(']');
    if (close == std::string_view::npos) return address_error(argument, is_zh);
    start = close + 1;
  }
  size_t colon = head.find(':', start);
  if (colon == std::string_view::npos) return {};
  std::string_view port = head.substr(colon + 1);
  if (port.empty() || !all_digits(port)) return address_error(argument, is_zh);
  return {};
}

const Program* program_for(std::string_view command) {
  for (const Program& program : kPrograms) {
    if (program.command == command) return &program;
  }
  return nullptr;
}

const Option* long_option(const Program& program, std::string_view name) {
  for (const Option& option : program.options) {
    if (!option.name.empty() && option.name == name) return &option;
  }
  return nullptr;
}

const Option* short_option(const Program& program, char letter) {
  for (const Option& option : program.options) {
    if (option.letter != '\0' && option.letter == letter) return &option;
  }
  return nullptr;
}

/// The program's own checks on an option's value.
Status check_value(const Program& program, const Option& option, std::string_view value, bool is_zh) {
  if (!program.address_operands) return {};
  if (option.takes == Takes::File) return check_no_glob(value, is_zh);
  if (option.takes == Takes::Address) {
    TRY(check_no_glob(value, is_zh));
    return check_address_operand(value, is_zh);
  }
  // A format that names a file would write wherever it says.
  if (option.name == "write-out" && value.find("%output{") != std::string_view::npos) {
    return option_error(program.command, "--write-out %output{...}", is_zh);
  }
  return {};
}

/// What a walk does with the operands and the option values it meets.
struct WalkVisitor {
  std::function<Status(std::string_view operand)> operand;
  std::function<Status(const Option& option, std::string_view value)> value;
};

/// The walk over one GNU-style argument list: operands and option values
/// are handed to the visitor, a value in the next argument is skipped over
/// after it. Refuses the first option not on the program's list.
Status walk_options(const Program& program, const std::vector<std::string>& arguments, bool is_zh,
                    const WalkVisitor& visit) {
  bool options_ended = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    const bool is_option = !options_ended && text::starts_with(argument, "-") &&
                           (argument.size() > 1 || program.address_operands);
    if (!is_option) {
      TRY(visit.operand(argument));
      continue;
    }
    if (argument == "--") {
      if (!program.knows_double_dash) return option_error(program.command, argument, is_zh);
      options_ended = true;
      continue;
    }
    if (text::starts_with(argument, "--")) {
      size_t equals = argument.find('=');
      std::string_view name = argument.substr(2, equals == std::string_view::npos ? std::string_view::npos : equals - 2);
      const Option* option = long_option(program, name);
      if (option == nullptr) return option_error(program.command, argument.substr(0, equals), is_zh);
      if (equals != std::string_view::npos) {
        TRY(visit.value(*option, argument.substr(equals + 1)));
      } else if (option->takes != Takes::Nothing && i + 1 < arguments.size()) {
        TRY(visit.value(*option, arguments[++i]));
      }
      continue;
    }
    if (argument.size() == 1) return option_error(program.command, argument, is_zh);
    // A cluster of short options; the first that takes a value takes the
    // rest of the cluster, or the next argument when nothing is left.
    for (size_t letter = 1; letter < argument.size(); ++letter) {
      const Option* option = short_option(program, argument[letter]);
      if (option == nullptr) return option_error(program.command, "-" + std::string(1, argument[letter]), is_zh);
      if (option->takes == Takes::Nothing) continue;
      if (letter + 1 < argument.size()) {
        TRY(visit.value(*option, argument.substr(letter + 1)));
      } else if (i + 1 < arguments.size()) {
        TRY(visit.value(*option, arguments[++i]));
      }
      break;
    }
  }
  return {};
}

Status check_options(const Program& program, const std::vector<std::string>& arguments, bool is_zh) {
  if (program.address_operands) {
    for (const std::string& argument : arguments) TRY(check_scheme(argument, is_zh));
  }
  WalkVisitor checks{[&](std::string_view operand) -> Status {
                       if (!program.address_operands) return {};
                       TRY(check_no_glob(operand, is_zh));
                       return check_address_operand(operand, is_zh);
                     },
                     [&](const Option& option, std::string_view value) {
                       return check_value(program, option, value, is_zh);
                     }};
  return walk_options(program, arguments, is_zh, checks);
}

const FindWord* find_word(std::string_view word) {
  for (const FindWord& known : kFindWords) {
    if (known.word == word) return &known;
  }
  return nullptr;
}

// find reads starting points up to its first expression word, then the
// expression; every word starting with "-" is an expression word, as are the
// operators. Values of words are skipped (a name pattern may begin with "-").
Status check_find(const std::vector<std::string>& arguments, bool is_zh) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    const FindWord* word = find_word(argument);
    if (word != nullptr) {
      i += static_cast<size_t>(word->values);
      continue;
    }
    if (text::starts_with(argument, "-")) return option_error("find", argument, is_zh);
  }
  return {};
}

}  // namespace

std::vector<std::string> curl_addresses(const std::vector<std::string>& arguments) {
  std::vector<std::string> addresses;
  WalkVisitor collect{[&](std::string_view operand) -> Status {
                        addresses.emplace_back(operand);
                        return {};
                      },
                      [&](const Option& option, std::string_view value) -> Status {
                        if (option.takes == Takes::Address) addresses.emplace_back(value);
                        return {};
                      }};
  (void)walk_options(*program_for("curl"), arguments, false, collect);
  return addresses;
}

Status check_program_options(std::string_view command, const std::vector<std::string>& arguments, bool is_zh) {
  if (command == "find") return check_find(arguments, is_zh);
  const Program* program = program_for(command);
  if (program == nullptr) return {};
  return check_options(*program, arguments, is_zh);
}

}  // namespace skills::builtins
