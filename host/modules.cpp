// modules.cpp stands on top of every folder of host/ and includes nothing
// of cli/: a row names a module's open function and the case options that
// the module's own folder keeps.
//
// The host's platform modules, opened in this order when a host starts
// (as Lua's linit.c opens its libraries). A later module may import an
// earlier one.
#include "runtime/platform_module.h"

#include <cstring>

#include "plugins/plugin_case_options.h"

namespace zephyn {

int open_globals(lua_State* L);           // WIN_ENV, MAC_ENV
int open_files(lua_State* L);             // zephyn.readFile, zephyn.listDir
int open_importer(lua_State* L);          // import, export, require
int open_configuration(lua_State* L);     // VoConfiguration
int open_logger(lua_State* L);            // ZpLogger
int open_memory_limit(lua_State* L);      // Plugins.memoryLimit, zephyn.memory
int open_zstr(lua_State* L);              // ZSTR
int open_voclass(lua_State* L);           // VoClass
int open_observations(lua_State* L);      // VoObservations
int open_preferences(lua_State* L);       // VoPreferences, ZpPrefs
int open_event_loop(lua_State* L);        // VoEventLoop
int open_event_loop_test_functions(lua_State* L);  // zephyn.advance, runTasks, now, waitForTasks
int open_os_time(lua_State* L);           // os.time and os.date on a virtual clock
int open_function_context(lua_State* L);  // ZpFunctionContext
int open_dialogs(lua_State* L);           // VoDialogs, ZpDialogs
int open_toolkit_loader(lua_State* L);    // VoToolkitLoader
int open_errors(lua_State* L);            // ZpErrors
int open_application(lua_State* L);       // ZpApplication
int open_system_info(lua_State* L);       // VoSystemInfo
int open_secure_random(lua_State* L);     // VoSecureRandom
int open_killswitch_signatures(lua_State* L);  // ZpAnswerSignatures
int open_system_info_win(lua_State* L);   // VoSystemInfoWin
int open_bookmarks(lua_State* L);         // VoSecurityScopedBookmarksUtils
int open_worker_threads(lua_State* L);    // VoWorkerThreads
int open_workspace(lua_State* L);         // VoWorkspace
int open_plugin_loader(lua_State* L);     // VoSdkPluginLoader, VoZpPlugin
int open_plugin_watch(lua_State* L);      // zephyn.watchPlugins
int open_plugin_bisect(lua_State* L);     // zephyn.pluginBisect, zephyn.pluginBisectRoute
int open_string_utils(lua_State* L);      // VoStringUtils, ZpPathUtils
// The view toolkit opens on first use: open_view publishes its modules on
// first import, open_view_questions makes the first use of VoDialogs,
// ZpDialogs or zephyn.view open it (with ZpDialogs.message,
// messageWithDoNotShow, resetDoNotShowFlag of view/dialog_messages).
int open_view(lua_State* L);              // VoView, ZpView, ZpBinding, VoSectionedDialog, VoColor, ...
int open_view_questions(lua_State* L);    // VoDialogs panels and modal dialogs, zephyn.view
int open_zstring(lua_State* L);           // VoZString
int open_version(lua_State* L);           // VoVersion
int open_http_client(lua_State* L);       // VoHttpClient
int open_http(lua_State* L);              // ZpHttp
int open_test_server(lua_State* L);       // zephyn.testServer
int open_web_view(lua_State* L);          // the browser backend of the view toolkit

const PlatformModule kPlatformModules[] = {
    {"globals", open_globals},
    {"files", open_files},
    {"importer", open_importer},
    {"configuration", open_configuration},
    {"logger", open_logger},
    {"memory_limit", open_memory_limit},
    {"zstr", open_zstr},
    {"voclass", open_voclass},
    {"observations", open_observations},
    {"preferences", open_preferences},
    {"event_loop", open_event_loop},
    {"event_loop_test_functions", open_event_loop_test_functions},
    {"os_time", open_os_time},
    {"function_context", open_function_context},
    {"dialogs", open_dialogs},
    {"toolkit_loader", open_toolkit_loader},
    {"errors", open_errors},
    {"application", open_application},
    {"system_info", open_system_info},
    {"secure_random", open_secure_random},
    {"killswitch_signatures", open_killswitch_signatures},
    {"system_info_win", open_system_info_win},
    {"bookmarks", open_bookmarks},
    {"worker_threads", open_worker_threads},
    {"workspace", open_workspace},
    {"plugin_loader", open_plugin_loader, kPluginLoaderCaseOptions},
    {"plugin_watch", open_plugin_watch},
    {"plugin_bisect", open_plugin_bisect},
    {"string_utils", open_string_utils},
    {"view", open_view},
    {"view_questions", open_view_questions},
    {"zstring", open_zstring},
    {"version", open_version},
    {"http_client", open_http_client},
    {"http", open_http},
    {"test_server", open_test_server},
    {"web_view", open_web_view},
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
