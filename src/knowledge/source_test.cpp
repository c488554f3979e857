// Trying a stored knowledge source.
#include "knowledge/source_test.h"

#include <algorithm>

#include "app/app_state.h"
#include "knowledge/item_record.h"
#include "knowledge/source_query.h"
#include "knowledge/source_secret.h"

namespace knowledge {

namespace {

json test_result(bool ok, const std::string& message, size_t count, const std::vector<KnowledgeItem>& samples) {
  json out = json::object();
  out["ok"] = ok;
  out["message"] = message;
  out["resultCount"] = count;
  out["samples"] = items_to_json(samples);
  return out;
}

}  // namespace

Result<json> test_knowledge_source(AppState& state, std::string_view id, const std::optional<std::string>& query) {
  KnowledgeSource source;
  {
    auto db = TRY(state.db.lock());
    source = TRY(attach_source_api_key(*db, state.data_dir_path, TRY(load_source(*db, id))));
  }
  if (!state.http_client) return fail("the HTTP client is not available");
  const uint64_t limit = static_cast<uint64_t>(std::max<int64_t>(source.top_k, 0));
  auto items = query_http_source(*state.http_client, source, query.value_or(kSourceTestQuery), limit);
  if (!items.ok()) return test_result(false, items.error(), 0, {});
  const size_t count = items->size();
  std::vector<KnowledgeItem> samples(items->begin(), items->begin() + static_cast<std::ptrdiff_t>(std::min(count, kSourceTestSamples)));
  return test_result(true, "Connected. " + std::to_string(count) + " result(s) returned.", count, samples);
}

}  // namespace knowledge
