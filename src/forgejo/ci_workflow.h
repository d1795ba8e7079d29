#pragma once

// `fenno ci workflow list|run`: the repository's Actions workflows.

namespace cli {
class Command;
}

namespace fenno {

void addCiWorkflowCommands(cli::Command& ci);

}  // namespace fenno
