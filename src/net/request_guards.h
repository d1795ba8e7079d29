#pragma once

// Who may POST to a service: records (/wakeup) must be signed with the
// service's secret unless they come from this host or from an allowed
// source; control routes need the control secret as a bearer token.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "net/http_server.h"
#include "net/source_list.h"

namespace fenno {

struct RecordGuard {
  std::string secret;    // signs records (net/message_signature.h); empty: none
  SourceList allowFrom;  // may send unsigned records
  // When set (the port served), unsigned records from loopback pass only
  // from processes of this user or root, unless allowFrom lists the
  // loopback address: other accounts on the host must sign, as other hosts do.
  int ownUserPort = 0;

  // Without a secret or allowed sources every record passes, as before.
  bool active() const { return !secret.empty() || !allowFrom.empty(); }
  // No error when the record may pass; else why not, for the log line. A
  // record that carries a signature must carry a valid one, whoever sends
  // it: a wrong secret on the sender's side shows at once.
  Error check(const ServerRequest& req, int64_t nowUnix) const;
};

// No error when `req` carries "Authorization: Bearer <secret>" (compared in
// constant time), else why not.
Error checkBearer(const ServerRequest& req, const std::string& secret);

// The peer's address for log lines: "192.0.2.1", "::1".
std::string peerForLog(const ServerRequest& req);

}  // namespace fenno
