// The generation registry: which running requests may be cancelled, and the
// cancellation marks the interface has set on them. Process-wide; every
// worker of a request (stream reader, tool loop, child-process runner) asks it
// whether to stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/lock.h"
#include "platform/result.h"

namespace chat {

/// How long a cancellation for a request id that is not registered is kept
/// for a registration that may still come. The page sends "cancel" as soon as
/// the user clicks stop, which can be before the request's task has
/// registered; older marks are dropped so a reused id is not born cancelled.
inline constexpr int64_t kEarlyCancelKeepMs = 60'000;

/// One flag that starts false and can only become true; cancelling wakes every
/// waiter. Shared between the registry and the running request.
class CancellationToken {
 public:
  void cancel();
  bool is_cancelled() const;
  /// Blocks up to `timeout`; true when the token is (or becomes) cancelled.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool cancelled_ = false;
};

using CancellationHandle = std::shared_ptr<CancellationToken>;

/// The two registries: cancellation marks by request id, and the token of each
/// registered request. Locks are always taken marks first, tokens second.
/// Ids compare as exact texts.
class GenerationRegistry {
 public:
  explicit GenerationRegistry(int64_t early_cancel_keep_ms = kEarlyCancelKeepMs)
      : early_cancel_keep_ms_(early_cancel_keep_ms) {}

  /// Registers a request and returns its token. A mark younger than the keep
  /// time is an early cancel: the new token starts cancelled. Any older mark
  /// and any earlier token of the id are dropped. Fails only on a poisoned lock.
  Result<CancellationHandle> register_generation(const std::string& request_id);

  /// Forgets the id in both registries (the token is dropped, not cancelled).
  Status unregister_generation(const std::string& request_id);

  /// As unregister_generation, but only while the id still maps to `token`, so
  /// a finished request never removes a newer request that reused its id.
  Status unregister_owned(const std::string& request_id, const CancellationToken* token);

  /// True when the id carries a mark or its registered token is cancelled.
  Result<bool> check_cancelled(const std::string& request_id);

  /// Marks the id and cancels its token when it is registered. Never checks
  /// that the request exists.
  Status cancel(const std::string& request_id);

  /// Tests: make the next lock of each registry fail as after a crash inside.
  void poison_marks_for_testing() { marks_.poison(); }
  void poison_tokens_for_testing() { tokens_.poison(); }

 private:
  using Marks = std::unordered_map<std::string, int64_t>;  // id -> time marked (ms)
  bool is_fresh(int64_t marked_at, int64_t now) const;
  void drop_stale_marks(Marks& marks, int64_t now) const;

  int64_t early_cancel_keep_ms_;
  PoisonableMutex<Marks> marks_;
  PoisonableMutex<std::unordered_map<std::string, CancellationHandle>> tokens_;
};

/// The process-wide registry, created on first use.
GenerationRegistry& generation_registry();

/// A registered request for the length of a scope: however the request ends
/// (answer, error, exception), its entries leave the registry with it.
class GenerationRegistration {
 public:
  static Result<GenerationRegistration> open(std::string request_id,
                                             GenerationRegistry& registry = generation_registry());
  GenerationRegistration(GenerationRegistration&& other) noexcept;
  GenerationRegistration& operator=(GenerationRegistration&&) = delete;
  GenerationRegistration(const GenerationRegistration&) = delete;
  ~GenerationRegistration();

  const CancellationHandle& token() const { return token_; }
  const std::string& request_id() const { return request_id_; }

 private:
  GenerationRegistration(GenerationRegistry* registry, std::string request_id, CancellationHandle token)
      : registry_(registry), request_id_(std::move(request_id)), token_(std::move(token)) {}
  GenerationRegistry* registry_;
  std::string request_id_;
  CancellationHandle token_;
};

/// The command "cancel_generation": marks the request in the process-wide
/// registry; fails only on a poisoned lock.
Status cancel_generation(const std::string& request_id);

}  // namespace chat

namespace chat::commands {

/// Process-wide registration; prefer GenerationRegistration, which also
/// unregisters when the request fails.
Result<CancellationHandle> register_generation(const std::string& request_id);
Status unregister_generation(const std::string& request_id);

}  // namespace chat::commands

namespace chat::stream {

/// Whether the request has been cancelled (process-wide registry).
Result<bool> check_cancelled(const std::string& request_id);

}  // namespace chat::stream
