// Build-time tool: turns a folder of Brotli-compressed interface files
// (<path>.br) into a C++ source that holds them as the embedded asset table.
// Usage: asset_table_gen <compressed folder> <output .cpp> [<header> <function>]
// The optional pair names another table of the same shape: the header that
// declares it and its qualified function (the embedded Node.js pieces).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;  // "/assets/x.js"
  std::string bytes;
};

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Octal escapes are always three digits, so a following digit can never be
// swallowed into the escape; printable bytes stay as they are to keep the
// generated source small.
void write_literal(std::ostream& out, const std::string& bytes) {
  constexpr size_t kPerLine = 96;
  out << "\"";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % kPerLine == 0) out << "\"\n\"";
    auto c = static_cast<unsigned char>(bytes[i]);
    bool plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?';
    if (plain) {
      out << static_cast<char>(c);
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out << escape;
    }
  }
  out << "\"";
}

std::string path_literal(const std::string& path) {
  std::ostringstream out;
  write_literal(out, path);
  return out.str();
}

std::vector<Entry> collect(const fs::path& root) {
  std::vector<Entry> entries;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file() || item.path().extension() != ".br") continue;
    std::string relative = fs::relative(item.path(), root).generic_string();
    relative.resize(relative.size() - 3);  // drop ".br"
    entries.push_back({"/" + relative, read_file(item.path())});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return entries;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s <compressed folder> <output .cpp> [<header> <function>]\n", argv[0]);
    return 2;
  }
  const std::string header = argc == 5 ? argv[3] : "app/assets.h";
  const std::string function = argc == 5 ? argv[4] : "assets::embedded";
  std::vector<Entry> entries = collect(argv[1]);
  std::ostringstream out;
  out << "// Generated from compressed files at build time; do not edit.\n#include \"" << header << "\"\n\nnamespace {\n\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    out << "constexpr char kData" << i << "[] =\n";
    write_literal(out, entries[i].bytes);
    out << ";\n\n";
  }
  out << "constexpr assets::Asset kTable[] = {\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    out << "    {" << path_literal(entries[i].path) << ", {kData" << i << ", sizeof(kData" << i << ") - 1}},\n";
  }
  if (entries.empty()) out << "    {\"\", {}},\n";
  out << "};\n\n}  // namespace\n\nstd::span<const assets::Asset> " << function
      << "() {\n  return std::span<const assets::Asset>(kTable, "
      << entries.size() << ");\n}\n";

  std::string generated = out.str();
  // Leave an unchanged file alone so the library is not rebuilt for nothing.
  if (fs::exists(argv[2]) && read_file(argv[2]) == generated) return 0;
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << generated;
  return file ? 0 : 1;
}
