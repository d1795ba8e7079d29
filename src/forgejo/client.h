#pragma once

// The API client of the CI and workflow commands.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"
#include "base/json.h"
#include "forgejo/runs.h"

namespace fenno {

class forgejoClient {
 public:
  // Uses the process-wide HTTP client, which has no time limit.
  forgejoClient(std::string host, std::string repo, std::string token);

  // GET under /api/v1/; a status below 400 gives the decoded JSON answer,
  // any other "HTTP %d: %s" with the body as received.
  Result<Json> get(std::string_view path) const;

  Result<std::vector<workflowRun>> runsForBranch(const std::string& branch) const;
  // The branch's runs, then the newest runs of the repository made for the
  // pull request ("#N") that are not listed already.
  Result<std::vector<workflowRun>> runsForPR(int64_t pr, const std::string& branch) const;
  Result<workflowRun> runByIndex(int64_t runNumber) const;
  // Scans the task list (newest first) for the run's tasks.
  Result<std::vector<ciTask>> tasksForRun(int64_t runNumber) const;
  Result<std::string> prBranch(int64_t pr) const;

  Result<std::vector<workflowFile>> listWorkflows() const;
  Error dispatchWorkflow(const std::string& file, const std::string& ref) const;

  const std::string& host() const { return host_; }
  const std::string& repo() const { return repo_; }

 private:
  std::string host_;
  std::string repo_;
  std::string token_;
  const HttpClient& http_;
};

// Pages of the task list scanned at most, and tasks per page.
inline constexpr int taskScanMaxPages = 10;
inline constexpr int taskScanPageSize = 50;

}  // namespace fenno
