// VoObservations: observable tables and observers of keys.
//
// makeTable([initial]) gives an observable table holding a shallow copy of
// `initial`. It is an empty proxy: reads go straight to a hidden store, and
// a write changes the store and then notifies, but only when the new value
// differs from the old one (rawequal); writing an unchanged value notifies
// nobody. Because the proxy is empty, Lua 5.1's pairs, next, ipairs, #,
// rawget/rawset and the table library see nothing of its contents (and
// table.insert or rawset would store beside the store): use
// VoObservations.pairs, ipairs and len, or rawTable for the store itself
// (writes into that are not observed).
//
// Any table can be observed; for a plain table (a module table, a class
// instance) only notifyObservers reaches the observers, since its writes
// are not seen. Its observations sit in its metatable (one is given to a
// table without), so that they go with the table.
//
// addObserver(observed, key, observer, callback) and
// addPersistentObserver(...) register callback(observer, observed, key,
// newValue, oldValue) for changes of `key`; the observation "ALL" sees
// every key. For notifyObservers(observed, key) the callback gets the key's
// current value as newValue and no oldValue. A change of key K reaches the
// observations of K and of "ALL" in the order they were added.
//   addObserver holds the observer weakly: once it is collected the
//   observation ends (the callback must not refer to the observer, or it
//   keeps it alive). addPersistentObserver holds it until removeObserver.
//   Adding the same observer, key and callback again adds nothing (a
//   persistent add makes an existing weak one persistent).
// removeObserver(observed, observer) ends every observation of that
// observer on that table.
//
// Observers run synchronously, inside the write. A round of notification
// calls the observations present when it starts: one removed during the
// round is not called after its removal, one added during the round is
// first called by the next change. A write made by an observer notifies at
// once (a nested round). An error in a callback reaches the writer and ends
// the round; the written value stays.
#include "runtime/event_loop.h"
#include "runtime/host_lua.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

namespace zephyn {

namespace {

// Runs the Lua half, on the first import of VoObservations.
int open_observations_module(lua_State* L) {
    load_host_lua(L, "runtime/observations.lua");
    push_event_loop_helpers(L);
    lua_call(L, 1, 1);
    // stack: VoObservations
    publish(L, "VoObservations");
    return 0;
}

}  // namespace

int open_observations(lua_State* L) {
    static const char* const kModules[] = {"VoObservations", nullptr};
    publish_on_first_use(L, kModules, open_observations_module);
    return 0;
}

}  // namespace zephyn
