// `agent slot-info`, `agent done` and `agent opened-pr`.
#include <chrono>
#include <memory>

#include "agent/commands.h"
#include "net/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "cli/command.h"
#include "shell/output.h"
#include "shell/shared_secrets.h"
#include "shell/slot.h"

namespace fenno {

namespace {

const char* const defaultDispatcherURL = "http://127.0.0.1:18081";

// Calls to the local dispatcher are bounded so that a hung dispatcher can't
// hang an agent's session.
const HttpClient& dispatcherClient() {
  static const HttpClient client{std::chrono::seconds(15)};
  return client;
}

struct SlotFlags {
  std::string slot;
  std::string dispatcherURL;
};

void addSlotFlags(cli::Command& cmd, SlotFlags& flags) {
  cmd.flagString("slot", &flags.slot, "", "slot name (default: auto-detected from worktree path)");
  cmd.flagString("dispatcher-url", &flags.dispatcherURL, defaultDispatcherURL, "dispatcher base URL");
}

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

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

}  // namespace

bool scanInteger(std::string_view s, int64_t& out) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool neg = false;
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
  if (!token.empty() && token.front() == '_' && !prefixed) return false;
  const unsigned long long limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  unsigned long long v = 0;
  for (char c : token) {
    if (c == '_') continue;
    auto d = static_cast<unsigned>(digitValue(c));
    if (v > (limit - d) / static_cast<unsigned>(base)) return false;
    v = v * static_cast<unsigned>(base) + d;
  }
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

Error notifyDispatcherDone(const std::string& dispatcherURL, const std::string& slot) {
  Json notice = Json::object();
  notice["slot"] = slot;
  auto resp = dispatcherClient().postJSON(dispatcherURL + "/slot/free", jsonEncode(notice), controlAuthHeaders());
  if (!resp.ok()) return resp.error();
  if (resp->status < 300) return {};
  return makeError(httpRefusal(*resp));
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
    if (auto err = notifyDispatcherDone(doneFlags->dispatcherURL, *slot)) {
      return wrapError("notifying dispatcher: ", err);
    }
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
    Json notice = Json::object();
    notice["pr"] = pr;
    notice["slot"] = *slot;
    auto resp =
        dispatcherClient().postJSON(openedFlags->dispatcherURL + "/slot/opened-pr", jsonEncode(notice),
                                    controlAuthHeaders());
    if (!resp.ok()) return wrapError("notifying dispatcher: ", resp.error());
    if (resp->status >= 300) return makeError(httpRefusal(*resp));
    stdoutWrite("slot " + *slot + " recorded opened PR #" + std::to_string(pr) + "\n");
    return {};
  };
}

}  // namespace fenno
