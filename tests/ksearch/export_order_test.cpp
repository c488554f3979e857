// An export runs partly after it has left its place in line. Whatever the
// page calls after it must not change what it exports: the store is read,
// and the archive copies it names are kept, in its turn.
#include <gtest/gtest.h>

#include "ksearch/export_fixture.h"
#include "support/window_lanes.h"

namespace ksearch_test {
namespace {

TEST_F(ExportTest, AnExportCalledBeforeADeletionHoldsTheBase) {
  support::WindowLanes window(app_);
  window.hold_after_leaving("export_knowledge");
  json input = request("all", {"json"});
  input["includeSourceFiles"] = true;
  const fs::path archived_folder = db_.dir() / "knowledge" / "sources" / "kb_r" / archived_;

  window.send("export", "export_knowledge", {{"input", input}});
  window.send("delete", "delete_knowledge_base", {{"id", "kb_r"}});
  auto deleted = window.answer("delete");
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_TRUE(fs::exists(archived_folder)) << "the copy went while the export still needed it";
  window.let_go();
  auto exported = window.answer("export");

  ASSERT_TRUE(exported.ok()) << exported.error();
  EXPECT_EQ((*exported)["baseCount"], 2);
  EXPECT_EQ((*exported)["sourceFileCount"], 1);
  const fs::path folder = std::string((*exported)["path"]);
  EXPECT_EQ(read(folder / "sources" / "kb_r" / archived_ / "report.pdf"), "%PDF original bytes");
  json backup = jsonx::parse(read(folder / "backup" / "knowledge-backup.json")).value();
  EXPECT_NE(jsonx::dump(backup).find("alpha text"), std::string::npos);
  // The deletion's removal of the copy ran once the export was done with it.
  EXPECT_FALSE(fs::exists(archived_folder));
}

}  // namespace
}  // namespace ksearch_test
