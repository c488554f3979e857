// The program's state on a database file that already exists, set up as the
// program sets it up at start: for a child process that stands in for the
// program across kills and restarts.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "db/database.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "platform/result.h"

namespace support {

inline Result<std::shared_ptr<AppState>> state_on_file(const std::string& db_file) {
  auto opened = db::open_plain_connection(db_file);
  if (!opened.ok()) return opened.take_error();
  auto state = std::make_shared<AppState>();
  *state->db.lock().value() = opened.take_value();
  state->db_file = db_file;
  state->db_path = db_file;
  state->data_dir_path = std::filesystem::path(db_file).parent_path();
  state->data_dir = paths::display(state->data_dir_path);
  state->http_client = http::Client::create().take_value();
  return state;
}

/// The environment variable's value, or "" when it is not set.
inline std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace support
