#include "forgejo/ci_logs.h"

#include <fmt/format.h>
#include <memory>
#include <vector>

#include "settings/defaults.h"
#include "base/log.h"
#include "os/process.h"
#include "cli/command.h"
#include "forgejo/client.h"
#include "forgejo/tables.h"
#include "shell/credentials.h"
#include "shell/output.h"

namespace fenno {

// The directory level is the task ID modulo 256 as two hex digits. Task 1326 leaves 46, which is
// 2e, so its file is <prefix>/<repo>/2e/1326.log.zst. The padding matters for small remainders: 5
// becomes 05.
std::string taskLogPath(const std::string& logPrefix, const std::string& repo, int64_t taskID) {
  return fmt::format("{}/{}/{:02x}/{}.log.zst", logPrefix, repo, taskID % 256, taskID);
}

// Returns the whole unpacked log. It needs kubectl and zstd on the local machine, but no API
// token, since the file is read through the cluster.
Result<std::string> fetchTaskLogs(const std::string& nameSpace, const std::string& deployment,
                                  const std::string& container, const std::string& logPrefix, int64_t taskID,
                                  const std::string& repo) {
  const auto path = taskLogPath(logPrefix, repo, taskID);

  ProcessOptions catOpts;
  catOpts.captureStdout = true;
  catOpts.captureStderr = false;  // kubectl's complaints go straight to the user
  // The double dash ends kubectl's own options, so that cat and the path go to the container. The
  // file is copied still compressed, and the container needs nothing but cat.
  auto cat = runProcess(
      {"kubectl", "exec", "-n", nameSpace, "deployment/" + deployment, "-c", container, "--", "cat", path},
      catOpts);
  // Two failures are kept apart: kubectl could not be run at all, or it ran and ended with a
  // non-zero status, as when cat finds no such file.
  if (!cat.ok()) return wrapError("kubectl exec cat " + path + ": ", cat.error());
  if (cat->exitCode != 0) return wrapError("kubectl exec cat " + path + ": ", exitStatusError(*cat));

  ProcessOptions zstdOpts;
  // Moved, not copied, as a log may be large. Only the exit status of cat was needed, and that has
  // been checked by now.
  zstdOpts.stdinData = std::move(cat->out);
  zstdOpts.captureStdout = true;
  zstdOpts.captureStderr = true;  // not shown
  auto zstd = runProcess({"zstd", "-d", "--stdout", "-"}, zstdOpts);
  if (!zstd.ok()) return wrapError("zstd decompress: ", zstd.error());
  if (zstd->exitCode != 0) return wrapError("zstd decompress: ", exitStatusError(*zstd));
  return std::move(zstd->out);
}

namespace {

// The command's flags. An empty branch and a pr, run or task of 0 mean that the flag was not
// given.
struct ciLogsOptions {
  std::string host;
  std::string repo;
  std::string nameSpace;
  std::string deployment;
  std::string container;
  std::string logPrefix;
  int pr = 0;
  std::string branch;
  int64_t run = 0;
  int64_t task = 0;
  bool logs = false;
  std::string format;
};

Result<std::string> fetchLogsFor(const ciLogsOptions& o, int64_t taskID) {
  return fetchTaskLogs(o.nameSpace, o.deployment, o.container, o.logPrefix, taskID, o.repo);
}

Error printRunTasks(const ciLogsOptions& o, const forgejoClient& client) {
  auto tasks = client.tasksForRun(o.run);
  if (!tasks.ok()) return wrapError("fetching tasks: ", tasks.error());
  // Tested before the empty case, so that a run without tasks still prints a JSON list and not a
  // sentence.
  if (wantsJson(o.format) && !o.logs) {
    printJson(jsonList(*tasks, ciTaskJson));
    return {};
  }
  if (tasks->empty()) {
    stdoutWrite(fmt::format("no tasks found for run {}\n", o.run));
    return {};
  }
  if (o.logs) {
    // Logs are plain text whatever the format. One task's missing log must not hide the others.
    for (const auto& t : *tasks) {
      stdoutWrite(fmt::format("=== Task {}: {} [{}] ===\n", t.ID, t.Name, t.Status));
      auto log = fetchLogsFor(o, t.ID);
      if (!log.ok()) {
        // The error goes to stderr while the heading stays on stdout. The loop then goes on, and
        // the command still ends without an error.
        stderrWrite("  error fetching logs: " + log.error().message() + "\n");
        continue;
      }
      // The added newline puts the next heading on a line of its own even if the log does not end
      // with one. A single task's log is printed unchanged.
      stdoutWrite(*log + "\n");
    }
    return {};
  }
  // The heading is a courtesy: a failed lookup only leaves it out.
  auto run = client.runByIndex(o.run);
  if (run.ok()) {
    stdoutWrite(
        fmt::format("Run {}: {} [{}] {}\n\n", run->IndexInRepo, run->Status, run->PrettyRef, run->Title));
  }
  printTaskList(*tasks);
  stdoutWrite(fmt::format(
      "\nUse --run {} --logs to print all logs, or --task <TASK_ID> --logs for one task.\n", o.run));
  return {};
}

Error runCiLogs(const ciLogsOptions& o) {
  // The host is checked before a token is looked up for it.
  if (auto err = checkHostFlag(o.host)) return err;
  const bool json = wantsJson(o.format);
  auto token = resolveToken(o.host);
  if (!token.ok()) return token.error();
  const forgejoClient client(o.host, o.repo, *token);

  // Needs no API request: the task ID and the repo are enough to build the path. Here a failed
  // fetch is the command's error, unlike in the listing of a whole run.
  if (o.task != 0 && o.logs) {
    auto log = fetchLogsFor(o, o.task);
    if (!log.ok()) return log.error();
    stdoutWrite(*log);
    return {};
  }

  std::string branch = o.branch;
  // A branch given by flag wins over the pull request's own and saves the lookup.
  if (o.pr > 0 && branch.empty()) {
    auto prBranch = client.prBranch(o.pr);
    if (!prBranch.ok()) return wrapError("fetching PR: ", prBranch.error());
    branch = std::move(*prBranch);
  }

  if (o.run != 0) return printRunTasks(o, client);

  // The empty list is only a starting value; both branches below replace it.
  Result<std::vector<workflowRun>> runs = std::vector<workflowRun>();
  if (o.pr > 0) {
    // Left out for JSON, where stdout must hold one document and nothing else.
    if (!json) stdoutWrite(fmt::format("PR #{} \u2192 branch: {}\n\n", o.pr, branch));
    runs = client.runsForPR(o.pr, branch);
  } else {
    // With neither a pull request nor a branch given, the runs of main are listed.
    runs = client.runsForBranch(branch.empty() ? std::string("main") : branch);
  }
  if (!runs.ok()) return wrapError("fetching runs: ", runs.error());
  // Comes before the empty test so that no runs still gives a JSON list.
  if (json) {
    printJson(jsonList(*runs, workflowRunJson));
    return {};
  }
  if (runs->empty()) {
    stdoutWrite("no runs found\n");
    return {};
  }
  printRuns(*runs);
  stdoutWrite("\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n");
  return {};
}

}  // namespace

void addCiLogsCommand(cli::Command& ci) {
  auto& cmd = ci.add("logs", "View Forgejo Actions run/task logs");
  cmd.longHelp =
      "View CI run and task logs from Forgejo Actions.\n\n"
      "Token is read from the tea config file or $FORGEJO_TOKEN.\n"
      "kubectl context must have access to the Forgejo pod.\n\n"
      "Examples:\n"
      "  fenno ci logs --pr 42              # list runs for a PR\n"
      "  fenno ci logs --branch feat/foo    # list push-event runs for a branch\n"
      "  fenno ci logs --run 862            # list tasks for run 862\n"
      "  fenno ci logs --run 862 --logs     # print logs for all tasks in run 862\n"
      "  fenno ci logs --task 1326 --logs   # print logs for a specific task\n\n"
      "With --format json the runs or tasks are printed as one JSON array. A run\n"
      "has the keys id, index_in_repo, prettyref, title, status, event, html_url,\n"
      "created and updated (RFC 3339, null when unknown); a task has id, name,\n"
      "run_number, head_branch, status and display_title. Logs (--logs) stay\n"
      "plain text.";
  // Shared with the run callback, because the flags are filled in after this function has
  // returned.
  auto o = std::make_shared<ciLogsOptions>();
  // The defaults for host and repo are worked out here, when the command is registered, not when
  // it runs.
  cmd.flagString("host", &o->host, defaultForgejoHost(), "Forgejo hostname");
  cmd.flagString("repo", &o->repo, defaultRepo(), "repo in owner/name form");
  cmd.flagString("namespace", &o->nameSpace, "dev", "Kubernetes namespace of the Forgejo pod");
  cmd.flagString("deployment", &o->deployment, "forgejo", "Deployment name for kubectl exec");
  cmd.flagString("container", &o->container, "forgejo", "Container name inside the pod");
  cmd.flagString("log-prefix", &o->logPrefix, "/data/gitea/actions_log",
                 "path prefix in pod where action logs are stored");
  cmd.flagInt("pr", &o->pr, 0, "PR number");
  cmd.flagString("branch", &o->branch, "", "branch name (push-event runs only)");
  // A run is chosen by its index in the repo, a task by its ID. These are different numbers: in
  // the examples above, 862 is a run and 1326 a task.
  cmd.flagInt64("run", &o->run, 0, "run index (user-visible number)");
  cmd.flagInt64("task", &o->task, 0, "task (job) ID");
  cmd.flagBool("logs", &o->logs, false, "fetch and print logs for selected task(s)");
  cmd.flagString("format", &o->format, "table", formatFlagHelp);
  cmd.flagValues("format", {"table", "json"});
  cmd.run = [o](cli::Invocation&) { return runCiLogs(*o); };
}

}  // namespace fenno
