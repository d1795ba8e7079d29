#pragma once

#include <string_view>

namespace fenno {

// The standard logger: one line "YYYY/MM/DD HH:MM:SS message\n" on standard
// error, written whole; safe from any thread. A trailing newline in `message`
// is not doubled.
void logLine(std::string_view message);
// "warning: message\n" on standard error.
void warnLine(std::string_view message);
// Writes text to standard error in one write (no prefix).
void stderrWrite(std::string_view text);
// Writes text to standard output in one write (no prefix).
void stdoutWrite(std::string_view text);

}  // namespace fenno
