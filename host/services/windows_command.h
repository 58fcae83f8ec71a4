// Windows command lines on this host: split into arguments as the
// Microsoft C runtime splits them, and the Windows command interpreter run
// through Wine in the host's own Wine prefix (made on first use), never
// the user's.
#pragma once

#include <string>
#include <vector>

#include "services/process.h"

namespace zephyn {

// Splits a Windows command line into arguments by the rules of the
// Microsoft C runtime: blanks separate, double quotes group, 2n
// backslashes before a quote become n and the quote counts, 2n+1 become n
// and a literal quote, other backslashes are literal, and "" inside quotes
// is a literal quote.
std::vector<std::string> split_command_line(const std::string& line);

// Whether `program` names the Windows command interpreter: "cmd" or
// "cmd.exe", in any case, in any folder (either slash).
bool is_cmd(const char* program);

// The Windows command interpreter, run by Wine as `wine cmd <arguments>`
// in the host's own Wine prefix (made on first use). Wine joins the
// arguments into the command line cmd reads again, so blanks between them
// become one. Its processes are never ended by the host: Wine ended while
// it makes or updates a prefix leaves the prefix's next start hanging for
// minutes.
void run_windows_command(const std::string& wine, const std::string& prefix, const char* program,
                         const char* parameters, bool wait, double timeout, Outcome& o) noexcept;

}  // namespace zephyn
