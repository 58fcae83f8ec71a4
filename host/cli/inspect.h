// zephyn inspect and zephyn --version: what a toolkit library carries, read
// by the PE reader without loading the library.
#pragma once

#include <ostream>
#include <string>

namespace zephyn {

// Prints the library's manifest (run on a bare Lua state), exports,
// imports, resources and version block. Returns the exit status: 1 when
// the manifest does not run; throws std::runtime_error when the file
// cannot be read.
int inspect_command(const std::string& library, std::ostream& out);

// Prints the host's version and the version block of the SDK library a
// host loads by default. Returns the exit status: 1 (the message on `err`)
// when the library cannot be read.
int version_command(std::ostream& out, std::ostream& err);

}  // namespace zephyn
