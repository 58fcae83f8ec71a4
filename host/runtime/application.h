// ZpApplication: the running application's version.
//
// versionTable () returns a new table { major =, minor =, revision =,
// build = } each time. The version is 7.0.1 build 1142117 unless the
// configuration sets any of Application.major, Application.minor,
// Application.revision and Application.build (numbers; e.g. --set
// Application.minor=1, or the case option config = { Application = {
// major = 8, minor = 0 } }). A value that is not a whole number stops the
// host with an error naming the key.
#pragma once

struct lua_State;

namespace zephyn {

struct ApplicationVersion {
    double major = 7;
    double minor = 0;
    double revision = 1;
    double build = 1142117;
};

// [-0, +0, -] The version this host reports.
ApplicationVersion application_version(lua_State* L);

}  // namespace zephyn
