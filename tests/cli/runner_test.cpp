// zephyn test's report: what a failure prints, the closing line and the
// result, on the fixture spec files under fixtures/runner/.

#include "cli/spec_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

namespace {

// Runs the files from the tests/cli folder, so that they are named
// relative to it wherever the repository lies.
int run(const std::vector<std::string>& files, std::string& output) {
    // The working directory belongs to the whole process and stays changed after the return. The
    // fixture names the tests pass, and the file names they expect in the report, are relative to
    // it.
    std::filesystem::current_path(std::filesystem::path(ZEPHYN_FIXTURES).parent_path());
    zephyn::HostOptions options;
    options.sdk_library = ZEPHYN_TEST_DLL;
    std::ostringstream out;
    int status = zephyn::run_spec_files(options, files, out);
    output = out.str();
    return status;
}

// A single failing case is enough for result 1, though another case in the file passes.
TEST(SpecRunner, ReportsEveryFailureWithItsFileCaseAndMessage) {
    std::string output;
    EXPECT_EQ(1, run({"fixtures/runner/outcomes.lua"}, output));
    // The whole report is compared, so its order and indentation count too. The numbers 8, 12 and
    // 19 are lines of outcomes.lua, so moving code in that fixture means changing them here. The
    // passing case prints no line of its own and shows only in the closing count.
    EXPECT_EQ(
        "FAIL fixtures/runner/outcomes.lua: outer > fails an assertion\n"
        "  fixtures/runner/outcomes.lua:8: Expected objects to be equal.\n"
        "  Passed in:\n"
        "  (number) 2\n"
        "  Expected:\n"
        "  (number) 1\n"
        "  stack traceback:\n"
        "  \tfixtures/runner/outcomes.lua:8: in function 'body'\n"
        "FAIL fixtures/runner/outcomes.lua: outer > raises an error\n"
        "  fixtures/runner/outcomes.lua:12: plain failure\n"
        "  stack traceback:\n"
        "  \tfixtures/runner/outcomes.lua:12: in function 'body'\n"
        "FAIL fixtures/runner/outcomes.lua: outer > has an unknown option\n"
        "  unknown case option 'colour'\n"
        "FAIL fixtures/runner/outcomes.lua: outer > with a failing after_each > reports the body's error first\n"
        "  body failed\n"
        "  stack traceback:\n"
        "  \tfixtures/runner/outcomes.lua:19: in function 'body'\n"
        "FAIL fixtures/runner/outcomes.lua: outer > with a failing after_each > reports the after_each's error\n"
        "  after failed\n"
        "1 passed, 5 failed\n",
        output);
}

// The good file stands between the two bad ones, so its cases run only if a failed load does not
// end the run.
TEST(SpecRunner, CountsAFileThatDoesNotLoadAsOneFailure) {
    std::string output;
    EXPECT_EQ(1, run({"fixtures/runner/broken.lua", "fixtures/runner/passing.lua",
                      "fixtures/runner/missing.lua"},
                     output));
    // passing.lua brings the 2 passed; broken.lua and missing.lua count one failure each, with
    // "(loading the file)" where a case's name would stand.
    EXPECT_EQ(
        "FAIL fixtures/runner/broken.lua: (loading the file)\n"
        "  fixtures/runner/broken.lua:4: ')' expected (to close '(' at line 3) near 'end'\n"
        "FAIL fixtures/runner/missing.lua: (loading the file)\n"
        "  cannot open fixtures/runner/missing.lua: No such file or directory\n"
        "2 passed, 2 failed\n",
        output);
}

// Without failures the report is the closing line alone.
TEST(SpecRunner, SucceedsWhenNothingFails) {
    std::string output;
    EXPECT_EQ(0, run({"fixtures/runner/passing.lua"}, output));
    EXPECT_EQ("2 passed, 0 failed\n", output);
}

}  // namespace
