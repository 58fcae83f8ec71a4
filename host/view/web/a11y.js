// Focus and announcements: focus that stays on a control, or moves to the
// nearest sensible one when an action disables, hides or removes it; and
// a polite live region for what changes without the person moving.

const focusable = 'button, input, select, textarea, [tabindex]:not([tabindex="-1"]), a[href]';
let root = null;
let region = null;
let last = null;  // the element of the page that last had focus

function usable(el) {
  return !!el && el.isConnected && !el.disabled && !el.closest('[hidden], [inert]') && el.getClientRects().length > 0;
}

// The control nearest to one that went: the first usable one after it
// (or, when it is gone, any) in its closest remaining container, else the
// first list box, else the first control.
function nearest(el) {
  if (usable(el)) return el;
  for (let at = el && el.parentElement; at && at !== document.body; at = at.parentElement) {
    if (!at.isConnected) continue;
    const candidates = [...at.querySelectorAll(focusable)].filter(usable);
    if (candidates.length === 0) { if (at === root) break; continue; }
    const after = el.isConnected
      ? candidates.find((c) => el.compareDocumentPosition(c) & Node.DOCUMENT_POSITION_FOLLOWING) : null;
    return after || candidates[0];
  }
  return root && ([...root.querySelectorAll('[role=listbox]')].find(usable)
    || [...root.querySelectorAll(focusable)].find(usable));
}

export function setUp(pageRoot, liveRegion) {
  root = pageRoot;
  region = liveRegion;
  document.addEventListener('focusin', (e) => { if (root.contains(e.target)) last = e.target; });
}

function modalOpen() {
  return !!document.querySelector('dialog[open]');
}

// After a redraw: when the control that had the focus went (disabled,
// hidden or removed), the focus moves to the nearest one. Focus the person
// moved elsewhere stays where it is.
export function keepFocus() {
  if (modalOpen() || !last) return;
  const now = document.activeElement;
  if (now && now !== document.body && usable(now)) return;
  if ((!now || now === document.body) && usable(last)) return;
  const next = nearest(now && now !== document.body ? now : last);
  if (next) next.focus();
}

// When a modal dialog closes: back to the control that opened it.
export function restoreFocus(opener) {
  if (modalOpen()) return;
  const next = opener && root && root.contains(opener) ? nearest(opener) : nearest(last);
  if (next) next.focus();
}

// Says `text` through the polite live region.
// Texts told within one frame are told together.
let pending = null;
export function announce(text) {
  if (!region || !text) return;
  if (pending) { if (!pending.includes(text)) pending.push(text); return; }
  pending = [text];
  // Emptied first, so that the same text again is news again.
  region.textContent = '';
  requestAnimationFrame(() => {
    region.textContent = pending.map((t) => t.replace(/[.\s]+$/, '')).join('. ') + '.';
    pending = null;
  });
}
