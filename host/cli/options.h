// The command line's options of run, test and plugins, and its usage text.
#pragma once

#include <stdexcept>

#include "runtime/host_options.h"

namespace zephyn {

// zephyn --help.
extern const char kUsage[];

// A command line that cannot be run; zephyn prints it with a hint and exits
// with status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the option at argv[i] (and its value, "--name value" or
// "--name=value") into `options`, leaving i at the last word it used.
// Returns false if argv[i] is not an option of run, test and plugins;
// throws UsageError for a missing or bad value.
bool parse_option(int argc, char** argv, int& i, HostOptions& options);

}  // namespace zephyn
