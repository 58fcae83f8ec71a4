// view/ stands on services/ and net/: it includes its own headers and
// theirs and runtime/'s, never plugins/ (beside it) or cli/ (above it).
//
// The view toolkit (VoView, ZpView, ZpBinding, VoSectionedDialog, VoColor,
// VoPoint, VoPanel, VoSpinner, VoCommonUI, VoDrawingUtils, VoCoreGraphics),
// its questions and modal dialogs (VoDialogs.message, runOpenPanel,
// runSavePanel, presentModalDialog) and the headless backend with its
// driver (zephyn.view). docs/view-toolkit.md describes them.
#pragma once

extern "C" {
#include <lua.h>
}

namespace zephyn {

// [-0, +0, e] Opens the view toolkit if it is not open yet: gives VoDialogs,
// ZpDialogs and zephyn back their fields (restore_view_dialog_tables), then
// runs its Lua halves in this order, each as a C function on an empty stack:
//   load_view_half (view.cpp)          view.lua: publishes VoView, ZpView, ...
//   load_view_questions (questions.cpp) questions.lua: VoDialogs panels and
//                                       modal dialogs, zephyn.view
//   load_dialog_messages (view/dialog_messages.cpp) dialog_messages.lua:
//                                       ZpDialogs.message, messageWithDoNotShow,
//                                       resetDoNotShowFlag
// Runs at most once, even when it fails. The first import of a view module,
// and the first use of VoDialogs, ZpDialogs or zephyn.view, call it.
void open_view_toolkit(lua_State* L);
int load_view_questions(lua_State* L);
int load_dialog_messages(lua_State* L);

// [-0, +0, -] Takes the first-use hooks off VoDialogs, ZpDialogs and zephyn
// (put on by open_view_questions) and gives the tables their fields back.
void restore_view_dialog_tables(lua_State* L);

// [-0, +1, e] Pushes the view core's internals (view.lua's `internals`): tree,
// plain, resolve, childrenOf, findAll, ops, mount, emit, addListener, ...
void push_view_internals(lua_State* L);

// [-0, +1, e] Pushes the question mechanism (questions.lua's `questions`):
//   ask (kind, settings, default) -> answer; waits inside a task
//   answer (question id, or kind, answer)
//   pending () -> the questions not yet answered
//   queue (kind, answer): the answer for the next question of that kind
void push_view_questions(lua_State* L);

}  // namespace zephyn
