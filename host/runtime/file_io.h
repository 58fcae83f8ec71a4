// Plain file helpers, without Lua: for the runtime (configuration, toolkit
// folders) and for the files module (runtime/files.h) on top of them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zephyn {

// What read_whole_file() found: the bytes, or the step that failed with
// errno's reason.
struct WholeFile {
    enum Failure { None, CannotOpen, CannotRead, TooLarge };
    Failure failure = None;
    int error = 0;  // errno when the step failed
    std::string bytes;
};

// Reads the whole file at `path` in binary mode; a file of more than
// `limit` bytes is TooLarge, found without reading more than that.
WholeFile read_whole_file(const std::string& path, std::size_t limit = std::size_t(-1));

// Writes `text` through a temporary file in the same folder (created
// 0600, given `mode` once written, synced) and renames it over `path`, so
// that readers see the old file or the whole new one; on any failure the
// temporary file is removed and std::runtime_error says "cannot write
// PATH: REASON".
void write_file_atomic(const std::string& path, const std::string& text, unsigned mode = 0644);

// The names in a folder, sorted. False, with the system's reason in `why`,
// when the folder cannot be listed.
bool sorted_dir_names(const std::string& dir, std::vector<std::string>& names, std::string& why);

// `path` as the path of a file: URL or URI, every byte but unreserved ones
// and "/" percent-escaped; the caller puts "file://" or "file:" before it.
std::string url_escaped_path(const std::string& path);

}  // namespace zephyn
