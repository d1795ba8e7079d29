/*
 * Checks the text tables for runs, tasks, workflows and pull requests down to the last space, and
 * cutCell, which shortens a cell that is too long. Cutting counts bytes while padding counts
 * characters, so several rows hold accented letters, where the two differ. tableRun and tablePR
 * fill in the fields that a table row needs.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "forgejo/pr.h"
#include "forgejo/tables.h"

namespace fenno {
namespace {

// Joins pieces by appending (g++ 12 warns falsely on chains of operator+).
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

// A text of at most maxBytes comes back unchanged. A longer one keeps keepBytes bytes, or fewer if
// the cut would fall inside a character, and then gets the mark.
TEST(ForgejoTables, CutCellNeverSplitsACharacter) {
  struct Case {
    std::string in;
    std::size_t maxBytes, keepBytes;
    std::string out;
  };
  const std::string ell = "\u2026";
  // feature/abcdefg has 15 bytes, over the limit of 14, so its first 13 stay and the ellipsis
  // follows; feature/abcdef has exactly 14 and is left alone.
  const Case cases[] = {
      {std::string(40, 'a'), 40, 39, std::string(40, 'a')},
      {std::string(41, 'a'), 40, 39, joined({std::string(39, 'a'), ell})},
      {"feature/abcdefg", 14, 13, joined({"feature/abcde", ell})},
      {"feature/abcdef", 14, 13, "feature/abcdef"},
      // "é" is two bytes: the 13-byte cut would fall inside the seventh one.
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 14, 13, joined({"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", ell})},
      // A three-byte character straddling byte 36.
      {joined({std::string(35, 'x'), "\u20acyyyy"}), 39, 36, joined({std::string(35, 'x'), "..."})},
      {joined({std::string(36, 'x'), "\u20acyyyy"}), 39, 36, joined({std::string(36, 'x'), "..."})},
      {"", 14, 13, ""},
  };
  for (const auto& c : cases) {
    // The mark follows from keepBytes: three dots after 36 bytes make 39 columns, while the
    // ellipsis takes one column but three bytes, so a cut cell can hold more bytes than maxBytes.
    EXPECT_EQ(cutCell(c.in, c.maxBytes, c.keepBytes, c.keepBytes == 36 ? "..." : ell), c.out) << c.in;
  }
}

// Both times are fixed 65 seconds apart, which is why each row of the runs table shows 1m05s.
workflowRun tableRun(int64_t index, std::string status, std::string ref, std::string event, std::string title) {
  workflowRun r;
  r.IndexInRepo = index;
  r.Status = std::move(status);
  r.PrettyRef = std::move(ref);
  r.Event = std::move(event);
  r.Title = std::move(title);
  r.Created = Time{1700000000, 0, 0, false};
  r.Updated = Time{1700000065, 0, 0, false};
  return r;
}

TEST(ForgejoTables, RunsTablePadsByCharacters) {
  const std::vector<workflowRun> runs = {
      tableRun(862, "success", "main", "push", "fix: build"),
      tableRun(7, "failure", "feature/\u00e9t\u00e9-long", "pull_request",
               "T\u00eftle with \u00fcmlauts and more words to cut here"),
  };
  // The second title is cut after 39 bytes, which are only 37 characters because ï and ü take two
  // bytes each. Its ref, 12 characters with the ellipsis, is padded to 14; padding by bytes would
  // shift the columns after it.
  const std::string want = joined({
      "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n", std::string(100, '-'),
      "\n"
      "862    success      1m05s     main           push       fix: build\n"
      // "feature/été" is 11 characters in 13 bytes: the cut keeps it whole.
      "7      failure      1m05s     feature/\u00e9t\u00e9\u2026   pull_request "
      "T\u00eftle with \u00fcmlauts and more words to \u2026\n"});
  EXPECT_EQ(formatRunsTable(runs), want);
}

TEST(ForgejoTables, TaskAndWorkflowTables) {
  ciTask t;
  t.ID = 1326;
  t.Status = "success";
  t.Name = "build (\u00e9)";
  EXPECT_EQ(formatTaskTable({t}),
            joined({"TASK_ID  STATUS       NAME\n", std::string(60, '-'), "\n1326     success      build (\u00e9)\n"}));

  workflowFile f{"d\u00e9ploy.yml", ".forgejo/workflows/d\u00e9ploy.yml"};
  // déploy.yml is 10 characters in 11 bytes. With 31 spaces it reaches column 41, as FILE does
  // with 37; counting bytes would leave PATH one column short.
  EXPECT_EQ(formatWorkflowTable({f}),
            joined({"FILE", std::string(37, ' '), "PATH\n", std::string(80, '-'), "\nd\u00e9ploy.yml",
                    std::string(31, ' '), ".forgejo/workflows/d\u00e9ploy.yml\n"}));
}

pullRequest tablePR(int64_t number, std::string title, std::string url) {
  pullRequest p;
  p.Number = number;
  p.State = "open";
  p.Title = std::move(title);
  p.HTMLURL = std::move(url);
  return p;
}

// A title of 39 bytes is printed whole; one of 40 keeps 36 and gets three dots, which makes 39
// again, so the URL column stays in line.
TEST(ForgejoTables, PullRequestTableCutsTitlesOver39Bytes) {
  const pullRequest a = tablePR(12, std::string(39, 't'), "https://h/o/n/pulls/12");
  const pullRequest b = tablePR(123456, std::string(40, 'u'), "u");
  EXPECT_EQ(formatPullRequestTable({a, b}),
            joined({"INDEX  STATE      TITLE                                    URL\n", std::string(90, '-'),
                    "\n12     open       ", std::string(39, 't'), "  https://h/o/n/pulls/12\n123456 open       ",
                    std::string(36, 'u'), "...  u\n"}));
}

}  // namespace
}  // namespace fenno
