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

// [-0, +1, -] Pushes the view core's internals (view.lua's second result): tree,
// plain, resolve, childrenOf, findAll, ops, mount, emit, addListener, ...
void push_view_internals(lua_State* L);

// [-0, +1, -] Pushes the question mechanism (questions.lua's third result):
//   ask (kind, settings, default) -> answer; waits inside a task
//   answer (question id, or kind, answer)
//   pending () -> the questions not yet answered
//   queue (kind, answer): the answer for the next question of that kind
void push_view_questions(lua_State* L);

}  // namespace zephyn
