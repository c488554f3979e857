// The one managed state that commands and jobs receive.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/lock.h"
#include "platform/sqlite.h"

namespace http {
class Client;
}

class WorkerSlot;

struct AppState {
  /// Gives `db` its repair: a task that failed while it held the lock does
  /// not fail every later one (see app_state.cpp).
  AppState();

  /// The shared connection; every command takes this lock for all its SQL.
  PoisonableMutex<sqlite::Connection> db;
  /// Display texts (invalid UTF-8 replaced) for payloads and messages.
  std::string db_path;
  std::string data_dir;
  /// Real byte paths: every file operation and every connection uses these.
  std::filesystem::path db_file;
  std::filesystem::path data_dir_path;
  /// One shared HTTP client; callers set per-request time-outs.
  std::shared_ptr<http::Client> http_client;
  /// Running worker processes; replacing or dropping a slot stops its process.
  std::shared_ptr<WorkerSlot> feishu_worker;
  std::shared_ptr<WorkerSlot> wechat_personal_worker;
};
