// The host's platform modules, opened in this order when a host starts
// (as Lua's linit.c opens its libraries). A later module may import an
// earlier one.
#include "runtime/platform_module.h"

#include <cstring>

#include "cli/case_options.h"

namespace zephyn {

int open_globals(lua_State* L);           // WIN_ENV, MAC_ENV
int open_files(lua_State* L);             // zephyn.readFile, zephyn.listDir
int open_importer(lua_State* L);          // import, export, require
int open_configuration(lua_State* L);     // VoConfiguration
int open_logger(lua_State* L);            // ZpLogger
int open_zstr(lua_State* L);              // ZSTR
int open_voclass(lua_State* L);           // VoClass
int open_observations(lua_State* L);      // VoObservations
int open_preferences(lua_State* L);       // VoPreferences, ZpPrefs
int open_event_loop(lua_State* L);        // VoEventLoop
int open_function_context(lua_State* L);  // ZpFunctionContext
int open_dialogs(lua_State* L);           // VoDialogs, ZpDialogs
int open_toolkit_loader(lua_State* L);    // VoToolkitLoader
int open_errors(lua_State* L);            // ZpErrors
int open_application(lua_State* L);       // ZpApplication
int open_system_info(lua_State* L);       // VoSystemInfo
int open_worker_threads(lua_State* L);    // VoWorkerThreads
int open_workspace(lua_State* L);         // VoWorkspace
int open_plugin_loader(lua_State* L);     // VoSdkPluginLoader, VoZpPlugin

const PlatformModule kPlatformModules[] = {
    {"globals", open_globals},
    {"files", open_files},
    {"importer", open_importer},
    {"configuration", open_configuration},
    {"logger", open_logger},
    {"zstr", open_zstr},
    {"voclass", open_voclass},
    {"observations", open_observations},
    {"preferences", open_preferences},
    {"event_loop", open_event_loop},
    {"function_context", open_function_context},
    {"dialogs", open_dialogs},
    {"toolkit_loader", open_toolkit_loader},
    {"errors", open_errors},
    {"application", open_application},
    {"system_info", open_system_info},
    {"worker_threads", open_worker_threads},
    {"workspace", open_workspace},
    {"plugin_loader", open_plugin_loader, kPluginLoaderCaseOptions},
    {nullptr, nullptr},
};

const CaseOption* find_case_option(const char* name) {
    for (const PlatformModule* m = kPlatformModules; m->name; ++m) {
        for (const CaseOption* o = m->case_options; o && o->name; ++o)
            if (std::strcmp(o->name, name) == 0) return o;
    }
    return nullptr;
}

}  // namespace zephyn
