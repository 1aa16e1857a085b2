/*
 * Each started request gets an id in entries_. start claims room in a WaitingLimit that refuses
 * only what does not fit, records the entry and spawns the task with its Ticket. The Ticket frees
 * its claim at running() or destruction and erases its entry when destroyed. end marks the
 * connection ended and aborts the tasks recorded so far.
 */
#include "direct/connection_requests.hpp"

#include <utility>
#include <vector>

namespace vemo::direct {

ConnectionRequests::Ticket::Ticket(std::shared_ptr<ConnectionRequests> requests, std::uint64_t id,
                                   WaitingLimit::Claim room)
    : requests_(std::move(requests)), id_(id), waiting_(std::move(room)) {}

ConnectionRequests::Ticket::Ticket(Ticket&& other) noexcept
    : requests_(std::move(other.requests_)), id_(other.id_), waiting_(std::move(other.waiting_)) {
  // Leaves other's optional empty rather than holding a moved-from Claim; other's requests_ is
  // already null, so its destructor forgets nothing.
  other.waiting_.reset();
}

ConnectionRequests::Ticket::~Ticket() {
  if (requests_) requests_->forget(id_);
}

void ConnectionRequests::Ticket::running() {
  // Frees room for another waiting request before this one does its work, and makes end count it
  // as running.
  waiting_.reset();
  if (requests_) requests_->mark_running(id_);
}

std::shared_ptr<ConnectionRequests> ConnectionRequests::make(WaitingLimit::Bounds waiting,
                                                             WaitingLimit::RunEnded on_busy_run) {
  return std::shared_ptr<ConnectionRequests>(new ConnectionRequests(WaitingLimit::make(
      waiting, std::move(on_busy_run), WaitingLimit::Refusing::kWhatDoesNotFit)));
}

ConnectionRequests::ConnectionRequests(std::shared_ptr<WaitingLimit> waiting)
    : waiting_(std::move(waiting)) {}

ConnectionRequests::Started ConnectionRequests::start(
    std::size_t path_bytes, const std::function<rt::Task<void>(Ticket)>& make_task) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    // Avoids claiming room on an ended connection; checked again below because end may run in
    // between.
    if (ended_) return Started::kEnded;
  }
  std::optional<WaitingLimit::Claim> room = waiting_->claim(path_bytes);
  if (!room) return Started::kBusy;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return Started::kEnded;
    // Ids start at 1.
    id = ++next_id_;
    entries_.emplace(id, Entry{});
  }
  // Not under the lock: a task spawned from a worker may run at once, up to its first wait, and
  // end there.
  rt::JoinHandle<void> task =
      rt::spawn(make_task(Ticket(shared_from_this(), id, std::move(*room))));
  bool abort = false;
  {
    std::lock_guard lock(mutex_);
    const auto entry = entries_.find(id);
    // The task may already have finished and erased its entry, so no handle is stored.
    if (entry != entries_.end()) {
      entry->second.task = task;
      // end saw no handle for this entry to abort, so it is aborted here.
      abort = ended_;  // ended while it was being spawned
    }
  }
  if (abort) task.abort();
  return Started::kYes;
}

std::optional<ConnectionRequests::Ended> ConnectionRequests::end() {
  Ended ended;
  std::vector<rt::JoinHandle<void>> tasks;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return std::nullopt;
    ended_ = true;
    for (const auto& [id, entry] : entries_) {
      // Skips the task calling end, which is left to give its answer.
      if (entry.task && entry.task->is_current()) continue;
      ++(entry.running ? ended.running : ended.waiting);
      if (entry.task) tasks.push_back(*entry.task);
    }
  }
  // Aborted outside the lock, since a destroyed Ticket takes mutex_ in forget.
  for (const rt::JoinHandle<void>& task : tasks)
    task.abort();
  return ended;
}

bool ConnectionRequests::has_ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void ConnectionRequests::forget(std::uint64_t id) {
  std::optional<rt::JoinHandle<void>> task;
  {
    std::lock_guard lock(mutex_);
    const auto entry = entries_.find(id);
    if (entry == entries_.end()) return;
    task = std::move(entry->second.task);
    entries_.erase(entry);
  }
  // The handle goes outside the lock.
}

void ConnectionRequests::mark_running(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // An id already forgotten is ignored.
  if (const auto entry = entries_.find(id); entry != entries_.end()) entry->second.running = true;
}

}  // namespace vemo::direct
