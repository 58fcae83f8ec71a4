// The preference store behind VoPreferences.user and ZpPrefs.prefsForPlugin:
// one SQLite database in the profile folder, "preferences.sqlite3", with
// one table
//
//   preferences(scope TEXT, plugin TEXT, key TEXT, value TEXT,
//               PRIMARY KEY (scope, plugin, key))
//
// where scope is "user" (plugin is then "") or "plugin" (plugin is the
// plug-in identifier, only ever a bound value), and value is the value
// codec's text. Each write is its own transaction, committed with
// synchronous=FULL before it returns.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace zephyn {

// A write that failed because the disk holding the profile is full.
struct DiskFull : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class PreferenceStore {
public:
    // Opens (creating if needed) the database of `profile_dir`. Throws
    // std::runtime_error naming the file on failure. A `read_only` store
    // (of a profile another host writes) creates nothing, reads a missing
    // database as empty and refuses every write. When the disk is full the
    // database is read as its file stands (without its write-ahead log,
    // which cannot be opened then) and every write throws DiskFull.
    explicit PreferenceStore(const std::string& profile_dir, bool read_only = false);
    ~PreferenceStore();
    PreferenceStore(const PreferenceStore&) = delete;
    PreferenceStore& operator=(const PreferenceStore&) = delete;

    static std::string database_path(const std::string& profile_dir);

    // The stored text of one preference, if any.
    std::optional<std::string> get(const std::string& scope, const std::string& plugin,
                                   const std::string& key);
    // Stores `text`, or deletes the preference when it is nullopt.
    void set(const std::string& scope, const std::string& plugin, const std::string& key,
             const std::optional<std::string>& text);
    // Every preference of one scope and plug-in, ordered by key.
    std::vector<std::pair<std::string, std::string>> entries(const std::string& scope,
                                                             const std::string& plugin);

private:
    void open(bool read_only);
    void open_unwritable();
    void prepare(sqlite3_stmt** statement, const char* sql);
    void prepare_statements();
    void close();
    [[noreturn]] void fail(const char* operation);

    std::string path_;
    bool read_only_;
    bool disk_full_ = false;  // opened unwritable: the disk was full
    sqlite3* db_ = nullptr;
    sqlite3_stmt* get_ = nullptr;
    sqlite3_stmt* put_ = nullptr;
    sqlite3_stmt* delete_ = nullptr;
    sqlite3_stmt* list_ = nullptr;
};

}  // namespace zephyn
