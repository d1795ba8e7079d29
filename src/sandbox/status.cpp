/*
 * Turns two JSON bodies into one text for people. Both are parsed and checked for their outer
 * shape before any output is built, so a bad body yields an error and never half a table. Only the
 * fields named here are copied out of a slot.
 */
#include "sandbox/status.h"

#include <algorithm>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace fenno::sandbox {

namespace {

std::string issueRef(const Json& obj, std::string_view repoKey, std::string_view issueKey) {
  int64_t issue = jsonInt(obj, issueKey);
  // Issue 0 stands for no issue.
  if (issue == 0) return "-";
  return jsonString(obj, repoKey) + "#" + std::to_string(issue);
}

}  // namespace

Result<std::string> statusTables(std::string_view slotsBody, std::string_view queueBody) {
  auto slots = jsonParse(slotsBody);
  if (!slots.ok()) return wrapError("reading /slots: ", slots.error());
  auto queue = jsonParse(queueBody);
  if (!queue.ok()) return wrapError("reading /queue: ", queue.error());
  const Json* bySlot = jsonFindMember(*slots, "slots");
  if (bySlot == nullptr || !bySlot->is_object()) return makeError("reading /slots: no \"slots\" object");
  if (!queue->is_array()) return makeError("reading /queue: not a list");

  std::vector<std::vector<std::string>> rows = {{"SLOT", "STATUS", "ISSUE"}};
  for (const auto& [name, slot] : bySlot->items()) {
    rows.push_back({name, jsonString(slot, "status"), issueRef(slot, "assigned_repo", "assigned_issue")});
  }
  // The last column needs no padding, so only two widths are kept. The header is one of the rows:
  // a longest name of 12 characters gives a first column of 14.
  std::size_t widths[2] = {0, 0};
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < 2; ++c) widths[c] = std::max(widths[c], runeCount(row[c]));
  }
  std::string out;
  for (const auto& row : rows) {
    out += padRight(row[0], widths[0] + 2) + padRight(row[1], widths[1] + 2) + row[2] + "\n";
  }

  out += "queue: " + std::to_string(queue->size()) + " waiting\n";
  for (const Json& entry : *queue) {
    // An entry without "evt" still gets its line, read from an empty value.
    const Json* evt = jsonFindMember(entry, "evt");
    Json none;
    const Json& e = evt ? *evt : none;
    out += "  " + issueRef(e, "repo", "issue") + "  " + jsonString(e, "user") + ": " +
           jsonString(entry, "intent") + "\n";
  }
  return out;
}

}  // namespace fenno::sandbox
