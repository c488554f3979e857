// The pictures a PDF holds, as poppler's image lister sees them: a test
// that fed a program a picture of a size nothing else has can tell whether
// that picture reached the PDF.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace support {

/// Width and height of every image (masks left out) in `pdf`; none when
/// the lister is not installed or cannot read the file.
inline std::optional<std::vector<std::pair<int, int>>> pdf_image_sizes(const std::filesystem::path& pdf) {
  const std::string command = "pdfimages -list '" + pdf.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, got);
  if (::pclose(pipe) != 0) return std::nullopt;
  std::vector<std::pair<int, int>> sizes;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // page num type width height ...; the two heading lines do not parse.
    std::istringstream fields(line);
    int page = 0, number = 0, width = 0, height = 0;
    std::string type;
    if (fields >> page >> number >> type >> width >> height && type == "image") sizes.emplace_back(width, height);
  }
  return sizes;
}

}  // namespace support
