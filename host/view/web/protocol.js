// The keys of the messages between the host and this page, defined here
// once: the page imports them, and the host's backend (web_view.lua) reads
// the object below as JSON, so it stays plain JSON.
export const keys = Object.freeze({
  "event": { "state": "state", "patch": "patch" },
  "message": {
    "seq": "seq", "base": "base", "changes": "changes", "dialog": "dialog", "questions": "questions",
    "errors": "errors", "notices": "notices", "certificates": "certificates", "page": "page",
    "profile": "profile", "closed": "closed", "ended": "ended"
  },
  "node": { "id": "id", "kind": "kind", "props": "props", "children": "children", "rows": "rows", "ref": "ref" },
  "rows": { "count": "count", "splice": "splice", "set": "set" }
});
