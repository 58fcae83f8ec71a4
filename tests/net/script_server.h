// `zephyn run SCRIPT` with the example plug-ins, for the HTTP server tests:
// the script prints "port N" once it serves; lines go to its standard input
// and come back from its standard output. Killed at the end.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace loopback {

class ScriptServer {
public:
    ScriptServer(const std::string& script, const std::vector<std::string>& settings) {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / "zephyn-script-server-XXXXXX").string();
        // mkdtemp overwrites the six X's in place with a unique suffix, which is why `pattern` is
        // a mutable string.
        dir_ = mkdtemp(pattern.data());
        fs::path path = dir_ / "serve.lua";
        // The temporary stream closes at the end of the statement, so the script is on disk before
        // the child starts.
        std::ofstream(path) << script;
        std::vector<std::string> args = {
            ZEPHYN_EXE,  "run",
            "--sdk",     ZEPHYN_TEST_DLL,
            "--plugins", std::string(ZEPHYN_SOURCE_DIR) + "/examples/plugins",
            "--set",     "Plugins.httpLoopbackOnly=true"};
        for (const std::string& s : settings) {
            args.push_back("--set");
            args.push_back(s);
        }
        args.push_back(path.string());
        int out[2], in[2];
        if (pipe(out) != 0 || pipe(in) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(in[0], STDIN_FILENO);
            // The originals go once they are duplicated. A child that kept in[1] would hold its
            // own input open and never see its end.
            close(out[0]);
            close(out[1]);
            close(in[0]);
            close(in[1]);
            std::vector<char*> argv;
            // The pointers refer to the strings in `args`, which must stay unchanged until execv;
            // the null pointer ends the list.
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and stdio buffers
            // inherited from the test process.
            _exit(127);
        }
        // With the parent's copy of the write end closed, a child that dies gives end of file, and
        // read_line returns early.
        close(out[1]);
        close(in[0]);
        out_ = out[0];
        in_ = in[1];
        std::string line = read_line(std::chrono::seconds(20));
        // "port 8080" gives 8080; any other first line leaves port_ at 0.
        if (line.rfind("port ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
    }
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;
    // waitpid reaps the killed child, so the directory is removed only when nothing runs from it.
    ~ScriptServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (in_ >= 0) close(in_);
        std::filesystem::remove_all(dir_);
    }

    // The port it printed; 0 when it printed none in time.
    int port() const { return port_; }

    bool write_line(const std::string& line) {
        std::string text = line + "\n";
        return write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Its next line of output without the newline; "" when none comes
    // within `wait`.
    std::string read_line(std::chrono::seconds wait) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        // The poll waits at most 200 ms at a time, so the deadline is checked regularly.
        while (buffer_.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char c[256];
            ssize_t n = read(out_, c, sizeof c);
            if (n <= 0) break;
            buffer_.append(c, static_cast<size_t>(n));
        }
        std::size_t end = buffer_.find('\n');
        if (end == std::string::npos) return "";
        std::string line = buffer_.substr(0, end);
        // Whatever follows the newline stays in buffer_ for the next call.
        buffer_.erase(0, end + 1);
        return line;
    }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
    int port_ = 0;
    std::string buffer_;
};

}  // namespace loopback
