#include "mcp/launch_paths.h"

#include <string_view>

#include "platform/launch_folder.h"

namespace mcp {

namespace {

bool spelled_relative(std::string_view text) {
  return text == "." || text == ".." || text.starts_with("./") || text.starts_with("../");
}

std::string from_launch_folder(std::string_view text) {
  return launch_folder::resolve(std::filesystem::path(std::string(text))).string();
}

std::string launch_argument(const std::string& argument) {
  if (spelled_relative(argument)) return from_launch_folder(argument);
  if (!argument.starts_with("-")) return argument;
  const size_t equals = argument.find('=');
  if (equals == std::string::npos) return argument;
  const std::string_view value = std::string_view(argument).substr(equals + 1);
  if (!spelled_relative(value)) return argument;
  return argument.substr(0, equals + 1) + from_launch_folder(value);
}

}  // namespace

std::vector<std::string> launch_argv(const std::string& command, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  const bool relative_path = !command.empty() && command.front() != '/' && command.find('/') != std::string::npos;
  argv.push_back(relative_path ? from_launch_folder(command) : command);
  for (const auto& argument : arguments) argv.push_back(launch_argument(argument));
  return argv;
}

}  // namespace mcp
