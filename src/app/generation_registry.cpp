// The generation registry: cancellation marks and request tokens.
#include "app/generation_registry.h"

#include <utility>

#include "platform/clock.h"

namespace chat {

// Sets the flag under the mutex, so a waiter that has just read false cannot miss the wake-up
// before it sleeps.
void CancellationToken::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool CancellationToken::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate returns at once for a token already cancelled, ignores spurious wake-ups, and
  // gives the flag's final value on timeout.
  return changed_.wait_for(lock, timeout, [this] { return cancelled_; });
}

// A mark from the future (the wall clock was set back) counts as stale: a
// wrong "not cancelled" only lets one run finish, a wrong "cancelled" would
// kill a request nobody asked to stop.
bool GenerationRegistry::is_fresh(int64_t marked_at, int64_t now) const {
  int64_t age = now - marked_at;
  // With a keep time of 60000, a mark set at 1000 is fresh up to and including 61000 and stale at
  // 61001.
  return age >= 0 && age <= early_cancel_keep_ms_;
}

void GenerationRegistry::drop_stale_marks(Marks& marks, int64_t now) const {
  std::erase_if(marks, [&](const auto& entry) { return !is_fresh(entry.second, now); });
}

Result<CancellationHandle> GenerationRegistry::register_generation(const std::string& request_id) {
  int64_t now = util::now_ms();
  auto marks = TRY(marks_.lock());
  // Both locks stay held until return, so a concurrent cancel either left its mark before this
  // lookup or finds the new token afterwards.
  auto tokens = TRY(tokens_.lock());
  auto mark = marks->find(request_id);
  bool cancelled_early = mark != marks->end() && is_fresh(mark->second, now);
  // A mark is used up by one registration; left in place, a fresh one would also cancel the next
  // request that reuses the id.
  if (mark != marks->end()) marks->erase(mark);
  drop_stale_marks(*marks, now);

  auto token = std::make_shared<CancellationToken>();
  if (cancelled_early) token->cancel();
  (*tokens)[request_id] = token;
  return token;
}

Status GenerationRegistry::unregister_generation(const std::string& request_id) {
  auto marks = TRY(marks_.lock());
  marks->erase(request_id);
  auto tokens = TRY(tokens_.lock());
  tokens->erase(request_id);
  return {};
}

Status GenerationRegistry::unregister_owned(const std::string& request_id, const CancellationToken* token) {
  auto marks = TRY(marks_.lock());
  auto tokens = TRY(tokens_.lock());
  auto entry = tokens->find(request_id);
  // Compares token identity, not just the id: if a second registration replaced the token, the
  // first owner's cleanup changes nothing.
  if (entry == tokens->end() || entry->second.get() != token) return {};
  tokens->erase(entry);
  marks->erase(request_id);
  return {};
}

Result<bool> GenerationRegistry::check_cancelled(const std::string& request_id) {
  auto marks = TRY(marks_.lock());
  // A mark counts here whatever its age; only registering and cancelling drop stale ones. Once a
  // registered request's mark is dropped, its token still answers true.
  if (marks->contains(request_id)) return true;
  auto tokens = TRY(tokens_.lock());
  auto entry = tokens->find(request_id);
  return entry != tokens->end() && entry->second->is_cancelled();
}

Status GenerationRegistry::cancel(const std::string& request_id) {
  int64_t now = util::now_ms();
  auto marks = TRY(marks_.lock());
  drop_stale_marks(*marks, now);
  // Keeps the time of the first mark: cancels at 1000 and 50000 leave 1000, so repeated clicks
  // don't extend the keep time. Stale marks must go first, or an old time would survive here.
  marks->try_emplace(request_id, now);
  auto tokens = TRY(tokens_.lock());
  auto entry = tokens->find(request_id);
  if (entry != tokens->end()) entry->second->cancel();
  return {};
}

GenerationRegistry& generation_registry() {
  static GenerationRegistry registry;
  return registry;
}

Result<GenerationRegistration> GenerationRegistration::open(std::string request_id, GenerationRegistry& registry) {
  auto token = TRY(registry.register_generation(request_id));
  return GenerationRegistration(&registry, std::move(request_id), std::move(token));
}

GenerationRegistration::GenerationRegistration(GenerationRegistration&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      request_id_(std::move(other.request_id_)),
      token_(std::move(other.token_)) {}

GenerationRegistration::~GenerationRegistration() {
  // A moved-from registration has a null registry, so only the object that took over the entry
  // removes it.
  if (registry_ == nullptr) return;
  // A poisoned registry cannot be cleaned; the entry then waits for the id's
  // next registration, as it would without this guard.
  (void)registry_->unregister_owned(request_id_, token_.get());
}

Status cancel_generation(const std::string& request_id) { return generation_registry().cancel(request_id); }

}  // namespace chat

namespace chat::commands {

Result<CancellationHandle> register_generation(const std::string& request_id) {
  return generation_registry().register_generation(request_id);
}

Status unregister_generation(const std::string& request_id) {
  return generation_registry().unregister_generation(request_id);
}

}  // namespace chat::commands

namespace chat::stream {

Result<bool> check_cancelled(const std::string& request_id) {
  return generation_registry().check_cancelled(request_id);
}

}  // namespace chat::stream
