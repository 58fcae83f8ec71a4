// The table view as a list box (the WAI-ARIA list box pattern), drawn
// lazily: the rows are data, and only the rows in sight (and the active
// one, which aria-activedescendant names) are in the document. Rows are
// of a fixed height in rem, so they grow with the browser's text size.
//
// The keyboard moves a local cursor at once and sends the host one select
// at a time, the newest wanted: quick presses are neither lost nor sent
// out of order, and the host's state takes over once it has caught up.

import { rem, cssColor, rgbOf, readableColor, cssShadow, applyFont, setImage } from './style.js';

const kOverscan = 4;          // rows drawn beyond each edge of the view
const kTypeAheadPause = 700;  // ms after which type-ahead starts afresh

// What the page adds to its lists (assist.js): marks drawn into a row
// beside the delegate's drawing, the orders besides the host's, and who
// hears of the filter's outcome.
const lists = new Set();
const extras = { decorate: null, orders: {}, filtered: null };

export function setListExtras(given) {
  Object.assign(extras, given);
  for (const entry of lists) if (entry.rows.length) { refilter(entry); scrollToActive(entry); }
}

// Selects the row of the plug-in `identifier` in the page's list, as a
// click on it does; false when no list has it.
export function selectIdentifier(identifier) {
  for (const entry of lists) {
    if (!entry.el.isConnected) continue;
    const index = entry.rows.findIndex((row) => row && row.identifier === identifier) + 1;
    if (index > 0) {
      choose(entry, entry.act, index);
      entry.list.focus({ preventScroll: true });
      return true;
    }
  }
  return false;
}

// The list's rows (host indices) as shown, and what the filter says.
export function listStates() {
  return [...lists].filter((entry) => entry.el.isConnected).map((entry) => ({
    node: entry.node, rows: entry.rows, shown: entry.shown, query: entry.filter.value.trim(), el: entry.el,
    active: active(entry), hidesActive: active(entry) !== null && positionOf(entry, active(entry)) < 0,
  }));
}

// The texts a row's delegate drew, as a person reads them.
function rowTexts(row) {
  const texts = [];
  for (const cell of (row && row.cells) || [])
    for (const op of cell.drawn || []) if (op.op === 'text' && op.text) texts.push(op.text);
  return texts;
}

// What the filter matches: the row's texts and its identifier, if the
// host sends one.
function rowWords(row) {
  const words = rowTexts(row);
  for (const key of ['identifier', 'key', 'id']) if (row && typeof row[key] === 'string') words.push(row[key]);
  return words.join('\n').toLowerCase();
}

function drawRow(entry, index, pos) {
  const { node, p } = entry;
  const row = entry.rows[index - 1];
  const selected = index === active(entry);
  const option = document.createElement('div');
  option.setAttribute('role', 'option');
  option.id = `${node.id}-row-${index}`;
  option.dataset.index = index;
  option.setAttribute('aria-selected', selected ? 'true' : 'false');
  option.setAttribute('aria-posinset', pos + 1);
  option.setAttribute('aria-setsize', entry.shown.length);
  option.className = 'table-row';
  option.style.top = `calc(var(--row) * ${pos})`;
  const background = selected ? entry.selectionRgb : entry.backgroundRgb;
  let x = 0;
  for (const cell of (row && row.cells) || []) {
    const box = document.createElement('div');
    box.className = 'cell';
    box.style.left = rem(x);
    box.style.width = rem(cell.width || 0);
    x += cell.width || 0;
    // A row names its images and styles by their place in the table's.
    const image = typeof cell.image === 'number' ? (p.images || [])[cell.image - 1] : cell.image;
    if (image) {
      const img = document.createElement('img');
      img.alt = '';
      img.className = 'cell-image';
      setImage(img, image);
      box.append(img);
    }
    for (const op of cell.drawn || []) {
      if (op.op !== 'text') continue;
      const span = document.createElement('span');
      span.className = 'drawn-text';
      const [rx, ry, rw, rh] = op.rect;
      Object.assign(span.style, { left: rem(rx), top: rem(ry), width: rem(rw), minHeight: rem(rh) });
      const style = (typeof op.style === 'number' ? (p.styles || [])[op.style - 1] : op.style) || {};
      applyFont(span, style.font);
      span.style.color = readableColor(selected && p.selected_text_color ? p.selected_text_color : style.color, background);
      span.style.textShadow = cssShadow(selected ? p.selected_text_shadow : style.shadow);
      if (style.alignment) span.style.textAlign = style.alignment;
      span.textContent = op.text;
      box.append(span);
    }
    option.append(box);
  }
  const texts = rowTexts(row);
  if (texts.length === 0) option.setAttribute('aria-label', `Row ${index}`);
  else option.title = texts.join('\n');
  if (extras.decorate) extras.decorate(option, row);
  return option;
}

// The row the list shows as selected: the local cursor while the host
// catches up, else the host's.
function active(entry) {
  return entry.cursor ?? entry.selected;
}

// The position among the shown rows of a row (by its host index), or -1.
function positionOf(entry, index) {
  const pos = entry.positions.get(index);
  return pos === undefined ? -1 : pos;
}

function rowPixels(entry) {
  const rootPx = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
  return rootPx * (entry.p.row_height || 20) / 13;
}

// Puts the rows in sight (and the active one) in the document, each once.
function draw(entry) {
  const { scroller, list, shown } = entry;
  const px = rowPixels(entry);
  const first = Math.max(0, Math.floor(scroller.scrollTop / px) - kOverscan);
  const last = Math.min(shown.length - 1, Math.ceil((scroller.scrollTop + scroller.clientHeight) / px) + kOverscan);
  const wanted = new Map();
  for (let pos = first; pos <= last; pos++) wanted.set(shown[pos], pos);
  const at = positionOf(entry, active(entry));
  if (at >= 0) wanted.set(shown[at], at);
  for (const [index, option] of entry.drawn) {
    if (!wanted.has(index)) { option.remove(); entry.drawn.delete(index); }
  }
  for (const [index, pos] of wanted) {
    if (entry.drawn.has(index)) continue;
    const option = drawRow(entry, index, pos);
    entry.drawn.set(index, option);
    list.append(option);
  }
  const option = at >= 0 ? entry.drawn.get(shown[at]) : null;
  if (option) list.setAttribute('aria-activedescendant', option.id);
  else list.removeAttribute('aria-activedescendant');
  markCut(entry);
}

// A row whose name is cut shows it in full beside the row while it is
// the active row of the focused list (and on hover, as its title).
function markCut(entry) {
  for (const option of entry.drawn.values()) {
    const name = option.querySelector('.drawn-text');
    option.classList.toggle('cut', !!name && name.scrollWidth > name.clientWidth + 1);
    if (name) option.dataset.full = name.textContent;
  }
}

function redrawRows(entry, indices) {
  for (const index of indices) {
    const old = entry.drawn.get(index);
    if (!old) continue;
    const option = drawRow(entry, index, positionOf(entry, index));
    old.replaceWith(option);
    entry.drawn.set(index, option);
  }
  markCut(entry);
}

// The rows that the filter lets through, drawn afresh.
function refilter(entry) {
  const query = entry.filter.value.trim().toLowerCase();
  const n = entry.rows.length;
  const shown = [];
  for (let i = 1; i <= n; i++) if (!query || rowWords(entry.rows[i - 1]).includes(query)) shown.push(i);
  const order = extras.orders[entry.sort.value];
  if (order) order(shown, entry.rows);
  entry.shown = shown;
  entry.positions = new Map(shown.map((index, pos) => [index, pos]));
  entry.list.style.height = `calc(var(--row) * ${shown.length})`;
  for (const option of entry.drawn.values()) option.remove();
  entry.drawn.clear();
  entry.filter.setAttribute('aria-description', query ? `${shown.length} of ${n} shown` : '');
  showCount(entry, query);
  draw(entry);
  // The page holds the details of a selection the filter hides.
  if (extras.filtered) extras.filtered();
}

// "3 of 8 plug-ins" while a filter is typed, and what to do when none match.
function showCount(entry, query) {
  const n = entry.rows.length, shown = entry.shown.length;
  entry.count.textContent = query ? `${shown} of ${n} plug-in${n === 1 ? '' : 's'}` : `${n} plug-in${n === 1 ? '' : 's'}`;
  entry.empty.hidden = !(query && shown === 0);
  entry.emptyText.textContent = query && shown === 0 ? `No plug-ins match “${entry.filter.value.trim()}”.` : '';
}

function scrollToActive(entry) {
  const pos = positionOf(entry, active(entry));
  if (pos < 0) return;
  const px = rowPixels(entry);
  const top = pos * px;
  const { scroller } = entry;
  if (top < scroller.scrollTop) scroller.scrollTop = top;
  else if (top + px > scroller.scrollTop + scroller.clientHeight) scroller.scrollTop = top + px - scroller.clientHeight;
  draw(entry);
}

// Moves the selection to a row (host index) at once, and tells the host.
async function choose(entry, act, index) {
  const before = active(entry);
  if (index === before) return;
  entry.cursor = index;
  redrawRows(entry, [before, index]);
  scrollToActive(entry);
  if (entry.sending) return;
  entry.sending = true;
  let sent = null;
  let refused = false;
  while (entry.cursor !== null && entry.cursor !== sent) {
    sent = entry.cursor;
    const answer = await act({ op: 'select', view: entry.node.id, index: sent });
    if (answer && !answer.ok) { refused = true; break; }
  }
  entry.sending = false;
  // The host's state has the selection from here on: at once when it
  // already agrees or refused, else with its next state.
  if (refused || entry.cursor === entry.selected) settle(entry);
  else entry.awaiting = true;
}

function settle(entry) {
  const was = active(entry);
  entry.cursor = null;
  entry.awaiting = false;
  if (was !== entry.selected) {
    redrawRows(entry, [was, entry.selected]);
    draw(entry);
  }
}

function typeAhead(entry, act, key) {
  const now = Date.now();
  entry.typed = now - (entry.typedAt || 0) > kTypeAheadPause ? key : (entry.typed || '') + key;
  entry.typedAt = now;
  const text = entry.typed.toLowerCase();
  // One letter again and again steps through the rows it begins; a new
  // letter looks from the next row on, more letters from this row on.
  const repeat = [...text].every((c) => c === text[0]);
  const prefix = repeat ? text[0] : text;
  const n = entry.shown.length;
  const pos = positionOf(entry, active(entry));
  const start = pos < 0 ? 0 : text.length === 1 || repeat ? pos + 1 : pos;
  for (let step = 0; step < n; step++) {
    const at = (start + step) % n;
    const name = (rowTexts(entry.rows[entry.shown[at] - 1])[0] || '').toLowerCase();
    if (name.startsWith(prefix)) { choose(entry, act, entry.shown[at]); return; }
  }
}

function onKey(entry, act, e) {
  const n = entry.shown.length;
  if (n === 0 || e.altKey || e.ctrlKey || e.metaKey) return;
  const pos = positionOf(entry, active(entry));
  const page = Math.max(1, Math.floor(entry.scroller.clientHeight / rowPixels(entry)) - 1);
  const moves = {
    ArrowDown: pos < 0 ? 0 : Math.min(n - 1, pos + 1),
    ArrowUp: pos < 0 ? 0 : Math.max(0, pos - 1),
    Home: 0,
    End: n - 1,
    PageDown: pos < 0 ? 0 : Math.min(n - 1, pos + page),
    PageUp: pos < 0 ? 0 : Math.max(0, pos - page),
  };
  if (e.key in moves) {
    e.preventDefault();
    entry.typed = '';
    choose(entry, act, entry.shown[moves[e.key]]);
  } else if (e.key.length === 1 && (e.key !== ' ' || (entry.typed && Date.now() - entry.typedAt <= kTypeAheadPause))) {
    // A space counts once a name is being typed.
    e.preventDefault();
    typeAhead(entry, act, e.key);
  }
}

export function tableView(act) {
  return {
    create(node) {
      const el = document.createElement('div');
      el.className = 'table-box';
      const filter = document.createElement('input');
      filter.type = 'search';
      filter.className = 'filter';
      filter.placeholder = 'Filter';
      filter.setAttribute('aria-label', 'Filter');
      const scroller = document.createElement('div');
      scroller.className = 'table-scroller';
      const list = document.createElement('div');
      list.className = 'table';
      list.setAttribute('role', 'listbox');
      list.tabIndex = 0;
      scroller.append(list);
      // The count of rows and their order, under the filter.
      const tools = document.createElement('div');
      tools.className = 'list-tools';
      const count = document.createElement('span');
      count.className = 'list-count';
      count.setAttribute('aria-live', 'polite');
      const sortGroup = document.createElement('div');
      sortGroup.className = 'list-sort';
      sortGroup.setAttribute('role', 'radiogroup');
      sortGroup.setAttribute('aria-label', 'Sort by');
      sortGroup.append('Sort:');
      const sort = { value: 'name' };
      for (const [value, text] of [['name', 'Name'], ['status', 'Status'], ['added', 'Added']]) {
        const label = document.createElement('label');
        const radio = document.createElement('input');
        radio.type = 'radio';
        radio.name = `${node.id}-sort`;
        radio.value = value;
        radio.checked = value === 'name';
        radio.addEventListener('change', () => {
          if (!radio.checked) return;
          sort.value = value;
          refilter(entry);
          scrollToActive(entry);
        });
        label.append(radio, text);
        sortGroup.append(label);
      }
      tools.append(count, sortGroup);
      const empty = document.createElement('div');
      empty.className = 'list-empty';
      empty.hidden = true;
      const emptyText = document.createElement('p');
      const clear = document.createElement('button');
      clear.type = 'button';
      clear.textContent = 'Clear filter';
      empty.append(emptyText, clear);
      el.append(filter, tools, empty, scroller);
      const entry = { el, filter, scroller, list, node, p: {}, rows: [], shown: [], positions: new Map(), drawn: new Map(),
        selected: null, cursor: null, sending: false, awaiting: false, count, sort, empty, emptyText, act };
      lists.add(entry);
      const clearFilter = () => {
        filter.value = '';
        refilter(entry);
        scrollToActive(entry);
      };
      clear.addEventListener('click', () => { clearFilter(); filter.focus(); });

      list.addEventListener('keydown', (e) => onKey(entry, act, e));
      list.addEventListener('click', (e) => {
        const option = e.target.closest('[role=option]');
        if (option) choose(entry, act, Number(option.dataset.index));
        else if (entry.p.allows_empty_selection !== false && active(entry) !== null) act({ op: 'select', view: node.id, index: null });
      });
      filter.addEventListener('input', () => { refilter(entry); scrollToActive(entry); });
      filter.addEventListener('keydown', (e) => {
        if (e.key === 'Escape' && filter.value) {
          e.preventDefault();
          e.stopPropagation();
          clearFilter();
        } else if (e.key === 'ArrowDown' || e.key === 'Enter') {
          e.preventDefault();
          list.focus();
          if (positionOf(entry, active(entry)) < 0 && entry.shown.length) choose(entry, act, entry.shown[0]);
        }
      });
      let queued = false;
      const later = () => {
        if (queued) return;
        queued = true;
        requestAnimationFrame(() => { queued = false; draw(entry); });
      };
      scroller.addEventListener('scroll', later);
      // Once laid out, the list opens on its selection, however far down.
      let placed = false;
      new ResizeObserver(() => {
        if (!placed && scroller.clientHeight > 0) { placed = true; scrollToActive(entry); }
        later();
      }).observe(scroller);
      return entry;
    },
    update(entry, node, p) {
      const { list } = entry;
      entry.node = node;
      entry.p = p;
      // The page serves the Plug-in Manager; its column titles are no name.
      list.setAttribute('aria-label', p.accessibility_label || 'Plug-ins');
      list.style.setProperty('--row', rem(p.row_height || 20));
      list.style.setProperty('--selection-top', cssColor(p.selection_color) || 'Highlight');
      list.style.setProperty('--selection-bottom', cssColor(p.selection_color_bottom || p.selection_color) || 'Highlight');
      list.style.backgroundColor = cssColor(p.background_color);
      entry.backgroundRgb = p.background_color ? rgbOf(p.background_color) : undefined;
      const c = p.selection_color_bottom || p.selection_color;
      entry.selectionRgb = c ? rgbOf(c) : undefined;
      const was = active(entry);
      entry.selected = typeof p.selected_index === 'number' ? p.selected_index : null;
      if (!entry.sending && entry.cursor !== null && (entry.awaiting || entry.cursor === entry.selected)) {
        entry.cursor = null;
        entry.awaiting = false;
      }
      if (was !== active(entry)) {
        redrawRows(entry, [was, active(entry)]);
        draw(entry);
        if (document.activeElement === list) scrollToActive(entry);
      }
    },
    // The rows changed: 'all' or a set of host indices.
    rows(entry, node, which) {
      entry.rows = node.props.rows || [];
      const query = entry.filter.value.trim().toLowerCase();
      // Rows that changed but stay in (or out of) the filter are redrawn alone.
      const stays = (i) => (positionOf(entry, i) >= 0) === (!query || rowWords(entry.rows[i - 1]).includes(query));
      // (Another order than the host's may move them.)
      if (which === 'all' || entry.sort.value !== 'name' || ![...which].every(stays)) refilter(entry);
      else redrawRows(entry, which);
    },
    children: false,
  };
}
