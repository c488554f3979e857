// The folders of src/ form layers: a folder may include headers of folders
// below it, never of one that (directly or through others) includes it back.
// These tests read the real tree and fail naming the cycle an include made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Graph = std::map<std::string, std::map<std::string, std::string>>;  // from -> to -> one file that includes

/// The folder named by a quoted include ("chat/stream.h" -> "chat"), or "" for
/// a file at the top of src/ or a system header.
std::string included_folder(const std::string& line) {
  auto start = line.find("#include \"");
  if (start == std::string::npos) return {};
  start += 10;
  auto slash = line.find('/', start);
  auto quote = line.find('"', start);
  if (slash == std::string::npos || quote == std::string::npos || slash > quote) return {};
  return line.substr(start, slash - start);
}

/// Folder-to-folder include edges of every .h and .cpp under `src`.
Graph read_graph(const fs::path& src) {
  Graph graph;
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(src))
    if (entry.is_directory()) folders.insert(entry.path().filename().string());
  for (const auto& folder : folders) {
    graph[folder];
    for (const auto& entry : fs::recursive_directory_iterator(src / folder)) {
      auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line)) {
        std::string target = included_folder(line);
        if (target.empty() || target == folder || !folders.count(target)) continue;
        graph[folder].emplace(target, fs::relative(entry.path(), src).string());
      }
    }
  }
  return graph;
}

/// One cycle of the graph as "a -> b (file) -> a (file)", or "" when there is none.
std::string find_cycle(const Graph& graph) {
  enum class Mark { Unseen, OnPath, Done };
  std::map<std::string, Mark> marks;
  std::vector<std::string> path;
  std::string found;

  auto describe = [&](const std::string& back_to) {
    auto start = std::find(path.begin(), path.end(), back_to);
    std::string text = *start;
    for (auto it = start; it != path.end(); ++it) {
      const std::string& next = (it + 1 == path.end()) ? back_to : *(it + 1);
      text += " -> " + next + " (" + graph.at(*it).at(next) + ")";
    }
    return text;
  };

  std::function<bool(const std::string&)> visit = [&](const std::string& folder) {
    marks[folder] = Mark::OnPath;
    path.push_back(folder);
    for (const auto& [next, file] : graph.at(folder)) {
      (void)file;
      if (marks[next] == Mark::OnPath) {
        found = describe(next);
        return true;
      }
      if (marks[next] == Mark::Unseen && visit(next)) return true;
    }
    path.pop_back();
    marks[folder] = Mark::Done;
    return false;
  };
  for (const auto& [folder, edges] : graph) {
    (void)edges;
    if (marks[folder] == Mark::Unseen && visit(folder)) return found;
  }
  return {};
}

Graph graph_of(std::initializer_list<std::pair<std::string, std::string>> edges) {
  Graph graph;
  for (const auto& [from, to] : edges) {
    graph[from][to] = from + "/x.cpp";
    graph[to];
  }
  return graph;
}

TEST(IncludeGraph, CheckerFindsCyclesAndAcceptsLayers) {
  EXPECT_EQ(find_cycle(graph_of({{"chat", "platform"}, {"app", "platform"}, {"chat", "app"}})), "");
  EXPECT_EQ(find_cycle(graph_of({{"a", "b"}, {"b", "a"}})), "a -> b (a/x.cpp) -> a (b/x.cpp)");
  EXPECT_NE(find_cycle(graph_of({{"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "b"}})), "");
  EXPECT_EQ(included_folder("#include \"chat/stream.h\""), "chat");
  EXPECT_EQ(included_folder("#include <gtest/gtest.h>"), "");
  EXPECT_EQ(included_folder("#include \"toplevel.h\""), "");
}

TEST(IncludeGraph, SourceFoldersFormNoCycle) {
  const char* source_dir = std::getenv("VELTRIN_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr) << "VELTRIN_SOURCE_DIR must name the source tree";
  Graph graph = read_graph(fs::path(source_dir) / "src");
  ASSERT_GT(graph.size(), 10u);
  EXPECT_EQ(find_cycle(graph), "") << "an include made a folder cycle; move the shared piece to a lower folder";
}

TEST(IncludeGraph, PlatformIncludesNoOtherFolder) {
  const char* source_dir = std::getenv("VELTRIN_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr);
  Graph graph = read_graph(fs::path(source_dir) / "src");
  for (const auto& [to, file] : graph["platform"]) ADD_FAILURE() << "platform includes " << to << " in " << file;
}

}  // namespace
