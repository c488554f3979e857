// The dispatcher and the command lanes that keep sync commands off the
// window's main thread.
#include "app/dispatcher.h"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "logs/log.h"
#include "platform/runtime.h"

namespace app {

namespace {

// Makes the arguments, decodes, runs and answers one call on the current
// thread. Never throws.
void run_call(const CommandTable& table, const AppHandle& app, const CommandSpec& spec,
              const Dispatcher::ArgsSource& source, const Dispatcher::Reply& reply,
              const Dispatcher::Wanted& wanted, const std::function<void()>& leave_lane = {}) {
  // A read the page left behind costs its whole run and its whole answer,
  // and the one the page now waits for comes after it.
  if (wanted && spec.mode == Mode::Sync && spec.lane == Lane::Read && !wanted()) {
    reply(fail(std::string(kNotWanted)));
    return;
  }
  Result<json> answer = fail("");
  try {
    // The page's text is read first: a message that does not parse was
    // always answered so, whatever else about the call.
    Result<json> payload = source();
    std::shared_ptr<AppState> state = app.state();
    if (!payload.ok()) {
      answer = payload.take_error();
    } else if (spec.takes_state && !state) {
      answer = state_not_registered(spec.name);
    } else if (auto args = decode_args(spec, payload.value(), table); !args.ok()) {
      answer = args.take_error();
    } else {
      Call call{spec.name, args.value(), state.get(), app.shell(), app, leave_lane, wanted};
      answer = table.handler(spec.name)(call);
    }
  } catch (const std::exception& e) {
    std::string text = "command `" + std::string(spec.name) + "` failed: " + e.what();
    logs::error("boot", text);
    answer = fail(std::move(text));
  } catch (...) {
    std::string text = "command `" + std::string(spec.name) + "` failed: unknown exception";
    logs::error("boot", text);
    answer = fail(std::move(text));
  }
  reply(std::move(answer));
}

// Runs what waited for the ordered lane; one that throws does not keep the
// others from starting.
void start_all(std::vector<std::function<void()>>& starts) {
  for (auto& start : starts) {
    try {
      start();
    } catch (const std::exception& e) {
      logs::error("boot", std::string("work waiting for the ordered lane failed to start: ") + e.what());
    } catch (...) {
      logs::error("boot", "work waiting for the ordered lane failed to start: unknown exception");
    }
  }
}

}  // namespace

Error state_not_registered(std::string_view command) {
  return fail("state not managed for field `state` on command `" + std::string(command) +
              "`: the application state is not registered yet");
}


// ---- CommandLanes -------------------------------------------------------------

// One thread that runs posted work one item at a time, in the order it was
// posted; what is still queued when it is destroyed runs before it joins.
class CommandLanes::SerialThread {
 public:
  explicit SerialThread(const char* name) : name_(name) {}
  ~SerialThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  SerialThread(const SerialThread&) = delete;
  SerialThread& operator=(const SerialThread&) = delete;

  Status start() {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
      return fail(std::string("failed to spawn the ") + name_ + " thread: " + e.what());
    }
    return {};
  }

  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    wake_.notify_one();
  }

 private:
  void loop() {
    pthread_setname_np(pthread_self(), name_);
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Every posted call is answered, even when the owner is going away.
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      run_guarded(work);
    }
  }

  // An item that throws ends, the lane does not: every later command still
  // needs its answer.
  void run_guarded(const std::function<void()>& work) {
    try {
      work();
    } catch (const std::exception& e) {
      logs::error("boot", std::string("an item of the ") + name_ + " lane failed: " + e.what());
    } catch (...) {
      logs::error("boot", std::string("an item of the ") + name_ + " lane failed: unknown exception");
    }
  }

  const char* name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

CommandLanes::CommandLanes()
    : ordered_{std::make_unique<SerialThread>("commands"), std::make_unique<SerialThread>("commands-know")},
      reads_(std::make_unique<SerialThread>("command-reads")),
      quick_(std::make_unique<SerialThread>("command-quick")),
      drafts_(std::make_unique<SerialThread>("command-drafts")) {}

Result<std::shared_ptr<CommandLanes>> CommandLanes::start() {
  std::shared_ptr<CommandLanes> lanes(new CommandLanes());
  for (auto& part : lanes->ordered_) TRY(part->start());
  TRY(lanes->reads_->start());
  TRY(lanes->quick_->start());
  TRY(lanes->drafts_->start());
  return lanes;
}

CommandLanes::~CommandLanes() {
  // The ordered lane first: reads and drafts still queued wait for its
  // items; async starts that wait for drafts are posted nowhere, so the
  // drafts lane may end before the quick lane. Of its two parts, the one
  // that runs the items of both first: the other part's hold on such an
  // item waits for it, and it waits for nothing but that part's earlier
  // items, which that part's thread, still there, runs.
  ordered_[kOther].reset();
  ordered_[kKnowledge].reset();
  reads_.reset();
  drafts_.reset();
  quick_.reset();
}

void CommandLanes::ordered_item_done(Part part) {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    const uint64_t done = ++done_[part];
    auto& waiting = waiting_[part];
    auto end = waiting.upper_bound(done);
    for (auto it = waiting.begin(); it != end; ++it) ready.push_back(std::move(it->second));
    waiting.erase(waiting.begin(), end);
  }
  progressed_.notify_all();
  start_all(ready);
}

void CommandLanes::draft_item_done() {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    ++drafts_done_;
    auto end = waiting_drafts_.upper_bound(drafts_done_);
    for (auto it = waiting_drafts_.begin(); it != end; ++it) ready.push_back(std::move(it->second));
    waiting_drafts_.erase(waiting_drafts_.begin(), end);
  }
  start_all(ready);
}

void CommandLanes::after_drafts_count(uint64_t ticket, std::function<void()> start) {
  {
    std::lock_guard lock(mutex_);
    if (drafts_done_ < ticket) {
      waiting_drafts_.emplace(ticket, std::move(start));
      return;
    }
  }
  std::vector<std::function<void()>> now;
  now.push_back(std::move(start));
  start_all(now);
}

void CommandLanes::after_part_count(Part part, uint64_t ticket, std::function<void()> start) {
  {
    std::lock_guard lock(mutex_);
    if (done_[part] < ticket) {
      waiting_[part].emplace(ticket, std::move(start));
      return;
    }
  }
  std::vector<std::function<void()>> now;
  now.push_back(std::move(start));
  start_all(now);
}

void CommandLanes::after_tickets(Tickets tickets, std::function<void()> start) {
  // The counts only grow: waiting for one part, then for the other, is
  // waiting for both.
  after_part_count(kOther, tickets.other, [this, tickets, start = std::move(start)]() mutable {
    after_part_count(kKnowledge, tickets.knowledge, std::move(start));
  });
}

CommandLanes::Tickets CommandLanes::posted_for(Scope scope) const {
  Tickets tickets;
  if (scopes_meet(scope, Scope::AllButKnowledge)) tickets.other = posted_[kOther];
  if (scopes_meet(scope, Scope::Knowledge)) tickets.knowledge = posted_[kKnowledge];
  return tickets;
}

void CommandLanes::after_ordered(std::function<void()> start, Scope scope) {
  Tickets tickets;
  uint64_t drafts_ticket = 0;
  {
    std::lock_guard lock(mutex_);
    tickets = posted_for(scope);
    drafts_ticket = drafts_posted_;
  }
  // Every count is taken now: the wait for the drafts lane starts once the
  // ordered items are done, but for the drafts posted before this call only.
  after_tickets(tickets, [this, drafts_ticket, start = std::move(start)]() mutable {
    after_drafts_count(drafts_ticket, std::move(start));
  });
}

void CommandLanes::wait_for_part(Part part, uint64_t ticket) {
  std::unique_lock lock(mutex_);
  progressed_.wait(lock, [&] { return done_[part] >= ticket; });
}

void CommandLanes::post(std::function<void()> work, Scope writes) {
  std::lock_guard lock(mutex_);
  const bool other = scopes_meet(writes, Scope::AllButKnowledge);
  const bool knowledge = scopes_meet(writes, Scope::Knowledge);
  // Posted under the counters' lock, so queue order and ticket order agree
  // in each part.
  if (other && knowledge) {
    const uint64_t other_ticket = ++posted_[kOther];
    const uint64_t knowledge_ticket = ++posted_[kKnowledge];
    // The knowledge part holds its place until the item has run on the
    // other part's thread, which starts it once the knowledge items before
    // it are done: it runs after everything before it and before anything
    // after it, in both parts.
    ordered_[kKnowledge]->post([this, other_ticket] {
      wait_for_part(kOther, other_ticket);
      ordered_item_done(kKnowledge);
    });
    ordered_[kOther]->post([this, knowledge_ticket, work = std::move(work)] {
      struct Done {
        CommandLanes* lanes;
        ~Done() { lanes->ordered_item_done(kOther); }
      } done{this};
      wait_for_part(kKnowledge, knowledge_ticket - 1);
      work();
    });
    return;
  }
  const Part part = knowledge ? kKnowledge : kOther;
  ++posted_[part];
  ordered_[part]->post([this, part, work = std::move(work)] {
    struct Done {
      CommandLanes* lanes;
      Part part;
      ~Done() { lanes->ordered_item_done(part); }
    } done{this, part};
    work();
  });
}

namespace {

// The ordered lane's hold on one item that left for a thread of its own.
class LaneHold {
 public:
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return released_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

}  // namespace

void CommandLanes::post_leaving(std::function<void(const Leave&)> work, Scope writes) {
  post([work = std::move(work)] {
    auto hold = std::make_shared<LaneHold>();
    Leave leave = [hold] { hold->release(); };
    try {
      // A thread of its own rather than a runtime worker: these commands are
      // few, and a runtime busy with long tasks must not delay them.
      std::thread([work, leave] {
        pthread_setname_np(pthread_self(), "command-wait");
        try {
          work(leave);
        } catch (const std::exception& e) {
          logs::error("boot", std::string("a command that left the ordered lane failed: ") + e.what());
        } catch (...) {
          logs::error("boot", "a command that left the ordered lane failed: unknown exception");
        }
        leave();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to give: run it here, in its turn, as before lanes.
      work(leave);
      return;
    }
    hold->wait();
  }, writes);
}

void CommandLanes::post_read(std::function<void()> work, Scope reads) {
  Tickets tickets;
  {
    std::lock_guard lock(mutex_);
    tickets = posted_for(reads);
  }
  // The wait holds no thread: a read that waits for an upload must not keep
  // a conversation's history, which waits for nothing, behind it on the
  // read thread. The ordered lane outlives the read lane's queue (the
  // destructor ends it first), so its last item may still post here.
  after_tickets(tickets, [this, work = std::move(work)]() mutable { reads_->post(std::move(work)); });
}

void CommandLanes::post_quick(std::function<void()> work) { quick_->post(std::move(work)); }

void CommandLanes::post_quick_after_first(std::function<void()> work) {
  uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = std::min<uint64_t>(posted_[kOther], 1);
  }
  // The quick lane outlives every ordered item (the destructor ends the
  // ordered lane first), so the start may post to it from there.
  after_part_count(kOther, ticket, [this, work = std::move(work)]() mutable { quick_->post(std::move(work)); });
}

void CommandLanes::post_draft(std::function<void()> work, bool after_setup) {
  std::lock_guard lock(mutex_);
  ++drafts_posted_;
  // Setup registers the state the drafts need; it is the ordered lane's
  // first item, and nothing else posted there is waited for. Waiting on the
  // drafts lane itself keeps the drafts in call order.
  const uint64_t setup = after_setup ? std::min<uint64_t>(posted_[kOther], 1) : 0;
  drafts_->post([this, setup, work = std::move(work)] {
    struct Done {
      CommandLanes* lanes;
      ~Done() { lanes->draft_item_done(); }
    } done{this};
    wait_for_part(kOther, setup);
    work();
  });
}

// ---- Dispatcher ---------------------------------------------------------------

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table, AppHandle app,
                       std::shared_ptr<CommandLanes> lanes)
    : table_(std::move(table)), app_(std::move(app)), lanes_(std::move(lanes)) {}

bool Dispatcher::invoke(std::string_view name, const json& args, Reply reply) const {
  if (table_->find(name) == nullptr) return false;
  auto value = std::make_shared<const json>(args);
  return invoke(name, ArgsSource([value]() -> Result<json> { return *value; }), std::move(reply));
}

bool Dispatcher::invoke(std::string_view name, ArgsSource args, Reply reply, Wanted wanted) const {
  const CommandSpec* spec = table_->find(name);
  if (spec == nullptr) return false;
  if (spec->mode == Mode::Sync && !lanes_) {
    run_call(*table_, app_, *spec, args, reply, wanted);
    return true;
  }
  // Each item owns everything it needs: the caller's objects may be gone by
  // the time it runs.
  auto item = [table = table_, app = app_, spec, source = std::move(args), reply = std::move(reply),
               wanted = std::move(wanted)](const CommandLanes::Leave& leave = {}) {
    run_call(*table, app, *spec, source, reply, wanted, leave);
  };
  if (spec->mode == Mode::Sync) {
    switch (spec->lane) {
      case Lane::Ordered: lanes_->post([item = std::move(item)] { item(); }, spec->scope); break;
      case Lane::Read: lanes_->post_read([item = std::move(item)] { item(); }, spec->scope); break;
      case Lane::Drafts:
        lanes_->post_draft([item = std::move(item)] { item(); }, spec->takes_state && !app_.state());
        break;
      case Lane::Quick:
        // The status answer may be called while setup still runs: it waits
        // for setup off the quick lane, so Stop never queues behind it.
        if (spec->takes_state && !app_.state()) {
          lanes_->post_quick_after_first([item = std::move(item)] { item(); });
        } else {
          lanes_->post_quick([item = std::move(item)] { item(); });
        }
        break;
      case Lane::Leaves:
        lanes_->post_leaving([item = std::move(item)](const CommandLanes::Leave& leave) { item(leave); },
                             spec->scope);
        break;
    }
    return true;
  }
  // Moved, not copied, into its thread: a reply may hold what only the
  // caller's thread may release (the window's holds WebKit objects, let go
  // on the main thread once answered), and a copy left in `start` would be
  // dropped on the lane that started it, at any moment after.
  auto start = [item = std::move(item)]() mutable { runtime::spawn([item = std::move(item)] { item(); }); };
  // An async call that reads the state sees what the ordered calls before it
  // saved (a prompt saved, then a message sent), and the state that setup,
  // the ordered lane's first item, registers.
  if (lanes_ && spec->takes_state) {
    lanes_->after_ordered(std::move(start), spec->scope);
  } else {
    start();
  }
  return true;
}

}  // namespace app
