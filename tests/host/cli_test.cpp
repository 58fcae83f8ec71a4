// The zephyn command line, run as a program: exit statuses, usage errors,
// `run`, `plugins` and `inspect`.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The status stays -1 when popen fails or the shell does not exit normally. No test expects that
// value, so neither case can pass for a real exit status of 0, 1 or 2.
struct Result {
    int status = -1;
    std::string output;  // stdout and stderr
};

// popen hands the line to a shell, so quoting follows shell rules: the '' in a test case reaches
// the program as an empty argument. Paths are put in unquoted, so they must hold no blanks or
// other characters special to the shell.
Result zephyn_command(const std::string& line) {
    std::string command = line + " 2>&1";
    Result r;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    // Reads to the end of the output before pclose, so the program can't block on a full pipe
    // while this side waits for it to exit. Appending by length keeps any zero bytes.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

Result zephyn(const std::string& args) { return zephyn_command(std::string(ZEPHYN_EXE) + " " + args); }

// zephyn(args), ended after `seconds` (status 124 then).
Result zephyn_within(int seconds, const std::string& args) {
    // timeout passes on the status of a program that ends by itself. A test that expects 1
    // therefore fails on 124 when the limit is reached, instead of hanging the whole run.
    return zephyn_command("timeout " + std::to_string(seconds) + " " + std::string(ZEPHYN_EXE) + " " + args);
}

// Gives each test a new directory of its own and removes it with everything in it afterwards, so
// scripts of the same name in different tests can't meet.
class ScriptDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so it needs a writable, named string
        // rather than a temporary.
        std::string pattern = (fs::temp_directory_path() / "zephyn-cli-test-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The stream is a temporary that closes at the end of its statement, so the file is complete
    // before a command reads it. Writing a name again replaces the old content, which the tests
    // that loop over cases rely on.
    std::string write(const std::string& name, const std::string& text) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    fs::path dir_;
};

// Compares the whole output, so a usage error must print its message and the hint and nothing
// else. No case creates x.lua: the arguments have to be refused before a missing script could be
// reported with another message.
TEST(CommandLine, RejectsBadArgumentsWithStatus2) {
    struct Case {
        const char* args;
        const char* message;
    };
    // The --set cases each break KEY.SUB=VALUE differently: no dot or value, no key at all, an
    // empty part between two dots, and a key that begins with a digit. A value can be missing in
    // three ways: the line ends after the option, nothing follows the equals sign, or the argument
    // is empty.
    const std::vector<Case> cases = {
        {"", "zephyn: no command given\nTry 'zephyn --help'.\n"},
        {"frobnicate", "zephyn: unknown command 'frobnicate'\nTry 'zephyn --help'.\n"},
        {"run", "zephyn: run needs a script\nTry 'zephyn --help'.\n"},
        {"run --platform linux x.lua", "zephyn: --platform must be win or mac, not 'linux'\nTry 'zephyn --help'.\n"},
        {"run --colour x.lua", "zephyn: unknown option --colour\nTry 'zephyn --help'.\n"},
        {"run --config", "zephyn: option --config needs a value\nTry 'zephyn --help'.\n"},
        {"run --set KillSwitch x.lua", "zephyn: --set needs KEY.SUB=VALUE, not 'KillSwitch'\nTry 'zephyn --help'.\n"},
        {"run --set =1 x.lua", "zephyn: --set needs KEY.SUB=VALUE, not '=1'\nTry 'zephyn --help'.\n"},
        {"run --set Plugins..x=1 x.lua", "zephyn: --set needs KEY.SUB=VALUE, not 'Plugins..x=1'\nTry 'zephyn --help'.\n"},
        {"run --set 1x.y=1 x.lua", "zephyn: --set needs KEY.SUB=VALUE, not '1x.y=1'\nTry 'zephyn --help'.\n"},
        {"run --sdk= x.lua", "zephyn: option --sdk needs a value\nTry 'zephyn --help'.\n"},
        {"run --profile= x.lua", "zephyn: option --profile needs a value\nTry 'zephyn --help'.\n"},
        {"run --log-file= x.lua", "zephyn: option --log-file needs a value\nTry 'zephyn --help'.\n"},
        {"run --plugins '' x.lua", "zephyn: option --plugins needs a value\nTry 'zephyn --help'.\n"},
        {"test", "zephyn: test needs spec files\nTry 'zephyn --help'.\n"},
        {"test --profile p x_spec.lua",
         "zephyn: test gives every case a fresh profile; --profile is for run and plugins\nTry 'zephyn --help'.\n"},
        {"inspect", "zephyn: inspect needs exactly one library\nTry 'zephyn --help'.\n"},
    };
    for (const Case& c : cases) {
        Result r = zephyn(c.args);
        EXPECT_EQ(2, r.status) << c.args;
        EXPECT_EQ(c.message, r.output) << c.args;
    }
}

TEST(CommandLine, PrintsHelp) {
    Result r = zephyn("--help");
    EXPECT_EQ(0, r.status);
    // A position of 0 means the output begins with this line; the rest of the help can change
    // without breaking the test.
    EXPECT_EQ(0u, r.output.find("usage: zephyn run [options] SCRIPT.lua [args...]\n"));
}

TEST_F(ScriptDir, RunGivesTheScriptItsArgumentsAndTheToolkit) {
    std::string script = write("args.lua",
                               "print(arg[0]:match('args%.lua$'), select('#', ...), arg[1], arg[2], MAC_ENV)\n"
                               "print(zephyn.require('JSON20100507').VERSION)\n");
    // Options before the script belong to zephyn and those after it to the script. So --platform
    // mac shows up as MAC_ENV being true, while --two arrives untouched as arg[2] and the argument
    // count is 2.
    Result r = zephyn("run --platform mac --sdk " + std::string(ZEPHYN_TEST_DLL) + " " + script +
                      " one --two");
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ("args.lua\t2\tone\t--two\ttrue\n20100507.1\n", r.output);
}

TEST_F(ScriptDir, RunFailsWithTheMessageAndTraceback) {
    std::string script = write("fails.lua", "local function inner() error('boom') end\ninner()\n");
    Result r = zephyn("run " + script);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.output.find("zephyn: " + script + ":1: boom\nstack traceback:\n")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(":2: in main chunk")) << r.output;
}

// An error value can be a table or nil. A __tostring result or a message field supplies the text
// where there is one; otherwise the type is named. Each case must still give a traceback.
TEST_F(ScriptDir, RunDescribesAnErrorValueThatIsNotText) {
    struct Case {
        const char* raise;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"error({})", "zephyn: (error object is a table value)\nstack traceback:\n"},
        {"error()", "zephyn: (error object is a nil value)\nstack traceback:\n"},
        {"error({ message = 'from a table' })", "zephyn: from a table\nstack traceback:\n"},
        {"error(setmetatable({}, { __tostring = function() return 'shown' end }))",
         "zephyn: shown\nstack traceback:\n"},
    };
    for (const Case& c : cases) {
        std::string script = write("raises.lua", std::string("local function inner() ") + c.raise + " end\ninner()\n");
        Result r = zephyn("run " + script);
        EXPECT_EQ(1, r.status) << c.raise;
        EXPECT_EQ(0u, r.output.find(c.message)) << c.raise << "\n" << r.output;
        EXPECT_NE(std::string::npos, r.output.find(":2: in main chunk")) << c.raise << "\n" << r.output;
    }
}

TEST_F(ScriptDir, RunWaitsForTasksButNotForTimers) {
    // The task is still asleep when the main chunk ends, so "task done" appears only if the
    // program waits for it. If timers counted too, the run would last an hour and print "timer" as
    // well.
    std::string script = write("tasks.lua",
                               "local loop = import 'VoEventLoop'\n"
                               "loop.afterDelay(3600, function() print('timer') end)\n"
                               "import('ZpFunctionContext').postAsyncTaskWithContext('t', function()\n"
                               "  loop.sleep(0.05)\n"
                               "  print('task done')\n"
                               "end)\n"
                               "print('script done')\n");
    Result r = zephyn("run " + script);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ("script done\ntask done\n", r.output);
}

// Whatever part of the script fails, the others still run, the error is
// reported and the status is 1.
TEST_F(ScriptDir, RunFailsWhenATaskOrATimerCallbackFails) {
    struct Case {
        const char* what;
        const char* failing;
    };
    const std::vector<Case> cases = {
        {"a task", "import('ZpFunctionContext').postAsyncTaskWithContext('doomed', function()\n"
                   "  error('task boom')\n"
                   "end)\n"},
        {"a timer callback", "import('VoEventLoop').afterDelay(0, function() error('timer boom') end)\n"},
    };
    for (const Case& c : cases) {
        // The failing part comes first, so an error that stopped the scheduler would lose "fine
        // ran". The sleep of the second task also keeps the program running long enough for the
        // timer with delay 0 to fire, since timers alone don't hold it open.
        std::string script = write("fails.lua", std::string(c.failing) +
                                   "import('ZpFunctionContext').postAsyncTaskWithContext('fine', function()\n"
                                   "  import('VoEventLoop').sleep(0.01)\n"
                                   "  print('fine ran')\n"
                                   "end)\n");
        Result r = zephyn("run " + script);
        EXPECT_EQ(1, r.status) << c.what << "\n" << r.output;
        EXPECT_NE(std::string::npos, r.output.find("fine ran\n")) << c.what << "\n" << r.output;
        // The leading blank lets one check match both "task boom" and "timer boom".
        EXPECT_NE(std::string::npos, r.output.find(" boom")) << c.what << "\n" << r.output;
    }
}

TEST_F(ScriptDir, RunTakesTheToolkitFromTheLibraryUnlessToldToUseItsSources) {
    // debug.getinfo with 'S' tells which chunk defined the function. Lua marks a chunk that came
    // from a file with @ before its name, so the printed source shows where the toolkit was loaded
    // from.
    std::string script = write("source.lua", "print(debug.getinfo(import('ZpTasks').execute, 'S').source)\n");
    struct Case {
        std::string options;
        const char* source;
    };
    const std::vector<Case> cases = {
        {"--sdk " + std::string(ZEPHYN_TEST_DLL), "=?\n"},  // stripped chunks name no source
        {"--sdk " + std::string(ZEPHYN_TEST_DLL) + " --toolkit-source " + ZEPHYN_SOURCE_DIR,
         "@modules/sdk/ZpTasks.lua\n"},
    };
    for (const Case& c : cases) {
        Result r = zephyn("run " + c.options + " " + script);
        EXPECT_EQ(0, r.status) << c.options << "\n" << r.output;
        EXPECT_EQ(c.source, r.output) << c.options;
    }
}

TEST(CommandLine, PluginsListsEverySamplePluginWithItsStatus) {
    // The folder holds a broken and an incompatible plugin on purpose, yet the status must be 0:
    // listing them is a success. The status column is 12 characters wide plus a blank, so "ok" is
    // followed by 11 blanks and "incompatible" by one.
    Result r = zephyn(std::string("plugins --sdk ") + ZEPHYN_TEST_DLL + " --plugins " +
                      ZEPHYN_SOURCE_DIR "/examples/plugins");
    EXPECT_EQ(0, r.status) << r.output;
    for (const char* expected : {
             "broken       ",
             "ok           Hello (com.zephyn.examples.hello) 1.2.0 (build 17)\n",
             "incompatible Incompatible (com.zephyn.examples.incompatible) 3.0.1\n",
             "warnings     Warnings (com.zephyn.examples.warnings) 0.9.0\n",
             "               Info.lua: unknown key 'ZpPluginInfoURL'\n",
         })
        EXPECT_NE(std::string::npos, r.output.find(expected)) << expected << "\n" << r.output;
}

TEST(CommandLine, InspectShowsWhatTheLibraryCarries) {
    Result r = zephyn(std::string("inspect ") + ZEPHYN_TEST_DLL);
    EXPECT_EQ(0, r.status) << r.output;
    // Takes a sample from each part of the report instead of comparing it whole. An entry that
    // ends in a blank leaves the rest of its line unchecked. With ordinal base 1 and 24 functions,
    // the first and last exports are numbers 1 and 24.
    for (const char* expected : {
             "  VoToolkitIdentifier = com.tavix.vo.sdk\n",
             "  VERSION = major=7 minor=0 revision=1 build=1142117\n",
             "    ZpTasks = ZpTasks.lua\n",
             "Exports (ZephynSDK.dll, ordinal base 1, 24 functions):\n",
             "     1  ZpLua_LUA_RELEASE ",
             "    24  ZpLua_tostring ",
             "  VoKernel.dll (17 functions)\n",
             "  LUA    INFO.LUA ",
             "  PNG    PIM_GREENLIGHT~2X.PNG ",
             "  FileVersion     7.0.1.10\n",
             "    FileVersion = 7.0.1 (Build 1142117)\n",
             "  Translation 0x0409 0x04B0\n",
         })
        EXPECT_NE(std::string::npos, r.output.find(expected)) << expected;
}

// Only a regular file of at most 64 MiB is read; a device or a FIFO would
// never end (the command is bounded by `timeout` all the same).
TEST_F(ScriptDir, InspectReadsOnlyARegularFileOfBoundedSize) {
    fs::path fifo = dir_ / "pipe.dll";
    // Opening a FIFO for reading normally blocks until a writer appears, and here none does, so
    // the kind of file has to be checked before it is opened that way.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    fs::path big = dir_ / "big.dll";
    { std::ofstream(big) << "MZ"; }
    // 64 << 20 is 67108864, so this is one byte over the limit, the smallest size that must be
    // refused. The stream above is closed by its own block first, so its bytes are on disk before
    // the file grows.
    fs::resize_file(big, (64u << 20) + 1);  // sparse
    struct Case {
        std::string path, message;
    };
    const std::vector<Case> cases = {
        {"/dev/zero", "zephyn: /dev/zero: not a regular file\n"},
        {fifo.string(), "zephyn: " + fifo.string() + ": not a regular file\n"},
        {dir_.string(), "zephyn: " + dir_.string() + ": not a regular file\n"},
        {big.string(), "zephyn: " + big.string() + ": 67108865 bytes, more than the 67108864 (64 MiB) a library may have\n"},
    };
    for (const Case& c : cases) {
        Result r = zephyn_within(10, "inspect " + c.path);
        EXPECT_EQ(1, r.status) << c.path;
        EXPECT_EQ(c.message, r.output) << c.path;
    }
}

TEST_F(ScriptDir, InspectNamesABrokenFile) {
    // Two bytes are far too short for a library. The test asks for the file's name at the start of
    // the message and leaves the reader's wording open.
    std::string file = write("short.dll", "MZ");
    Result r = zephyn("inspect " + file);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.output.find("zephyn: " + file)) << r.output;
}

}  // namespace
