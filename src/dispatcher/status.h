#pragma once

// `fenno dispatcher status`: the slots and the queue of a running dispatcher.

namespace cli {
class Command;
}

namespace fenno {

void addDispatcherStatusCommand(cli::Command& dispatcherGroup);

}  // namespace fenno
