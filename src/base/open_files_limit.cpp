#include "base/open_files_limit.hpp"

namespace vemo {

rlim_t open_files_ceiling(rlim_t hard) {
  return hard;
}

void raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t ceiling = open_files_ceiling(limit.rlim_max);
  if (limit.rlim_cur >= ceiling) return;
  limit.rlim_cur = ceiling;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace vemo
