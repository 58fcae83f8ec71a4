// zephyn test --watch FILES...: runs the spec files, then again after each
// change, until Ctrl-C.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "runtime/host_options.h"

namespace zephyn {

// Which files a change makes run again: a spec file itself; those whose
// cases loaded a plug-in from the folder the change is in, or had it on
// their standard search path; and for any other change (a helper, a
// fixture, the SDK library), every file.
struct SpecUse {
    std::string file;                  // canonical
    std::vector<std::string> folders;  // canonical plug-in and search-path folders
};
std::vector<std::size_t> specs_to_rerun(const std::vector<SpecUse>& specs,
                                        const std::vector<std::string>& changed);

// Never returns but by a signal (the first run's failures do not end it).
int watch_spec_files(const HostOptions& base, const std::vector<std::string>& files,
                     std::ostream& out);

}  // namespace zephyn
