// Who may post a record: the allowed-source parser, and the signature check
// on headers, peer and body that anyone can send. Input: lines "peer",
// "timestamp", "signature", "allow-from block", then the body.

#include <cstdint>

#include "fuzz_util.h"
#include "net/message_signature.h"
#include "net/request_guards.h"

namespace {

std::string_view line(std::string_view& rest) {
  auto nl = rest.find('\n');
  std::string_view out = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = fenno::fuzz::asText(data, size);
  fenno::ServerRequest req;
  req.remoteAddr = std::string(line(rest));
  req.headers.add("x-fenno-timestamp", line(rest));
  req.headers.add("x-fenno-signature", line(rest));
  auto sources = fenno::SourceList::parse({std::string(line(rest))}, "--allow-from");
  req.body = std::string(rest);

  constexpr int64_t now = 1700000000;
  fenno::RecordGuard guard{"s3cret", sources.ok() ? *sources : fenno::SourceList{}};
  (void)guard.check(req, now);
  if (sources.ok()) (void)sources->containsPeer(req.remoteAddr);

  // Whatever the body, its own signature passes and a changed body fails.
  auto sig = fenno::signatureHeaders("s3cret", req.body, now);
  FUZZ_CHECK(sig.ok());
  req.headers.clear();
  req.headers.add("x-fenno-timestamp", (*sig)[0].second);
  req.headers.add("x-fenno-signature", (*sig)[1].second);
  FUZZ_CHECK(!guard.check(req, now));
  req.body.push_back('x');
  FUZZ_CHECK(guard.check(req, now));
  return 0;
}
