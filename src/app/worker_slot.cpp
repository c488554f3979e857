#include "app/worker_slot.h"

#include <utility>

#include "logs/log.h"

namespace worker_slot {

void stop_child(process::Child& child, logs::Area log_area) {
  auto exited = child.try_wait();
  if (!exited.ok()) logs::warn(log_area, "failed to inspect worker: " + exited.error());
  if (exited.ok() && exited.value().has_value()) {
    child.close_pipes();
    return;
  }
  auto killed = child.kill();
  if (!killed.ok()) logs::warn(log_area, "failed to stop worker: " + killed.error());
  // Closing its input first lets a worker that ignores the kill see EOF.
  child.stdin_pipe().reset();
  auto reaped = child.wait();
  if (!reaped.ok()) logs::warn(log_area, "failed to stop worker: " + reaped.error());
  child.close_pipes();
}

}  // namespace worker_slot

WorkerSlot::WorkerSlot(logs::Area log_area) : area_(log_area) {}

WorkerSlot::~WorkerSlot() {
  if (child_.is_poisoned()) return;  // the Child destructor still stops it
  (void)clear();
}

Status WorkerSlot::replace(std::optional<process::Child> child) {
  auto guard = child_.lock();
  if (!guard.ok()) {
    if (child) worker_slot::stop_child(*child, area_);
    return guard.take_error();
  }
  auto& held = *guard.value();
  if (held) worker_slot::stop_child(*held, area_);
  held.reset();
  if (closed_.load()) {
    if (child) worker_slot::stop_child(*child, area_);
    return child ? fail("the program is ending") : Status{};
  }
  held = std::move(child);
  return {};
}

void WorkerSlot::close() {
  closed_.store(true);
  auto guard = child_.lock();
  if (!guard.ok()) return;  // poisoned: its child cannot be reached any more
  auto& held = *guard.value();
  if (held) worker_slot::stop_child(*held, area_);
  held.reset();
}

std::optional<pid_t> WorkerSlot::pid() {
  auto guard = child_.lock();
  if (!guard.ok() || !(*guard.value())) return std::nullopt;
  return (*guard.value())->pid();
}

Status WorkerSlot::with_child(const std::function<void(process::Child*)>& work) {
  auto guard = TRY(child_.lock());
  work(*guard ? &**guard : nullptr);
  return {};
}
