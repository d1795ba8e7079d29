#pragma once

// The fixed-width tables of the Forgejo tools. Columns are padded by
// characters; over-long cells are cut at a byte count but never inside a
// UTF-8 character.

#include <string>
#include <string_view>
#include <vector>

#include "forgejo/runs.h"

namespace fenno {

struct pullRequest;

// `s` when it has at most `maxBytes` bytes, else its first `keepBytes` bytes
// (at a character boundary) followed by `ellipsis`.
std::string cutCell(std::string_view s, std::size_t maxBytes, std::size_t keepBytes,
                    std::string_view ellipsis);

std::string formatRunsTable(const std::vector<workflowRun>& runs);
std::string formatTaskTable(const std::vector<ciTask>& tasks);
std::string formatWorkflowTable(const std::vector<workflowFile>& files);
std::string formatPullRequestTable(const std::vector<pullRequest>& prs);

void printRuns(const std::vector<workflowRun>& runs);
void printTaskList(const std::vector<ciTask>& tasks);
void printWorkflows(const std::vector<workflowFile>& files);

}  // namespace fenno
