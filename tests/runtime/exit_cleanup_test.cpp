// What a host leaves behind: `zephyn run` ended by a signal ends the command
// lines it runs and removes its temporary profile; a new host removes the
// temporary profiles of hosts that died. Each test runs hosts in a TMPDIR of
// its own and waits at most a few seconds for any of them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class HostExit : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zephyn-exit-test-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        tmp_ = dir_ / "tmp";
        fs::create_directory(tmp_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& text) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }

    // Starts `zephyn run script` with TMPDIR set to tmp_; output discarded.
    pid_t start(const std::string& script) {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("TMPDIR", tmp_.c_str(), 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execl(ZEPHYN_EXE, ZEPHYN_EXE, "run", "--sdk", ZEPHYN_TEST_DLL, script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }

    // The wait status of `pid`, or -1 if it has not ended within `limit`
    // (it is then killed).
    static int wait_within(pid_t pid, std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        int status = 0;
        while (Clock::now() < deadline) {
            if (waitpid(pid, &status, WNOHANG) == pid) return status;
            std::this_thread::sleep_for(20ms);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }

    std::vector<std::string> profiles() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp_))
            if (e.path().filename().string().rfind("zephyn-profile-", 0) == 0) names.push_back(e.path().filename());
        return names;
    }

    fs::path dir_, tmp_;
};

// Gone, or a zombie that only waits for whoever adopted it.
bool process_gone(pid_t pid) {
    if (kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST_F(HostExit, ASignalEndsTheHostsCommandLinesAndRemovesItsProfile) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        fs::path pid_file = dir_ / "command.pid";
        fs::remove(pid_file);
        std::string script = write("runs.lua", "import('VoWorkspace').safeExecute(\"echo $$ > '" + pid_file.string() +
                                                   ".new' && mv '" + pid_file.string() + ".new' '" +
                                                   pid_file.string() + "' && exec sleep 100\")\n");
        pid_t host = start(script);
        auto deadline = Clock::now() + 10s;
        while (!fs::exists(pid_file) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(fs::exists(pid_file));
        pid_t command = 0;
        std::ifstream(pid_file) >> command;
        ASSERT_GT(command, 0);
        ASSERT_EQ(1u, profiles().size());

        kill(host, sig);
        int status = wait_within(host, 10s);
        ASSERT_NE(-1, status);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        bool gone = false;
        for (int i = 0; i < 100 && !(gone = process_gone(command)); ++i) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(gone);
        if (!gone) kill(command, SIGKILL);
        EXPECT_EQ(std::vector<std::string>{}, profiles());
    }
}

TEST_F(HostExit, ANewHostRemovesTheTemporaryProfilesOfDeadHosts) {
    // A dead host's profile (its owner file unlocked), a living host's (the
    // test holds the lock) and one without an owner file.
    for (const char* name : {"zephyn-profile-dead01", "zephyn-profile-alive1", "zephyn-profile-nolock"}) {
        fs::create_directory(tmp_ / name);
        std::ofstream(tmp_ / name / "preferences.sqlite3") << "x";
    }
    std::ofstream(tmp_ / "zephyn-profile-dead01" / ".zephyn-owner");
    std::ofstream(tmp_ / "zephyn-profile-alive1" / ".zephyn-owner");
    int held = open((tmp_ / "zephyn-profile-alive1" / ".zephyn-owner").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(0, flock(held, LOCK_EX));

    pid_t host = start(write("quick.lua", "print('ran')\n"));
    int status = wait_within(host, 20s);
    close(held);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> left = profiles();
    std::sort(left.begin(), left.end());
    EXPECT_EQ((std::vector<std::string>{"zephyn-profile-alive1", "zephyn-profile-nolock"}), left);
}

TEST_F(HostExit, AHostKilledOutrightLeavesAProfileTheNextHostRemoves) {
    std::string script = write("waits.lua", "import('VoWorkspace').safeExecute('sleep 5')\n");
    pid_t host = start(script);
    auto deadline = Clock::now() + 10s;
    while (profiles().empty() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(1u, profiles().size());
    std::this_thread::sleep_for(100ms);  // the owner file is in place
    kill(host, SIGKILL);
    wait_within(host, 10s);
    ASSERT_EQ(1u, profiles().size());

    pid_t next = start(write("quick.lua", "print('ran')\n"));
    int status = wait_within(next, 20s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(std::vector<std::string>{}, profiles());
}

}  // namespace
