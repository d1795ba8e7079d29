/*
 * Turns answers of the Forgejo Actions API into records, and records back into JSON or a printable
 * duration. A list answer is first reduced to its "workflow_runs" member and then decoded item by
 * item; run lists pass a check for required keys in between. Decoding stops at the first error, so
 * a caller gets whole records or none. The functions share no changing state and can be called in
 * any order.
 */
#include "forgejo/runs.h"

#include <fmt/format.h>
#include <limits>

#include "base/text.h"
#include "forgejo/decode.h"
#include "shell/output.h"

namespace fenno {

namespace {

constexpr int64_t nanosPerSecond = 1000000000;

// updated - created in nanoseconds, saturated to the 64-bit range.
int64_t runElapsedNanos(const Time& created, const Time& updated) {
  // The product is formed in 128 bits because a gap of more than about 9.2 billion seconds no
  // longer fits 64 bits once counted in nanoseconds.
  const __int128 d = static_cast<__int128>(updated.unixSec - created.unixSec) * nanosPerSecond +
                     (static_cast<int64_t>(updated.nsec) - created.nsec);
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Whole seconds, halves rounded away from zero.
int64_t roundToSeconds(int64_t nanos) {
  // Division truncates toward zero and the remainder takes the sign of `nanos`, hence the two
  // tests: 1.5 s gives 1 and +0.5 s, so 2; -1.5 s gives -1 and -0.5 s, so -2.
  const int64_t whole = nanos / nanosPerSecond;
  const int64_t rem = nanos % nanosPerSecond;
  if (rem >= nanosPerSecond / 2) return whole + 1;
  if (rem <= -nanosPerSecond / 2) return whole - 1;
  return whole;
}

}  // namespace

std::string workflowRun::duration() const {
  if (Created.isZero() || Updated.isZero()) return "-";
  // Equal times print "-" and not "0s"; the nanoseconds count too, so times within the same second
  // can still differ.
  if (Created.unixSec == Updated.unixSec && Created.nsec == Updated.nsec) return "-";
  // Rounding comes before the split into units, so 59.6 s becomes 60 and prints "1m00s", never
  // "60s".
  const int64_t secs = roundToSeconds(runElapsedNanos(Created, Updated));
  if (secs < 0) return "-";
  // 3725 seconds give h = 1, m = 62 % 60 = 2 and s = 5, printed "1h02m05s". Only the units after
  // the leading one are padded to two digits.
  const int64_t h = secs / 3600;
  const int64_t m = secs / 60 % 60;
  const int64_t s = secs % 60;
  if (h >= 1) return fmt::format("{}h{:02}m{:02}s", h, m, s);
  if (m >= 1) return fmt::format("{}m{:02}s", m, s);
  return fmt::format("{}s", s);
}

// The keys are the ones decodeWorkflowRun reads, so a renamed key has to change in both places.
Json workflowRunJson(const workflowRun& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["index_in_repo"] = r.IndexInRepo;
  j["prettyref"] = r.PrettyRef;
  j["title"] = r.Title;
  j["status"] = r.Status;
  j["event"] = r.Event;
  j["html_url"] = r.HTMLURL;
  j["created"] = jsonTime(r.Created);
  j["updated"] = jsonTime(r.Updated);
  return j;
}

// Uses the same keys as decodeCiTask; run_number is the task's link to its run and is not the
// task's own id.
Json ciTaskJson(const ciTask& t) {
  Json j = Json::object();
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["run_number"] = t.RunNumber;
  j["head_branch"] = t.HeadBranch;
  j["status"] = t.Status;
  j["display_title"] = t.DisplayTitle;
  return j;
}

Json workflowFileJson(const workflowFile& f) {
  Json j = Json::object();
  j["name"] = f.Name;
  j["path"] = f.Path;
  return j;
}

// `path` is handed to each getter as the record's place in the answer. The record is filled field
// by field and dropped at the first failure.
Result<workflowRun> decodeWorkflowRun(const Json& j, std::string_view path) {
  if (auto err = jsonExpectObject(j, path)) return err;
  workflowRun r;
  if (auto err = jsonGet(j, "id", r.ID, path)) return err;
  if (auto err = jsonGet(j, "index_in_repo", r.IndexInRepo, path)) return err;
  if (auto err = jsonGet(j, "prettyref", r.PrettyRef, path)) return err;
  if (auto err = jsonGet(j, "title", r.Title, path)) return err;
  if (auto err = jsonGet(j, "status", r.Status, path)) return err;
  if (auto err = jsonGet(j, "event", r.Event, path)) return err;
  if (auto err = jsonGet(j, "html_url", r.HTMLURL, path)) return err;
  if (auto err = jsonGetTime(j, "created", r.Created, path)) return err;
  if (auto err = jsonGetTime(j, "updated", r.Updated, path)) return err;
  return r;
}

Result<ciTask> decodeCiTask(const Json& j, std::string_view path) {
  if (auto err = jsonExpectObject(j, path)) return err;
  ciTask t;
  if (auto err = jsonGet(j, "id", t.ID, path)) return err;
  if (auto err = jsonGet(j, "name", t.Name, path)) return err;
  if (auto err = jsonGet(j, "run_number", t.RunNumber, path)) return err;
  if (auto err = jsonGet(j, "head_branch", t.HeadBranch, path)) return err;
  if (auto err = jsonGet(j, "status", t.Status, path)) return err;
  if (auto err = jsonGet(j, "display_title", t.DisplayTitle, path)) return err;
  return t;
}

Result<workflowFile> decodeWorkflowFile(const Json& j, std::string_view path) {
  if (auto err = jsonExpectObject(j, path)) return err;
  workflowFile f;
  if (auto err = jsonGet(j, "name", f.Name, path)) return err;
  if (auto err = jsonGet(j, "path", f.Path, path)) return err;
  return f;
}

namespace {

// The array under "workflow_runs" of a list answer; null when absent.
Result<Json> runListMember(const Json& j) {
  if (auto err = jsonExpectObject(j)) return err;
  // An answer can pass the check above without being an object, and it then counts as having no
  // list.
  if (!j.is_object()) return Json();
  const auto it = j.find("workflow_runs");
  if (it == j.end()) return Json();
  return *it;
}

// What the commands read of a run that only later Forgejo servers send
// (ActionRun); older ones answer RepoActionRun without them, and ignore the
// ref filter too, so their answer can't be shown as if it were complete.
constexpr std::string_view runFieldsNeeded[] = {"index_in_repo", "prettyref", "title",
                                                "html_url",      "created",   "updated"};

Error checkRunFields(const Json& list) {
  // An absent list has no runs to judge, and a value of a wrong type is left to the array decoder
  // that runs next.
  if (!list.is_array()) return {};
  std::vector<std::string> missing;
  for (std::string_view key : runFieldsNeeded) {
    for (const Json& item : list) {
      // Only the key's presence counts, so a key with a null value passes. Items that are not
      // objects are skipped here and left to the record decoder.
      if (item.is_object() && item.find(key) == item.end()) {
        missing.emplace_back(key);
        // One run without the key is enough; stopping here keeps each key in the message once, in
        // the order of runFieldsNeeded. Runs lacking title and created give "without title,
        // created".
        break;
      }
    }
  }
  if (missing.empty()) return {};
  return makeError(fmt::format(
      "the Forgejo server sent runs without {}: this needs a newer Forgejo, whose run list has these "
      "fields and filters by ref",
      join(missing, ", ")));
}

}  // namespace

Result<std::vector<workflowRun>> decodeRunList(const Json& j) {
  auto list = runListMember(j);
  if (!list.ok()) return list.error();
  // Checked before decoding, so a list with keys missing ends in that message and no run of it is
  // returned.
  if (Error err = checkRunFields(*list)) return err;
  return decodeJsonArray<workflowRun>(*list, "workflow_runs", decodeWorkflowRun);
}

// Tasks come under the same "workflow_runs" key as runs but have other fields, so the check of run
// fields is not applied.
Result<std::vector<ciTask>> decodeTaskList(const Json& j) {
  auto list = runListMember(j);
  if (!list.ok()) return list.error();
  return decodeJsonArray<ciTask>(*list, "workflow_runs", decodeCiTask);
}

// Here the answer itself is the array, which is why the path is empty and no member is looked up.
Result<std::vector<workflowFile>> decodeWorkflowFiles(const Json& j) {
  return decodeJsonArray<workflowFile>(j, "", decodeWorkflowFile);
}

Result<std::string> decodePRHeadRef(const Json& j) {
  if (auto err = jsonExpectObject(j)) return err;
  std::string ref;
  if (auto err = jsonGetNestedString(j, "head", "ref", ref)) return err;
  return ref;
}

}  // namespace fenno
