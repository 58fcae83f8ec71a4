// Weak stand-ins while the platform modules are being written; each real
// definition overrides its stand-in. Deleted once every module exists.
#include <string>

#include "platform_module.h"

// Gives the linker do-nothing fallbacks for the module openers, event loop, clock and dialogs, so
// the host links without them; an override must match in namespace, name and parameter types,
// which form the C++ symbol.
#define ZEPHYN_STUB_OPEN(fn) \
    __attribute__((weak)) int fn(lua_State*) { return 0; }

namespace zephyn {
// Returning 0 tells Lua there are no results, so opening succeeds but publishes nothing.
ZEPHYN_STUB_OPEN(open_globals)
ZEPHYN_STUB_OPEN(open_importer)
ZEPHYN_STUB_OPEN(open_configuration)
ZEPHYN_STUB_OPEN(open_logger)
ZEPHYN_STUB_OPEN(open_zstr)
ZEPHYN_STUB_OPEN(open_voclass)
ZEPHYN_STUB_OPEN(open_observations)
ZEPHYN_STUB_OPEN(open_preferences)
ZEPHYN_STUB_OPEN(open_event_loop)
ZEPHYN_STUB_OPEN(open_function_context)
ZEPHYN_STUB_OPEN(open_dialogs)
ZEPHYN_STUB_OPEN(open_toolkit_loader)
ZEPHYN_STUB_OPEN(open_errors)
ZEPHYN_STUB_OPEN(open_application)
ZEPHYN_STUB_OPEN(open_system_info)
ZEPHYN_STUB_OPEN(open_worker_threads)
ZEPHYN_STUB_OPEN(open_workspace)
ZEPHYN_STUB_OPEN(open_plugin_loader)
__attribute__((weak)) void run_event_loop(lua_State*) {}
// Time stands still: after advancing by 5, clock_now still gives 0.
__attribute__((weak)) void advance_clock(lua_State*, double) {}
__attribute__((weak)) void run_ready_tasks(lua_State*) {}
__attribute__((weak)) double clock_now(lua_State*) { return 0; }
// Zero lets a loop that runs until no task is pending end at once, as run_ready_tasks makes no
// progress.
__attribute__((weak)) int pending_task_count(lua_State*) { return 0; }
__attribute__((weak)) int lua_attach_error_dialog_to_function_context(lua_State*) { return 0; }
__attribute__((weak)) void show_dialog(lua_State*, const std::string&, const std::string&, const std::string&) {}
}  // namespace zephyn
