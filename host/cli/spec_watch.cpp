// zephyn test --watch. Between runs the command waits on a libuv loop of
// its own (each case's host has its own loop, and none lives between
// runs) for file-system events under the folders that matter: each spec
// file's folder, the plug-in and search-path folders its cases used, and
// the SDK (--sdk's file, --toolkit-source's folder). Changes within
// kWindowSeconds of each other make one run.
#include "cli/spec_watch.h"

#include <uv.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>

#include "cli/spec_runner.h"
#include "services/folder_watch.h"

namespace zephyn {

namespace fs = std::filesystem;

namespace {

constexpr double kWindowSeconds = 0.3;

std::string canonical(const std::string& path) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? path : c.string();
}

bool is_under(const std::string& path, const std::string& folder) {
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            path[folder.size()] == '/');
}

// A path as the person typed it: relative to the working folder when
// under it.
std::string shown(const std::string& path) {
    std::error_code ec;
    std::string here = fs::current_path(ec).string();
    if (!ec && is_under(path, here) && path != here) return path.substr(here.size() + 1);
    return path;
}

struct Burst {
    uv_loop_t* loop;
    uv_timer_t* timer;
    std::set<std::string> changed;
};

// Waits for the next burst of changes under `roots`; a root that is a file
// stands for its folder, changes to its other files left out. Returns the
// changed paths.
std::vector<std::string> wait_for_changes(const std::vector<std::string>& roots,
                                          std::ostream& out) {
    uv_loop_t loop;
    if (uv_loop_init(&loop) != 0)
        throw std::runtime_error("test --watch: cannot make an event loop");
    uv_timer_t timer;
    uv_timer_init(&loop, &timer);
    Burst burst{&loop, &timer, {}};
    timer.data = &burst;
    std::size_t folders = 0;
    {
        std::vector<std::unique_ptr<FolderWatch>> watches;
        for (const std::string& root : roots) {
            std::error_code ec;
            bool file = fs::is_regular_file(root, ec);
            std::string folder = file ? fs::path(root).parent_path().string() : root;
            try {
                watches.push_back(std::make_unique<FolderWatch>(
                    &loop, folder, [&burst, folder, root, file](const std::string& path) {
                        std::string changed = folder + "/" + path;
                        if (file && changed != root) return;
                        burst.changed.insert(changed);
                        uv_timer_start(
                            burst.timer,
                            [](uv_timer_t* t) { uv_stop(static_cast<Burst*>(t->data)->loop); },
                            static_cast<std::uint64_t>(kWindowSeconds * 1000), 0);
                    }));
                folders += watches.back()->folder_count();
            } catch (const std::exception& e) {
                out << "zephyn: " << e.what() << "\n";
            }
        }
        if (watches.empty())
            throw std::runtime_error(
                "test --watch: none of the spec files' folders can be watched");
        out << "Watching " << folders << " folder" << (folders == 1 ? "" : "s")
            << " for changes; Ctrl-C ends it.\n"
            << std::flush;
        uv_run(&loop, UV_RUN_DEFAULT);  // until the burst's timer stops it
    }
    uv_close(reinterpret_cast<uv_handle_t*>(&timer), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);  // the watches' and the timer's close callbacks
    uv_loop_close(&loop);
    return {burst.changed.begin(), burst.changed.end()};
}

}  // namespace

std::vector<std::size_t> specs_to_rerun(const std::vector<SpecUse>& specs,
                                        const std::vector<std::string>& changed) {
    std::set<std::size_t> chosen;
    for (const std::string& path : changed) {
        bool known = false;
        for (std::size_t i = 0; i < specs.size(); ++i) {
            bool uses =
                path == specs[i].file ||
                std::any_of(specs[i].folders.begin(), specs[i].folders.end(),
                            [&](const std::string& folder) { return is_under(path, folder); });
            if (uses) {
                chosen.insert(i);
                known = true;
            }
        }
        if (!known) {
            std::vector<std::size_t> all(specs.size());
            for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
            return all;
        }
    }
    return {chosen.begin(), chosen.end()};
}

int watch_spec_files(const HostOptions& base, const std::vector<std::string>& files,
                     std::ostream& out) {
    std::vector<SpecUse> specs(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) specs[i].file = canonical(files[i]);
    std::vector<std::size_t> chosen(files.size());
    for (std::size_t i = 0; i < chosen.size(); ++i) chosen[i] = i;
    for (;;) {
        std::vector<std::string> subset;
        for (std::size_t i : chosen) subset.push_back(files[i]);
        std::vector<std::set<std::string>> used;
        run_spec_files(base, subset, out, &used);
        for (std::size_t k = 0; k < chosen.size(); ++k) {
            specs[chosen[k]].folders.clear();
            for (const std::string& folder : used[k])
                specs[chosen[k]].folders.push_back(canonical(folder));
        }

        std::set<std::string> roots;
        for (const SpecUse& s : specs) {
            roots.insert(fs::path(s.file).parent_path().string());
            roots.insert(s.folders.begin(), s.folders.end());
        }
        if (!base.sdk_library.empty()) roots.insert(canonical(base.sdk_library));
        if (!base.sdk_source_dir.empty()) roots.insert(canonical(base.sdk_source_dir));
        std::vector<std::string> changed = wait_for_changes({roots.begin(), roots.end()}, out);
        chosen = specs_to_rerun(specs, changed);

        // Scratch files that came and went (an editor's, sed's) count
        // for the choice but are not worth showing.
        std::vector<std::string> present;
        for (const std::string& path : changed) {
            std::error_code ec;
            if (fs::exists(path, ec)) present.push_back(path);
        }
        if (present.empty()) present = changed;
        out << "\nChanged: ";
        for (std::size_t i = 0; i < present.size() && i < 3; ++i)
            out << (i ? ", " : "") << shown(present[i]);
        if (present.size() > 3) out << " and " << present.size() - 3 << " more";
        if (chosen.size() == files.size()) {
            out << "; running " << (files.size() == 1 ? "the spec file" : "every spec file")
                << "\n";
        } else {
            out << "; running";
            for (std::size_t k = 0; k < chosen.size(); ++k)
                out << (k ? ", " : " ") << files[chosen[k]];
            out << "\n";
        }
    }
}

}  // namespace zephyn
