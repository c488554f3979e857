#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/command.h"

namespace {

TEST(CommandTable, RowsPerOwnerAndMode) {
  app::CommandTable table;
  // {owner: {commands, async commands}}
  const std::map<int, std::pair<int, int>> expected = {
      {2, {24, 2}}, {3, {22, 8}}, {6, {7, 3}},  {7, {12, 0}}, {8, {25, 4}},  {9, {3, 2}},
      {10, {7, 1}}, {11, {8, 2}}, {12, {2, 2}}, {13, {16, 3}}, {14, {7, 2}},
  };
  std::map<int, std::pair<int, int>> counted;
  std::set<std::string_view> names;
  for (const auto& spec : table.specs()) {
    auto& [all, async] = counted[spec.owner];
    ++all;
    if (spec.mode == app::Mode::Async) ++async;
    EXPECT_TRUE(names.insert(spec.name).second) << "duplicate " << spec.name;
    for (const auto& arg : spec.args) {
      EXPECT_EQ(arg.kind == app::ArgKind::Input, !arg.input_type.empty()) << spec.name << " " << arg.key;
    }
  }
  EXPECT_EQ(counted, expected);
}

TEST(CommandTable, HandlersStartAsNotAvailable) {
  app::CommandTable table;
  EXPECT_FALSE(table.has_real_handler("list_tasks"));
  table.set_handler("list_tasks", [](const app::Call&) -> Result<json> { return json::array(); });
  EXPECT_TRUE(table.has_real_handler("list_tasks"));
  EXPECT_FALSE(table.has_real_handler("list_agents"));
  EXPECT_EQ(table.find("list_tasks")->owner, 10);
  EXPECT_EQ(table.find("LIST_TASKS"), nullptr);
}

}  // namespace
