// services/ stands on runtime/: it includes its own headers and runtime/'s,
// never net/ (beside it), plugins/, view/ or cli/ (above it).
//
// VoWorkspace: running programs and command lines.
//
//   safeExecute (commandLine)
//       Runs the command line with /bin/sh -c, as it is (nothing is quoted
//       or escaped), with standard input from /dev/null, and waits for it.
//       Returns exitStatus, output, errorOutput: the exit status (128 plus
//       the signal number when a signal ended it), and everything it wrote
//       to standard output and to standard error.
//   shellExecute (program, parameters, show, verb, wait)
//       Starts `program` (found through PATH) with the `parameters` text
//       split into arguments as the Microsoft C runtime splits a command
//       line. `show` (whether the program's window is shown) has no effect
//       here. The verb must be "open" (or nil). With `wait` true it waits
//       and returns exitStatus, output, errorOutput as safeExecute does;
//       otherwise the program runs on its own (output discarded) and
//       nothing is returned. The program "cmd" (or "cmd.exe", in any
//       case, with any folder) is the Windows command interpreter, run
//       through Wine (Workspace.wine, default "wine" on PATH) in the host's
//       own Wine prefix (Workspace.winePrefix, default
//       $XDG_DATA_HOME/zephyn/wine), never the user's (WINEPREFIX or
//       ~/.wine); the prefix is made on first use, and Wine's messages about
//       making it are not part of the command's error output (unless
//       WINEDEBUG asks for them). With no Wine it raises "cannot run 'cmd': Windows
//       command lines run through Wine on this host, and 'wine' was not
//       found (...)". This host has no elevation: the verb "runas" is
//       refused with an error.
//   showFileInOSShellApp (path)
//       Shows the file or folder in the desktop's file manager: opens the
//       folder that holds it with xdg-open (which cannot select an item),
//       without waiting, when the desktop has a launcher (xdg-open on PATH,
//       and DISPLAY or WAYLAND_DISPLAY set). Without one, a page session
//       shows the folder's path in the page; elsewhere it raises "cannot
//       show '<folder>': no desktop launcher ...". A path that does not
//       exist raises "cannot show".
//   openUrlInBrowser (url)
//       Opens an http or https address (the scheme in any case) in the
//       user's browser: in a page session the page opens it in a new tab,
//       elsewhere xdg-open, without waiting. Any other address, or one
//       with a control character, is refused with an error: the addresses
//       come from plug-in manifests, and other schemes could open or run
//       anything on the machine.
//   Each address opened and each folder shown is logged by "VoWorkspace".
//   showInOSShellAppTitleNoAccel
//       The localized title of a button that does showFileInOSShellApp:
//       "Show in Explorer" under WIN_ENV, else "Show in Finder".
//
// Each program or command line runs in a process group of its own. A call
// that waits returns when the program's own process has ended and its
// output is read; what it left running in its group is then ended (a
// background child holding the pipes open no longer keeps the call
// waiting). The host ends the groups still running when it exits, except
// Wine's, which it leaves to finish (leave_windows_commands). With Workspace.commandTimeout (seconds) set, a program that
// runs longer is ended with its group and the call raises
// "<function>: the command line was stopped after N s, the time-out set by
// Workspace.commandTimeout".
//
// A failure to start, or output beyond 64 MiB on one stream (the process is
// then killed), raises an error naming the function. A text argument with
// a NUL byte is refused on both backends: the process would get only the
// text before it. The two that run command lines block the thread they
// run on; plug-ins call them on a worker thread through ZpTasks.execute.
//
// Configuration (read when the host starts):
//   Workspace.backend            "real" (the default) or "recording"
//   Workspace.commandTimeout     seconds a waited-for program may run (default: no limit)
//   Workspace.wine               the program that runs cmd (default: wine, found on PATH)
//   Workspace.winePrefix         the absolute folder of its Wine prefix
//                                (default: $XDG_DATA_HOME/zephyn/wine)
//   Workspace.result.status      what the recording backend returns:
//   Workspace.result.output        exitStatus (default 0), output and
//   Workspace.result.errorOutput   errorOutput (default "")
//   Workspace.result.error       if set, each recorded call raises this text
//
// The recording backend runs nothing. It checks the arguments as the real
// one does and records each call, from the main thread or a worker, for
// zephyn.workspaceRequests(): the calls in order, each
//   { operation = "shellExecute", program =, parameters =, show =, verb =,
//     wait =, thread = "main" | "worker" }
//   { operation = "safeExecute", commandLine =, thread = "main" | "worker" }
//   { operation = "showFileInOSShellApp", path =, thread = }
//   { operation = "openUrlInBrowser", url =, thread = }
// with the arguments exactly as given.
#pragma once

#include <memory>

// end_child_groups and leave_windows_commands, for a host that closes.
#include "services/process.h"

struct lua_State;

namespace zephyn {

// The backend and its records, shared by a host's main state and its
// worker states.
struct WorkspaceService;

// The service of the host whose main state is L, or null before the
// workspace module has opened.
std::shared_ptr<WorkspaceService> workspace_service(lua_State* L);

// [-1, +0, -] Pops the page's hand-off, page(kind, target), or nil once the
// page session ends: while it is set, the main state's openUrlInBrowser
// calls page("open", url) and showFileInOSShellApp without a desktop
// launcher page("show", folder), each on the main thread.
void set_workspace_page(lua_State* L);

// [-0, +1, m] Pushes a VoWorkspace table working on `service`, for a worker state.
// The service must outlive the state.
void push_worker_workspace(lua_State* L, WorkspaceService* service);

}  // namespace zephyn
