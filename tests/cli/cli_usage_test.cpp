// zephyn's help and usage errors as a person meets them: each command and
// sub-command's --help and -h, unknown options and words, extra arguments,
// output that cannot be written, a missing library; stdout and stderr
// apart.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs the built zephyn program through sh and compares its exit status, stdout and stderr with
// the texts expected for help requests, wrong command lines, a missing SDK library and a browser
// that cannot be opened. The tests build the command's words and hand them to zephyn(), which
// returns an Outcome with the two streams apart. Where option names are needed, listed_options
// takes them from the program's own help, so that help text is both a thing tested and a source of
// further cases. The man page is read as a file from beside the executable and held against the
// same help.
struct Outcome {
    // -1 stands for a shell that did not exit normally; no case expects it, so such a run fails
    // its status check.
    int status = -1;
    std::string out, err;
};

// A file that cannot be opened gives an empty string, not an error. zephyn() relies on that when a
// case redirects stdout itself and the .out file is never made.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `words` after the program, through sh (so that a case may redirect or set
// the environment with `env`); stdout goes to a file unless `words`
// redirects it.
Outcome zephyn(const std::string& words, const std::string& env = "") {
    // The process id keeps test programs running side by side apart, and the counter keeps the
    // calls within one of them apart, so no call reads another's output.
    static int serial = 0;
    const fs::path base = fs::temp_directory_path() /
                          ("zephyn-usage-" + std::to_string(::getpid()) + "-" +
                           std::to_string(++serial));
    const fs::path out = base.string() + ".out", err = base.string() + ".err";
    // Nothing is quoted here, so sh splits `words` and acts on quotes and redirections in it.
    // `env` comes before the program and may be a whole prefix command, such as timeout followed
    // by env.
    std::string line = env + (env.empty() ? "" : " ") + ZEPHYN_EXE + " " + words;
    // A second stdout redirection would win over the one in `words`: with "--help >/dev/full" the
    // text would land in the file and the write error would not occur. Any '>' in `words` turns
    // this off, even one meant as plain text.
    if (words.find('>') == std::string::npos) line += " >" + out.string();
    // Empty standard input keeps a command that reads it from waiting on the terminal of whoever
    // runs the tests.
    line += " 2>" + err.string() + " </dev/null";
    int status = std::system(line.c_str());
    Outcome r;
    // system() returns a wait status, not the exit code: on Linux an exit with 2 arrives as 512,
    // and WEXITSTATUS turns it back into 2.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    // When the case redirected stdout there is no such file; remove then returns false and does
    // not throw.
    fs::remove(out);
    fs::remove(err);
    return r;
}

// Shared by the help test and the man page test, so a command added here is checked by both. The
// two-word entries work because sh splits them into command and sub-command.
const std::vector<std::string> kCommands = {
    "run",        "test",       "plugins",           "plugin-manager",     "inspect",
    "new-plugin", "killswitch", "killswitch keygen", "killswitch publish", "killswitch simulate",
};

// The option names a usage text lists under "options:".
std::vector<std::string> listed_options(const std::string& usage) {
    std::vector<std::string> names;
    // The heading with its two line breaks is 10 characters, so reading starts at the first line
    // below it. The usage text must contain the heading; the help test checks that for the names
    // in kCommands.
    std::istringstream in(usage.substr(usage.find("\noptions:\n") + 10));
    for (std::string line; std::getline(in, line);) {
        // Keeps lines that start with exactly two spaces and a long option. Descriptions carried
        // over to a further, deeper indented line are passed over.
        if (line.rfind("  --", 0) != 0) continue;
        // For "  --watch      reload" the first space after the indent is at 9, so 9 - 2 = 7
        // characters from position 2 give "--watch". With no space after the name, the count is
        // still huge and the rest of the line is taken.
        names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return names;
}

TEST(Usage, EveryCommandAndSubCommandHasItsOwnHelpAlsoAsDashH) {
    for (const std::string& command : kCommands) {
        // Both spellings are run separately, so that the texts can be compared whole further down.
        Outcome help = zephyn(command + " --help"), h = zephyn(command + " -h");
        EXPECT_EQ(0, help.status) << command << "\n" << help.err;
        EXPECT_EQ("", help.err) << command;
        // Position 0 means the help starts with this text. The space after the command makes it
        // match as a complete word, and a sub-command that printed the general killswitch usage
        // line instead of its own would fail.
        EXPECT_EQ(0u, help.out.find("usage: zephyn " + command + " ")) << command << "\n" << help.out;
        EXPECT_NE(std::string::npos, help.out.find("\noptions:\n")) << command;
        EXPECT_EQ(help.out, h.out) << command;
        EXPECT_EQ(h.status, 0) << command;
        // zephyn help COMMAND says the same.
        EXPECT_EQ(help.out, zephyn("help " + command).out) << command;
    }
    // The general help has three spellings. Only their stdout is compared here; the status and
    // first words of --help are among the cases of the refusal test.
    EXPECT_EQ(zephyn("--help").out, zephyn("-h").out);
    EXPECT_EQ(zephyn("--help").out, zephyn("help").out);
}

// The options each command reads itself are in its help's list, not only
// in the synopsis.
TEST(Usage, ACommandsHelpListsEveryOptionItReads) {
    struct Case {
        std::string command;
        std::vector<std::string> options;
    };
    // These lists are a lower limit: an option in the help but not here passes, while one here but
    // not in the help fails. An option added to a command has to be added by hand.
    const std::vector<Case> cases = {
        {"new-plugin",
         {"--provider", "--http", "--spec", "--identifier", "--name", "--version", "--help"}},
        {"killswitch keygen", {"--secret-key", "--sdk", "--config", "--set", "--help"}},
        {"killswitch publish", {"--out", "--secret-key", "--expires", "--sdk", "--help"}},
        {"killswitch simulate",
         {"--clients", "--sample", "--cache-duration", "--period", "--ttl", "--edges", "--paths",
          "--plugins", "--signed", "--start", "--peak", "--peak-at", "--peak-minutes",
          "--jitter-minutes", "--session-hours", "--kill-at", "--horizon", "--step", "--seed",
          "--help"}},
        {"plugin-manager", {"--open", "--watch", "--profile", "--plugins", "--help"}},
        {"test", {"--watch", "--sdk", "--help"}},
        {"killswitch", {"--help"}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> listed = listed_options(zephyn(c.command + " --help").out);
        // Whole names are compared, so "--peak-at" in the help does not stand in for "--peak".
        for (const std::string& option : c.options)
            EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), option))
                << c.command << " --help does not list " << option;
    }
    // plugin-manager's --watch is about plug-ins, not a re-run.
    EXPECT_NE(std::string::npos,
              zephyn("plugin-manager --help")
                  .out.find("  --watch                 reload a plug-in when a file in its folder "
                            "changes\n"));
    // The sub-commands are named in killswitch's help.
    const std::string killswitch = zephyn("killswitch --help").out;
    // The line break, indent and following space tie the match to an entry of its own in the list;
    // the word "publish" in running text would not do.
    for (const char* sub : {"\n  keygen ", "\n  publish ", "\n  simulate "})
        EXPECT_NE(std::string::npos, killswitch.find(sub)) << sub;
}

// What simulate's help lists, its Lua half reads: a bad value of each is
// refused for the value, never as an unknown option.
TEST(Usage, SimulateReadsEveryOptionItsHelpLists) {
    // Taking the names from the help means an option newly listed there is tried without touching
    // the loop, though the count at the end must then change.
    const std::vector<std::string> listed = listed_options(zephyn("killswitch simulate --help").out);
    const std::string kUnknown = "unknown option";
    int checked = 0;
    for (const std::string& option : listed) {
        // These are left out of the bad-value check and do not count towards the total below.
        if (option == "--help" || option == "--sdk" || option == "--config" ||
            option == "--toolkit" || option == "--toolkit-source" || option == "--log-file" ||
            option == "--translations" || option == "--language" || option == "--platform" ||
            option == "--set")
            continue;
        // The value is joined with '=', so option and value reach the program as one word.
        Outcome r = zephyn("killswitch simulate " + option + "=bad");
        EXPECT_EQ(2, r.status) << option << "\n" << r.err;
        // The message starts with the sub-command's full name, not with the plain "zephyn: " of
        // most refusals in the next test.
        EXPECT_EQ(0u, r.err.find("zephyn killswitch simulate: " + option + " needs "))
            << option << "\n" << r.err;
        EXPECT_EQ(std::string::npos, r.err.find(kUnknown)) << option;
        ++checked;
    }
    // Without a fixed count, an empty list would let the loop check nothing and pass. The 19 are
    // the options the previous test names for simulate, less --help. Change it together with the
    // options.
    EXPECT_EQ(19, checked);
}

// Each line with its status, what it prints on stdout (its start, or
// nothing) and all of stderr.
TEST(Usage, RefusesBadLinesNamingTheCommandAndTheWord) {
    struct Case {
        std::string words;
        int status;
        std::string out;  // "": nothing
        std::string err;
    };
    // Usage errors expect status 2 and a hint naming the closest help; failed writes expect 1 and
    // no hint. The files named need not exist, since the refusal is about the words. Writing to
    // /dev/full fails with "No space left on device", which gives a write error without filling a
    // disk.
    const std::vector<Case> cases = {
        {"--bogus", 2, "", "zephyn: unknown option --bogus\nTry 'zephyn --help'.\n"},
        {"-x", 2, "", "zephyn: unknown option -x\nTry 'zephyn --help'.\n"},
        {"bogus", 2, "", "zephyn: unknown command 'bogus'\nTry 'zephyn --help'.\n"},
        {"plugins --bogus", 2, "", "zephyn: unknown option --bogus\nTry 'zephyn plugins --help'.\n"},
        {"plugins -x", 2, "", "zephyn: unknown option -x\nTry 'zephyn plugins --help'.\n"},
        {"plugins --secret-key k", 2, "",
         "zephyn: plugins does not take --secret-key\nTry 'zephyn plugins --help'.\n"},
        {"inspect --bogus a.dll", 2, "",
         "zephyn: unknown option --bogus\nTry 'zephyn inspect --help'.\n"},
        {"killswitch", 2, "",
         "zephyn: killswitch needs keygen, publish or simulate\nTry 'zephyn killswitch --help'.\n"},
        {"killswitch bogus", 2, "",
         "zephyn: killswitch needs keygen, publish or simulate, not 'bogus'\n"
         "Try 'zephyn killswitch --help'.\n"},
        {"killswitch --sdk x.dll keygen", 2, "",
         "zephyn: killswitch needs keygen, publish or simulate, not '--sdk'\n"
         "Try 'zephyn killswitch --help'.\n"},
        {"killswitch keygen --out o", 2, "",
         "zephyn: killswitch keygen does not take --out\nTry 'zephyn killswitch keygen --help'.\n"},
        {"killswitch simulate --plugins", 2, "",
         "zephyn: option --plugins needs a value\nTry 'zephyn killswitch simulate --help'.\n"},
        {"killswitch publish --bogus d.json --out o", 2, "",
         "zephyn killswitch publish: unknown option --bogus\n"
         "Try 'zephyn killswitch publish --help'.\n"},
        {"new-plugin --sdk x.dll A.zpplugin", 2, "",
         "zephyn: new-plugin does not take --sdk\nTry 'zephyn new-plugin --help'.\n"},
        {"help bogus", 2, "", "zephyn: no command 'bogus'\nTry 'zephyn --help'.\n"},
        {"help killswitch bogus", 2, "",
         "zephyn: killswitch needs keygen, publish or simulate, not 'bogus'\n"
         "Try 'zephyn killswitch --help'.\n"},
        // extra arguments
        {"--version extra", 2, "", "zephyn: --version takes no arguments, not 'extra'\nTry 'zephyn --help'.\n"},
        {"--help extra", 2, "", "zephyn: --help takes no arguments, not 'extra'\nTry 'zephyn --help'.\n"},
        {"plugins extra", 2, "",
         "zephyn: plugins takes no arguments, not 'extra'\nTry 'zephyn plugins --help'.\n"},
        {"plugin-manager extra", 2, "",
         "zephyn: plugin-manager takes no arguments, not 'extra'\n"
         "Try 'zephyn plugin-manager --help'.\n"},
        {"inspect a.dll b.dll", 2, "",
         "zephyn: inspect takes one argument, not 'a.dll' and 'b.dll'\n"
         "Try 'zephyn inspect --help'.\n"},
        {"killswitch keygen --secret-key k extra", 2, "",
         "zephyn: killswitch keygen takes no arguments, not 'extra'\n"
         "Try 'zephyn killswitch keygen --help'.\n"},
        {"killswitch simulate extra", 2, "",
         "zephyn: killswitch simulate takes no arguments, not 'extra'\n"
         "Try 'zephyn killswitch simulate --help'.\n"},
        {"killswitch publish a.json b.json --out o", 2, "",
         "zephyn: killswitch publish takes one argument, not 'a.json' and 'b.json'\n"
         "Try 'zephyn killswitch publish --help'.\n"},
        // output that cannot be written
        {"--help >/dev/full", 1, "", "zephyn: write error: No space left on device\n"},
        {"plugins --help >/dev/full", 1, "", "zephyn: write error: No space left on device\n"},
        {"killswitch simulate -h >/dev/full", 1, "",
         "zephyn: write error: No space left on device\n"},
        {"--version >/dev/full", 1, "", "zephyn: write error: No space left on device\n"},
        // what works still works
        {"--help", 0, "usage: zephyn run ", ""},
        {"plugins -h", 0, "usage: zephyn plugins [options]\n", ""},
    };
    for (const Case& c : cases) {
        Outcome r = zephyn(c.words);
        EXPECT_EQ(c.status, r.status) << c.words << "\n" << r.err;
        // Empty needs its own branch: searching for "" succeeds at position 0 in any text, so the
        // prefix check below would accept unwanted output.
        if (c.out.empty()) EXPECT_EQ("", r.out) << c.words;
        else EXPECT_EQ(0u, r.out.find(c.out)) << c.words << "\n" << r.out;
        // All of stderr is compared, so an additional warning fails the case even when the
        // expected message is there.
        EXPECT_EQ(c.err, r.err) << c.words;
    }
}

// Without its library zephyn names where it looked and how to name
// another; --version still gives the host's version.
TEST(Usage, AMissingLibraryNamesSdkAndZephynSdk) {
    const std::string missing = "/nonexistent/ZephynSDK.dll";
    // One text serves all three cases: the reason must read the same whether the path came from
    // ZEPHYN_SDK or --sdk, and whether it is an error on stderr or part of the --version output.
    const std::string why = missing + ": no SDK library there; name one with --sdk DLL or ZEPHYN_SDK";
    struct Case {
        std::string env, words;
        int status;
        std::string out, err;
    };
    // The first two cases fail with 1. The third succeeds, with the reason on stdout in brackets
    // and stderr empty. Its text holds the program's version number and must change with it.
    const std::vector<Case> cases = {
        {"env ZEPHYN_SDK=" + missing, "plugins --temporary-profile", 1, "", "zephyn: " + why + "\n"},
        {"", "run --sdk " + missing + " x.lua", 1, "", "zephyn: " + why + "\n"},
        {"env ZEPHYN_SDK=" + missing, "--version", 0,
         "zephyn 7.0.1\nToolkit: none (" + why + ")\n", ""},
    };
    for (const Case& c : cases) {
        Outcome r = zephyn(c.words, c.env);
        EXPECT_EQ(c.status, r.status) << c.words << "\n" << r.err;
        // Unlike in the refusal test, stdout is compared whole, so an empty expectation needs no
        // branch.
        EXPECT_EQ(c.out, r.out) << c.words;
        EXPECT_EQ(c.err, r.err) << c.words;
    }
}

// plugin-manager --open where no browser can be opened: one line saying to
// open the address, and nothing of the launcher's own (which would repeat
// the address with its token).
TEST(Usage, OpenWithoutAWorkingLauncherSaysOnceToOpenTheAddress) {
    const fs::path dir = fs::temp_directory_path() / ("zephyn-open-" + std::to_string(::getpid()));
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "plugins");
    const fs::path launcher = dir / "bin" / "xdg-open";
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before anything tries to run it. It prints the address it was given and fails, which makes a
    // leak of its output visible below.
    std::ofstream(launcher) << "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n";
    fs::permissions(launcher, fs::perms::owner_all);
    const std::string told =
        "zephyn: no browser could be opened here (--open needs xdg-open and a desktop); open the "
        "address above in a browser on this computer\n";
    struct Case {
        std::string name, env;
    };
    // The first case removes both display variables. The second sets one, so a desktop seems
    // present, and puts the folder with the failing script first in PATH, ahead of an installed
    // xdg-open.
    const std::vector<Case> cases = {
        {"no desktop", "env -u DISPLAY -u WAYLAND_DISPLAY"},
        {"a launcher that fails", "env DISPLAY=:99 PATH=" + (dir / "bin").string() + ":/usr/bin:/bin"},
    };
    for (const Case& c : cases) {
        // Ctrl-C ends the command once the launcher has had its turn.
        Outcome r = zephyn("plugin-manager --open --temporary-profile --plugins " +
                               (dir / "plugins").string() +
                               " --set KillSwitch.ServerAddress=http://127.0.0.1:9/",
                           "timeout -s INT 4 " + c.env);
        // The printed address carries the token. ASSERT stops the test when it is missing, because
        // npos + 6 would wrap round to 5 and cut out unrelated text.
        const std::size_t at = r.out.find("token=");
        ASSERT_NE(std::string::npos, at) << c.name << "\n" << r.out << r.err;
        // "token=" is 6 characters, and the 64 after it are taken as the token. If its length
        // changes, this must follow: too long a slice would include later text, and the search in
        // stderr below would find nothing even after a leak.
        const std::string token = r.out.substr(at + 6, 64);
        std::size_t first = r.err.find(told);
        EXPECT_NE(std::string::npos, first) << c.name << "\n" << r.err;
        if (first != std::string::npos) {
            // Searching from one past the first match finds a second copy of the sentence, not the
            // same one again.
            EXPECT_EQ(std::string::npos, r.err.find(told, first + 1)) << c.name << "\n" << r.err;
        }
        // The token may appear on stdout, where the user needs it, but not on stderr.
        EXPECT_EQ(std::string::npos, r.err.find(token)) << c.name << "\n" << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("xdg-open: no method")) << c.name << "\n" << r.err;
    }
    fs::remove_all(dir);
}

// The man page the build made has the sections a packaged program has and
// every option of the table.
TEST(Usage, TheManPageHasItsSectionsAndEveryOption) {
    // A missing page reads as empty text, so the section checks below fail and show it.
    const std::string page = read_file(fs::path(ZEPHYN_EXE).parent_path() / "zephyn.1");
    for (const char* section : {".SH SYNOPSIS", ".SH COMMANDS", ".SH OPTIONS", ".SH ENVIRONMENT",
                                ".SH FILES", ".SH EXIT STATUS", ".SH SEE ALSO"})
        EXPECT_NE(std::string::npos, page.find(section)) << section;
    for (const char* text : {"ZEPHYN_SDK", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                             "TMPDIR", "zephyn.lock", "zephyn/wine", "/usr/share/doc/zephyn"})
        EXPECT_NE(std::string::npos, page.find(text)) << text;
    for (const std::string& command : kCommands)
        for (const std::string& option : listed_options(zephyn(command + " --help").out)) {
            std::string roff;
            // The page writes hyphens as "\-", so "--watch" is looked for as "\fB\-\-watch\fR".
            // The closing \fR makes the match cover the whole name: "--peak-at" does not count as
            // "--peak".
            for (char ch : option) roff += ch == '-' ? std::string("\\-") : std::string(1, ch);
            EXPECT_NE(std::string::npos, page.find("\\fB" + roff + "\\fR")) << option;
        }
    // An empty page would pass this check by itself; it means something only together with the
    // searches above.
    EXPECT_EQ(std::string::npos, page.find("source tree"));
}

}  // namespace
