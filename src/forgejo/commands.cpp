/*
 * Builds the Forgejo part of the command tree; the `ci` group is created first because the logs
 * and workflow commands are added under it.
 */
#include "forgejo/commands.h"

#include "cli/command.h"
#include "forgejo/ci_logs.h"
#include "forgejo/ci_workflow.h"
#include "forgejo/comment.h"
#include "forgejo/issue.h"
#include "forgejo/pr.h"

namespace fenno {

void addForgejoCommands(cli::Command& root) {
  addCommentCommand(root);
  addIssueCommands(root);
  addPrCommands(root);
  auto& ci = root.add("ci", "Interact with Forgejo Actions CI");
  addCiLogsCommand(ci);
  addCiWorkflowCommands(ci);
}

}  // namespace fenno
