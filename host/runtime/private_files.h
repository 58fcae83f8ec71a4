// Files and folders of a profile that no other user may read: created
// 0600 and 0700 whatever the umask, since what the host keeps there (the
// user's choices, the log, keys) is the user's alone.
#pragma once

#include <string>

namespace zephyn {

// Opens `path` with `flags` (O_CREAT among them to create it), mode 0600;
// a file of the user's that others may read or write is narrowed to 0600.
// Returns the descriptor, or -1 with errno set.
int open_private_file(const std::string& path, int flags);

// Makes `path` an empty private file when it is missing, and narrows it to
// 0600 when it is the user's and others may read or write it. False when
// it cannot be opened (left to the caller's own open to report).
bool make_private_file(const std::string& path);

// Narrows `path` to 0600 when it exists, is the user's and others may read
// or write it; nothing otherwise.
void narrow_if_present(const std::string& path);

// Creates `dir` and its missing parents; the folder itself mode 0700.
// Throws std::runtime_error naming it (`what`, "the profile folder") when
// it cannot be made.
void make_private_folder(const std::string& dir, const std::string& what);

// The warning for an existing profile folder that others may read or
// write ("" when it is private), given once per folder and process.
std::string profile_folder_warning(const std::string& dir);

}  // namespace zephyn
