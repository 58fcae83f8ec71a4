-- luacheck configuration for the toolkit's modules, the host's Lua halves
-- and the specs; ctest runs it over modules/, host/ and tests/ as the test
-- "luacheck".
std = "lua51"

-- What the host gives every chunk it runs (and the toolkit's environment).
read_globals = {
  "import", "export", "ZSTR", "WIN_ENV", "MAC_ENV", "_BUNDLE",
}

-- ZSTR keys carry their English text, so lines run long.
max_line_length = 200

-- `local _, _, x` is the idiom for values to skip; methods need not use self.
ignore = { "211/_", "212/self" }

exclude_files = {
  -- syntax errors on purpose
  "tests/tools/fixtures/syntax_error.lua",
  "tests/cli/fixtures/runner/broken.lua",
  -- plug-ins whose manifest fails on purpose
  "tests/pluginmanager/fixtures/list/names/UnnamedA.zpplugin/Info.lua",
  "tests/pluginmanager/fixtures/list/names/UnnamedB.zpplugin/Info.lua",
  "tests/pluginmanager/fixtures/list/order/UnnamedC.zpplugin/Info.lua",
  "tests/pluginmanager/fixtures/list/status/Broken.zpplugin/Info.lua",
  "tests/plugins/fixtures/Scan/Syntax.zpplugin/Info.lua",
  -- precompiled chunks with a count beyond their bytes, on purpose
  "tests/runtime/fixtures/oversized/Oversized.lua",
  "tests/plugins/fixtures/Hostile/Oversized.zpplugin/Info.lua",
}

-- The host's Lua halves may reach the host functions of scripts and tests.
files["host"] = { read_globals = { "zephyn" } }

-- Specs: the spec language of `zephyn test` (describe/it, before_each,
-- after_each, finally, luassert's assert, spy, stub, mock, match) and the
-- host's test functions. Expected messages run long; tables of cases name
-- every field and loop variable for the reader.
files["tests"] = {
  std = "+busted",
  read_globals = { "zephyn", "finally", "match", "_PLUGIN" },
  -- set on purpose, to show that a global does not outlive its case or call
  globals = { "leftByTheFirstCase", "leaked" },
  max_line_length = false,
  unused_args = false,
  ignore = { "213", "431" },
}

-- Plug-in and toolkit fixtures share state through globals on purpose.
local fixture_globals = { "loadsOfCached", "loadsOfHelper", "initRuns", "shared" }
files["tests/runtime/fixtures"] = { globals = fixture_globals }
files["tests/plugins/fixtures"] = { globals = fixture_globals }
