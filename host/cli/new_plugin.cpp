// zephyn new-plugin. The templates are texts with two forms of mark-up:
// {{key}} is replaced by a value (escaped for a Lua string, where every
// value stands), and a block between the lines {{#part}} and {{/part}} is
// kept only when that part (provider, http, spec) was asked for.
#include "cli/new_plugin.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/options.h"

namespace zephyn {

namespace fs = std::filesystem;

namespace {

// The command line as parse() read it, not yet checked. The has_ flags tell an option given with
// an empty value from one left out, so --name= is refused later instead of falling back to the
// folder's title.
struct Request {
    std::string folder;
    std::set<std::string> parts;  // "provider", "http", "spec"
    std::string identifier, name, version = "1.0.0";
    bool has_identifier = false, has_name = false;
};

// The files a plug-in gets: template, path in the folder ({{stem}} made
// from the folder's name), and the part that asks for it ("" always).
struct Output {
    // The key find_template looks up; it must match a path in kPluginTemplates exactly.
    const char* template_path;
    // Goes through render() too, so with the stem my_plugin the spec's path becomes
    // spec/my_plugin_spec.lua.
    const char* path;
    const char* part;
};
// Files are written, and then listed to the user, in this order. A part named here must be the
// option's word without its dashes, since parse() stores it that way.
const Output kOutputs[] = {
    {"Info.lua", "Info.lua", ""},
    {"PluginInfoProvider.lua", "PluginInfoProvider.lua", "provider"},
    {"HttpHandler.lua", "HttpHandler.lua", "http"},
    {"spec/plugin_spec.lua", "spec/{{stem}}_spec.lua", "spec"},
};

const std::string kExtensions[] = {".zpplugin", ".zpdevplugin"};

bool ends_with(const std::string& s, const std::string& end) {
    // The size test comes first: without it the subtraction would wrap around for a text shorter
    // than the ending.
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Labels of letters, digits, "_" and "-", each starting with a letter or
// digit, at least two of them joined by dots.
bool is_reverse_domain(const std::string& id) {
    // Each turn of the loop takes one label up to the next dot or the end. com.example.my_tool
    // counts three labels and passes; a single word counts one and fails.
    int labels = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = id.find('.', start);
        if (end == std::string::npos) end = id.size();
        // An empty label is refused here, which covers an empty text, a leading or trailing dot
        // and two dots in a row. That test must come first, because id[start] is read only once
        // the label is known to have a character.
        if (end == start || !std::isalnum(static_cast<unsigned char>(id[start]))) return false;
        for (std::size_t k = start; k < end; ++k) {
            unsigned char c = static_cast<unsigned char>(id[k]);
            if (!std::isalnum(c) && c != '_' && c != '-') return false;
        }
        ++labels;
        if (end == id.size()) break;
        start = end + 1;
    }
    return labels >= 2;
}

// MAJOR[.MINOR[.REVISION]], whole numbers the loader takes (at most
// 2147483647); the three numbers, missing ones 0.
bool parse_version(const std::string& text, long long (&numbers)[3]) {
    // On a false return the numbers may be partly filled, so a caller uses them only after true.
    // "1.2" gives 1, 2, 0.
    numbers[0] = numbers[1] = numbers[2] = 0;
    int count = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('.', start);
        if (end == std::string::npos) end = text.size();
        // Refuses a fourth number, an empty one (as in "1." or "1..2") and more than ten digits.
        // The digit limit keeps the sum below far inside long long, so the range test after the
        // loop sees the true value.
        if (count == 3 || end == start || end - start > 10) return false;
        long long n = 0;
        for (std::size_t k = start; k < end; ++k) {
            if (!std::isdigit(static_cast<unsigned char>(text[k]))) return false;
            n = n * 10 + (text[k] - '0');
        }
        if (n > 2147483647) return false;
        numbers[count++] = n;
        if (end == text.size()) return true;
        start = end + 1;
    }
}

// Escapes only the quote and the backslash: a"b becomes a\"b. Line breaks are not handled here;
// new_plugin_command refuses control characters in a name before it gets this far.
std::string lua_string_text(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Works line by line: block marks are dropped, lines of unwanted parts are skipped, and the rest
// get their values filled in. Every line put out ends with a newline, even when the text had none,
// which write_files has to undo for a path.
std::string render(const std::string& text, const std::map<std::string, std::string>& values,
                   const std::set<std::string>& parts) {
    std::istringstream lines(text);
    std::string out;
    std::vector<bool> kept;  // one per open block
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > 5 && line.rfind("{{#", 0) == 0 && ends_with(line, "}}")) {
            // Cuts the part's name out from between the three leading and two closing characters:
            // {{#spec}} is 9 long, so 4 characters from position 3 give "spec".
            kept.push_back(parts.count(line.substr(3, line.size() - 5)) > 0);
            continue;
        }
        if (line.size() > 5 && line.rfind("{{/", 0) == 0 && ends_with(line, "}}")) {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        bool keep = true;
        // Blocks may nest: a line stays only if every block open around it is wanted.
        for (bool k : kept) keep = keep && k;
        if (!keep) continue;
        std::string done;
        for (std::size_t at = 0;;) {
            std::size_t open = line.find("{{", at);
            // Without an opening mark, close takes over npos, so one test below covers both a
            // missing opening and a missing end; the rest of the line is then copied as it is.
            std::size_t close = open == std::string::npos ? open : line.find("}}", open);
            if (close == std::string::npos) {
                done += line.substr(at);
                break;
            }
            auto found = values.find(line.substr(open + 2, close - open - 2));
            if (found == values.end())
                throw std::logic_error("new-plugin: a template names an unknown value: " + line);
            done += line.substr(at, open - at) + found->second;
            // Goes on after the mark in the template's line, so a value that itself contains {{ is
            // never expanded again.
            at = close + 2;
        }
        out += done + "\n";
    }
    return out;
}

const EmbeddedFile& find_template(const char* path) {
    // The table ends with an entry whose path is null.
    for (const EmbeddedFile* t = kPluginTemplates; t->path; ++t)
        if (std::strcmp(t->path, path) == 0) return *t;
    throw std::logic_error(std::string("new-plugin: no template ") + path);
}

// Writes a new file; never replaces one.
void write_new_file(const fs::path& path, const std::string& text) {
    // O_EXCL makes the open fail if anything has that name, a symbolic link included, so the check
    // and the creation are one step.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("new-plugin: cannot write " + path.string() + ": " +
                                 std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text; done counts what was accepted and the loop sends
        // the rest. A call interrupted by a signal is simply repeated.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept before close, which may change errno.
            int error = errno;
            ::close(fd);
            throw std::runtime_error("new-plugin: cannot write " + path.string() + ": " +
                                     std::strerror(error));
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (::close(fd) != 0)
        throw std::runtime_error("new-plugin: cannot write " + path.string() + ": " +
                                 std::strerror(errno));
}

Request parse(const std::vector<std::string>& words) {
    Request r;
    static const std::set<std::string> flags = {"--provider", "--http", "--spec"};
    static const std::set<std::string> with_value = {"--identifier", "--name", "--version"};
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& arg = words[i];
        std::string name = arg, value;
        bool inline_value = false;
        // Only a word starting with -- is split, at its first '=': --name=a=b gives the value a=b,
        // while a folder name may contain '='.
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inline_value = true;
        }
        // A flag given a value, such as --spec=x, does not match here and ends up as an unknown
        // option.
        if (!inline_value && flags.count(arg)) {
            r.parts.insert(arg.substr(2));
        } else if (with_value.count(name)) {
            if (!inline_value) {
                if (i + 1 >= words.size()) throw UsageError("option " + name + " needs a value");
                // Takes the next word whatever it looks like, and moves i past it so that it is
                // not read as an option or folder. When an option is repeated, the last value
                // wins.
                value = words[++i];
            }
            if (name == "--identifier") {
                r.identifier = value;
                r.has_identifier = true;
            } else if (name == "--name") {
                r.name = value;
                r.has_name = true;
            } else {
                r.version = value;
            }
        } else if (arg.rfind("--", 0) == 0) {
            throw UsageError("unknown option " + arg);
        } else if (!r.folder.empty()) {
            throw UsageError("new-plugin writes one folder, not '" + r.folder + "' and '" + arg +
                             "'");
        } else {
            r.folder = arg;
        }
    }
    if (r.folder.empty()) throw UsageError("new-plugin needs a folder, such as Sample.zpplugin");
    return r;
}

// Writes the files of the parts asked for into the new folder `root`.
void write_files(const fs::path& root, const std::string& folder,
                 const std::map<std::string, std::string>& values,
                 const std::set<std::string>& parts, std::vector<std::string>& written) {
    for (const Output& o : kOutputs) {
        // An empty part means the file is always written.
        if (*o.part && !parts.count(o.part)) continue;
        const EmbeddedFile& t = find_template(o.template_path);
        std::string path = render(o.path, values, parts);
        path.pop_back();  // render ends every line
        fs::path target = root / path;
        // Makes one level only, which is enough for spec/ because the root already exists.
        if (!fs::exists(target.parent_path())) fs::create_directory(target.parent_path());
        write_new_file(target, render(std::string(t.bytes, t.size), values, parts));
        written.push_back((fs::path(folder) / path).string());
    }
}

// A path as a shell takes it, for the commands printed.
std::string shell_word(const std::string& s) {
    // An empty word is not plain: it has to be printed as '' to remain an argument.
    bool plain = !s.empty();
    for (unsigned char c : s)
        if (!std::isalnum(c) && !std::strchr("._/-+", c)) plain = false;
    if (plain) return s;
    std::string out = "'";
    // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote
    // and opens them again: it's becomes 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

// Checks everything before touching the disk, so a UsageError leaves nothing behind. Then it makes
// the folder, writes the files and prints the commands to try next.
int new_plugin_command(const std::vector<std::string>& words, std::ostream& out) {
    Request r = parse(words);

    std::string folder = r.folder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // The trailing slashes had to go first: the filename of "Sample.zpplugin/" would be empty.
    std::string base = fs::path(folder).filename().string();
    std::string extension;
    for (const std::string& e : kExtensions)
        if (ends_with(base, e) && base.size() > e.size()) extension = e;
    if (extension.empty())
        throw UsageError("new-plugin: '" + r.folder +
                         "' is not a plug-in folder name: it must end in .zpplugin");
    std::string title = base.substr(0, base.size() - extension.size());

    // The stem names the spec file and ends the default identifier.
    std::string stem;
    // Works on bytes, in lower case, with '_' for whatever is not a letter or digit: "My Plug-in"
    // gives my_plug_in.
    for (char c : title)
        stem += std::isalnum(static_cast<unsigned char>(c))
                    ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                    : '_';
    std::string identifier = r.has_identifier ? r.identifier : "com.example." + stem;
    // The default identifier can fail too: a title starting with a space or '_' gives a last label
    // that starts with '_'. The message then names the title, since the user gave no identifier.
    if (!is_reverse_domain(identifier)) {
        if (r.has_identifier)
            throw UsageError("new-plugin: '" + identifier +
                             "' is not a reverse-domain identifier, such as com.example." + stem);
        throw UsageError("new-plugin: cannot make an identifier from '" + title +
                         "'; give one with --identifier");
    }
    std::string name = r.has_name ? r.name : title;
    if (name.empty()) throw UsageError("new-plugin: the name must not be empty");
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            throw UsageError(
                "new-plugin: the name must be one line of text, without control characters");
    long long version[3];
    if (!parse_version(r.version, version))
        throw UsageError(
            "new-plugin: the version must be MAJOR[.MINOR[.REVISION]] in whole numbers, not '" +
            r.version + "'");
    // Built from the parsed numbers, not the user's text, so "1.02" becomes 1.2.0.
    std::string version_text = std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
                               std::to_string(version[2]);

    // create_directory makes the folder only if nothing is there: an
    // existing folder (or file) is never written into.
    fs::path root(folder);
    std::error_code ec;
    // symlink_status looks at the link itself, so a link pointing nowhere also counts as existing.
    // Folders above the new one are not made; if they are missing, create_directory fails.
    if (fs::exists(fs::symlink_status(root, ec)) || !fs::create_directory(root, ec)) {
        // create_directory returns false without an error when a folder is already there, so a
        // clear ec means that it exists.
        if (!ec || ec == std::errc::file_exists)
            throw std::runtime_error("new-plugin: " + folder +
                                     " exists already; new-plugin only writes a new folder");
        throw std::runtime_error("new-plugin: cannot make " + folder + ": " + ec.message());
    }

    // Only the name needs escaping: the checks above leave no quote or backslash in the other
    // values.
    std::map<std::string, std::string> values = {
        {"identifier", identifier},
        {"name", lua_string_text(name)},
        {"major", std::to_string(version[0])},
        {"minor", std::to_string(version[1])},
        {"revision", std::to_string(version[2])},
        {"version", version_text},
        {"stem", stem},
    };
    std::vector<std::string> written;
    try {
        write_files(root, folder, values, r.parts, written);
    } catch (...) {
        // The form with ec does not throw, so the error that is passed on is the one that stopped
        // the writing.
        fs::remove_all(root, ec);  // made just now: it holds only what was written here
        throw;
    }

    // The manager is given the folder that holds the plug-in: plugins for plugins/Sample.zpplugin,
    // and "." for a bare name.
    std::string parent = root.has_parent_path() ? root.parent_path().string() : ".";
    out << "Wrote " << folder << " (" << identifier << ", version " << version_text << "):\n";
    for (const std::string& w : written) out << "  " << w << "\n";
    out << "See it in the Plug-in Manager, reloaded when a file changes:\n"
        << "  zephyn plugin-manager --plugins " << shell_word(parent) << " --watch\n";
    if (r.parts.count("spec"))
        out << "Run its spec, again at each change:\n"
            << "  zephyn test --watch " << shell_word(folder + "/spec/" + stem + "_spec.lua")
            << "\n";
    return 0;
}

}  // namespace zephyn
