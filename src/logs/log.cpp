#include "logs/log.h"

#include <cstdio>
#include <string>

namespace logs {

namespace {

void emit_line(std::string_view level, std::string_view area, std::string_view message) {
  std::string line = "[KR::" + std::string(area) + " " + std::string(level) + "] " + redact(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  write(level, area, message);
}

}  // namespace

void info(std::string_view area, std::string_view message) { emit_line("INFO", area, message); }
void warn(std::string_view area, std::string_view message) { emit_line("WARN", area, message); }
void error(std::string_view area, std::string_view message) { emit_line("ERROR", area, message); }

// Placeholders until the writer lands.
void set_log_path(const std::string&) {}
void write(std::string_view, std::string_view, std::string_view) {}
std::string redact(std::string_view message) { return std::string(message); }

}  // namespace logs
