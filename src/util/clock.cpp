#include "util/clock.h"

#include <sys/random.h>

#include <cerrno>
#include <ctime>

#include "util/result.h"

namespace qd {

int64_t now_unix_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Floor division so times before 1970 round down like the seconds do.
  return int64_t(ts.tv_sec) * 1000 + int64_t(ts.tv_nsec) / 1000000;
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
