/*
 * Runs bodies on POSIX threads with a chosen stack size and name, through one entry function that
 * reports any exception escaping the body and records whether it returned. A detached thread owns
 * its heap Start and deletes it when done; a joined one uses the caller's Start on the stack,
 * which outlives the thread because run_and_join waits in pthread_join before reading `completed`.
 */
#include "base/thread.hpp"

#include <pthread.h>

#include <memory>

#include "base/panic.hpp"
#include "base/text.hpp"

namespace vemo {

namespace {

struct Start {
  std::function<void()> body;
  std::string name;
  bool completed = false;
};

void* thread_main(void* arg) {
  Start& start = *static_cast<Start*>(arg);
  // The system takes thread names of at most 15 bytes plus the terminator, so a longer name is cut
  // to fit.
  if (!start.name.empty()) pthread_setname_np(pthread_self(), start.name.substr(0, 15).c_str());
  try {
    start.body();
    start.completed = true;
  } catch (...) {
    report_escaped_exception(std::current_exception());
  }
  return nullptr;
}

void* detached_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  return thread_main(start.get());
}

Result<pthread_t> create(void* (*entry)(void*), void* arg, const ThreadOptions& options,
                         bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, options.stack_size);
  if (rc == 0 && detached) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(error_text(rc));
  return thread;
}

}  // namespace

Result<void> spawn_thread(std::function<void()> body, ThreadOptions options) {
  auto start = std::make_unique<Start>(Start{std::move(body), std::move(options.name)});
  auto created = create(detached_main, start.get(), options, true);
  if (!created) return fail(created.error());
  // Released only once pthread_create has succeeded; when it fails, the unique_ptr still owns
  // Start and frees it.
  start.release();  // owned by the thread now
  return {};
}

Result<bool> run_and_join(std::function<void()> body, ThreadOptions options) {
  Start start{std::move(body), options.name};
  auto created = create(thread_main, &start, options, false);
  if (!created) return fail(created.error());
  pthread_join(*created, nullptr);
  return start.completed;
}

}  // namespace vemo
