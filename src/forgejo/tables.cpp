/*
 * Renders lists of records as fixed-width text: a format function builds one string from a header,
 * a dashed rule and a line per record, and its print counterpart, where there is one, passes that
 * string to stdoutWrite in one call. appendCell only pads, so a column that must not overflow is
 * first shortened with cutCell. The last column is written unpadded, and an empty list still gives
 * the header and rule.
 */
#include "forgejo/tables.h"

#include "base/log.h"
#include "base/text.h"
#include "forgejo/pr.h"

namespace fenno {

std::string cutCell(std::string_view s, std::size_t maxBytes, std::size_t keepBytes,
                    std::string_view ellipsis) {
  // The limit counts bytes while padding counts characters, so non-ASCII text is cut early: with
  // limits 14 and 13, six 3-byte characters (18 bytes) shrink to four (12 bytes) plus the
  // ellipsis.
  if (s.size() <= maxBytes) return std::string(s);
  return cutBytes(s, keepBytes) + std::string(ellipsis);
}

namespace {

// Appends `cell` padded to `width` characters and one space.
void appendCell(std::string& out, std::string_view cell, std::size_t width) {
  out += padRight(cell, width);
  out += ' ';
}

}  // namespace

std::string formatRunsTable(const std::vector<workflowRun>& runs) {
  std::string out;
  appendCell(out, "INDEX", 6);
  appendCell(out, "STATUS", 12);
  appendCell(out, "DURATION", 9);
  appendCell(out, "REF", 14);
  appendCell(out, "EVENT", 10);
  out += "TITLE\n";
  out += std::string(100, '-') + "\n";
  for (const auto& r : runs) {
    appendCell(out, std::to_string(r.IndexInRepo), 6);
    appendCell(out, r.Status, 12);
    appendCell(out, r.duration(), 9);
    // This ellipsis is one character, so 13 kept bytes plus it fill at most the 14 columns. A
    // 14-byte ref is printed whole.
    appendCell(out, cutCell(r.PrettyRef, 14, 13, "\u2026"), 14);
    appendCell(out, r.Event, 10);
    out += cutCell(r.Title, 40, 39, "\u2026");
    out += '\n';
  }
  return out;
}

std::string formatTaskTable(const std::vector<ciTask>& tasks) {
  std::string out;
  appendCell(out, "TASK_ID", 8);
  appendCell(out, "STATUS", 12);
  out += "NAME\n";
  out += std::string(60, '-') + "\n";
  for (const auto& t : tasks) {
    appendCell(out, std::to_string(t.ID), 8);
    appendCell(out, t.Status, 12);
    out += t.Name;
    out += '\n';
  }
  return out;
}

std::string formatWorkflowTable(const std::vector<workflowFile>& files) {
  std::string out;
  appendCell(out, "FILE", 40);
  out += "PATH\n";
  out += std::string(80, '-') + "\n";
  for (const auto& f : files) {
    appendCell(out, f.Name, 40);
    out += f.Path;
    out += '\n';
  }
  return out;
}

std::string formatPullRequestTable(const std::vector<pullRequest>& prs) {
  std::string out;
  appendCell(out, "INDEX", 6);
  appendCell(out, "STATE", 10);
  appendCell(out, "TITLE", 40);
  out += "URL\n";
  out += std::string(90, '-') + "\n";
  for (const auto& pr : prs) {
    appendCell(out, std::to_string(pr.Number), 6);
    appendCell(out, pr.State, 10);
    // Three dots take three columns: a 40-byte title becomes 36 + 3 = 39, while a 39-byte one
    // stays whole.
    appendCell(out, cutCell(pr.Title, 39, 36, "..."), 40);
    out += pr.HTMLURL;
    out += '\n';
  }
  return out;
}

void printRuns(const std::vector<workflowRun>& runs) { stdoutWrite(formatRunsTable(runs)); }
void printTaskList(const std::vector<ciTask>& tasks) { stdoutWrite(formatTaskTable(tasks)); }
void printWorkflows(const std::vector<workflowFile>& files) { stdoutWrite(formatWorkflowTable(files)); }

}  // namespace fenno
