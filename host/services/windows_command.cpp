// Windows command lines and Wine (see windows_command.h).
#include "services/windows_command.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace zephyn {

namespace {

// The host's environment for Wine in `prefix`, kept quiet and from asking
// on the desktop: without WINEDEBUG the command's error output would carry
// Wine's own messages, and without the overrides the first start of a
// prefix offers to install Mono and Gecko in a window, and waits for an
// answer. WINEPREFIX is always the host's own: the user's prefix (theirs
// by WINEPREFIX or ~/.wine) holds their other Windows programs.
std::vector<std::string> wine_environment(const std::string& prefix) {
    std::vector<std::string> env;
    bool debug = false, overrides = false;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "WINEPREFIX=", 11) == 0) continue;
        debug = debug || std::strncmp(*e, "WINEDEBUG=", 10) == 0;
        overrides = overrides || std::strncmp(*e, "WINEDLLOVERRIDES=", 17) == 0;
        env.emplace_back(*e);
    }
    env.push_back("WINEPREFIX=" + prefix);
    if (!debug) env.emplace_back("WINEDEBUG=-all");
    if (!overrides) env.emplace_back("WINEDLLOVERRIDES=mscoree,mshtml=");
    return env;
}

// Makes the host's Wine prefix on first use, with Wine's messages about it
// ("created the configuration directory", ...) kept out of the command's
// own error output; WINEDEBUG set by the user lets them through. One
// thread at a time, so that two first commands do not both make it.
bool make_wine_prefix(const std::string& wine, const std::string& prefix, char* const* envp,
                      const char* fname, Outcome& o) {
    static std::mutex making;
    std::lock_guard<std::mutex> lock(making);
    // wineboot makes drive_c first; the registry files follow when the
    // wineserver ends.
    const std::string made_mark = prefix + "/drive_c";
    struct stat st;
    if (stat(made_mark.c_str(), &st) == 0) return true;
    std::error_code ec;
    std::filesystem::create_directories(prefix, ec);
    if (ec) {
        o.failed = true;
        o.message = std::string(fname) + ": cannot make the Wine prefix " + prefix + ": " + ec.message();
        return false;
    }
    chmod(prefix.c_str(), 0700);
    Outcome made;
    run_process({wine, "wineboot", "--init"}, false, true, 0, fname, made, envp, true);
    const char* debug = std::getenv("WINEDEBUG");
    if (debug && std::strcmp(debug, "-all") != 0) o.error_output += made.error_output;
    if (made.failed || made.status != 0 || stat(made_mark.c_str(), &st) != 0) {
        o.failed = true;
        o.message = std::string(fname) + ": Wine could not make its prefix " + prefix +
                    (made.failed ? ": " + made.message
                                 : " (wineboot ended with status " + std::to_string(made.status) + ")");
        return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> split_command_line(const std::string& line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (true) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            if (line[i] == '\\') {
                std::size_t slashes = 0;
                while (i < n && line[i] == '\\') ++slashes, ++i;
                if (i < n && line[i] == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(slashes, '\\');
                }
            } else if (line[i] == '"') {
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += line[i++];
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

bool is_cmd(const char* program) {
    const char* base = std::strrchr(program, '/');
    base = base ? base + 1 : program;
    const char* back = std::strrchr(base, '\\');
    base = back ? back + 1 : base;
    std::string name;
    for (const char* p = base; *p; ++p) name += char(std::tolower(static_cast<unsigned char>(*p)));
    return name == "cmd" || name == "cmd.exe";
}

void run_windows_command(const std::string& wine, const std::string& prefix, const char* program,
                         const char* parameters, bool wait, double timeout, Outcome& o) noexcept {
    const char* fname = "VoWorkspace.shellExecute";
    try {
        std::string found = find_executable(wine);
        if (found.empty()) {
            o.failed = true;
            o.message =
                std::string(fname) + ": cannot run '" + program +
                "': Windows command lines run through Wine on this host, and '" + wine +
                "' was not found (Debian's package wine provides it; Workspace.wine names another)";
            return;
        }
        if (prefix.empty()) {
            o.failed = true;
            o.message = std::string(fname) + ": cannot run '" + program +
                        "': no folder for the Wine prefix (neither XDG_DATA_HOME nor HOME is an "
                        "absolute path; Workspace.winePrefix names one)";
            return;
        }
        std::vector<std::string> args{found, program};
        for (std::string& a : split_command_line(parameters ? parameters : ""))
            args.push_back(std::move(a));
        std::vector<std::string> env = wine_environment(prefix);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        if (!make_wine_prefix(found, prefix, envp.data(), fname, o)) return;
        std::string made_output = std::move(o.error_output);
        run_process(args, false, wait, timeout, fname, o, envp.data(), true);
        o.error_output = made_output + o.error_output;
    } catch (const std::exception& e) {
        o.failed = true;
        o.message = std::string(fname) + ": " + e.what();
    }
}

}  // namespace zephyn
