#pragma once

namespace cli {
class Command;
}

namespace fenno {

// Adds `fenno doctor` to the tree.
void addDoctorCommand(cli::Command& root);

}  // namespace fenno
