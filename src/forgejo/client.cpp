#include "forgejo/client.h"

#include <fmt/format.h>
#include <set>

#include "forgejo/request.h"

namespace fenno {

namespace {

Error clientHTTPError(int status, const std::string& body) {
  return makeError(fmt::format("HTTP {}: {}", status, body));
}

}  // namespace

// http_ is a reference, so copies of the client share one HTTP client, which has to outlive them
// all.
forgejoClient::forgejoClient(std::string host, std::string repo, std::string token)
    : host_(std::move(host)), repo_(std::move(repo)), token_(std::move(token)), http_(sharedHttpClient()) {}

Result<Json> forgejoClient::get(std::string_view path) const {
  auto req = newGetRequest(forgejoAPIURL(host_, path), token_);
  if (!req.ok()) return req.error();
  auto resp = http_.send(*req);
  if (!resp.ok()) return resp.error();
  if (resp->status >= 400) return clientHTTPError(resp->status, resp->body);
  return jsonParsePrefix(resp->body);
}

// The filter takes a full ref, so branch "main" is sent as "refs/heads/main". It is escaped
// because a branch name may hold characters such as & that would end the parameter.
Result<std::vector<workflowRun>> forgejoClient::runsForBranch(const std::string& branch) const {
  auto j =
      get(fmt::format("repos/{}/actions/runs?ref={}&limit=20", repo_, queryEscape("refs/heads/" + branch)));
  if (!j.ok()) return j.error();
  return decodeRunList(*j);
}

Result<std::vector<workflowRun>> forgejoClient::runsForPR(int64_t pr, const std::string& branch) const {
  auto runs = runsForBranch(branch);
  if (!runs.ok()) return runs.error();
  auto j = get(fmt::format("repos/{}/actions/runs?limit=50", repo_));
  if (!j.ok()) return j.error();
  auto recent = decodeRunList(*j);
  if (!recent.ok()) return recent.error();

  std::vector<workflowRun> result = std::move(*runs);
  // Holds the ids already in the result. The ref is compared first, so only matching runs are
  // inserted, and an id that is already present makes insert().second false and drops the
  // duplicate. For pull request 12 the ref compared is "#12".
  std::set<int64_t> seen;
  for (const auto& r : result) seen.insert(r.ID);
  const std::string prRef = fmt::format("#{}", pr);
  for (auto& r : *recent) {
    if (r.PrettyRef == prRef && seen.insert(r.ID).second) result.push_back(std::move(r));
  }
  return result;
}

Result<workflowRun> forgejoClient::runByIndex(int64_t runNumber) const {
  auto j = get(fmt::format("repos/{}/actions/runs?run_number={}&limit=1", repo_, runNumber));
  if (!j.ok()) return j.error();
  auto runs = decodeRunList(*j);
  if (!runs.ok()) return runs.error();
  // An unknown run number shows up as an empty list, which has to be caught before front() is
  // called.
  if (runs->empty()) return makeError(fmt::format("run {} not found", runNumber));
  return std::move(runs->front());
}

Result<std::vector<ciTask>> forgejoClient::tasksForRun(int64_t runNumber) const {
  std::vector<ciTask> found;
  std::size_t scanned = 0;
  for (int page = 1; page <= taskScanMaxPages; ++page) {
    auto j = get(fmt::format("repos/{}/actions/tasks?limit={}&page={}", repo_, taskScanPageSize, page));
    if (!j.ok()) return j.error();
    auto tasks = decodeTaskList(*j);
    if (!tasks.ok()) return tasks.error();
    for (const auto& t : *tasks) {
      if (t.RunNumber == runNumber) found.push_back(t);
    }
    scanned += tasks->size();
    // A short page is the last one, unless the count says more: a server
    // whose MAX_RESPONSE_ITEMS is below our page size sends short pages.
    const auto total = j->is_object() ? j->find("total_count") : j->end();
    const bool more = total != j->end() && total->is_number_integer() &&
                      static_cast<int64_t>(scanned) < total->get<int64_t>();
    // The list is newest first: stop once it has gone well past the run.
    if (tasks->empty() ||
        static_cast<__int128>(tasks->back().RunNumber) < static_cast<__int128>(runNumber) - 100 ||
        (tasks->size() < static_cast<std::size_t>(taskScanPageSize) && !more)) {
      break;
    }
  }
  return found;
}

Result<std::string> forgejoClient::prBranch(int64_t pr) const {
  auto j = get(fmt::format("repos/{}/pulls/{}", repo_, pr));
  if (!j.ok()) return j.error();
  return decodePRHeadRef(*j);
}

Result<std::vector<workflowFile>> forgejoClient::listWorkflows() const {
  // Forgejo runs the workflows of the first of these directories that exists.
  // When none does, the first 404 is the answer: an unknown or unreadable
  // repository answers 404 too, and must not pass for an empty one.
  Error firstMissing;
  for (const char* dir : {".forgejo/workflows", ".gitea/workflows", ".github/workflows"}) {
    auto req = newGetRequest(forgejoAPIURL(host_, fmt::format("repos/{}/contents/{}", repo_, dir)), token_);
    if (!req.ok()) return req.error();
    auto resp = http_.send(*req);
    if (!resp.ok()) return resp.error();
    if (resp->status == 404) {
      if (!firstMissing) firstMissing = clientHTTPError(resp->status, resp->body);
      continue;
    }
    if (resp->status >= 400) return clientHTTPError(resp->status, resp->body);
    auto j = jsonParsePrefix(resp->body);
    if (!j.ok()) return j.error();
    return decodeWorkflowFiles(*j);
  }
  return firstMissing;
}

Error forgejoClient::dispatchWorkflow(const std::string& file, const std::string& ref) const {
  const auto url =
      fmt::format("https://{}/api/v1/repos/{}/actions/workflows/{}/dispatches", host_, repo_, file);
  Json body = Json::object();
  body["ref"] = ref;
  auto req = newPostRequest(url, token_, jsonEncode(body));
  if (!req.ok()) return req.error();
  auto resp = http_.send(*req);
  if (!resp.ok()) return resp.error();
  if (resp->status >= 400) return clientHTTPError(resp->status, resp->body);
  // The body of a successful answer is ignored; success means only that the status was below 400.
  return {};
}

}  // namespace fenno
