// zephyn plugins --costs, run as a program: the plug-in with a busy loop
// in its init script (under the budget) has the most main-thread time and
// comes first; an idle one has close to none.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "command.h"

namespace {

using Result = zephyn::test::CommandResult;

Result zephyn(const std::string& args) {
    return zephyn::test::run_command(std::string(ZEPHYN_EXE) + " " + args);
}

struct Row {
    double main_ms = -1, load_ms = -1;
    std::string memory;
    int requests = -1;
    std::string plugin;
};

Row parse_row(const std::string& line) {
    Row r;
    std::istringstream in(line);
    in >> r.main_ms >> r.load_ms >> r.memory >> r.requests;
    std::getline(in >> std::ws, r.plugin);
    return r;
}

TEST(PluginCosts, TheBusyPluginComesFirstAndTheIdleOneCostsCloseToNothing) {
    // The browser's author suite takes its busy plug-in from the same folder.
    Result r = zephyn(std::string("plugins --costs --temporary-profile --sdk ") + ZEPHYN_TEST_DLL +
                      " --plugins " + ZEPHYN_SOURCE_DIR + "/tests/cli/fixtures/costs");
    ASSERT_EQ(0, r.status) << r.output;
    std::istringstream lines(r.output);
    std::vector<std::string> list;
    for (std::string line; std::getline(lines, line);) list.push_back(line);
    ASSERT_EQ(4u, list.size()) << r.output;
    EXPECT_EQ("   main ms    load ms     memory requests  plug-in", list[0]);
    Row busy = parse_row(list[1]), idle = parse_row(list[2]);
    EXPECT_EQ("Busy (com.zephyn.tests.busy)", busy.plugin);
    EXPECT_EQ("Idle (com.zephyn.tests.idle)", idle.plugin);
    EXPECT_GT(busy.main_ms, 0);
    EXPECT_GE(busy.load_ms, busy.main_ms * 0.5);  // the loop runs while it loads
    EXPECT_LT(idle.main_ms, busy.main_ms / 20) << r.output;
    EXPECT_EQ((std::vector<std::string>{"-", "-"}),
              (std::vector<std::string>{busy.memory, idle.memory}));
    EXPECT_EQ((std::vector<int>{0, 0}), (std::vector<int>{busy.requests, idle.requests}));
    EXPECT_EQ("memory -: not attributable (the plug-in's objects share the host's Lua heap)",
              list[3]);
}

TEST(PluginCosts, SaysSoWithoutPlugins) {
    Result r = zephyn(std::string("plugins --costs --temporary-profile --sdk ") + ZEPHYN_TEST_DLL);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("no plug-ins\n", r.output);
}

}  // namespace
