// zephyn new-plugin, run as a program: every combination of its parts
// gives a plug-in that loads as "ok" and a spec that passes as written;
// the refusals name what is wrong and write nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"

namespace {

namespace fs = std::filesystem;

using Result = zephyn::test::CommandResult;
using zephyn::test::run_command;

// Creates plug-in folders with `zephyn new-plugin` and then puts them to use: `zephyn plugins`
// must load them and `zephyn test` must pass their specs. Every test gets a new temporary folder,
// and the fixture's zephyn() runs the program inside it with the state and config folders there
// too, so the user's own profile plays no part. Paths go through quote before they reach the
// shell, while a test's arguments are left for the shell to split. As run_command joins stderr to
// stdout, the exact comparisons cover both.
std::string quote(const std::string& s) {
    std::string out = "'";
    // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote
    // and opens them again: a'b becomes 'a'\''b'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// GoogleTest makes a new fixture object for each test, so no test sees the folders another one
// wrote.
class NewPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp needs a writable string ending in six X's. It replaces them in place and creates
        // the folder, and dir_ copies the result before `pattern` goes away.
        std::string pattern = (fs::temp_directory_path() / "zephyn-new-plugin-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
    }
    void TearDown() override { fs::remove_all(dir_); }
    // zephyn ARGS, run in the temporary folder, with a per-user profile
    // of the folder's own.
    Result zephyn(const std::string& args) {
        // The && keeps zephyn from running in the wrong folder if cd fails. ZEPHYN_EXE is looked
        // up after the cd, so a relative path would be taken from dir_. The two variables hold for
        // this one command only.
        return run_command("cd " + quote(dir_.string()) +
                           " && XDG_STATE_HOME=" + quote((dir_ / "state").string()) +
                           " XDG_CONFIG_HOME=" + quote((dir_ / "config").string()) + " " +
                           ZEPHYN_EXE + " " + args);
    }
    // The line with which `zephyn plugins` names that profile.
    std::string profile_line() const {
        // Must agree with the XDG_STATE_HOME set in zephyn().
        return "Profile: " + (dir_ / "state" / "zephyn" / "profile").string() + "\n";
    }
    // Gives regular files only, as paths relative to `folder`; a folder shows only through the
    // files in it. The folder must exist, or the iterator throws.
    std::vector<std::string> files(const fs::path& folder) {
        std::vector<std::string> list;
        for (const auto& e : fs::recursive_directory_iterator(folder))
            if (e.is_regular_file()) list.push_back(fs::relative(e.path(), folder).string());
        // Directory order is unspecified, so a list compared with this one has to be sorted too.
        std::sort(list.begin(), list.end());
        return list;
    }
    fs::path dir_;
};

TEST_F(NewPlugin, EveryCombinationOfPartsLoadsAsOkAndItsSpecPasses) {
    const std::string sdk = std::string(" --sdk ") + ZEPHYN_TEST_DLL;
    // The three low bits of `parts` choose the options, so 0 to 7 covers each combination once.
    // For 5 (binary 101) the flags are --provider and --spec, the files are Info.lua,
    // PluginInfoProvider.lua and spec/combo5_spec.lua, and the spec has 2 cases.
    for (int parts = 0; parts < 8; ++parts) {
        bool provider = parts & 1, http = parts & 2, spec = parts & 4;
        std::string name = "Combo" + std::to_string(parts);
        std::string folder = "plugins" + std::to_string(parts) + "/" + name + ".zpplugin";
        // new-plugin does not make missing parent folders, as the last refusal case shows. One
        // parent per combination also keeps the listing below to a single plug-in.
        fs::create_directory(dir_ / ("plugins" + std::to_string(parts)));
        std::string flags = std::string(provider ? " --provider" : "") + (http ? " --http" : "") +
                            (spec ? " --spec" : "");
        // Adds the flags to any failure message in this round of the loop.
        SCOPED_TRACE("new-plugin" + flags);

        Result made = zephyn("new-plugin " + folder + flags);
        // The steps below need the written folder, so a failure here ends the whole test, later
        // combinations included.
        ASSERT_EQ(0, made.status) << made.output;
        // The default identifier is "com.example." and the folder's name in lower case, without
        // its ending.
        std::string id = "com.example.combo" + std::to_string(parts);
        std::vector<std::string> expected = {"Info.lua"};
        if (http) expected.push_back("HttpHandler.lua");
        if (provider) expected.push_back("PluginInfoProvider.lua");
        if (spec) expected.push_back("spec/combo" + std::to_string(parts) + "_spec.lua");
        // Sorted in the same byte order as files(): HttpHandler.lua comes before Info.lua, and the
        // lower-case spec/ comes last.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, files(dir_ / folder));

        Result listed = zephyn("plugins" + sdk + " --plugins plugins" + std::to_string(parts));
        EXPECT_EQ(0, listed.status);
        // The full text is compared, including the default version 1.0.0 and the 13-column indent
        // that lines up with the text after "ok".
        EXPECT_EQ(profile_line() + "ok           " + name + " (" + id +
                      ") 1.0.0\n"
                      "             The plug-in is enabled and running.\n"
                      "             " +
                      (dir_ / folder).string() + "\n",
                  listed.output);
        if (spec) {
            // One case for the plug-in itself and one for each of the two optional parts; the
            // bools add as 0 or 1, so the total runs from 1 to 3.
            int cases = 1 + provider + http;
            Result tested = zephyn("test" + sdk + " " + folder + "/spec/combo" +
                                   std::to_string(parts) + "_spec.lua");
            EXPECT_EQ(0, tested.status) << tested.output;
            EXPECT_EQ(std::to_string(cases) + " passed, 0 failed\n", tested.output);
        }
    }
}

TEST_F(NewPlugin, TakesTheIdentifierNameAndVersionGiven) {
    // The single quotes are for the shell, so the double quotes reach zephyn as part of the name.
    // The line also mixes both ways to give a value, "--name VALUE" and "--version=VALUE".
    Result made = zephyn(
        "new-plugin Exporter.zpdevplugin --spec --provider --identifier org.sample.exporter "
        "--name 'The \"Quoted\" Exporter' --version=2.5");
    ASSERT_EQ(0, made.status) << made.output;
    // The spec is named after the folder, not after the given name or identifier, and 2.5 is
    // filled up to 2.5.0.
    EXPECT_EQ(
        "Wrote Exporter.zpdevplugin (org.sample.exporter, version 2.5.0):\n"
        "  Exporter.zpdevplugin/Info.lua\n"
        "  Exporter.zpdevplugin/PluginInfoProvider.lua\n"
        "  Exporter.zpdevplugin/spec/exporter_spec.lua\n"
        "See it in the Plug-in Manager, reloaded when a file changes:\n"
        "  zephyn plugin-manager --plugins . --watch\n"
        "Run its spec, again at each change:\n"
        "  zephyn test --watch Exporter.zpdevplugin/spec/exporter_spec.lua\n",
        made.output);
    // The dot is dir_, since zephyn() changes there first. Loading the plug-in shows that the
    // quotes in its name survived being written into Lua source.
    Result listed = zephyn(std::string("plugins --sdk ") + ZEPHYN_TEST_DLL + " --plugins .");
    EXPECT_EQ(profile_line() +
                  "ok           The \"Quoted\" Exporter (org.sample.exporter) 2.5.0\n"
                  "             The plug-in is enabled and running.\n"
                  "             " +
                  (dir_ / "Exporter.zpdevplugin").string() + "\n",
              listed.output);
    Result tested = zephyn(std::string("test --sdk ") + ZEPHYN_TEST_DLL +
                           " Exporter.zpdevplugin/spec/exporter_spec.lua");
    EXPECT_EQ("2 passed, 0 failed\n", tested.output);
}

TEST_F(NewPlugin, RefusesWithAMessageAndWritesNothing) {
    fs::create_directory(dir_ / "Taken.zpplugin");
    // Gives the existing folder something to lose; the last check makes sure it is still the only
    // file there. The temporary stream closes the file before zephyn runs.
    std::ofstream(dir_ / "Taken.zpplugin" / "notes.txt") << "mine\n";
    struct Case {
        const char* args;
        int status;
        const char* message;
    };
    const char* hint = "Try 'zephyn new-plugin --help'.\n";
    // Status 2 marks a wrong command line, status 1 a folder that cannot be written. The version
    // 2147483648 is 2 to the power 31, one more than a signed 32-bit integer holds. The printf
    // case puts a real line break into the name, and the double quotes around it keep the result
    // one argument.
    const std::vector<Case> cases = {
        {"new-plugin", 2, "zephyn: new-plugin needs a folder, such as Sample.zpplugin\n"},
        {"new-plugin Taken.zpplugin --spec", 1,
         "zephyn: new-plugin: Taken.zpplugin exists already; new-plugin only writes a new folder\n"},
        {"new-plugin Sample", 2,
         "zephyn: new-plugin: 'Sample' is not a plug-in folder name: it must end in .zpplugin\n"},
        {"new-plugin Sample.zip", 2,
         "zephyn: new-plugin: 'Sample.zip' is not a plug-in folder name: it must end in .zpplugin\n"},
        {"new-plugin .zpplugin", 2,
         "zephyn: new-plugin: '.zpplugin' is not a plug-in folder name: it must end in .zpplugin\n"},
        {"new-plugin Sample.zpplugin --identifier sample", 2,
         "zephyn: new-plugin: 'sample' is not a reverse-domain identifier, such as com.example.sample\n"},
        {"new-plugin Sample.zpplugin --identifier com..sample", 2,
         "zephyn: new-plugin: 'com..sample' is not a reverse-domain identifier, such as com.example.sample\n"},
        {"new-plugin Sample.zpplugin --identifier .com.sample", 2,
         "zephyn: new-plugin: '.com.sample' is not a reverse-domain identifier, such as com.example.sample\n"},
        {"new-plugin Sample.zpplugin --identifier com.sample.", 2,
         "zephyn: new-plugin: 'com.sample.' is not a reverse-domain identifier, such as com.example.sample\n"},
        {"new-plugin Sample.zpplugin --identifier 'com.my sample'", 2,
         "zephyn: new-plugin: 'com.my sample' is not a reverse-domain identifier, such as com.example.sample\n"},
        {"new-plugin Sample.zpplugin --identifier com.-sample", 2,
         "zephyn: new-plugin: 'com.-sample' is not a reverse-domain identifier, such as com.example.sample\n"},
        {"new-plugin _Sample.zpplugin", 2,
         "zephyn: new-plugin: cannot make an identifier from '_Sample'; give one with --identifier\n"},
        {"new-plugin Sample.zpplugin --version 1.x", 2,
         "zephyn: new-plugin: the version must be MAJOR[.MINOR[.REVISION]] in whole numbers, not '1.x'\n"},
        {"new-plugin Sample.zpplugin --version 1.2.3.4", 2,
         "zephyn: new-plugin: the version must be MAJOR[.MINOR[.REVISION]] in whole numbers, not '1.2.3.4'\n"},
        {"new-plugin Sample.zpplugin --version 2147483648", 2,
         "zephyn: new-plugin: the version must be MAJOR[.MINOR[.REVISION]] in whole numbers, not '2147483648'\n"},
        {"new-plugin Sample.zpplugin --name ''", 2,
         "zephyn: new-plugin: the name must not be empty\n"},
        {"new-plugin Sample.zpplugin --name \"$(printf 'two\\nlines')\"", 2,
         "zephyn: new-plugin: the name must be one line of text, without control characters\n"},
        {"new-plugin Sample.zpplugin --identifier", 2,
         "zephyn: option --identifier needs a value\n"},
        {"new-plugin Sample.zpplugin --colour", 2, "zephyn: unknown option --colour\n"},
        {"new-plugin A.zpplugin B.zpplugin", 2,
         "zephyn: new-plugin writes one folder, not 'A.zpplugin' and 'B.zpplugin'\n"},
        {"new-plugin missing/Sample.zpplugin", 1,
         "zephyn: new-plugin: cannot make missing/Sample.zpplugin: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        Result r = zephyn(c.args);
        EXPECT_EQ(c.status, r.status) << c.args;
        // The hint is expected only after status 2; when the folder exists already or cannot be
        // made, the help would not explain more than the message does.
        EXPECT_EQ(std::string(c.message) + (c.status == 2 ? hint : ""), r.output) << c.args;
    }
    // Checked once after all the cases, so a leftover from one of them shows here. It also proves
    // that the refusals made no state or config folder for the profile. With a single name
    // expected, the unspecified directory order does not matter.
    EXPECT_EQ((std::vector<std::string>{"Taken.zpplugin"}), [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_))
            names.push_back(e.path().filename().string());
        return names;
    }());
    EXPECT_EQ((std::vector<std::string>{"notes.txt"}), files(dir_ / "Taken.zpplugin"));
}

}  // namespace
