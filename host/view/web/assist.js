// The page's own notes beside the Plug-in Manager, outside the toolkit's
// sections: why the selected plug-in is off when the service switched it
// off, what a reload, an add, a removal or a pairing came to, an undo for
// a removal, every diagnostic message of the selected plug-in, and marks
// in the list for the plug-ins the user added and those the service
// switched off. What it knows of the plug-ins comes from the host, as the
// messages' `page` (cli/plugin_manager_page.lua).

import { setListExtras, listStates } from './list.js';
import { announce } from './a11y.js';
import { postJson } from './host.js';

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// The host's JSON writes an empty list as {}.
const listOf = (value) => (Array.isArray(value) ? value : []);

function nameOfRow(row) {
  for (const cell of (row && row.cells) || [])
    for (const op of cell.drawn || []) if (op.op === 'text' && op.text) return op.text;
  return '';
}

function statusOfRow(row) {
  const texts = [];
  for (const cell of (row && row.cells) || [])
    for (const op of cell.drawn || []) if (op.op === 'text' && op.text) texts.push(op.text);
  return texts[1] || '';
}

// A mark in a row: a glyph on the status light, its meaning as text.
function badge(kind, glyph, text) {
  const b = el('span', `badge badge-${kind}`);
  b.title = text;
  const g = el('span', 'badge-glyph', glyph);
  g.setAttribute('aria-hidden', 'true');
  b.append(g, el('span', 'visually-hidden', ` (${text})`));
  return b;
}

function visibleButton(root, name) {
  return [...root.querySelectorAll('button')].find((b) => b.textContent === name && b.getClientRects().length > 0);
}

// Its style sheet, beside the page's own.
function addStyles() {
  const token = new URLSearchParams(location.search).get('token') || '';
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = `/assist.css?token=${encodeURIComponent(token)}`;
  document.head.append(link);
}

// Where the list stays at the window's top (a narrow window), a focus move
// scrolls no field under it: the page keeps its height clear.
function keepListClear(root) {
  const column = root.querySelector('.dialog > .row:has(.well) > .view:has(.table-box)');
  const sticks = column && getComputedStyle(column).position === 'sticky';
  const height = sticks ? `${Math.ceil(column.getBoundingClientRect().height) + 8}px` : '';
  if (document.documentElement.style.getPropertyValue('--list-stick') !== height)
    document.documentElement.style.setProperty('--list-stick', height);
}

export function createAssist({ root, say }) {
  addStyles();
  new ResizeObserver(() => keepListClear(root)).observe(document.documentElement);
  let page = null;
  let added = new Set();
  let killed = new Map();
  let removedSerial = null, reloadSerial = null;
  let lastPress = '';
  let pairing = false;
  let selectedId;
  let undoTimer = null;

  const notes = el('div', 'page-notes');
  notes.dataset.pageOwn = '';
  const held = el('div', 'page-note note-held');
  const kill = el('div', 'page-note note-kill');
  kill.setAttribute('role', 'note');
  const provider = el('div', 'page-note note-provider');
  const outcome = el('p', 'page-note note-outcome');
  const undo = el('div', 'page-note note-undo');
  const undoText = el('span');
  const undoButton = el('button', '', 'Undo');
  undoButton.type = 'button';
  undo.append(undoText, ' ', undoButton);
  const messages = el('div', 'page-note note-messages');
  const messagesToggle = el('button', 'link-button');
  messagesToggle.type = 'button';
  messagesToggle.setAttribute('aria-expanded', 'false');
  const messageList = el('ol', 'message-list');
  messageList.tabIndex = -1;
  messageList.setAttribute('aria-label', 'Diagnostic messages');
  messageList.hidden = true;
  messages.append(messagesToggle, messageList);
  notes.append(held, kill, provider, outcome, undo, messages);
  for (const n of [held, kill, provider, outcome, undo, messages]) n.hidden = true;

  root.addEventListener('click', (e) => {
    const b = e.target.closest('button');
    if (b) lastPress = b.textContent;
  }, true);

  function tell(text) {
    outcome.textContent = text;
    outcome.hidden = !text;
    if (text) announce(text);
  }

  undoButton.addEventListener('click', async () => {
    const removed = page && page.removed;
    if (!removed) return;
    hideUndo();
    const answer = await postJson('/api/page/undo-remove', { serial: removed.serial });
    if (answer.error) say(answer.error, 'refused');
    else { say(`Added ${answer.name} again.`, 'done'); announce(`Added ${answer.name} again.`); }
  });

  function hideUndo() {
    clearTimeout(undoTimer);
    undo.hidden = true;
  }

  // The selected plug-in's messages, all of them, the newest last.
  messagesToggle.addEventListener('click', async () => {
    const open = messageList.hidden;
    messageList.hidden = !open;
    messagesToggle.setAttribute('aria-expanded', String(open));
    const shown = showMessages(page && page.selected);
    if (!open) return;
    // The toolkit's Plug-in Author Tools open too, with the last message.
    const tools = [...root.querySelectorAll('.section-toggle')].find((t) => /^Plug-in Author Tools/.test(t.textContent));
    if (tools && tools.getAttribute('aria-expanded') === 'false') tools.click();
    shown.then(() => {
      messageList.scrollIntoView({ block: 'nearest' });
      messageList.focus({ preventScroll: true });
    });
  });

  // The list is asked for when it opens, and again when the count changes.
  let shownFor = null;
  async function showMessages(selected) {
    const n = selected ? selected.count : 0;
    messages.hidden = n === 0;
    messagesToggle.textContent = `See its diagnostic messages (${n})`;
    const key = selected && !messageList.hidden ? `${selected.id}\n${n}` : null;
    if (key === shownFor) return;
    shownFor = key;
    if (!key) { messageList.replaceChildren(); return; }
    const answer = await postJson('/api/page/messages', { id: selected.id });
    if (shownFor !== key) return;
    messageList.replaceChildren(...listOf(answer.messages).map((m) => {
      const li = el('li');
      li.append(el('span', 'message-user', m.user));
      if (m.internal) li.append(el('span', 'message-internal', m.internal));
      return li;
    }));
  }

  function rowsById() {
    const map = new Map();
    for (const state of listStates()) for (const row of state.rows) if (row && row.identifier) map.set(row.identifier, row);
    return map;
  }

  // The well and the Remove button, held while the filter hides the
  // selected plug-in: no button acts on a plug-in out of sight.
  function hold() {
    const states = listStates();
    const hiding = states.find((s) => s.query && s.hidesActive);
    const well = root.querySelector('.well');
    if (well) { well.inert = !!hiding; well.classList.toggle('held', !!hiding); }
    const remove = visibleButton(root, 'Remove');
    if (remove) remove.inert = !!hiding;
    held.hidden = !hiding;
    const name = page && page.selected ? page.selected.name : 'The selected plug-in';
    held.textContent = !hiding ? ''
      : hiding.shown.length === 0 ? `No plug-ins match “${hiding.query}”: clear the filter to act on ${name}.`
      : `${name} is hidden by the filter: choose a plug-in in the list, or clear the filter to act on ${name}.`;
  }

  setListExtras({
    decorate(option, row) {
      const id = row && row.identifier;
      if (!id) return;
      if (killed.has(id)) { option.classList.add('killed'); option.append(badge('service', '!', 'switched off by the service')); }
      if (added.has(id)) { option.classList.add('added'); option.append(badge('added', '+', 'added by you')); }
    },
    orders: {
      status: (shown, rows) => shown.sort((a, b) =>
        statusOfRow(rows[a - 1]).localeCompare(statusOfRow(rows[b - 1])) || a - b),
      added: (shown, rows) => shown.sort((a, b) =>
        (added.has(rows[b - 1] && rows[b - 1].identifier) ? 1 : 0) - (added.has(rows[a - 1] && rows[a - 1].identifier) ? 1 : 0) || a - b),
    },
    filtered: hold,
  });

  function place() {
    const well = root.querySelector('.well');
    if (well && notes.nextElementSibling !== well) well.before(notes);
  }

  let focused = false;

  // After every message the page drew.
  function update(model, change) {
    place();
    keepListClear(root);
    // The first focus goes to the list, where a person starts.
    if (!focused && change.root) {
      focused = true;
      const list = root.querySelector('[role=listbox]');
      if (list && (!document.activeElement || document.activeElement === document.body)) list.focus({ preventScroll: true });
    }
    const next = model.page || {};
    const selected = next.selected || null;
    const id = selected ? selected.id : null;
    const selectionMoved = id !== selectedId;
    if (selectionMoved) { tell(''); selectedId = id; }

    if (change.page || change.root) {
      const before = page;
      page = next;
      const addedNow = new Set(listOf(next.added));
      const killedNow = new Map(listOf(next.killed).map((k) => [k.id, k]));
      const marksChanged = JSON.stringify([...addedNow]) !== JSON.stringify([...added])
        || JSON.stringify([...killedNow.keys()]) !== JSON.stringify([...killed.keys()]);
      const newlyAdded = before ? [...addedNow].filter((a) => !added.has(a)) : [];
      added = addedNow;
      killed = killedNow;
      if (marksChanged) setListExtras({});
      const rows = rowsById();
      if (newlyAdded.length && !(before && before.removed && newlyAdded.includes(before.removed.id) && lastPress === 'Undo')) {
        const names = newlyAdded.map((a) => nameOfRow(rows.get(a)) || a).join(', ');
        say(`Added ${names}.`, 'done');
        announce(`Added ${names}.`);
      }
      const removed = next.removed;
      if (removed && removed.serial !== removedSerial && before) {
        undoText.textContent = `Removed ${removed.name}.`;
        undo.hidden = false;
        announce(`Removed ${removed.name}. Undo is offered for ${removed.seconds} seconds.`);
        clearTimeout(undoTimer);
        undoTimer = setTimeout(hideUndo, removed.seconds * 1000);
      } else if (!removed) hideUndo();
      removedSerial = removed ? removed.serial : null;
      const reload = next.reload;
      if (reload && reload.serial !== reloadSerial && before) {
        const who = reload.id === id ? '' : ` ${reload.name}`;
        tell(reload.ok ? `Reloaded${who} at ${reload.at}` : `Reload of${who || ' the plug-in'} failed at ${reload.at}. See its diagnostic messages.`);
      }
      reloadSerial = reload ? reload.serial : null;
    }

    const k = id && killed.get(id);
    kill.hidden = !k;
    if (k) {
      const title = el('p', 'note-title', k.title);
      const body = el('p', 'note-text', k.text || '');
      body.hidden = !k.text;
      kill.replaceChildren(el('p', 'note-label', 'Switched off by the service'), title, body);
    }
    provider.hidden = !(selected && selected.providerFailed);
    provider.textContent = provider.hidden ? ''
      : `${selected.name} failed to make its own sections, so they are not shown. See its diagnostic messages.`;
    if (selectionMoved) { messageList.hidden = true; messagesToggle.setAttribute('aria-expanded', 'false'); }
    showMessages(selected);

    // A pairing that ended without Cancel Pairing and without a client.
    const pairingNow = !!visibleButton(root, 'Cancel Pairing');
    if (pairing && !pairingNow && !selectionMoved && lastPress !== 'Cancel Pairing' && !visibleButton(root, 'Stop Server'))
      tell('No client paired in time: the server has stopped.');
    pairing = pairingNow;
    hold();
  }

  // The host has ended: nothing here acts any more.
  function ended() {
    hideUndo();
    for (const b of notes.querySelectorAll('button')) b.disabled = true;
  }

  return { update, ended };
}
