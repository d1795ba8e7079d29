#pragma once

// Tests that need an address other than loopback run again, as a child, in a
// network namespace of their own: there they may put a documentation address
// (192.0.2.1) on the namespace's loopback device and connect from it, and the
// traffic never leaves the namespace.

#include <string>
#include <utility>
#include <vector>

#include "support/process_runner.h"

namespace fenno::test {

// True in the child that runs inside the namespace.
bool insideOwnNetns();

// Outside: runs the current test again in a new network namespace (`unshare
// -n` as root, else in a user namespace of its own) and returns its result.
// `skipReason` is set instead when no namespace can be made here.
struct NetnsRun {
  std::string skipReason;
  RunResult result;
};
NetnsRun rerunInOwnNetns();

// The whole of such a test: inside, runs `body`; outside, runs the test again
// in its own namespace and expects it to have passed (or skips the test when
// no namespace can be made).
void runInOwnNetns(void (*body)());

// Inside: brings the loopback device up and adds `address` (IPv4) to it.
// Returns an error text, empty on success.
std::string setUpNetnsLoopback(const std::string& address);

// One GET over a fresh connection from `source` to `dest`:port, read to the
// end. Returns the status code (-1 on failure) and the body.
struct RawAnswer {
  int status = -1;
  std::string body;
  std::string error;
};
RawAnswer rawGet(const std::string& source, const std::string& dest, int port, const std::string& path);
// The same for any method, with headers and a body.
RawAnswer rawRequest(const std::string& source, const std::string& dest, int port, const std::string& method,
                     const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers,
                     const std::string& body);

}  // namespace fenno::test
