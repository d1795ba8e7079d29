// `agent slot-info`, `agent done` and `agent opened-pr`.
#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <thread>

#include "agent/commands.h"
#include "base/duration.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "cli/command.h"
#include "net/http_client.h"
#include "shell/output.h"
#include "shell/shared_secrets.h"
#include "shell/slot.h"

namespace fenno {

namespace {

const char* const defaultDispatcherURL = "http://127.0.0.1:18081";

struct SlotFlags {
  std::string slot;
  std::string dispatcherURL;
  int64_t assignment = 0;  // 0: ask the slot's listener
  std::string listenerURL;
  std::string retryFor;
};

void addSlotFlags(cli::Command& cmd, SlotFlags& flags) {
  cmd.flagString("slot", &flags.slot, "", "slot name (default: auto-detected from worktree path)");
  cmd.flagString("dispatcher-url", &flags.dispatcherURL, defaultDispatcherURL, "dispatcher base URL");
  cmd.flagInt64("assignment", &flags.assignment, 0,
                "the assignment this is about (default: the current one, asked from the slot's listener)");
  cmd.flagString("listener-url", &flags.listenerURL, "",
                 "the slot's wakeup listener (default: http://127.0.0.1 and the slot's port)");
  cmd.flagString("retry-for", &flags.retryFor, "60s",
                 "keep trying this long while the dispatcher is unreachable or answers 5xx (0: once)");
}

// How long the retries go on, and how they back off.
// Each try is bounded so that a hung dispatcher can't hang an agent's
// session.
struct RetryPlan {
  std::chrono::milliseconds budget{60000};
  std::chrono::milliseconds firstWait{250};
  std::chrono::milliseconds maxWait{5000};
};

Result<RetryPlan> retryPlan(const SlotFlags& flags) {
  auto d = parseDuration(flags.retryFor);
  if (!d.ok()) return wrapError("invalid --retry-for: ", d.error());
  if (d->count() < 0) return makeError("invalid --retry-for " + quote(flags.retryFor) + ": negative");
  RetryPlan plan;
  plan.budget = std::chrono::ceil<std::chrono::milliseconds>(*d);
  return plan;
}

// POSTs `body` until the dispatcher answers below 500 or the plan's time is
// spent; the last outcome is returned. Each try is bounded by what is left,
// so the whole stays within the plan (one try at least).
Result<HttpResponse> postWithRetry(const std::string& url, const std::string& body, const RetryPlan& plan) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + plan.budget;
  auto wait = plan.firstWait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    const auto limit = std::clamp(left, std::chrono::milliseconds(1000), std::chrono::milliseconds(15000));
    const HttpClient client{plan.budget.count() == 0 ? std::chrono::milliseconds(15000) : limit};
    auto resp = client.postJSON(url, body, controlAuthHeaders());
    if (resp.ok() && resp->status < 500) return resp;
    const auto now = clock::now();
    if (now + wait >= deadline) return resp;
    warnLine("notifying dispatcher: " +
             (resp.ok() ? "HTTP " + std::to_string(resp->status) : resp.error().message()) +
             "; trying again in " + std::to_string(wait.count()) + "ms");
    std::this_thread::sleep_for(wait);
    wait = std::min(wait * 2, plan.maxWait);
  }
}

// --listener-url, else the slot's port on this host; empty when the slot
// name gives no port.
std::string listenerBase(const SlotFlags& flags, const std::string& slot) {
  if (!flags.listenerURL.empty()) return flags.listenerURL;
  auto info = slotInfoFromPath("/" + slot);
  if (!info.ok()) return "";
  return "http://127.0.0.1:" + std::to_string(info->port);
}

const HttpClient& listenerClient() {
  static const HttpClient client{std::chrono::seconds(2)};
  return client;
}

// The assignment the slot's listener last passed on, or 0 when it can't
// say (not running, an older listener, another slot on that port).
int64_t listenerAssignment(const SlotFlags& flags, const std::string& slot) {
  const std::string url = listenerBase(flags, slot);
  if (url.empty()) return 0;
  auto resp = listenerClient().get(url + "/healthz");
  if (!resp.ok() || resp->status != 200) return 0;
  auto parsed = jsonParse(resp->body);
  if (!parsed.ok() || !parsed->is_object() || jsonString(*parsed, "slot") != slot) return 0;
  return std::max<int64_t>(0, jsonInt(*parsed, "assignment"));
}

// Tells the slot's listener about `assignment` on `route`: "finishing"
// before the dispatcher hears the done (a follow-up from then on is
// refused, so the dispatcher keeps it instead of handing it to an agent
// that has stopped reading), "done" once the dispatcher took it (the
// listener stops reporting it as the slot's work). Neither stops the
// command, but a listener that was not told is warned about: it goes on
// taking follow-ups for, or reporting, work that is over, and a
// dispatcher that restarts without its state file takes that as the
// slot's current work.
void tellListener(const SlotFlags& flags, const std::string& slot, int64_t assignment, const char* route) {
  if (assignment <= 0) return;
  const std::string base = listenerBase(flags, slot);
  if (base.empty()) return;
  const std::string url = base + "/assignment/" + route;
  Json notice = Json::object();
  notice["assignment"] = assignment;
  auto resp = listenerClient().postJSON(url, jsonEncode(notice));
  if (resp.ok() && resp->status < 300) return;
  const std::string cause =
      resp.ok() ? fmt::format("Post {}: HTTP {}: {}", quote(url), resp->status, trimSpace(resp->body))
                : resp.error().message();
  warnLine(fmt::format("telling listener that assignment {} is {}: {}", assignment, route, cause));
}

// --assignment, else the listener's word.
Result<int64_t> assignmentFor(const SlotFlags& flags, const std::string& slot) {
  if (flags.assignment < 0) {
    return makeError("--assignment must be a positive integer, got " + std::to_string(flags.assignment));
  }
  if (flags.assignment > 0) return flags.assignment;
  return listenerAssignment(flags, slot);
}

// A given --slot wins and is used as it stands; the working directory is looked at only when the
// flag is empty.
Result<std::string> slotName(const SlotFlags& flags) {
  if (!flags.slot.empty()) return flags.slot;
  auto info = currentSlotInfo();
  if (!info.ok()) return wrapError("--slot not set and could not auto-detect from path: ", info.error());
  return info->name;
}

std::string httpRefusal(const HttpResponse& resp) {
  // A refused control secret: say what to set rather than only that it failed.
  if (resp.status == 401) return "HTTP 401: " + trimSpace(resp.body) + controlRefusalHint();
  return "HTTP " + std::to_string(resp.status) + ": " + resp.body;
}

// Anything that is not a hex digit gives 99, which is above every base used here, so the test
// digitValue(c) < base also ends the digit run.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

}  // namespace

// Works in three steps: pick sign and base, cut out the run of digits, then add them up with an
// overflow check. out is written only on success. Examples: "0x1F" gives 31, "017" gives 15,
// "1_000" gives 1000 and "42abc" gives 42.
bool scanInteger(std::string_view s, int64_t& out) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool neg = false;
  // White space is skipped only before the sign, so "- 5" finds no digits and fails.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  bool haveDigits = false;
  if (i < s.size() && s[i] == '0') {
    if (i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
      base = 16, i += 2;
    } else if (i + 1 < s.size() && (s[i + 1] == 'o' || s[i + 1] == 'O')) {
      base = 8, i += 2;
    } else if (i + 1 < s.size() && (s[i + 1] == 'b' || s[i + 1] == 'B')) {
      base = 2, i += 2;
    } else {
      // haveDigits lets a plain "0" pass with an empty token, while a bare "0x" fails. "08" gives
      // 0, since 8 is no octal digit and counts as trailing text.
      base = 8, haveDigits = true, ++i;  // the leading 0 is itself a digit
    }
  }
  const bool prefixed = base != 10;  // a 0x/0o/0b prefix or a leading 0
  // Take the run of digits and underscores; underscores are valid only
  // between digits, or between a prefix and a digit.
  size_t start = i;
  for (; i < s.size() && (s[i] == '_' || digitValue(s[i]) < base); ++i) {
  }
  std::string_view token = s.substr(start, i - start);
  if (token.empty() && !haveDigits) return false;
  if (!token.empty() && (token.back() == '_' || token.find("__") != std::string_view::npos)) return false;
  // "_5" is refused, but "0x_5" and "0_7" pass, as the underscore there follows a prefix.
  if (!token.empty() && token.front() == '_' && !prefixed) return false;
  // The magnitude is gathered unsigned and may be one larger for a negative number, so that the
  // lowest int64_t can be read.
  const unsigned long long limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  unsigned long long v = 0;
  for (char c : token) {
    if (c == '_') continue;
    auto d = static_cast<unsigned>(digitValue(c));
    // Tested before multiplying, so v never passes the limit or wraps. In base 10 with v at
    // 922337203685477580, a next digit 7 just fits; with 8 the quotient is one lower and the
    // number is refused.
    if (v > (limit - d) / static_cast<unsigned>(base)) return false;
    v = v * static_cast<unsigned>(base) + d;
  }
  // Negated while still unsigned, because the lowest int64_t has no positive counterpart to
  // negate.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

Error notifyDispatcherDone(const std::string& dispatcherURL, const std::string& slot) {
  return notifyDispatcherDone(dispatcherURL, slot, 0, std::chrono::milliseconds(0));
}

namespace {

Result<HttpResponse> postDone(const std::string& dispatcherURL, const std::string& slot, int64_t assignment,
                              std::chrono::milliseconds retryFor) {
  Json notice = Json::object();
  if (assignment > 0) notice["assignment"] = assignment;
  notice["slot"] = slot;
  RetryPlan plan;
  plan.budget = retryFor;
  return postWithRetry(dispatcherURL + "/slot/free", jsonEncode(notice), plan);
}

Error doneOutcome(const Result<HttpResponse>& resp) {
  if (!resp.ok()) return resp.error();
  if (resp->status < 300) return {};
  return makeError(httpRefusal(*resp));
}

}  // namespace

Error notifyDispatcherDone(const std::string& dispatcherURL, const std::string& slot, int64_t assignment,
                           std::chrono::milliseconds retryFor) {
  return doneOutcome(postDone(dispatcherURL, slot, assignment, retryFor));
}

void addSlotCommands(cli::Command& agent) {
  controlSecretSetting();  // declared here, so that config list shows it
  auto& info =
      agent.add("slot-info", "Print the slot name and wakeup listener port for the current worktree");
  info.longHelp =
      "Derives the slot name and wakeup listener port from the current working\n"
      "directory path. Slot directories follow the naming convention fenno-slot-N,\n"
      "where N maps to a fixed port: slot-1=19999, slot-2=20000, slot-3=20001, etc.\n\n"
      "Prints two lines:\n  slot=slot-N\n  port=NNNNN\n\n"
      "Use this at the start of a session to discover your slot's identity without\n"
      "consulting the documentation:\n\n"
      "  eval $(fenno agent slot-info)   # sets $slot and $port in your shell\n"
      "  curl -s http://127.0.0.1:$port/pending | jq .\n"
      "  fenno agent wakeup --all &\n\n"
      "With --format json it prints one JSON object with the keys slot (the\n"
      "worktree's directory name) and port.";
  auto format = std::make_shared<std::string>();
  info.flagString("format", format.get(), "table", formatFlagHelp);
  info.flagValues("format", {"table", "json"});
  info.run = [format](cli::Invocation&) -> Error {
    auto slot = currentSlotInfo();
    if (!slot.ok()) return slot.error();
    if (wantsJson(*format)) {
      Json out = Json::object();
      out["slot"] = slot->name;
      out["port"] = slot->port;
      printJson(out);
      return {};
    }
    stdoutWrite("slot=" + slot->name + "\nport=" + std::to_string(slot->port) + "\n");
    return {};
  };

  auto& done = agent.add("done", "Signal the dispatcher that this slot has finished its assigned work");
  done.longHelp =
      "Marks this slot as free in the dispatcher, making it available for the next\n"
      "assignment. Auto-detects the slot name from the current worktree path.\n\n"
      "Call this when the agent has finished its assigned work:\n\n"
      "  fenno agent done\n"
      "  fenno agent done --dispatcher-url http://127.0.0.1:18081";
  auto doneFlags = std::make_shared<SlotFlags>();
  addSlotFlags(done, *doneFlags);
  done.run = [doneFlags](cli::Invocation&) -> Error {
    auto slot = slotName(*doneFlags);
    if (!slot.ok()) return slot.error();
    auto plan = retryPlan(*doneFlags);
    if (!plan.ok()) return plan.error();
    auto assignment = assignmentFor(*doneFlags, *slot);
    if (!assignment.ok()) return assignment.error();
    tellListener(*doneFlags, *slot, *assignment, "finishing");
    auto resp = postDone(doneFlags->dispatcherURL, *slot, *assignment, plan->budget);
    // Taken, or stale (409: the dispatcher moved on): either way the
    // assignment is over.
    if (resp.ok() && (resp->status < 300 || resp->status == 409))
      tellListener(*doneFlags, *slot, *assignment, "done");
    if (auto err = doneOutcome(resp)) return wrapError("notifying dispatcher: ", err);
    stdoutWrite("slot " + *slot + " marked free\n");
    return {};
  };

  auto& opened = agent.add("opened-pr <pr>", "Tell the dispatcher which PR this slot just opened");
  opened.longHelp =
      "Records the PR number that this slot opened, so that follow-up /claude\n"
      "comments on that PR are routed back to this slot rather than an arbitrary\n"
      "free slot. Call this immediately after tea pr create or fenno pr create.\n\n"
      "  fenno agent opened-pr 180\n"
      "  fenno agent opened-pr 180 --dispatcher-url http://127.0.0.1:18081";
  opened.args = cli::ArgRule::exactly(1);
  auto openedFlags = std::make_shared<SlotFlags>();
  addSlotFlags(opened, *openedFlags);
  opened.run = [openedFlags](cli::Invocation& inv) -> Error {
    auto slot = slotName(*openedFlags);
    if (!slot.ok()) return slot.error();
    int64_t pr = 0;
    if (!scanInteger(inv.args[0], pr) || pr < 1) {
      return makeError("pr must be a positive integer, got " + quote(inv.args[0]));
    }
    auto plan = retryPlan(*openedFlags);
    if (!plan.ok()) return plan.error();
    auto assignment = assignmentFor(*openedFlags, *slot);
    if (!assignment.ok()) return assignment.error();
    Json notice = Json::object();
    if (*assignment > 0) notice["assignment"] = *assignment;
    notice["pr"] = pr;
    notice["slot"] = *slot;
    auto resp = postWithRetry(openedFlags->dispatcherURL + "/slot/opened-pr", jsonEncode(notice), *plan);
    if (!resp.ok()) return wrapError("notifying dispatcher: ", resp.error());
    if (resp->status >= 300) return makeError(httpRefusal(*resp));
    stdoutWrite("slot " + *slot + " recorded opened PR #" + std::to_string(pr) + "\n");
    return {};
  };
}

}  // namespace fenno
