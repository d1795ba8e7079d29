#include "base/signals.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <pthread.h>

namespace fenno {

namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockTerminationSignals() {
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitTerminationSignal(const std::atomic<bool>& stop) {
  const sigset_t set = terminationSignals();
  const timespec tick{0, 100 * 1000 * 1000};
  while (!stop.load()) {
    int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig > 0) return sig;
    // EAGAIN: the tick passed; EINTR: another signal; both mean look again.
  }
  return 0;
}

}  // namespace fenno
