// The zephyn command line, run as a program: exit statuses, usage errors,
// `run`, `plugins` and `inspect`.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "runtime/profile.h"

namespace {

namespace fs = std::filesystem;

// The per-user folders of every zephyn this program starts: its own, so
// that no test reads or writes the profile of the person running them.
class UserDirs : public ::testing::Environment {
public:
    // GoogleTest calls this once, before the first test. The variables go into this process's own
    // environment, so the programs it starts inherit them, and a test that calls getenv sees the
    // same values.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zephyn-cli-home-XXXXXX").string();
        // mkdtemp writes the folder's real name over the six X's in place, so it needs the
        // writable buffer of a non-const string. It returns a pointer into that buffer, and dir_
        // keeps a copy of the text.
        dir_ = mkdtemp(pattern.data());
        // The last argument, 1, replaces a value that the shell has already exported. With 0 a
        // developer's own XDG_STATE_HOME would stay in force and the tests would work on the real
        // profile.
        setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    }
    // Runs once, after the last test, so whatever the started programs left under the three
    // folders lives as long as the whole run and is shared by its tests.
    void TearDown() override { fs::remove_all(dir_); }

private:
    fs::path dir_;
};
// The environment has to be registered before RUN_ALL_TESTS, and the initialiser of a
// namespace-scope constant runs before main. GoogleTest owns the object and deletes it, so it must
// not be deleted here.
const ::testing::Environment* const user_dirs = ::testing::AddGlobalTestEnvironment(new UserDirs);

using Result = zephyn::test::CommandResult;
using zephyn::test::run_command;

// The arguments are pasted in as shell text, without quoting. That lets a case pass an empty
// argument as '', but a path with a space in it would split into two arguments.
Result zephyn(const std::string& args) {
    return run_command(std::string(ZEPHYN_EXE) + " " + args);
}

// zephyn(args), ended after `seconds` (status 124 then).
Result zephyn_within(int seconds, const std::string& args) {
    // When the program ends in time, timeout hands on its exit status, so callers can compare the
    // status just as they do with zephyn().
    return run_command("timeout " + std::to_string(seconds) + " " + std::string(ZEPHYN_EXE) + " " +
                       args);
}

// GoogleTest builds a new fixture object for each TEST_F, so each test gets a folder of its own
// and file names such as fails.lua can be used in several tests without clashing.
class ScriptDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zephyn-cli-test-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
    }
    // Runs after a failed ASSERT too, so a test that stops early still leaves no folder behind.
    void TearDown() override { fs::remove_all(dir_); }
    // Returns the full path as text, ready to be put into a command line. The name may lead into a
    // subfolder, but that folder must exist already, because opening an ofstream creates no
    // folders. Writing the same name again replaces the file, which the tests that loop over cases
    // rely on.
    std::string write(const std::string& name, const std::string& text) {
        fs::path p = dir_ / name;
        // The stream is a temporary that is destroyed at the end of this statement, which flushes
        // and closes the file before a program is started to read it.
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    fs::path dir_;
};

// Each line with its status and the start of what it prints (all of it
// where `whole`); `also` must appear somewhere in the output.
TEST(CommandLine, GivesEachLineItsStatusAndText) {
    // For usage errors the whole output is compared, so an extra line would fail the case. Help
    // and version texts are pinned by their start and one later piece, which leaves the rest free
    // to change.
    struct Case {
        std::string args;
        int status;
        std::string text;
        bool whole;
        std::string also;
    };
    // A usage error points at the help of the command it is about.
    auto hint = [](const std::string& command) {
        // hint("run") gives "Try 'zephyn run --help'." and hint("") gives "Try 'zephyn --help'.";
        // the condition avoids a double space when there is no command. The leading newline ends
        // the line of the error itself.
        return "\nTry 'zephyn " + command + (command.empty() ? "" : " ") + "--help'.\n";
    };
    // A path that surely exists but is no folder, for the cases that tell "not a folder" from "no
    // such folder".
    const std::string readme = ZEPHYN_SOURCE_DIR "/README.md";
    const std::vector<Case> cases = {
        {"", 2, "zephyn: no command given" + hint(""), true, ""},
        {"frobnicate", 2, "zephyn: unknown command 'frobnicate'" + hint(""), true, ""},
        {"run", 2, "zephyn: run needs a script" + hint("run"), true, ""},
        {"run --platform linux x.lua", 2,
         "zephyn: --platform must be win or mac, not 'linux'" + hint("run"), true, ""},
        {"run --colour x.lua", 2, "zephyn: unknown option --colour" + hint("run"), true, ""},
        {"run --config", 2, "zephyn: option --config needs a value" + hint("run"), true, ""},
        {"run --set KillSwitch x.lua", 2,
         "zephyn: --set needs KEY.SUB=VALUE, not 'KillSwitch'" + hint("run"), true, ""},
        {"run --set =1 x.lua", 2, "zephyn: --set needs KEY.SUB=VALUE, not '=1'" + hint("run"), true, ""},
        {"run --set Plugins..x=1 x.lua", 2,
         "zephyn: --set needs KEY.SUB=VALUE, not 'Plugins..x=1'" + hint("run"), true, ""},
        {"run --set 1x.y=1 x.lua", 2, "zephyn: --set needs KEY.SUB=VALUE, not '1x.y=1'" + hint("run"),
         true, ""},
        {"run --sdk= x.lua", 2, "zephyn: option --sdk needs a value" + hint("run"), true, ""},
        {"run --profile= x.lua", 2, "zephyn: option --profile needs a value" + hint("run"), true, ""},
        {"run --log-file= x.lua", 2, "zephyn: option --log-file needs a value" + hint("run"), true, ""},
        {"run --plugins '' x.lua", 2, "zephyn: option --plugins needs a value" + hint("run"), true, ""},
        {"run --open x.lua", 2, "zephyn: run does not take --open" + hint("run"), true, ""},
        {"run --profile p --temporary-profile x.lua", 2,
         "zephyn: --profile and --temporary-profile exclude each other" + hint("run"), true, ""},
        {"test", 2, "zephyn: test needs spec files" + hint("test"), true, ""},
        {"test --profile p x_spec.lua", 2, "zephyn: test does not take --profile" + hint("test"), true, ""},
        {"inspect", 2, "zephyn: inspect needs exactly one library" + hint("inspect"), true, ""},
        {"inspect a.dll b.dll", 2,
         "zephyn: inspect takes one argument, not 'a.dll' and 'b.dll'" + hint("inspect"), true,
         ""},
        {"plugins --colour", 2, "zephyn: unknown option --colour" + hint("plugins"), true, ""},
        {"plugins extra", 2, "zephyn: plugins takes no arguments, not 'extra'" + hint("plugins"), true, ""},
        {"plugin-manager --open=yes", 2, "zephyn: option --open takes no value" + hint("plugin-manager"), true, ""},
        {"plugins --plugins no/such/folder", 2,
         "zephyn: --plugins no/such/folder: no such folder" + hint("plugins"), true, ""},
        {"plugin-manager --plugins no/such/folder", 2,
         "zephyn: --plugins no/such/folder: no such folder" + hint("plugin-manager"), true, ""},
        {"plugins --plugins " + readme, 2, "zephyn: --plugins " + readme + ": not a folder" + hint("plugins"),
         true, ""},
        {"plugin-manager --plugins=" + readme, 2,
         "zephyn: --plugins " + readme + ": not a folder" + hint("plugin-manager"), true, ""},
        {"--help", 0, "usage: zephyn run [options] SCRIPT.lua [args...]\n", false,
         "  --temporary-profile "},
        {"--version", 0, "zephyn 7.0.1\nToolkit: ", false, "    ProductVersion = 7.0.1\n"},
        {"plugins --help", 0, "usage: zephyn plugins [options]\n\nlists the plug-ins", false,
         "  --profile DIR "},
        {"plugin-manager --help", 0, "usage: zephyn plugin-manager [options]\n", false,
         "  --open "},
        {"run --help", 0, "usage: zephyn run [options] SCRIPT.lua [args...]\n", false,
         "  --sdk DLL "},
        {"test --help", 0, "usage: zephyn test [options] FILES...\n", false,
         "  --toolkit-source DIR "},
        {"inspect --help", 0, "usage: zephyn inspect DLL\n", false, "  --help "},
    };
    // The checks are EXPECT and not ASSERT, so one wrong line does not hide the results of the
    // lines after it.
    for (const Case& c : cases) {
        Result r = zephyn(c.args);
        EXPECT_EQ(c.status, r.status) << c.args << "\n" << r.output;
        // Comparing find with 0 asks whether the output starts with the text: text found further
        // on gives a larger position, and missing text gives npos.
        if (c.whole) EXPECT_EQ(c.text, r.output) << c.args;
        else EXPECT_EQ(0u, r.output.find(c.text)) << c.args << "\n" << r.output;
        // An empty `also` is found at position 0 of every string, so cases that leave it empty
        // pass this check.
        EXPECT_NE(std::string::npos, r.output.find(c.also)) << c.args << ": " << c.also << "\n"
                                                            << r.output;
    }
    // A command's usage lists only the options it takes.
    EXPECT_EQ(std::string::npos, zephyn("run --help").output.find("--open"));
    // The counterpart of the table's "test does not take --profile" case: an option that a command
    // refuses must not appear in its help either.
    EXPECT_EQ(std::string::npos, zephyn("test --help").output.find("--profile"));
}

// What follows the script's name belongs to the script. "--two" therefore arrives as arg[2] and is
// not refused as an unknown option, while --platform and --sdk, which stand before the name, are
// read by zephyn.
TEST_F(ScriptDir, RunGivesTheScriptItsArgumentsAndTheToolkit) {
    std::string script =
        write("args.lua",
              "print(arg[0]:match('args%.lua$'), select('#', ...), arg[1], arg[2], MAC_ENV)\n"
              "print(zephyn.require('JSON20100507').VERSION)\n");
    Result r = zephyn("run --platform mac --sdk " + std::string(ZEPHYN_TEST_DLL) + " " + script +
                      " one --two");
    EXPECT_EQ(0, r.status) << r.output;
    // Lua's print puts tabs between its values. The 2 is select('#', ...), the count of "one" and
    // "--two", and the final true is MAC_ENV, set because of --platform mac.
    EXPECT_EQ("args.lua\t2\tone\t--two\ttrue\n20100507.1\n", r.output);
}

TEST_F(ScriptDir, RunFailsWithTheMessageAndTraceback) {
    std::string script = write("fails.lua", "local function inner() error('boom') end\ninner()\n");
    Result r = zephyn("run " + script);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.output.find("zephyn: " + script + ":1: boom\nstack traceback:\n")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(":2: in main chunk")) << r.output;
}

TEST_F(ScriptDir, RunDescribesAnErrorValueThatIsNotText) {
    struct Case {
        const char* raise;
        const char* message;
    };
    // Lua's error puts "file:line:" in front of string messages only, so none of these expected
    // texts has a position. A table is described by its message field or its __tostring where it
    // has one, and otherwise by its type.
    const std::vector<Case> cases = {
        {"error({})", "zephyn: (error object is a table value)\nstack traceback:\n"},
        {"error()", "zephyn: (error object is a nil value)\nstack traceback:\n"},
        {"error({ message = 'from a table' })", "zephyn: from a table\nstack traceback:\n"},
        {"error(setmetatable({}, { __tostring = function() return 'shown' end }))",
         "zephyn: shown\nstack traceback:\n"},
    };
    for (const Case& c : cases) {
        // The same two-line shape as in the test above, so that ":2: in main chunk" shows the
        // traceback is kept for values that are not strings too.
        std::string script = write(
            "raises.lua", std::string("local function inner() ") + c.raise + " end\ninner()\n");
        Result r = zephyn("run " + script);
        EXPECT_EQ(1, r.status) << c.raise;
        EXPECT_EQ(0u, r.output.find(c.message)) << c.raise << "\n" << r.output;
        EXPECT_NE(std::string::npos, r.output.find(":2: in main chunk")) << c.raise << "\n"
                                                                         << r.output;
    }
}

TEST_F(ScriptDir, RunWaitsForTasksButNotForTimers) {
    // The task sleeps so that it is still unfinished when the script's last line prints. The timer
    // is set an hour ahead: waiting for it would hold the test up for that long.
    std::string script =
        write("tasks.lua",
              "local loop = import 'VoEventLoop'\n"
              "loop.afterDelay(3600, function() print('timer') end)\n"
              "import('ZpFunctionContext').postAsyncTaskWithContext('t', function()\n"
              "  loop.sleep(0.05)\n"
              "  print('task done')\n"
              "end)\n"
              "print('script done')\n");
    Result r = zephyn("run " + script);
    EXPECT_EQ(0, r.status) << r.output;
    // The exact comparison covers both halves: "task done" shows that the task was waited for, and
    // the absence of "timer" shows that the pending timer was dropped.
    EXPECT_EQ("script done\ntask done\n", r.output);
}

// Whatever part of the script fails, the others still run, the error is
// reported and the status is 1.
TEST_F(ScriptDir, RunFailsWhenATaskOrATimerCallbackFails) {
    // `failing` is the piece of script put in front of a healthy task, and `what` names the case
    // in a failure's output.
    struct Case {
        const char* what;
        const char* failing;
    };
    const std::vector<Case> cases = {
        {"a task",
         "import('ZpFunctionContext').postAsyncTaskWithContext('doomed', function()\n"
         "  error('task boom')\n"
         "end)\n"},
        {"a timer callback",
         "import('VoEventLoop').afterDelay(0, function() error('timer boom') end)\n"},
    };
    for (const Case& c : cases) {
        // The healthy task is posted after the failing part and sleeps before it prints, so it
        // needs further turns of the event loop. If the first error ended the program, "fine ran"
        // would be missing.
        std::string script =
            write("fails.lua",
                  std::string(c.failing) +
                      "import('ZpFunctionContext').postAsyncTaskWithContext('fine', function()\n"
                      "  import('VoEventLoop').sleep(0.01)\n"
                      "  print('fine ran')\n"
                      "end)\n");
        Result r = zephyn("run " + script);
        EXPECT_EQ(1, r.status) << c.what << "\n" << r.output;
        EXPECT_NE(std::string::npos, r.output.find("fine ran\n")) << c.what << "\n" << r.output;
        // The leading space lets one search match both "task boom" and "timer boom".
        EXPECT_NE(std::string::npos, r.output.find(" boom")) << c.what << "\n" << r.output;
    }
}

TEST_F(ScriptDir, RunTakesTheToolkitFromTheLibraryUnlessToldToUseItsSources) {
    // The script prints where Lua says the function ZpTasks.execute was compiled from. A source
    // that begins with "@" names a file, and one that begins with "=" is a literal label.
    std::string script =
        write("source.lua", "print(debug.getinfo(import('ZpTasks').execute, 'S').source)\n");
    struct Case {
        std::string options;
        const char* source;
    };
    // The second case gives both --sdk and --toolkit-source, so it also shows that the source
    // folder wins over the library's own copy of the module.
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

// With the kill switch's first pass to run first, the listing waits for the
// pass, not for a command line that a plug-in's init script started (the
// bound is far below the command's minute).
TEST_F(ScriptDir, PluginsListWithoutWaitingForAPluginsCommandLine) {
    // The folder has to be made first, since write() does not create the folders on its path.
    fs::create_directories(dir_ / "plugins" / "Slow.zpplugin");
    write("plugins/Slow.zpplugin/Info.lua",
          "return { ZpPluginIdentifier = 'com.example.slow', ZpPluginName = 'Slow', ZpSdkVersion = 7.0,\n"
          "  VERSION = { major = 1, minor = 0, revision = 0 }, ZpInitPlugin = 'Init.lua' }\n");
    write("plugins/Slow.zpplugin/Init.lua",
          "local ZpTasks = import 'ZpTasks'\n"
          "ZpTasks.startAsyncTask(function() ZpTasks.execute('sleep 60') end, 'slow')\n");
    // A plug-in of the service table, whose status the pass asks for.
    fs::copy(ZEPHYN_SOURCE_DIR "/examples/plugins/Tether.zpplugin", dir_ / "plugins" / "Tether.zpplugin",
             fs::copy_options::recursive);
    // The status service's address is a loopback port where no server is expected to listen, so
    // the pass should fail quickly and without leaving the machine. The temporary profile starts
    // with no stored answers from earlier runs.
    Result r = zephyn_within(30, std::string("plugins --platform mac --temporary-profile --sdk ") +
                                     ZEPHYN_TEST_DLL + " --plugins " + (dir_ / "plugins").string() +
                                     " --set KillSwitch.ServerAddress=http://127.0.0.1:9/");
    // If the listing waited for the plug-in's `sleep 60`, timeout would end it after 30 seconds
    // and the status would be 124.
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("ok           Slow (com.example.slow) 1.0.0\n"))
        << r.output;
    // This message shows that the pass really ran and was waited for; without it the listing could
    // pass by skipping the service altogether.
    EXPECT_NE(std::string::npos, r.output.find("could not reach the plug-in status service")) << r.output;
}

TEST(CommandLine, PluginsListsEverySamplePluginWithItsStatus) {
    // No profile is named, so this reads the per-user one under the folders set by UserDirs. Hello
    // must not be disabled there to be listed as ok, which is why the test that disables it uses a
    // profile of its own.
    Result r = zephyn(std::string("plugins --sdk ") + ZEPHYN_TEST_DLL + " --plugins " +
                      ZEPHYN_SOURCE_DIR "/examples/plugins");
    EXPECT_EQ(0, r.status) << r.output;
    // Each text is searched for anywhere in the listing, so neither the order of the plug-ins nor
    // further ones in the folder matter. The padding after each status is part of the check.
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
    // These values describe one particular test library. The counts, ordinals and build number
    // must be changed together with that DLL, while the text after an export's or resource's name
    // is left open by ending at a space.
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
    // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
    // here does. The program has to look at the file's type before it opens it.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    fs::path big = dir_ / "big.dll";
    { std::ofstream(big) << "MZ"; }
    // 64u << 20 is 67108864, so with 1 added the file is 67108865 bytes long, the smallest size
    // that must be refused. A size of exactly 64 MiB would be within the limit.
    fs::resize_file(big, (64u << 20) + 1);  // sparse
    struct Case {
        std::string path, message;
    };
    const std::vector<Case> cases = {
        {"/dev/zero", "zephyn: /dev/zero: not a regular file\n"},
        {fifo.string(), "zephyn: " + fifo.string() + ": not a regular file\n"},
        {dir_.string(), "zephyn: " + dir_.string() + ": not a regular file\n"},
        {big.string(),
         "zephyn: " + big.string() +
             ": 67108865 bytes, more than the 67108864 (64 MiB) a library may have\n"},
    };
    for (const Case& c : cases) {
        // A read that never ends would be stopped after 10 seconds with status 124, which fails
        // the comparison with 1 where the test would otherwise hang.
        Result r = zephyn_within(10, "inspect " + c.path);
        EXPECT_EQ(1, r.status) << c.path;
        EXPECT_EQ(c.message, r.output) << c.path;
    }
}

TEST_F(ScriptDir, InspectNamesABrokenFile) {
    // Two bytes pass the checks for a regular file and for size, so the failure has to come from
    // reading the contents, which stop right after the "MZ" signature.
    std::string file = write("short.dll", "MZ");
    Result r = zephyn("inspect " + file);
    EXPECT_EQ(1, r.status);
    // Only the start is pinned: the file must be named, but the description of what is broken may
    // be reworded.
    EXPECT_EQ(0u, r.output.find("zephyn: " + file)) << r.output;
}

// A profile whose lock another process holds (here this test, as a
// plug-in manager would): every command that would write it refuses with
// status 3 and names it and its writer; plugins reads it alongside.
TEST_F(ScriptDir, AProfileInUseIsReadButNeverWrittenBesideItsWriter) {
    const std::string profile = (dir_ / "profile").string();
    const std::string examples = ZEPHYN_SOURCE_DIR "/examples/plugins";
    std::string script = write("disable.lua",
                               "(import 'VoPreferences').user.VoSdkPluginLoader_disabledPlugins = "
                               "{ ['com.zephyn.examples.hello'] = true }\n");
    // This must run before the lock is taken, since `run` is refused afterwards. It stores the
    // disabled plug-in that the listing below has to find, so the test stops here if it fails.
    ASSERT_EQ(0, zephyn("run --profile " + profile + " " + script).status);

    std::string holder;
    // The lock is held by the test process itself, under the name of the command it stands in for.
    // The programs started below are other processes and meet it as a real writer's lock.
    auto lock = zephyn::ProfileLock::try_lock(profile, "plugin-manager", holder);
    ASSERT_TRUE(lock);
    // getpid() is the test's own process, the one that holds the lock, and not that of the zephyn
    // being run.
    const std::string writer = "zephyn plugin-manager (process " + std::to_string(getpid()) + ")";
    // The advice depends on which command holds the lock: a plugin-manager is to be closed with
    // Done, while for a holder named "run" the per-user profile test below expects "Let that
    // command end first".
    const std::string refusal =
        "zephyn: the profile " + profile + " is in use: " + writer +
        " writes it. Its Plug-in Manager is open at the address that command printed; "
        "press Done there first, or choose another profile with --profile DIR or "
        "--temporary-profile\n";
    struct Case {
        std::string args;
        int status;
        std::string text;
    };
    const std::vector<Case> refused = {
        {"run --profile " + profile + " " + script, 3, refusal},
        {"plugin-manager --profile " + profile, 3, refusal},
    };
    for (const Case& c : refused) {
        Result r = zephyn(c.args);
        EXPECT_EQ(c.status, r.status) << c.args << "\n" << r.output;
        EXPECT_EQ(c.text, r.output) << c.args;
    }
    Result listing = zephyn("plugins --profile " + profile + " --plugins " + examples);
    EXPECT_EQ(0, listing.status) << listing.output;
    EXPECT_EQ(
        0u, listing.output.find("Profile: " + profile + " (read only: " + writer + " writes it)\n"))
        << listing.output;
    // Hello shows as disabled only if the preference saved before the lock was taken has been
    // read, so this proves that the profile is read and not just skipped.
    EXPECT_NE(std::string::npos,
              listing.output.find("disabled     Hello (com.zephyn.examples.hello)"))
        << listing.output;
    // The kill switch's pass would store the service's answers.
    Result checked = zephyn("plugins --profile " + profile +
                            " --set KillSwitch.ServerAddress=http://127.0.0.1:9/");
    // Leaving the pass to the writer is not an error: the status stays 0, and the notice comes
    // before the usual "Profile:" line.
    EXPECT_EQ(0, checked.status) << checked.output;
    EXPECT_EQ(0u, checked.output.find("zephyn: the kill switch's first pass is left to " + writer +
                                      ", which writes the profile\nProfile: "))
        << checked.output;

    // Releasing the lock and repeating the refused command shows that the lock alone caused the
    // refusal and that the refused runs left nothing behind that blocks the next one.
    lock.reset();
    Result after = zephyn("run --profile " + profile + " " + script);
    EXPECT_EQ(0, after.status) << after.output;
}

// plugins and plugin-manager keep the per-user profile under
// $XDG_STATE_HOME; a held lock there refuses plugin-manager by its path.
TEST(CommandLine, PluginsUseThePerUserProfileUnlessToldOtherwise) {
    // UserDirs::SetUp set this variable in the test process, so the path built here is the one the
    // started programs work out for themselves.
    const std::string profile = std::string(std::getenv("XDG_STATE_HOME")) + "/zephyn/profile";
    Result r = zephyn("plugins");
    EXPECT_EQ(0, r.status) << r.output;
    // Takes the first line with its newline. If the output had no newline, npos + 1 would wrap to
    // 0 and give an empty string, so the comparison would fail and not throw.
    EXPECT_EQ("Profile: " + profile + "\n", r.output.substr(0, r.output.find('\n') + 1));
    EXPECT_EQ(0u, zephyn("plugins --temporary-profile").output.find("Profile: /"));
    EXPECT_NE(std::string::npos, zephyn("plugins --temporary-profile")
                                     .output.find(" (temporary: removed when zephyn ends)\n"));

    // Without a home, only a profile named on the command line will do.
    const std::string homeless =
        "env -u HOME -u XDG_STATE_HOME -u XDG_CONFIG_HOME " + std::string(ZEPHYN_EXE);
    // `env -u` removes the variables for this one command; the test process and the commands after
    // it keep theirs.
    Result lost = run_command(homeless + " plugins");
    EXPECT_EQ(1, lost.status);
    EXPECT_EQ(
        "zephyn: cannot find the per-user profile: neither XDG_STATE_HOME nor HOME is an absolute path "
        "(choose one with --profile DIR or --temporary-profile)\n",
        lost.output);
    EXPECT_EQ(0, run_command(homeless + " plugins --temporary-profile").status);

    std::string holder;
    // The same lock call as in the test above, but on the per-user path and with "run" as the
    // holder, which selects the other wording of the advice. The lock is held until this test
    // ends.
    auto lock = zephyn::ProfileLock::try_lock(profile, "run", holder);
    ASSERT_TRUE(lock);
    Result refused = zephyn("plugin-manager");
    EXPECT_EQ(3, refused.status) << refused.output;
    EXPECT_EQ(
        "zephyn: the profile " + profile + " is in use: zephyn run (process " +
            std::to_string(getpid()) +
            ") writes it. Let that command end first, or choose another profile with --profile DIR or "
            "--temporary-profile\n",
        refused.output);
}

// Returns the file's bytes unchanged, whitespace included. A file that cannot be opened gives an
// empty string and no error, so callers find out by a failed search or comparison.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// docs/host.md shows the options table as the program makes it.
TEST_F(ScriptDir, TheHostDocsShowTheTableOfOptions) {
    const fs::path made = dir_ / "options.md";
    ASSERT_EQ(0, zephyn("--generate markdown " + made.string()).status);
    const std::string docs = read_file(ZEPHYN_SOURCE_DIR "/docs/host.md");
    // `open` includes its newline, so the compared text begins with the table's first line.
    // `close` has none in front of it, so the newline that ends the table counts as part of the
    // text, as it does in the generated file.
    const std::string open = "<!-- options: zephyn --generate markdown -->\n",
                      close = "<!-- /options -->";
    std::size_t from = docs.find(open), to = docs.find(close);
    // Both markers must be found before the arithmetic below: adding to npos would wrap round to a
    // small number and compare some unrelated part of the document.
    ASSERT_NE(std::string::npos, from);
    ASSERT_NE(std::string::npos, to);
    from += open.size();
    EXPECT_EQ(read_file(made), docs.substr(from, to - from))
        << "run: build/host/zephyn --generate markdown FILE and put FILE into docs/host.md";
}

// docs/host.md shows the commands' synopses as zephyn --help gives them.
TEST(CommandLine, TheHostDocsShowTheSynopsesOfTheHelp) {
    std::string usage = zephyn("--help").output;
    // Keeps the text up to the first blank line; the + 1 retains the newline of the last synopsis.
    // For "a\n\nb" find gives 1, and substr(0, 2) is "a\n".
    usage = usage.substr(0, usage.find("\n\n") + 1);
    std::string synopses;
    std::istringstream lines(usage);
    // Seven characters is the length of "usage: ", and the lines after the first are expected to
    // be indented by as much, so each one is left starting at "zephyn". A line shorter than seven
    // characters would make substr throw.
    for (std::string line; std::getline(lines, line);) synopses += line.substr(7) + "\n";
    const std::string docs = read_file(ZEPHYN_SOURCE_DIR "/docs/host.md");
    const std::string open = "## Commands\n\n```sh\n";
    std::size_t from = docs.find(open);
    ASSERT_NE(std::string::npos, from);
    from += open.size();
    // The search for the closing fence starts at `from`, after the opening one, which would
    // otherwise be found first.
    EXPECT_EQ(synopses, docs.substr(from, docs.find("```", from) - from));
}

// The bash completion the build made offers the commands, the
// sub-commands, each command's own options, and the values of --platform.
TEST(CommandLine, BashCompletesCommandsOptionsAndValues) {
    // The path is taken from the executable's own folder, so the completion tested is the one made
    // by the same build.
    const std::string completion = fs::path(ZEPHYN_EXE).parent_path() / "zephyn.bash";
    ASSERT_TRUE(fs::exists(completion));
    struct Case {
        std::string words, expected;
    };
    // A trailing space asks for the next word, and no trailing space for the rest of the last one.
    // An empty expectation means that nothing is offered, as for "run --o", since --open is not an
    // option of run.
    const std::vector<Case> cases = {
        {"zephyn plu", "plugins plugin-manager"},
        {"zephyn --v", "--version"},
        {"zephyn plugin-manager --o", "--open"},
        {"zephyn run --o", ""},
        {"zephyn plugins --temp", "--temporary-profile"},
        {"zephyn test --pro", ""},
        {"zephyn run --platform ", "win mac"},
        {"zephyn killswitch ", "keygen publish simulate --help"},
        {"zephyn killswitch p", "publish"},
        {"zephyn killswitch publish --o", "--out"},
        {"zephyn killswitch keygen --sec", "--secret-key"},
        {"zephyn killswitch simulate --sig", "--signed"},
        {"zephyn killswitch simulate --start ", "day uniform"},
        {"zephyn killswitch simulate --plugins ", ""},
        {"zephyn new-plugin --pro", "--provider"},
        {"zephyn new-plugin --i", "--identifier"},
        {"zephyn help k", "killswitch"},
    };
    for (const Case& c : cases) {
        // Sets by hand the variables that bash fills in when Tab is pressed. "zephyn --v" gives
        // two words and COMP_CWORD 1; "zephyn run --platform " gets an extra empty word, so there
        // are four and COMP_CWORD is 3. The script is wrapped in single quotes below, so neither
        // it nor a case's words may contain one.
        std::string script =
            ". " + completion + "; COMP_WORDS=(" + c.words + (c.words.back() == ' ' ? "\"\"" : "") +
            "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _zephyn; echo \"${COMPREPLY[*]}\"";
        // bash is named explicitly because the script uses arrays, which a plain POSIX sh does not
        // have.
        Result r = run_command("bash -c '" + script + "'");
        EXPECT_EQ(0, r.status) << c.words << "\n" << r.output;
        // "${COMPREPLY[*]}" joins the offers with spaces, so their order is checked as well, and
        // no offers at all leave just the newline from echo.
        EXPECT_EQ(c.expected + "\n", r.output) << c.words;
    }
}

}  // namespace
