/*
 * Raises this process's descriptor limit while remembering the soft limit it started with, so that
 * children can be handed that lower limit back.
 */
#include "base/open_files_limit.hpp"

#include <algorithm>
#include <atomic>

namespace vemo {
namespace {

std::atomic<bool> remembered{false};
std::atomic<rlim_t> started_soft{0};

}  // namespace

void raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (!remembered.load()) {
    started_soft.store(limit.rlim_cur);
    remembered.store(true);
  }
  if (limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

rlimit open_files_limit_for_children() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // min keeps the remembered soft limit at or under a hard limit that may have been lowered since.
  if (remembered.load()) limit.rlim_cur = std::min(started_soft.load(), limit.rlim_max);
  return limit;
}

}  // namespace vemo
