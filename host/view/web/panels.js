// Questions as modal dialogs: the toolkit's messages, the host's error
// records, and the open and save panels (a file chooser over the host's
// file system, whose routes answer only while such a panel is pending).

import { fetchJson } from './host.js';
import { restoreFocus } from './a11y.js';

function dialogShell(id, kind, titleText) {
  const dialog = document.createElement('dialog');
  dialog.className = 'question ' + kind;
  const title = document.createElement('h2');
  title.id = `q-${id}-title`;
  title.textContent = titleText;
  dialog.setAttribute('aria-labelledby', title.id);
  dialog.append(title);
  return dialog;
}

function paragraph(cls, text) {
  const p = document.createElement('p');
  p.className = cls;
  p.textContent = text;
  return p;
}

function buttonRow(buttons) {
  const row = document.createElement('div');
  row.className = 'buttons';
  row.append(...buttons);
  return row;
}

function makeButton(text, onClick, cls) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  if (cls) b.className = cls;
  b.addEventListener('click', onClick);
  return b;
}

function extension(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}


// The host's refusal of an answer as a person reads it.
function plainReason(text) {
  const name = (path) => `“${path.slice(path.lastIndexOf('/') + 1)}”`;
  const cases = [
    [/^answer: (.*) is not a (.*) folder$/, (m) => `${name(m[1])} is not a plug-in: choose a folder whose name ends in ${m[2].replace(/ or /g, ' or ')}.`],
    [/^answer: (.*) is not a (.*) file$/, (m) => `${name(m[1])} is not of a type this panel takes (${m[2]}).`],
    [/^answer: (.*) is a file; this panel chooses folders$/, (m) => `${name(m[1])} is a file: choose a folder.`],
    [/^answer: (.*) is a folder; this panel chooses files$/, (m) => `${name(m[1])} is a folder: choose a file.`],
    [/^answer: no such file or folder: (.*)$/, (m) => `${name(m[1])} is not there any more.`],
    [/^answer: this panel chooses one item$/, () => 'Choose one item only.'],
    [/^answer: (.*) does not end in (\.\w+)$/, (m) => `The name ${name(m[1])} must end in ${m[2]}.`],
    [/^answer: (.*) is a folder$/, (m) => `${name(m[1])} is a folder: choose another name.`],
    [/^answer: no such folder: (.*)$/, (m) => `The folder ${m[1]} does not exist.`],
  ];
  for (const [pattern, say] of cases) {
    const m = String(text).match(pattern);
    if (m) return say(m);
  }
  return String(text).replace(/^answer: /, '');
}

// Asks a yes-or-no question over a panel; resolves true for `yes`.
function confirmOver(parent, id, title, text, yes) {
  return new Promise((resolve) => {
    const dialog = dialogShell(id, 'confirm', title);
    dialog.setAttribute('role', 'alertdialog');
    dialog.append(paragraph('message-text', text));
    const done = (value) => { dialog.close(); dialog.remove(); resolve(value); };
    dialog.append(buttonRow([makeButton('Cancel', () => done(false)), makeButton(yes, () => done(true), 'default')]));
    dialog.addEventListener('cancel', (e) => { e.preventDefault(); done(false); });
    parent.append(dialog);
    dialog.showModal();
  });
}

// The panels of one page. `answer(question, value)` sends an answer and
// resolves to the host's { ok, error }; `dismiss(id)` tells the host that
// an error record was seen (it keeps that across reloads); `say(text)`
// tells the status line.
export function createPanels(modals, { answer, dismiss, say }) {
  const open = new Map(); // question or error id -> { dialog, opener }
  const dismissed = new Set(); // seen here, until the host drops them from its list

  function show(id, dialog, extra = {}) {
    dialog.dataset.question = id;
    modals.append(dialog);
    open.set(id, { dialog, opener: document.activeElement, ...extra });
    dialog.showModal();
  }

  function close(id) {
    const entry = open.get(id);
    if (!entry) return;
    open.delete(id);
    entry.dialog.close();
    entry.dialog.remove();
    if (open.size === 0) restoreFocus(entry.opener);
  }

  async function reply(q, value) {
    close(q.id);
    await answer(q, value);
  }

  function messageDialog(q) {
    const dialog = dialogShell(q.id, q.kind, q.title || q.text || '');
    dialog.setAttribute('role', q.style === 'critical' ? 'alertdialog' : 'dialog');
    if (q.title && q.text) dialog.append(paragraph('message-text', q.text));
    if (q.info) dialog.append(paragraph('message-info', q.info));
    let check = null;
    if (q.dont_show_again) {
      const label = document.createElement('label');
      label.className = 'checkbox';
      check = document.createElement('input');
      check.type = 'checkbox';
      const span = document.createElement('span');
      span.textContent = typeof q.dont_show_again === 'string' ? q.dont_show_again : "Don't show again";
      label.append(check, span);
      dialog.append(label);
    }
    // The answer has the form of the question's default; the choice of
    // "don't show again" goes under the key the host names.
    const value = () => {
      const template = q.answer_template === undefined ? 'ok' : q.answer_template;
      if (!q.dont_show_again_key || typeof template !== 'object' || template === null) return template;
      return { ...template, [q.dont_show_again_key]: check ? check.checked : false };
    };
    dialog.append(buttonRow([makeButton('OK', () => reply(q, value()), 'default')]));
    dialog.addEventListener('cancel', (e) => { e.preventDefault(); reply(q, value()); });
    return dialog;
  }

  function fileDialog(q) {
    const saving = q.kind === 'save';
    const dialog = dialogShell(q.id, q.kind, q.title || (saving ? 'Save' : 'Open'));
    const types = (q.file_types || (q.required_file_type ? [q.required_file_type] : [])).map((t) => t.toLowerCase());
    const typed = (name) => types.length === 0 || types.includes(extension(name));
    if (q.message) dialog.append(paragraph('message-info', q.message));

    const pathRow = document.createElement('div');
    pathRow.className = 'path-row';
    const up = makeButton('Up', () => go(state.parent));
    up.title = 'Enclosing folder';
    const pathField = document.createElement('input');
    pathField.type = 'text';
    pathField.className = 'path';
    pathField.setAttribute('aria-label', 'Folder');
    pathField.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); go(pathField.value); } });
    pathRow.append(up, pathField);

    const list = document.createElement('div');
    list.className = 'files';
    list.setAttribute('role', 'listbox');
    list.setAttribute('aria-label', 'Files');
    list.tabIndex = 0;

    const error = document.createElement('p');
    error.className = 'files-error';
    error.setAttribute('role', 'alert');

    dialog.append(pathRow, list);

    let nameField = null;
    if (saving) {
      const label = document.createElement('label');
      label.className = 'save-name';
      label.append(document.createTextNode('Name: '));
      nameField = document.createElement('input');
      nameField.type = 'text';
      nameField.value = q.name_field_value || '';
      label.append(nameField);
      dialog.append(label);
    }
    dialog.append(error);

    const state = { path: null, parent: null, entries: [], selected: -1 };
    const choosable = (e) => {
      if (saving) return false;
      // A panel with file types takes only the folders of those types (plug-ins).
      if (e.dir) return !!q.can_choose_directories && (types.length === 0 || typed(e.name));
      return q.can_choose_files !== false && typed(e.name);
    };
    const isPackage = (e) => e.dir && types.length > 0 && typed(e.name);
    const full = (name) => (state.path === '/' ? '/' : state.path + '/') + name;
    const base = (path) => path.slice(path.lastIndexOf('/') + 1);

    function select(i) {
      state.selected = i;
      for (const [k, option] of [...list.children].entries()) option.setAttribute('aria-selected', k === i ? 'true' : 'false');
      const option = list.children[i];
      if (option) { list.setAttribute('aria-activedescendant', option.id); option.scrollIntoView({ block: 'nearest' }); }
      const e = state.entries[i];
      if (saving && e && !e.dir) nameField.value = e.name;
      error.textContent = '';
      refreshChoose();
    }

    function openEntry(i) {
      const e = state.entries[i];
      if (!e) return;
      if (e.dir && !isPackage(e)) go(full(e.name));
      else if (choosable(e) || (saving && !e.dir)) choose();
    }

    async function go(path) {
      if (!path) return;
      const listing = await fetchJson('/api/files', { path, question: q.id });
      if (listing.error) { error.textContent = listing.path ? `${listing.path}: ${listing.error}` : listing.error; return; }
      error.textContent = '';
      Object.assign(state, { path: listing.path, parent: listing.parent, selected: -1 });
      state.entries = (listing.entries || []).filter((e) => !e.name.startsWith('.'));
      pathField.value = state.path;
      up.disabled = !state.parent;
      list.replaceChildren(...state.entries.map((e, i) => {
        const option = document.createElement('div');
        option.setAttribute('role', 'option');
        option.id = `q-${q.id}-file-${i}`;
        option.className = 'file' + (e.dir ? (isPackage(e) ? ' package' : ' folder') : '');
        option.textContent = e.name;
        option.setAttribute('aria-selected', 'false');
        if (!e.dir && !choosable(e) && !saving) option.setAttribute('aria-disabled', 'true');
        option.addEventListener('click', () => select(i));
        option.addEventListener('dblclick', () => openEntry(i));
        return option;
      }));
      list.removeAttribute('aria-activedescendant');
      refreshChoose();
    }

    list.addEventListener('keydown', (e) => {
      const n = state.entries.length;
      const page = 8;
      const moves = {
        ArrowDown: Math.min(n - 1, state.selected + 1), ArrowUp: Math.max(0, state.selected - 1), Home: 0, End: n - 1,
        PageDown: Math.min(n - 1, state.selected + page), PageUp: Math.max(0, state.selected - page),
      };
      if (e.key in moves && n > 0) { e.preventDefault(); select(moves[e.key]); }
      else if (e.key === 'Enter' && state.selected >= 0) { e.preventDefault(); openEntry(state.selected); }
      else if (e.key === 'Backspace' && state.parent) { e.preventDefault(); go(state.parent); }
    });

    // The path the panel would answer now, or null: an open panel that
    // wants a package answers only a chosen one (or the folder it is in,
    // when that is one).
    function chosenPath() {
      if (saving) {
        let name = nameField.value.trim();
        if (!name || name.includes('/')) return null;
        if (q.required_file_type && !q.allows_other_file_types && extension(name) !== q.required_file_type.toLowerCase())
          name += '.' + q.required_file_type;
        return full(name);
      }
      const e = state.entries[state.selected];
      if (e) return choosable(e) ? full(e.name) : null;
      if (q.can_choose_directories && state.path && (types.length === 0 || typed(base(state.path)))) return state.path;
      return null;
    }

    const cancel = makeButton('Cancel', () => reply(q, null));
    const chooseButton = makeButton(q.prompt || (saving ? 'Save' : 'Open'), () => choose(), 'default');
    function refreshChoose() { chooseButton.disabled = chosenPath() === null; }

    async function choose() {
      const path = chosenPath();
      if (!path) return;
      if (saving && state.entries.some((e) => e.name === base(path))) {
        const replace = await confirmOver(modals, `${q.id}-replace`, `“${base(path)}” already exists.`,
          'Do you want to replace it? Its contents are overwritten.', 'Replace');
        if (!replace) { nameField.focus(); return; }
      }
      chooseButton.disabled = true;
      const result = await answer(q, saving ? path : [path]);
      if (result.ok) {
        close(q.id);
        if (saving) say(`Saved “${base(path)}” in ${state.path}.`);
      } else {
        error.textContent = plainReason(result.error);
        refreshChoose();
      }
    }
    if (nameField) nameField.addEventListener('input', () => { error.textContent = ''; refreshChoose(); });

    const extra = [];
    if (saving && q.can_create_directories) {
      extra.push(makeButton('New Folder', async () => {
        const name = window.prompt('Name of the new folder');
        if (!name || name.includes('/')) return;
        const result = await fetchJson('/api/mkdir', { path: full(name), question: q.id }, 'POST');
        if (result.error) error.textContent = `${name}: ${result.error}`;
        else go(full(name));
      }));
    }
    dialog.append(buttonRow([...extra, cancel, chooseButton]));
    dialog.addEventListener('cancel', (e) => { e.preventDefault(); reply(q, null); });
    refreshChoose();
    go(q.initial_directory || q.home || '/');
    return dialog;
  }

  // The host's pending questions: new ones shown, answered ones closed.
  function showQuestions(list) {
    const pending = new Set((list || []).map((q) => q.id));
    for (const [id, entry] of open) if (!entry.error && !pending.has(id)) close(id);
    for (const q of list || []) {
      if (open.has(q.id)) continue;
      show(q.id, q.kind === 'message' ? messageDialog(q) : fileDialog(q));
    }
  }

  // The host's error records: each shown until dismissed here.
  function showErrors(list) {
    for (const e of list || []) {
      if (dismissed.has(e.id) || open.has(e.id)) continue;
      const dialog = dialogShell(e.id, 'error', e.text || 'Error');
      dialog.setAttribute('role', 'alertdialog');
      if (e.info) dialog.append(paragraph('message-info', e.info));
      const ok = () => {
        dismissed.add(e.id);
        close(e.id);
        dismiss(e.id);
      };
      dialog.append(buttonRow([makeButton('OK', ok, 'default')]));
      dialog.addEventListener('cancel', (ev) => { ev.preventDefault(); ok(); });
      show(e.id, dialog, { error: true });
    }
  }

  function closeAll() {
    for (const id of [...open.keys()]) close(id);
  }

  return { showQuestions, showErrors, closeAll };
}
