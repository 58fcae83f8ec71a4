// ZpFunctionContext: the scope of a call, with cleanup handlers and
// handlers for an error that ends it (error dialog, plug-in error logger).
//
//   callWithContext (name, f)          f(context); its results, or its
//                                      error raised again
//   pcallWithContext (name, f)         true and f's results, or false and
//                                      the error value (as pcall)
//   postAsyncTaskWithContext (name, f) returns at once; f(context) runs
//                                      later as a task (VoEventLoop)
//   context.name
//   context:addCleanupHandler (fn)     fn(success, message) when the
//                                      context ends, also by an error
//   context:addErrorHandler (fn)       fn(info) when an error ends it
//
// When a context ends, its error handlers run first (only for an error),
// in the order they were added, then its cleanup handlers in reverse order
// of addition, as scopes unwind. Every handler runs protected: one that
// fails is logged by "ZpFunctionContext" and the others still run; a
// failing cleanup handler does not change the context's outcome. Inside a
// task, f and the handlers may sleep, yield and wait on the host. A handler
// cannot be added to a context that has ended.
//
// An error in a task goes to its context's error handlers; a task whose
// context has none logs it through "VoEventLoop" at error level.
//
// The message text of an error value, as the error dialog shows it: a
// string as it is (error(text, 0) gives exactly the text; a plain
// error(text) carries "file:line: "); a table's string field `message`, so
// that a user error raised as { message = text } shows exactly its text;
// else tostring of the value.
//
// The error handler's info table: context, error (the value raised),
// message (its text), where ("file:line" from a string's prefix, else the
// innermost Lua function running when it was raised; may be nil),
// traceback ("stack traceback: ..."), and for a task that a plug-in's code
// posted, about: the text that names the plug-in and the task.
#pragma once

extern "C" {
#include <lua.h>
}

namespace zephyn {

// [-0, +0, e] Whether the value at `index` is a function context.
bool is_function_context(lua_State* L, int index);

// [-1, +0, e] Pops a function and adds it as an error handler of the
// context at `context` (see addErrorHandler); with `once`, a function that
// is already one of its error handlers is not added again. Raises
// "<op>: <reason>" when the value is no function, no context, or a context
// that has ended.
void add_context_error_handler(lua_State* L, int context, const char* op, bool once = false);

// [-1, +0, e] Pops the task owner function: owner(taskName), called as a
// task is posted, on the poster's stack, gives nil or attribute(info),
// which runs before the error handlers when an error ends that task,
// records it for whoever posted it and returns the text for `about`.
// It does not take the error: a task with no error handler is still logged.
void set_task_owner(lua_State* L);

// [-0, +1, e] Pushes the message text of the error value at `index` (see above).
void push_error_text(lua_State* L, int index);

// [-0, +0, e] The rest of the open context at `context`'s function runs as a
// slice of the instruction budget of the owner at `owner` (budget.h), until
// the context ends; nothing for a context that has ended.
void bind_context_slice(lua_State* L, int context, int owner, const char* what);

}  // namespace zephyn
