// "Running plug-ins": a small view beside (below) the dialog, in the manner of a
// browser's task manager, with what each plug-in has cost the host so far
// (GET /api/costs, zephyn.pluginCosts), the most main-thread time first.
// It refreshes every two seconds while it is open and changes nothing in
// the dialog. A module of its own: the page only loads it.

const REFRESH_MS = 2000;
const token = new URLSearchParams(location.search).get('token') || '';

function el(tag, attributes = {}, text) {
  const e = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) e.setAttribute(name, value);
  if (text !== undefined) e.textContent = text;
  return e;
}

const milliseconds = (seconds) => (seconds * 1000).toFixed(2);
const bytes = (n) => (n === undefined || n === null ? '–'
  : n < 1024 ? `${n} B` : n < 1048576 ? `${(n / 1024).toFixed(1)} KiB` : `${(n / 1048576).toFixed(1)} MiB`);

import { selectIdentifier } from './list.js';

function byTime(a, b) {
  return b.mainSeconds - a.mainSeconds || b.loadSeconds - a.loadSeconds ||
    String(a.identifier).localeCompare(String(b.identifier));
}

// The columns: title, the value sorted by, and whether it sorts descending at first.
const columns = [
  { title: 'Plug-in', value: (c) => String(c.name ?? c.identifier).toLowerCase(), down: false },
  { title: 'Main ms', value: (c) => c.mainSeconds, down: true },
  { title: 'Load ms', value: (c) => c.loadSeconds, down: true },
  { title: 'Memory', value: (c) => c.memoryBytes ?? -1, down: true },
  { title: 'Requests', value: (c) => c.requests, down: true },
];
// null: the most main-thread time first.
let order = null;

function sorted(list) {
  if (!order) return list.sort(byTime);
  const { value } = columns[order.column];
  const sign = order.down ? -1 : 1;
  return list.sort((a, b) => {
    const x = value(a), y = value(b);
    return (x < y ? -1 : x > y ? 1 : 0) * sign || byTime(a, b);
  });
}

function build() {
  const link = el('link', { rel: 'stylesheet', href: `/running.css?token=${encodeURIComponent(token)}` });
  document.head.append(link);
  const aside = el('aside', { id: 'running', class: 'running', 'aria-labelledby': 'running-toggle' });
  const toggle = el('button', { id: 'running-toggle', type: 'button', 'aria-expanded': 'false',
    'aria-controls': 'running-body' }, 'Running plug-ins');
  const body = el('div', { id: 'running-body', class: 'running-body' });
  body.hidden = true;
  const table = el('table');
  table.append(el('caption', { class: 'visually-hidden' }, 'What each plug-in has cost; a column title sorts by it, a row selects its plug-in'));
  const head = el('tr');
  const heads = columns.map((column, i) => {
    const th = el('th', { scope: 'col' });
    const button = el('button', { type: 'button', class: 'running-sort' }, column.title);
    button.addEventListener('click', () => {
      order = order && order.column === i ? { column: i, down: !order.down } : { column: i, down: column.down };
      view.showSort();
      view.redraw();
    });
    th.append(button);
    head.append(th);
    return th;
  });
  const thead = el('thead');
  thead.append(head);
  const rows = el('tbody');
  table.append(thead, rows);
  const status = el('p', { class: 'running-status', role: 'status' });
  body.append(table, status);
  aside.append(toggle, body);
  document.body.append(aside);
  const view = { toggle, body, rows, status, costs: [] };
  view.showSort = () => heads.forEach((th, i) => {
    if (order && order.column === i) th.setAttribute('aria-sort', order.down ? 'descending' : 'ascending');
    else if (!order && i === 1) th.setAttribute('aria-sort', 'descending');
    else th.removeAttribute('aria-sort');
  });
  view.redraw = () => show(view, view.costs);
  view.showSort();
  return view;
}

function show(view, costs) {
  // An empty list comes as {}: the host's JSON cannot tell it from an empty object.
  view.costs = costs;
  const list = sorted(Array.isArray(costs) ? [...costs] : []);
  view.rows.replaceChildren(...list.map((c) => {
    const tr = el('tr');
    // A click on a row selects that plug-in in the list.
    tr.addEventListener('click', () => selectIdentifier(c.identifier));
    const name = el('th', { scope: 'row' }, c.name ?? c.identifier);
    if (c.name) name.title = c.identifier;
    tr.append(name, el('td', {}, milliseconds(c.mainSeconds)), el('td', {}, milliseconds(c.loadSeconds)),
      el('td', {}, bytes(c.memoryBytes)), el('td', {}, String(c.requests)));
    return tr;
  }));
  view.status.textContent = list.length ? '' : 'No plug-ins.';
}

async function refresh(view) {
  try {
    const response = await fetch('/api/costs', { headers: { 'X-Zephyn-Token': token } });
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    show(view, await response.json());
  } catch {
    view.status.textContent = 'The figures cannot be read from the host.';
  }
}

function start() {
  const view = build();
  let timer = null;
  view.toggle.addEventListener('click', () => {
    const open = view.body.hidden;
    view.body.hidden = !open;
    view.toggle.setAttribute('aria-expanded', String(open));
    clearInterval(timer);
    timer = null;
    if (open) {
      refresh(view);
      timer = setInterval(() => refresh(view), REFRESH_MS);
    }
  });
  // The host has ended: no figures will come any more.
  document.addEventListener('zephyn-ended', () => {
    clearInterval(timer);
    timer = null;
    view.toggle.disabled = true;
  });
}

start();
