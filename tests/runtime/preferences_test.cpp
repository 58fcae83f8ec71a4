// The preference store: round trips, separation of user and plug-in
// preferences, and durability from one host to the next on one profile.
#include "runtime/preferences.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runtime/host.h"
#include "runtime/profile.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace fs = std::filesystem;

namespace {

class Profile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zephyn-prefs-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    zephyn::HostOptions options() const {
        zephyn::HostOptions o;
        o.profile_dir = dir;
        return o;
    }

    std::string dir;
};

// Runs a chunk on the host; returns its one result as text, or the error.
std::string run(zephyn::Host& host, const std::string& code) {
    lua_State* L = host.state();
    int top = lua_gettop(L);
    std::string result;
    if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0)
        result = std::string("error: ") + lua_tostring(L, -1);
    else
        result = lua_isnil(L, -1) ? "nil" : luaL_checkstring(L, -1);
    lua_settop(L, top);
    return result;
}

TEST_F(Profile, StoreKeepsTextsPerScopePluginAndKey) {
    zephyn::PreferenceStore store(dir);
    EXPECT_EQ(store.get("user", "", "a"), std::nullopt);
    store.set("user", "", "a", std::string("1"));
    store.set("user", "", "b", std::string("{x=\"\\x00\"}"));
    store.set("plugin", "", "a", std::string("2"));       // not the user's "a"
    store.set("plugin", "user", "a", std::string("3"));
    store.set("plugin", "../../x", "a", std::string("4"));
    store.set("user", "", "a", std::string("5"));         // replaces

    EXPECT_EQ(store.get("user", "", "a"), "5");
    EXPECT_EQ(store.get("plugin", "", "a"), "2");
    EXPECT_EQ(store.get("plugin", "user", "a"), "3");
    EXPECT_EQ(store.get("plugin", "../../x", "a"), "4");
    using Entries = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(store.entries("user", ""), (Entries{{"a", "5"}, {"b", "{x=\"\\x00\"}"}}));

    store.set("user", "", "a", std::nullopt);
    store.set("user", "", "never", std::nullopt);  // deleting nothing is fine
    EXPECT_EQ(store.get("user", "", "a"), std::nullopt);
    EXPECT_EQ(store.entries("user", ""), (Entries{{"b", "{x=\"\\x00\"}"}}));
}

TEST_F(Profile, StoreWritesAreSeenByTheNextAndByAConcurrentConnection) {
    {
        zephyn::PreferenceStore first(dir);
        first.set("user", "", "k", std::string("\"one\""));
        zephyn::PreferenceStore second(dir);
        EXPECT_EQ(second.get("user", "", "k"), "\"one\"");
        second.set("user", "", "k", std::string("\"two\""));
        EXPECT_EQ(first.get("user", "", "k"), "\"two\"");
    }
    zephyn::PreferenceStore later(dir);
    EXPECT_EQ(later.get("user", "", "k"), "\"two\"");
}

TEST_F(Profile, StoreNamesTheFileItCannotOpen) {
    fs::create_directory(zephyn::PreferenceStore::database_path(dir));  // a folder where the file goes
    try {
        zephyn::PreferenceStore store(dir);
        FAIL() << "opened a folder";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cannot open the preference database " +
                                                  zephyn::PreferenceStore::database_path(dir) + ": ",
                                              0),
                  0u)
            << e.what();
    }
}

TEST_F(Profile, PreferencesOutliveTheirHost) {
    {
        zephyn::Host host(options());
        EXPECT_EQ(run(host, R"(
            local user = import("VoPreferences").user
            local plugin = import("ZpPrefs").prefsForPlugin("com.example.a")
            user.flag = false
            user.answer = { status = "kill", when = 0.1, list = { 1, "two" } }
            user.gone = "soon"
            user.gone = nil
            plugin.count = 3
            import("ZpPrefs").prefsForPlugin("../../x").count = 4
        )"), "nil");
    }
    zephyn::Host host(options());
    EXPECT_EQ(run(host, R"(
        local user = import("VoPreferences").user
        local a = user.answer
        return table.concat({ tostring(user.flag), a.status, tostring(a.when), a.list[1], a.list[2],
                              tostring(user.gone) }, " ")
    )"), "false kill 0.1 1 two nil");
    EXPECT_EQ(run(host, R"(
        local ZpPrefs = import "ZpPrefs"
        return ZpPrefs.prefsForPlugin("com.example.a").count .. " " .. ZpPrefs.prefsForPlugin("../../x").count
            .. " " .. tostring(ZpPrefs.prefsForPlugin("com.example.b").count)
    )"), "3 4 nil");
    // The identifier is a key, never a path: the profile holds only the
    // database and the lock file.
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.rfind("preferences.sqlite3", 0) == 0 || name == "zephyn.lock")
            << entry.path();
    }
}

// One writer per profile: a second host is refused, unless it asked only
// to read, and then every write raises and nothing it did is stored.
TEST_F(Profile, ASecondHostOnAProfileIsRefusedOrOnlyReads) {
    zephyn::Host writer(options());
    EXPECT_EQ(run(writer, "import('VoPreferences').user.kept = 'first'"), "nil");
    EXPECT_THROW(zephyn::Host second(options()), zephyn::ProfileInUse);

    zephyn::HostOptions reading = options();
    reading.read_profile_in_use = true;
    zephyn::Host reader(reading);
    EXPECT_TRUE(reader.profile_read_only());
    EXPECT_FALSE(writer.profile_read_only());
    EXPECT_EQ(run(reader, "return import('VoPreferences').user.kept"), "first");
    EXPECT_EQ(run(reader, "import('VoPreferences').user.kept = 'second'"),
              "error: VoPreferences.user.kept: cannot write: another zephyn writes the profile " +
                  dir + ", and this command only reads it");
    EXPECT_EQ(run(writer, "return import('VoPreferences').user.kept"), "first");
}

// A reader of a profile that has no database yet sees nothing stored and
// makes no database.
TEST_F(Profile, AReaderOfAnEmptyProfileCreatesNothing) {
    zephyn::PreferenceStore store(dir, true);
    EXPECT_EQ(store.get("user", "", "a"), std::nullopt);
    EXPECT_TRUE(store.entries("user", "").empty());
    EXPECT_FALSE(fs::exists(zephyn::PreferenceStore::database_path(dir)));
}

TEST_F(Profile, AFailedWriteLeavesTheStoredValue) {
    {
        zephyn::Host host(options());
        EXPECT_EQ(run(host, "import('VoPreferences').user.answer = { ok = true }"), "nil");
        EXPECT_EQ(run(host, "import('VoPreferences').user.answer = { ok = true, hook = print }"),
                  "error: VoPreferences.user.answer: cannot keep a function at value.hook");
    }
    zephyn::Host host(options());
    EXPECT_EQ(run(host, "return tostring(import('VoPreferences').user.answer.ok)"), "true");
    EXPECT_EQ(run(host, "return tostring(import('VoPreferences').user.answer.hook)"), "nil");
}

// A stored value that cannot be read (a damaged database, a value written
// by something else) is skipped by pairs and logged; the others stay
// readable, by pairs and by key.
TEST_F(Profile, PairsSkipsAndLogsAValueThatCannotBeRead) {
    {
        zephyn::Host host(options());
        EXPECT_EQ(run(host, "local u = import('VoPreferences').user; u.a = 1; u.b = 2; u.c = 'three'"), "nil");
    }
    zephyn::PreferenceStore(dir).set("user", "", "b", std::string("{ not a value"));
    zephyn::Host host(options());
    EXPECT_EQ(run(host, R"(
        local P = import "VoPreferences"
        local seen = {}
        for key, value in P.pairs(P.user) do seen[#seen + 1] = key .. "=" .. tostring(value) end
        return table.concat(seen, " ") .. " / " .. tostring(P.user.c)
    )"), "a=1 c=three / three");
    EXPECT_EQ(run(host, R"(
        for _, r in ipairs(zephyn.logged()) do
          if r.level == "error" then return r.logger .. ": " .. r.message end
        end
    )"), "VoPreferences: VoPreferences.pairs: skipped a stored value that cannot be read: "
         "VoPreferences.user.b: malformed value text at position 3 (unknown word 'not')");
}

}  // namespace
