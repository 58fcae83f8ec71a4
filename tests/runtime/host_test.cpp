// Hosts that cannot start or cannot load their toolkits: every failure is
// an exception whose message names the file and what is wrong with it.

#include "runtime/host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <lua.h>
}

namespace {

namespace fs = std::filesystem;

// Owns a fresh folder for one test or one table row: the constructor makes it and the destructor
// deletes it with all its contents. Declare it before the host that reads from it, so that the
// host is destroyed first.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string and not a literal.
        std::string pattern = (fs::temp_directory_path() / "zephyn-host-test-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    fs::path write(const std::string& name, const std::string& text) const {
        fs::path p = path_ / name;
        // The name may include a folder, as in "kit/Info.lua", so the parent is created first; a
        // folder that already exists is fine.
        fs::create_directories(p.parent_path());
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete on disk before its path is returned. Binary mode keeps the bytes exactly as
        // given, which the truncated library needs.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The common starting point, to which a test adds the one setting it is about. It leaves
// profile_dir unset, which RemovesItsTemporaryProfile depends on.
zephyn::HostOptions test_options() {
    zephyn::HostOptions options;
    options.sdk_library = ZEPHYN_TEST_DLL;
    options.virtual_time = true;
    return options;
}

// Builds a host and loads its toolkits, turning an exception from either step into its message.
// Success gives "(no failure)", so a caller comparing texts fails with a readable difference and
// needs no separate check.
std::string load_failure(const zephyn::HostOptions& options) {
    try {
        zephyn::Host host(options);
        host.load_toolkits();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

// Spliced into the manifests below as a valid field, so that a row fails on its intended fault and
// not on a missing version.
const char kVersion[] = "VERSION = { major = 1, minor = 0, revision = 0, build = 1 }";

struct ManifestCase {
    const char* what;
    std::string info;  // Info.lua; empty for none
    std::string message;  // after "<folder>: "
};

// Each row breaks one thing in a manifest and expects the exact message. The last two rows clash
// with the SDK itself, so they need it to be loaded before the folder.
TEST(ToolkitLoading, NamesTheFolderAndTheFault) {
    const std::string v = kVersion;
    const std::vector<ManifestCase> cases = {
        {"no manifest", "", "no INFO.LUA"},
        {"not a table", "return 1", "INFO.LUA: the manifest is not a table"},
        {"raises", "error('boom', 0)", "INFO.LUA: boom"},
        {"no identifier", "return { VoExports = {}, " + v + " }",
         "INFO.LUA: VoToolkitIdentifier is not a non-empty string"},
        {"empty identifier", "return { VoToolkitIdentifier = '', VoExports = {}, " + v + " }",
         "INFO.LUA: VoToolkitIdentifier is not a non-empty string"},
        {"no version", "return { VoToolkitIdentifier = 'x', VoExports = {} }",
         "INFO.LUA: VERSION is not a table"},
        {"text build", "return { VoToolkitIdentifier = 'x', VoExports = {}, VERSION = { major = 1, minor = 0, revision = 0, build = '1' } }",
         "INFO.LUA: VERSION.build is not a number"},
        {"no exports", "return { VoToolkitIdentifier = 'x', " + v + " }",
         "INFO.LUA: VoExports is not a table"},
        {"bad exports", "return { VoToolkitIdentifier = 'x', VoExports = { X = 1 }, " + v + " }",
         "INFO.LUA: VoExports must map module names to chunk file names"},
        {"host module", "return { VoToolkitIdentifier = 'x', VoExports = { VoConfiguration = 'V.lua' }, " + v + " }",
         "exports 'VoConfiguration', a module of the host"},
        {"SDK's module", "return { VoToolkitIdentifier = 'x', VoExports = { ZpTasks = 'ZpTasks.lua' }, " + v + " }",
         "exports 'ZpTasks', already exported by toolkit 'com.tavix.vo.sdk'"},
        {"SDK's identifier", "return { VoToolkitIdentifier = 'com.tavix.vo.sdk', VoExports = {}, " + v + " }",
         "toolkit 'com.tavix.vo.sdk' is already loaded from " + std::string(ZEPHYN_TEST_DLL)},
    };
    for (const ManifestCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::path folder = dir.path() / "kit";
        // Created even when no manifest is written, so the "no manifest" row tests an existing
        // empty folder and not a missing one.
        fs::create_directories(folder);
        if (!c.info.empty()) dir.write("kit/Info.lua", c.info);
        zephyn::HostOptions options = test_options();
        options.toolkits.push_back(folder.string());
        EXPECT_EQ(folder.string() + ": " + c.message, load_failure(options));
    }
}

TEST(ToolkitLoading, NamesTheLineOfASyntaxError) {
    TempDir dir;
    dir.write("kit/Info.lua", "return {\n  VoToolkitIdentifier = \n}\n");
    zephyn::HostOptions options = test_options();
    options.toolkits.push_back((dir.path() / "kit").string());
    EXPECT_EQ((dir.path() / "kit").string() + ": kit/Info.lua:3: unexpected symbol near '}'",
              load_failure(options));
}

TEST(ToolkitLoading, NamesABrokenLibrary) {
    TempDir dir;
    std::ifstream in(ZEPHYN_TEST_DLL, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that failed to open would read as an empty string; this stops the test before it cuts
    // nothing in half. With more than 4096 bytes, the half kept below has at least 2048.
    ASSERT_GT(bytes.size(), 4096u);
    fs::path truncated = dir.write("truncated.dll", bytes.substr(0, bytes.size() / 2));

    // The first library has an intact beginning but lacks its second half; the second was never
    // written.
    for (const fs::path& library : {truncated, dir.path() / "missing.dll"}) {
        zephyn::HostOptions options = test_options();
        options.sdk_library = library.string();
        std::string message = load_failure(options);
        // Position 0 means the message starts with the path. The wording after it is left open,
        // and "(no failure)" fails here too.
        EXPECT_EQ(0u, message.find(library.string())) << message;
    }
}

TEST(ToolkitLoading, LoadsTheSdkOnce) {
    zephyn::Host host(test_options());
    host.load_toolkits();
    // Loading must leave the Lua stack as empty as it found it.
    EXPECT_EQ(0, lua_gettop(host.state()));
    EXPECT_THROW(host.load_toolkits(), std::runtime_error);
}

struct StartCase {
    const char* what;
    const char* config;  // a configuration file's text, or null
    std::vector<std::string> sets;
    const char* translations;  // de.txt, or null
    std::string message;  // "<file>" stands for the file's path
};

// These faults must surface while the host is being constructed, so load_toolkits is not called.
// Messages name the module being opened, then the file and line or the setting.
TEST(HostStart, NamesTheBadSetting) {
    const std::vector<StartCase> cases = {
        {"line without =", "# comment\nKillSwitch.ProductName\n", {}, nullptr,
         "opening platform module 'configuration': <file>:2: expected Key.Sub = value"},
        {"bad key", "Kill Switch.x = 1\n", {}, nullptr,
         "opening platform module 'configuration': <file>:1: bad key 'Kill Switch.x'"},
        {"bare word", "KillSwitch.ProductName = Zephyn\n", {}, nullptr,
         "opening platform module 'configuration': <file>:1: bad value 'Zephyn' (true, false, a number or a quoted string)"},
        {"unfinished string", "KillSwitch.ProductName = \"Zephyn\n", {}, nullptr,
         "opening platform module 'configuration': <file>:1: unfinished string"},
        {"unknown escape", "KillSwitch.ProductName = \"a\\qb\"\n", {}, nullptr,
         "opening platform module 'configuration': <file>:1: unknown escape \\q"},
        {"named table as a value", "Logging = 1\n", {}, nullptr,
         "opening platform module 'configuration': <file>:1: 'Logging' is a table of settings"},
        {"value as a table", "KillSwitch.A = 1\nKillSwitch.A.B = 2\n", {}, nullptr,
         "opening platform module 'configuration': <file>:2: 'KillSwitch.A' is a value, not a table of settings"},
        {"table as a value", "KillSwitch.A.B = 2\nKillSwitch.A = 1\n", {}, nullptr,
         "opening platform module 'configuration': <file>:2: 'KillSwitch.A' holds settings of its own"},
        {"bad --set", nullptr, {"=1"}, nullptr,
         "opening platform module 'configuration': VoConfiguration: --set =1: expected Key.Sub=value"},
        {"bad level", nullptr, {"Logging.level=loud"}, nullptr,
         "opening platform module 'logger': ZpLogger: Logging.level must be \"debug\", \"info\", \"warning\", \"error\" or \"none\""},
        {"bad translation line", nullptr, {}, "$$$/A=ok\nHello\n",
         "opening platform module 'zstr': <file>:2: expected $$$/Path/Name=Text"},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        zephyn::HostOptions options = test_options();
        std::string file;
        if (c.config) {
            file = dir.write("settings.conf", c.config).string();
            options.config_files.push_back(file);
        }
        if (c.translations) {
            file = dir.write("de.txt", c.translations).string();
            // The language selects de.txt inside the folder given next; the folder is passed, not
            // the file.
            options.language = "de";
            options.translations_dir = dir.path().string();
        }
        options.config_sets = c.sets;
        std::string expected = c.message;
        if (auto at = expected.find("<file>"); at != std::string::npos) expected.replace(at, 6, file);
        std::string message = "(no failure)";
        try {
            zephyn::Host host(options);
        } catch (const std::exception& e) {
            message = e.what();
        }
        EXPECT_EQ(expected, message);
    }
}

TEST(HostStart, RemovesItsTemporaryProfile) {
    std::string profile;
    {
        zephyn::Host host(test_options());
        // Copied out because the host, and its options with it, are gone when the path is checked
        // again after the block.
        profile = host.options().profile_dir;
        EXPECT_TRUE(fs::is_directory(profile));
    }
    EXPECT_FALSE(fs::exists(profile));
}

}  // namespace
