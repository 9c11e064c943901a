#include "util/clock.h"

#include <sys/random.h>

#include <cerrno>
#include <ctime>

#include "util/result.h"

namespace qd {

WallTime wall_clock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {int64_t(ts.tv_sec), uint32_t(ts.tv_nsec)};
}

int64_t now_unix_ms() {
  const WallTime w = wall_clock();
  // The nanoseconds are never negative, so times before 1970 round down like the seconds do.
  return w.secs * 1000 + int64_t(w.nanos) / 1000000;
}

void random_bytes(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("getrandom failed: " + Error::from_errno(errno).message);
    }
    p += n;
    len -= size_t(n);
  }
}

}  // namespace qd
