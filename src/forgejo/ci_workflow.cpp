#include "forgejo/ci_workflow.h"

#include <fmt/format.h>
#include <memory>

#include "settings/defaults.h"
#include "base/log.h"
#include "base/text.h"
#include "cli/command.h"
#include "forgejo/client.h"
#include "forgejo/tables.h"
#include "shell/credentials.h"
#include "shell/output.h"

namespace fenno {

namespace {

// Flag values for both commands. `list` binds no flag to ref and `run` binds none to format, so
// those fields stay empty there.
struct workflowOptions {
  std::string host;
  std::string repo;
  std::string ref;
  std::string format;
};

// The host is checked before the token is looked up, so a rejected host ends the command without
// touching the credentials.
Result<forgejoClient> openWorkflowClient(const workflowOptions& o) {
  if (auto err = checkHostFlag(o.host)) return err;
  auto token = resolveToken(o.host);
  if (!token.ok()) return token.error();
  return forgejoClient(o.host, o.repo, *token);
}

Error runWorkflowList(const workflowOptions& o) {
  auto client = openWorkflowClient(o);
  if (!client.ok()) return client.error();
  auto files = client->listWorkflows();
  if (!files.ok()) return wrapError("listing workflows: ", files.error());
  // Handled before the empty check, so a repository without workflows still gets a JSON answer and
  // not the plain sentence below.
  if (wantsJson(o.format)) {
    printJson(jsonList(*files, workflowFileJson));
    return {};
  }
  if (files->empty()) {
    stdoutWrite("no workflows found\n");
    return {};
  }
  printWorkflows(*files);
  return {};
}

Error runWorkflowDispatch(const workflowOptions& o, const std::string& file) {
  auto client = openWorkflowClient(o);
  if (!client.ok()) return client.error();
  if (auto err = client->dispatchWorkflow(file, o.ref)) return wrapError("dispatching workflow: ", err);
  stdoutWrite(fmt::format("Dispatched {} on ref {}\n", file, quote(o.ref)));
  return {};
}

void addWorkflowTargetFlags(cli::Command& cmd, workflowOptions& o) {
  cmd.flagString("host", &o.host, defaultForgejoHost(), "Forgejo hostname");
  cmd.flagString("repo", &o.repo, defaultRepo(), "repo in owner/name form");
}

}  // namespace

void addCiWorkflowCommands(cli::Command& ci) {
  auto& group = ci.add("workflow", "Manage Forgejo Actions workflows");

  auto& list = group.add("list", "List all workflows in the repo");
  // The flags point into this object and are filled after this function has returned; the pointer
  // copy held by the run lambda keeps it alive.
  auto listOpts = std::make_shared<workflowOptions>();
  list.longHelp =
      "List all workflows in the repo.\n\n"
      "With --format json it prints one JSON array of objects with the keys name\n"
      "(the file name) and path (the path in the repository).";
  addWorkflowTargetFlags(list, *listOpts);
  list.flagString("format", &listOpts->format, "table", formatFlagHelp);
  list.flagValues("format", {"table", "json"});
  list.run = [listOpts](cli::Invocation&) { return runWorkflowList(*listOpts); };

  auto& run = group.add("run <workflow-file>", "Dispatch a workflow_dispatch event");
  run.longHelp =
      "Trigger a workflow_dispatch event for a workflow.\n\n"
      "The workflow argument is the filename of the workflow (e.g. publish-homebrew-packages.yml).\n\n"
      "Examples:\n"
      "  fenno ci workflow run publish-homebrew-packages.yml\n"
      "  fenno ci workflow run ci.yml --ref feat/my-branch";
  // The run lambda reads inv.args[0] without a check and relies on this rule.
  run.args = cli::ArgRule::exactly(1);
  auto runOpts = std::make_shared<workflowOptions>();
  addWorkflowTargetFlags(run, *runOpts);
  run.flagString("ref", &runOpts->ref, "main", "git ref (branch, tag, or SHA) to run the workflow on");
  run.run = [runOpts](cli::Invocation& inv) { return runWorkflowDispatch(*runOpts, inv.args[0]); };
}

}  // namespace fenno
