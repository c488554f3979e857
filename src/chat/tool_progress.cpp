// Progress labels of tool calls.
#include "chat/tool_progress.h"

#include <optional>

#include "i18n/catalogue.h"
#include "platform/json.h"
#include "platform/text.h"

namespace chat::tools::call {

namespace {

/// The call's arguments; an argument that is not a string counts as absent.
class Arguments {
 public:
  // Accepts any kind of JSON value, since arguments that parse may still be an array, a number or
  // null. The readers below check for an object themselves, so such values lead to the default
  // labels.
  explicit Arguments(json value) : value_(std::move(value)) {}
  std::optional<std::string> text(std::string_view key) const {
    if (!value_.is_object()) return std::nullopt;
    return jsonx::get_string(value_, key);
  }
  /// The string items of the array "args", joined by single spaces.
  std::string joined_args() const {
    std::string out;
    // The order of the tests matters: "args" is indexed only once the value is known to be an
    // object that has the key.
    if (!value_.is_object() || !value_.contains("args") || !value_["args"].is_array()) return out;
    for (const auto& item : value_["args"]) {
      // Items of other types are dropped, not converted: ["-la", 5, "src"] gives "-la src".
      if (!item.is_string()) continue;
      if (!out.empty()) out += " ";
      out += item.get<std::string>();
    }
    return out;
  }

 private:
  json value_;
};

std::string fill(std::string_view pattern, std::string_view value) {
  return i18n::replace_placeholder(pattern, "{}", value);
}

// Takes Chinese before English, the reverse of the member order in texts::Pair. Both are plain
// string views, so a swapped call compiles without warning.
std::string pick(bool is_zh, std::string_view zh, std::string_view en) { return std::string(is_zh ? zh : en); }

// Shared by both filesystem tools, with `write` choosing the set of actions. An unknown or absent
// action falls back to writing or reading a file, so "mkdir" passed to the read tool is labelled
// as reading.
std::string path_label(const Arguments& args, bool is_zh, bool write) {
  const std::string path = args.text("path").value_or(pick(is_zh, "目标路径", "target path"));
  const std::string action = args.text("action").value_or("");
  if (write) {
    if (action == "mkdir") return fill(pick(is_zh, "创建目录 {}", "Create directory {}"), path);
    return fill(pick(is_zh, "写入文件 {}", "Write file {}"), path);
  }
  if (action == "list") return fill(pick(is_zh, "列出目录 {}", "List directory {}"), path);
  if (action == "stat") return fill(pick(is_zh, "查看路径信息 {}", "Inspect path {}"), path);
  return fill(pick(is_zh, "读取文件 {}", "Read file {}"), path);
}

// The "open" default has no branch of its own: it reaches the last return, as does any
// unrecognised action.
std::string browser_label(const Arguments& args, bool is_zh) {
  const std::string action = args.text("action").value_or("open");
  const std::string url = args.text("url").value_or(pick(is_zh, "网页", "web page"));
  if (action == "type") return fill(pick(is_zh, "打开并输入 {}", "Open and type into {}"), url);
  if (action == "text") return fill(pick(is_zh, "提取网页文本 {}", "Extract page text from {}"), url);
  if (action == "click") return fill(pick(is_zh, "打开并点击 {}", "Open and click {}"), url);
  if (action == "screenshot") return fill(pick(is_zh, "打开并截图 {}", "Open and screenshot {}"), url);
  if (action == "open_external") return fill(pick(is_zh, "在可见浏览器中打开 {}", "Open visible browser {}"), url);
  return fill(pick(is_zh, "打开网页 {}", "Open page {}"), url);
}

// Built by concatenation, so a "{}" inside the query stays as typed. With query "cats" and no
// provider the label is "Search cats with bing".
std::string search_label(const Arguments& args, bool is_zh) {
  const std::string query = args.text("query").value_or(pick(is_zh, "网页", "the web"));
  const std::string provider = args.text("provider").value_or("bing");
  if (is_zh) return "使用 " + provider + " 搜索 " + query;
  return "Search " + query + " with " + provider;
}

// {"command":"git","args":["log","-5"]} gives "Run command git log -5".
std::string shell_label(const Arguments& args, bool is_zh) {
  const std::string command = args.text("command").value_or(pick(is_zh, "命令", "command"));
  const std::string joined = args.joined_args();
  std::string label = pick(is_zh, "执行命令 ", "Run command ") + command;
  return joined.empty() ? label : label + " " + joined;
}

// The choice depends only on whether the argument is present. `without` is returned as is, so it
// must not contain a placeholder.
std::string optional_label(const std::optional<std::string>& value, std::string with, std::string without) {
  return value ? fill(with, *value) : without;
}

}  // namespace

// Parses first and then matches the tool name exactly, so malformed arguments give the preparing
// label even for "datetime", which reads no argument. Each branch substitutes a default for a
// missing argument, so a label is produced for whatever the model sends.
std::string tool_progress_label(std::string_view name, std::string_view arguments, bool is_zh) {
  auto parsed = jsonx::parse(arguments);
  if (!parsed.ok()) return pick(is_zh, "准备参数", "Preparing parameters");
  const Arguments args(parsed.take_value());
  if (name == "weather") {
    return optional_label(args.text("location"), pick(is_zh, "查询 {} 的天气", "Check weather for {}"),
                          pick(is_zh, "查询天气", "Check weather"));
  }
  if (name == "datetime") return pick(is_zh, "读取当前时间", "Read current time");
  if (name == "web_fetch") {
    return fill(pick(is_zh, "读取网页 {}", "Fetch {}"), args.text("url").value_or(pick(is_zh, "网页", "web page")));
  }
  if (name == "calculator") {
    return optional_label(args.text("expression"), pick(is_zh, "计算 {}", "Calculate {}"),
                          pick(is_zh, "计算表达式", "Calculate expression"));
  }
  if (name == "web_search") return search_label(args, is_zh);
  if (name == "shell_command") return shell_label(args, is_zh);
  if (name == "filesystem_read") return path_label(args, is_zh, false);
  if (name == "filesystem_write") return path_label(args, is_zh, true);
  if (name == "knowledge_search") {
    return optional_label(args.text("query"), pick(is_zh, "搜索「{}」", "Search \"{}\""),
                          pick(is_zh, "搜索本地知识库", "Search local knowledge bases"));
  }
  if (name == "browser_automation") return browser_label(args, is_zh);
  // Reached by any tool name not matched above, so a new skill works without a branch here but
  // shows only this generic label.
  return pick(is_zh, "执行本地能力", "Run local capability");
}

// Scans once, remembering where the current word began and copying it when whitespace or the end
// is reached. "a\n\n b " becomes "a b".
std::string summarize_text(std::string_view text) {
  std::string joined;
  size_t pos = 0;
  // npos means that the scan is between words; flush relies on it to ignore repeated whitespace.
  size_t word_start = std::string_view::npos;
  auto flush = [&](size_t end) {
    if (word_start == std::string_view::npos) return;
    if (!joined.empty()) joined += ' ';
    joined.append(text.substr(word_start, end - word_start));
    word_start = std::string_view::npos;
  };
  while (pos < text.size()) {
    // Saved before decoding, because decode_at advances pos past the character. Flushing at pos
    // instead would include the whitespace in the word.
    size_t start = pos;
    char32_t c = text::decode_at(text, pos);
    if (text::is_unicode_whitespace(c)) {
      flush(start);
    } else if (word_start == std::string_view::npos) {
      word_start = start;
    }
  }
  // A text that does not end in whitespace still has its last word open here.
  flush(text.size());
  // Cutting after the join means that runs of whitespace do not use up the character limit.
  return text::take_chars(joined, kSummaryChars);
}

}  // namespace chat::tools::call
