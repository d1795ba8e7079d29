#include "os/signals.h"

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

namespace {

// sigtimedwait can't also wait for a condition, so the stop is looked at
// every tick; 20 ms keeps a stop well inside the services' exit deadline.
template <class Stopped>
int waitSignalUntil(Stopped stopped) {
  const sigset_t set = terminationSignals();
  const timespec tick{0, 20 * 1000 * 1000};
  while (!stopped()) {
    int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig > 0) return sig;
    // EAGAIN: the tick passed; EINTR: another signal; both mean look again.
  }
  return 0;
}

}  // namespace

int waitTerminationSignal(const std::atomic<bool>& stop) {
  return waitSignalUntil([&] { return stop.load(); });
}

int waitTerminationSignal(const CancelContext& stop) {
  return waitSignalUntil([&] { return stop.cancelled(); });
}

}  // namespace fenno
