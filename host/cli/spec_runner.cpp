// zephyn test. Each spec file runs first on a collecting host, where the
// describe blocks run and every `it` is recorded with its merged options;
// then, for each case, a fresh host is made from those options, the file
// runs again and only that case's body (with the before_each and after_each
// handlers around it) is called.
#include "cli/spec_runner.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "plugins/plugin_loader.h"
#include "runtime/event_loop.h"
#include "runtime/host.h"
#include "runtime/host_environments.h"
#include "runtime/host_lua.h"
#include "runtime/importer.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"
#include "runtime/value_codec.h"

namespace zephyn {

namespace fs = std::filesystem;

namespace {

// The address of this variable is the registry key; its value is not used. Each host has its own
// Lua state, so the slot holds the runner table of that host alone.
char kRunnerKey;

// Thrown only from C++ code, with the Lua error text already copied. During collecting, a failure
// thrown while options are read becomes that case's error; elsewhere run_case and run_spec_files
// catch it as std::exception.
struct CaseFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Puts the luassert folder in front of package.path, so its modules are found before others of the
// same name. With DIR as the folder, the result is "DIR/?.lua;DIR/?/init.lua;" and then the former
// path, or nothing more when that was not a string.
void add_luassert_path(lua_State* L) {
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "path");
    std::string path = std::string(ZEPHYN_LUASSERT_DIR) + "/?.lua;" + ZEPHYN_LUASSERT_DIR +
                       "/?/init.lua;" + (lua_isstring(L, -1) ? lua_tostring(L, -1) : "");
    lua_pop(L, 1);
    lua_pushstring(L, path.c_str());
    lua_setfield(L, -2, "path");
    lua_pop(L, 1);
}

// lua_CFunction: runs the spec language (spec_runner.lua) with the target
// at 1; returns the test environment and the runner table.
int spec_load_language(lua_State* L) {
    // load_host_lua leaves the chunk above the target; the insert moves it below, where lua_call
    // expects the function.
    load_host_lua(L, "cli/spec_runner.lua");
    lua_insert(L, 1);
    lua_call(L, 1, 1);
    lua_getfield(L, -1, "env");
    lua_getfield(L, -2, "runner");
    // The stack is now result table, env, runner: index -3 is the result table, and removing it
    // leaves the two values the caller asked for.
    lua_remove(L, -3);
    return 2;
}

// Loads the test language for `target` and the test file in its
// environment, and runs the file. On success the runner table is in the
// registry; on failure throws with the message.
void run_spec_file(lua_State* L, const std::string& file, int target) {
    // The path and the zephyn fields are set before any spec code runs, because both the language
    // and the file's top-level code may need them.
    add_luassert_path(L);
    lua_pushstring(L, file.c_str());
    set_zephyn_field(L, "specFile");
    lua_pushstring(L, fs::path(file).parent_path().string().c_str());
    set_zephyn_field(L, "specDir");

    lua_pushcfunction(L, spec_load_language);
    // collect passes 0, which selects no case; run_case passes the case's number, counted from 1.
    lua_pushinteger(L, target);
    if (pcall_traceback(L, 1, 2) != 0) {
        std::string message = to_std_string(L, -1);
        // The message is a C++ copy by now, so the stack can be emptied before the throw.
        lua_settop(L, 0);
        throw CaseFailure("cannot set up the test language: " + message);
    }
    // stack: env, runner
    set_registry_slot(L, &kRunnerKey);
    // Storing the runner has taken it off the stack, so -1 is env here.
    mark_host_environment(L, -1);
    // This only compiles the file: a syntax error or an unreadable file ends here, an error in its
    // top-level code at the call below.
    if (luaL_loadfile(L, file.c_str()) != 0) {
        std::string message = to_std_string(L, -1);
        lua_settop(L, 0);
        throw CaseFailure(message);
    }
    // The stack goes from env, chunk to chunk, env. lua_setfenv then pops env and leaves the chunk
    // on top, ready to be called, with its global names looked up in env.
    lua_insert(L, -2);
    lua_setfenv(L, -2);
    if (pcall_traceback(L, 0, 0) != 0) {
        std::string message = to_std_string(L, -1);
        lua_settop(L, 0);
        throw CaseFailure(message);
    }
}

// Calls runner[name]() protected; returns the error text or "".
std::string call_runner(lua_State* L, const char* name) {
    push_registry_slot(L, &kRunnerKey);
    lua_getfield(L, -1, name);
    lua_remove(L, -2);
    std::string error;
    if (pcall_traceback(L, 0, 0) != 0) error = to_std_string(L, -1);
    // Empties the whole stack on success and on failure, so a caller must not keep values on it
    // across this call.
    lua_settop(L, 0);
    return error;
}

// Gives run_ready_tasks the signature lua_cpcall needs, so that an error from a task comes back as
// a status.
int run_ready_tasks_protected(lua_State* L) {
    run_ready_tasks(L);
    return 0;
}

// A case option as the collecting state holds it, for the case's host.
struct DeferredOption {
    // A Lua value cannot move between states, and the collecting host is gone before the first
    // case runs; text outlives it.
    std::string name;
    std::string encoded;  // value_codec text
};

struct CaseSpec {
    std::string name;  // "describe > it"
    HostOptions host;
    std::vector<DeferredOption> deferred;  // prefs and the modules' case options
    std::string error;                     // a bad option fails the case
};

// The slot is filled only around one encoding and set back to nil afterwards, so the registry does
// not keep the value alive.
char kEncodingKey;

// Encodes the value stored under kEncodingKey (lua_cpcall passes no Lua
// values) into the std::string at the light userdata.
int encode_protected(lua_State* L) {
    auto* text = static_cast<std::string*>(lua_touserdata(L, 1));
    // The light userdata is at 1, so the value lands at 2, the index encode_value is given.
    push_registry_slot(L, &kEncodingKey);
    *text = encode_value(L, 2, "case option");
    return 0;
}

// Config option values in the configuration file's value syntax.
void flatten_config(lua_State* L, int index, const std::string& prefix, std::vector<std::string>& out) {
    // Nested tables become dotted names: {a = {b = true}, n = 2} gives "a.b=true" and "n=2", in no
    // fixed order. `index` must be absolute, since the loop pushes a key and a value above the
    // table.
    lua_pushnil(L);
    while (lua_next(L, index)) {
        // Tested before lua_tostring, which would turn a number key into a string in place and
        // confuse lua_next.
        if (lua_type(L, -2) != LUA_TSTRING) {
            lua_pop(L, 2);
            throw CaseFailure("bad case option 'config' (keys must be names)");
        }
        std::string key = prefix + lua_tostring(L, -2);
        switch (lua_type(L, -1)) {
        case LUA_TTABLE:
            // The nested table is on top, so lua_gettop is its absolute index. An empty table adds
            // no entry.
            flatten_config(L, lua_gettop(L), key + ".", out);
            break;
        case LUA_TBOOLEAN:
            out.push_back(key + "=" + (lua_toboolean(L, -1) ? "true" : "false"));
            break;
        case LUA_TNUMBER: {
            char buf[64];
            // Seventeen significant digits bring back the same double when read: 2 is written as
            // "2", 0.1 as "0.10000000000000001".
            std::snprintf(buf, sizeof buf, "%.17g", lua_tonumber(L, -1));
            out.push_back(key + "=" + buf);
            break;
        }
        case LUA_TSTRING: {
            std::string quoted = "\"";
            size_t len = 0;
            const char* s = lua_tolstring(L, -1, &len);
            for (size_t i = 0; i < len; ++i) {
                char c = s[i];
                // Quotes and backslashes get a backslash, newline and tab become two-character
                // escapes, and other bytes pass unchanged: a"b is written as "a\"b".
                if (c == '"' || c == '\\') quoted += '\\', quoted += c;
                else if (c == '\n') quoted += "\\n";
                else if (c == '\t') quoted += "\\t";
                else quoted += c;
            }
            out.push_back(key + "=" + quoted + "\"");
            break;
        }
        default: {
            std::string type = luaL_typename(L, -1);
            lua_pop(L, 2);
            throw CaseFailure("bad case option 'config' (" + key + " is a " + type + ")");
        }
        }
        // Drops the value but keeps the key, from which lua_next continues.
        lua_pop(L, 1);
    }
}

// Relative paths in options count from the spec file's folder: "fixtures/x" for a spec in /specs
// gives "/specs/fixtures/x". A spec named without a folder has an empty spec_dir, and the path
// stays relative to the working folder.
std::string resolve(const std::string& spec_dir, const std::string& path) {
    fs::path p(path);
    if (p.is_absolute() || spec_dir.empty()) return path;
    return (fs::path(spec_dir) / p).string();
}

// The type is compared strictly, so a number is refused although Lua would convert it.
std::string option_string(lua_State* L, int index, const char* name) {
    if (lua_type(L, index) != LUA_TSTRING)
        throw CaseFailure(std::string("bad case option '") + name + "' (string expected, got " +
                          luaL_typename(L, index) + ")");
    return lua_tostring(L, index);
}

// Reads the options table at `index` of the collecting state.
void read_case_options(lua_State* L, int index, const std::string& spec_dir, CaseSpec& c) {
    // The first bad option ends the reading by a throw. What was read until then stays in `c`, but
    // run_case does not use it once `error` is set.
    lua_pushnil(L);
    while (lua_next(L, index)) {
        int value = lua_gettop(L);
        // The type test keeps lua_tostring away from number keys, which it would convert under
        // lua_next; such a key is looked up as "?".
        std::string key = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : "?";
        if (key == "platform") {
            std::string p = option_string(L, value, "platform");
            if (p == "win") c.host.platform = Platform::Win;
            else if (p == "mac") c.host.platform = Platform::Mac;
            else throw CaseFailure("bad case option 'platform' (win or mac expected, got '" + p + "')");
        } else if (key == "language") {
            c.host.language = option_string(L, value, "language");
        } else if (key == "translations") {
            c.host.translations_dir = resolve(spec_dir, option_string(L, value, "translations"));
        } else if (key == "config") {
            if (!lua_istable(L, value)) throw CaseFailure("bad case option 'config' (table expected)");
            // `c.host` began as a copy of the base options, so these entries are added after the
            // base's own.
            flatten_config(L, value, "", c.host.config_sets);
        } else if (key == "toolkits" || key == "config_files") {
            if (!lua_istable(L, value))
                throw CaseFailure("bad case option '" + key + "' (table expected)");
            auto& list = key == "toolkits" ? c.host.toolkits : c.host.config_files;
            // Reads the array part from 1 up to the first nil: entries after a hole and named keys
            // are not seen. Paths are added after those of the base options.
            for (int i = 1;; ++i) {
                lua_rawgeti(L, value, i);
                if (lua_isnil(L, -1)) break;
                list.push_back(resolve(spec_dir, option_string(L, -1, key.c_str())));
                lua_pop(L, 1);
            }
            lua_pop(L, 1);
        } else if (key == "prefs" || find_case_option(key.c_str())) {
            // prefs must be a table because apply_protected walks it with lua_next. The modules'
            // own options are passed on whatever their type.
            if (key == "prefs" && !lua_istable(L, value))
                throw CaseFailure("bad case option 'prefs' (table expected)");
            std::string text;
            lua_pushvalue(L, value);
            set_registry_slot(L, &kEncodingKey);
            // Encoding may raise a Lua error, so it runs protected and the error becomes a
            // CaseFailure naming the option.
            int status = lua_cpcall(L, encode_protected, &text);
            // Clears the slot after success and failure alike; on failure the message is on top
            // again afterwards.
            lua_pushnil(L);
            set_registry_slot(L, &kEncodingKey);
            if (status != 0) {
                std::string message = to_std_string(L, -1);
                // Message, option value and key.
                lua_pop(L, 3);
                throw CaseFailure("bad case option '" + key + "' (" + message + ")");
            }
            c.deferred.push_back({key, text});
        } else {
            throw CaseFailure("unknown case option '" + key + "'");
        }
        // Whatever a branch pushed is dropped together with the value; the key stays for lua_next.
        lua_settop(L, value - 1);
    }
}

// lua_cpcall hands over a single pointer, so the arguments travel in this struct. It lives in
// run_case's frame for the length of the call and owns nothing.
struct ApplyRequest {
    Host* host;
    const DeferredOption* option;
    CaseOptionHandler handler;
};

int apply_protected(lua_State* L) {
    auto* request = static_cast<ApplyRequest*>(lua_touserdata(L, 1));
    // Removes the userdata, so that the decoded value is at index 1 for the handler and for the
    // loop below.
    lua_settop(L, 0);
    push_decoded_value(L, request->option->encoded, "case option");
    if (request->handler) {
        request->handler(*request->host, L, 1);
        return 0;
    }
    // prefs: each key written through VoPreferences.user
    push_imported(L, "VoPreferences");
    // From here 1 is the decoded table, 2 the module and 3 `user`; the loop works above them.
    lua_getfield(L, -1, "user");
    lua_pushnil(L);
    while (lua_next(L, 1)) {
        // The key is doubled because lua_settable consumes one copy with the value, and lua_next
        // needs the other. lua_settable, unlike a raw set, honours the metamethods of `user`.
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_settable(L, 3);
    }
    return 0;
}

// Runs one case on a fresh host; returns the failure message or "".
std::string run_case(const std::string& file, int target, const CaseSpec& c,
                     std::set<std::string>* plugin_folders) {
    // A case with a bad option fails without a host being made for it.
    if (!c.error.empty()) return c.error;
    try {
        Host host(c.host);
        lua_State* L = host.state();
        // prefs and the modules' case options of a phase
        auto apply_options = [&](CaseOptionPhase phase) -> std::string {
            for (const DeferredOption& option : c.deferred) {
                const CaseOption* module_option = find_case_option(option.name.c_str());
                // prefs belongs to no module, so it has no CaseOption; it is applied before the
                // toolkits load and with a null handler.
                CaseOptionPhase when = module_option ? module_option->phase : CaseOptionPhase::BeforeToolkits;
                if (when != phase) continue;
                ApplyRequest request{&host, &option, module_option ? module_option->apply : nullptr};
                if (lua_cpcall(L, apply_protected, &request) != 0) {
                    std::string message = to_std_string(L, -1);
                    lua_settop(L, 0);
                    return "case option '" + option.name + "': " + message;
                }
            }
            return std::string();
        };
        if (std::string error = apply_options(CaseOptionPhase::BeforeToolkits); !error.empty())
            return error;
        host.load_toolkits();
        if (std::string error = apply_options(CaseOptionPhase::AfterToolkits); !error.empty())
            return error;
        run_spec_file(L, file, target);
        // Only the number ties this run to the collecting run; names are not compared here. A file
        // that defines fewer cases this time is caught by this check.
        push_registry_slot(L, &kRunnerKey);
        lua_getfield(L, -1, "selected");
        lua_remove(L, -2);
        lua_call(L, 0, 1);
        bool found = lua_toboolean(L, -1);
        lua_settop(L, 0);
        if (!found) return "the case was not found again (the describe blocks must define the same cases on every run)";

        // A failure in `before` skips the body and the ready tasks, but `after` is called in any
        // case.
        std::string error = call_runner(L, "before");
        if (error.empty()) error = call_runner(L, "body");
        // Tasks the body left ready run before the `after` handlers, and an error in one of them
        // fails the case.
        if (error.empty() && lua_cpcall(L, run_ready_tasks_protected, nullptr) != 0) {
            error = to_std_string(L, -1);
            lua_settop(L, 0);
        }
        std::string after = call_runner(L, "after");
        // Reached for failed cases too, so the plug-ins of a failing body are also recorded. An
        // error while gathering the folders does not change the case's result.
        if (plugin_folders) {
            for (const std::string& dir : c.host.plugin_dirs) plugin_folders->insert(dir);
            if (lua_cpcall(L, loaded_plugin_folders, plugin_folders) != 0) lua_settop(L, 0);
        }
        // The first error wins; one from `after` is reported only when nothing failed earlier.
        return error.empty() ? after : error;
    } catch (const std::exception& e) {
        // Catches what making the host, loading the toolkits or running the file throws, so one
        // case cannot end the whole run.
        return e.what();
    }
}

// Joins the path's entries up to the first nil: {"list", "is empty"} gives "list > is empty".
// `path_index` must be absolute, because entries are pushed while it is in use.
std::string case_name(lua_State* L, int path_index) {
    std::string name;
    for (int i = 1;; ++i) {
        lua_rawgeti(L, path_index, i);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        if (!name.empty()) name += " > ";
        name += to_std_string(L, -1);
        lua_pop(L, 1);
    }
    return name;
}

// The collecting pass: the cases of `file` with their host options.
std::vector<CaseSpec> collect(const HostOptions& base, const std::string& file) {
    // Made from the base options alone, as the cases' options are not known until the file has
    // run. An exception from here on, other than a bad option's, leaves collect and fails the
    // whole file.
    Host host(base);
    host.load_toolkits();
    lua_State* L = host.state();
    run_spec_file(L, file, 0);
    std::string spec_dir = fs::path(file).parent_path().string();

    std::vector<CaseSpec> cases;
    push_registry_slot(L, &kRunnerKey);
    lua_getfield(L, -1, "cases");
    lua_call(L, 0, 1);
    int list = lua_gettop(L);
    for (int i = 1;; ++i) {
        lua_rawgeti(L, list, i);
        if (lua_isnil(L, -1)) break;
        int entry = lua_gettop(L);
        CaseSpec c;
        c.host = base;
        lua_getfield(L, entry, "path");
        c.name = case_name(L, lua_gettop(L));
        lua_getfield(L, entry, "options");
        try {
            read_case_options(L, lua_gettop(L), spec_dir, c);
        } catch (const CaseFailure& e) {
            // Kept with the case instead of ending the pass, so the file's other cases still run
            // and the numbering stays intact.
            c.error = e.what();
        }
        // Also removes the key and value that a throw in read_case_options may have left behind.
        lua_settop(L, list);
        cases.push_back(std::move(c));
    }
    lua_settop(L, 0);
    return cases;
}

// Traceback lines of the runner and of luassert say nothing about the case.
bool is_runner_frame(const std::string& line) {
    // Compares plain text of the traceback, so these patterns must follow if the runner's script
    // moves or is renamed.
    return line.find("host/cli/spec_runner.lua:") != std::string::npos ||
           line.find("/luassert/") != std::string::npos ||
           line.find("[C]: in function 'error'") != std::string::npos ||
           line.find("[C]: in function 'pcall'") != std::string::npos;
}

void print_failure(std::ostream& out, const std::string& file, const std::string& name,
                   const std::string& message) {
    out << "FAIL " << file << ": " << name << "\n";
    std::istringstream lines(message);
    std::vector<std::string> kept;
    // Index of the "stack traceback:" line in `kept`, npos until it is met. Lines before it belong
    // to the message and are kept even when they look like a runner frame.
    std::size_t traceback = std::string::npos;
    for (std::string line; std::getline(lines, line);) {
        if (line == "stack traceback:") traceback = kept.size();
        else if (traceback != std::string::npos && is_runner_frame(line)) continue;
        kept.push_back(line);
    }
    // Drops the heading when every frame under it was left out: with "boom" and the heading kept,
    // the index is 1 and the size 2, so the heading goes.
    if (traceback != std::string::npos && traceback + 1 == kept.size()) kept.pop_back();
    for (const std::string& line : kept) out << "  " << line << "\n";
}

}  // namespace

int run_spec_files(const HostOptions& base_options, const std::vector<std::string>& files,
                   std::ostream& out, std::vector<std::set<std::string>>* plugin_folders) {
    HostOptions base = base_options;
    base.virtual_time = true;
    base.profile_dir.clear();  // every case gets preferences of its own
    int passed = 0, failed = 0;
    // One set for each file from the start, so the positions match `files` even when a file fails
    // to load and its set stays empty.
    if (plugin_folders) plugin_folders->assign(files.size(), {});
    for (std::size_t f = 0; f < files.size(); ++f) {
        const std::string& file = files[f];
        std::set<std::string>* folders = plugin_folders ? &(*plugin_folders)[f] : nullptr;
        std::vector<CaseSpec> cases;
        try {
            cases = collect(base, file);
        } catch (const std::exception& e) {
            print_failure(out, file, "(loading the file)", e.what());
            // A file that cannot be collected counts as one failure, which makes the exit status
            // 1.
            ++failed;
            continue;
        }
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // Cases are numbered from 1 because target 0 means the collecting pass.
            std::string error = run_case(file, int(i + 1), cases[i], folders);
            if (error.empty()) {
                ++passed;
            } else {
                print_failure(out, file, cases[i].name, error);
                ++failed;
            }
        }
    }
    out << passed << " passed, " << failed << " failed\n";
    out.flush();
    return failed == 0 ? 0 : 1;
}

}  // namespace zephyn
