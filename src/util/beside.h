// Work run beside the calling thread where a thread can be started.
#pragma once
#include <system_error>
#include <thread>

namespace qd {

// `work` on a new thread, or at once on the calling thread when no thread can be started
// (the process's thread limit reached, EAGAIN): the work and its result are the same either
// way, only the overlap is lost. A failed start must not fail an open or a checkpoint.
// `work` may not wait for anything the caller does after this returns.
template <class F>
std::jthread run_beside(F work) {
  try {
    return std::jthread(work);
  } catch (const std::system_error&) {
    work();
    return std::jthread();
  }
}

}  // namespace qd
