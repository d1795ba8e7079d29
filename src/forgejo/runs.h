#pragma once

// Records of the Forgejo Actions API: runs, tasks and workflow files.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace fenno {

struct workflowRun {
  int64_t ID = 0;
  int64_t IndexInRepo = 0;
  std::string PrettyRef;
  std::string Title;
  std::string Status;
  std::string Event;
  std::string HTMLURL;
  Time Created;
  Time Updated;

  // "1h02m05s", "1m05s", "59s"; "-" when unknown, zero-length or negative.
  std::string duration() const;
};

struct ciTask {
  int64_t ID = 0;
  std::string Name;
  int64_t RunNumber = 0;
  std::string HeadBranch;
  std::string Status;
  std::string DisplayTitle;
};

struct workflowFile {
  std::string Name;
  std::string Path;
};

Result<workflowRun> decodeWorkflowRun(const Json& j, std::string_view path = {});
Result<ciTask> decodeCiTask(const Json& j, std::string_view path = {});
Result<workflowFile> decodeWorkflowFile(const Json& j, std::string_view path = {});
// The array under "workflow_runs" (runs and tasks alike).
Result<std::vector<workflowRun>> decodeRunList(const Json& j);
Result<std::vector<ciTask>> decodeTaskList(const Json& j);
Result<std::vector<workflowFile>> decodeWorkflowFiles(const Json& j);
// The records as `--format json` prints them: the API's names, whole values.
Json workflowRunJson(const workflowRun& r);
Json ciTaskJson(const ciTask& t);
Json workflowFileJson(const workflowFile& f);
template <class T, class F>
Json jsonList(const std::vector<T>& items, F toJson) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(toJson(item));
  return list;
}

// A pull request's head branch (prResponse.head.ref).
Result<std::string> decodePRHeadRef(const Json& j);

}  // namespace fenno
