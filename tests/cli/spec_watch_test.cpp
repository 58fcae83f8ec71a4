// zephyn test --watch: which spec files a change runs again, and the
// command itself on plug-ins that new-plugin wrote, edited while it waits.
// Its waits are real and each is bounded.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/spec_watch.h"

namespace {

namespace fs = std::filesystem;
using zephyn::SpecUse;

// The result holds indices into specs, in ascending order, so 0 is a_spec, 1 is b_spec and 2 is
// c_spec.
TEST(SpecsToRerun, FollowTheSpecFilesAndThePluginFoldersTheyUsed) {
    // Each entry is a spec file and the folders it used. c_spec used none, so only a change to
    // itself, or one that runs everything, selects it.
    const std::vector<SpecUse> specs = {
        {"/r/A.zpplugin/spec/a_spec.lua", {"/r/A.zpplugin"}},
        {"/r/tests/b_spec.lua", {"/r/fixtures", "/r/A.zpplugin"}},
        {"/r/tests/c_spec.lua", {}},
    };
    struct Case {
        std::vector<std::string> changed;
        std::vector<std::size_t> rerun;
    };
    // The specs selected by several changes are joined: c_spec.lua gives 2 and X.zpplugin gives 1,
    // hence {1, 2}. A path that matches no spec and no used folder selects all specs, even beside
    // one that does match, as SDK.dll shows. a_spec.lua also selects 1, since it lies in a folder
    // that b_spec used.
    const std::vector<Case> cases = {
        {{"/r/tests/c_spec.lua"}, {2}},
        {{"/r/A.zpplugin/Info.lua"}, {0, 1}},
        {{"/r/A.zpplugin/spec/a_spec.lua"}, {0, 1}},
        {{"/r/fixtures/X.zpplugin/Init.lua"}, {1}},
        {{"/r/fixtures"}, {1}},
        {{"/r/tests/c_spec.lua", "/r/fixtures/X.zpplugin/Init.lua"}, {1, 2}},
        {{"/r/tests/helpers.lua"}, {0, 1, 2}},     // not a spec, in no folder they use
        {{"/r/A.zpplugin2/Info.lua"}, {0, 1, 2}},  // a folder's name is not a prefix
        {{"/r/tests/c_spec.lua", "/r/SDK.dll"}, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        std::string changed;
        for (const auto& p : c.changed) changed += p + " ";
        EXPECT_EQ(c.rerun, zephyn::specs_to_rerun(specs, c.changed)) << changed;
    }
}

// A file that cannot be opened reads as empty text, so output_when may poll before the child has
// created out.txt.
std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The search goes on one character after each match, so overlapping matches count: "aa" is in
// "aaa" twice.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Each test has a temporary folder of its own and at most one running child, whose process id is
// in pid_.
class SpecWatch : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so it needs a string it may modify.
        std::string pattern = (fs::temp_directory_path() / "zephyn-spec-watch-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
    }
    // Also runs when an assertion has ended the test early. The child is killed and reaped first,
    // so that it no longer uses the folder when that is removed.
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }
    void zephyn(const std::string& args) {
        std::string line =
            "cd '" + dir_.string() + "' && " + ZEPHYN_EXE + " " + args + " >/dev/null";
        ASSERT_EQ(0, std::system(line.c_str())) << args;
    }
    // Starts `zephyn ARGS` in the folder, its output into a file.
    void start(const std::vector<std::string>& args) {
        // The child leaves by execv or _exit only; a plain exit would run the test program's own
        // exit handlers and flush its copied buffers.
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(127);
            signal(SIGINT, SIG_DFL);  // as in a terminal, also when the test runs in the background
            // This comes after chdir, so out.txt lands in the test's folder. Error output shares
            // the same open file and therefore its write position, so neither stream overwrites
            // the other.
            FILE* out = std::freopen("out.txt", "w", stdout);
            if (!out || dup2(fileno(stdout), STDERR_FILENO) < 0) _exit(127);
            std::vector<char*> argv = {const_cast<char*>(ZEPHYN_EXE)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(ZEPHYN_EXE, argv.data());
            _exit(127);
        }
    }
    // The output once it shows `part` `n` times (at most 20 s).
    std::string output_when(const std::string& part, std::size_t n) {
        // The file is read from its start each time, so n counts all matches since the command
        // started, not the new ones. On a time-out the failure is recorded and the test goes on
        // with the last text read.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string text;
        while (std::chrono::steady_clock::now() < deadline) {
            text = read(dir_ / "out.txt");
            if (count(text, part) >= n) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "no " << n << " x '" << part << "' in:\n" << text;
        return text;
    }
    // Changes the first match only. `from` must occur in the file: replace throws
    // std::out_of_range when find gives npos.
    void edit(const std::string& file, const std::string& from, const std::string& to) {
        std::string text = read(dir_ / file);
        text.replace(text.find(from), from.size(), to);
        std::ofstream(dir_ / file, std::ios::trunc) << text;
    }
    fs::path dir_;
    pid_t pid_ = -1;
};

// Every step waits for one more "Watching" line before the next edit, so that a change is made
// only once the command has finished its run and says it is watching.
TEST_F(SpecWatch, RunsAgainTheSpecsThatAChangeTouchesUntilCtrlC) {
    zephyn("new-plugin A.zpplugin --spec");
    zephyn("new-plugin B.zpplugin --spec --http");
    // "Watching N folders": the plug-ins' and the SDK library's
    const std::string watching = " folders for changes; Ctrl-C ends it.\n";
    start({"test", "--sdk", ZEPHYN_TEST_DLL, "--watch", "A.zpplugin/spec/a_spec.lua",
           "B.zpplugin/spec/b_spec.lua"});
    // rfind with position 0 only tests the beginning of the text. The 3 passed are one case of A's
    // spec and two of B's.
    EXPECT_EQ(0u, output_when(watching, 1).rfind("3 passed, 0 failed\nWatching ", 0));

    // The new major version makes A's case fail. B's spec must stay out of this run, hence a count
    // of 1 and not 3.
    edit("A.zpplugin/Info.lua", "major = 1", "major = 2");
    std::string text = output_when(watching, 2);
    EXPECT_NE(std::string::npos,
              text.find("\nChanged: A.zpplugin/Info.lua; running A.zpplugin/spec/a_spec.lua\n"
                        "FAIL A.zpplugin/spec/a_spec.lua: A > loads and runs\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("0 passed, 1 failed\nWatching ")) << text;

    // Undoing the edit must bring the spec back to passing. The text still holds the first
    // "Changed" line, so the count right after it is what tells this run from the failed one.
    edit("A.zpplugin/Info.lua", "major = 2", "major = 1");
    text = output_when(watching, 3);
    EXPECT_NE(
        std::string::npos,
        text.find(
            "\nChanged: A.zpplugin/Info.lua; running A.zpplugin/spec/a_spec.lua\n1 passed, 0 failed\n"))
        << text;

    // Here the spec file itself changes, in wording that leaves both of its cases passing.
    edit("B.zpplugin/spec/b_spec.lua", "nothing else", "no other path");
    text = output_when(watching, 4);
    EXPECT_NE(
        std::string::npos,
        text.find("\nChanged: B.zpplugin/spec/b_spec.lua; running B.zpplugin/spec/b_spec.lua\n"
                  "2 passed, 0 failed\nWatching "))
        << text;

    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    // The child is already reaped, so TearDown must not signal a process id that the system may
    // have given to another process.
    pid_ = -1;
    // The command must die of the signal itself; an ordinary exit, even with a non-zero status,
    // does not pass.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
}

}  // namespace
