// The page's copy of the host's state: the view tree's nodes by id, the
// questions, the error records and whether the host has ended. A `state`
// message replaces it all, a `patch` changes it in place; both answer
// what changed, so that the renderer redraws only those views.
//
// A node here is { id, kind, props, children: [id, ...], parent }; a
// table's rows stay in props.rows, one entry per row. The messages' keys
// are protocol.js's.

import { keys } from './protocol.js';

const K = keys.message, N = keys.node, R = keys.rows;

// What one message changed: views added (new, or of another kind), views
// whose props changed, views whose child list changed, tables whose rows
// changed (a set of 1-based indices, or 'all'), and the parts beside the
// tree.
function changeSet() {
  return {
    added: new Set(), props: new Set(), children: new Set(), rows: new Map(), removed: new Set(),
    root: false, questions: false, errors: false, closed: false, page: false,
  };
}

const same = (a, b) => a === b || JSON.stringify(a) === JSON.stringify(b);

function sameList(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function sameProps(a, b) {
  const names = new Set([...Object.keys(a), ...Object.keys(b)]);
  names.delete(N.rows);
  for (const k of names) if (!same(a[k], b[k])) return false;
  return true;
}

function markRows(change, id, index) {
  let rows = change.rows.get(id);
  if (rows === 'all') return;
  if (index === 'all') { change.rows.set(id, 'all'); return; }
  if (!rows) change.rows.set(id, (rows = new Set()));
  rows.add(index);
}

export class Model {
  constructor() {
    this.nodes = new Map();
    this.rootId = null;
    this.seq = null;
    this.questions = [];
    this.errors = [];
    this.closed = false;
    this.page = null;
  }

  node(id) { return this.nodes.get(id); }

  // Takes a full node of a message (with its subtree) into `nodes`.
  #take(full, parent, nodes, previous, change) {
    const node = { id: full[N.id], kind: full[N.kind], props: full[N.props] || {}, parent,
      children: (full[N.children] || []).map((c) => c[N.id]) };
    nodes.set(node.id, node);
    const before = previous.get(node.id);
    if (!before || before.kind !== node.kind) {
      change.added.add(node.id);
      if (before && parent) change.children.add(parent);
      if (node.props[N.rows]) markRows(change, node.id, 'all');
    } else {
      if (!sameProps(before.props, node.props)) change.props.add(node.id);
      if (!sameList(before.children, node.children)) change.children.add(node.id);
      const was = before.props[N.rows], now = node.props[N.rows];
      if (now && (!was || was.length !== now.length)) markRows(change, node.id, 'all');
      else if (now) for (let i = 0; i < now.length; i++) if (!same(was[i], now[i])) markRows(change, node.id, i + 1);
    }
    for (const child of full[N.children] || []) this.#take(child, node.id, nodes, previous, change);
  }

  #sides(message, change) {
    if (K.questions in message && !same(message[K.questions] || [], this.questions)) {
      this.questions = message[K.questions] || [];
      change.questions = true;
    }
    if (K.errors in message && !same(message[K.errors] || [], this.errors)) {
      this.errors = message[K.errors] || [];
      change.errors = true;
    }
    // `page`: what the page shows beside the dialog (the plug-ins' notes).
    if (K.page in message && !same(message[K.page] ?? null, this.page)) {
      this.page = message[K.page] ?? null;
      change.page = true;
    }
    // `closed`: no dialog is shown any more; `ended`: the host has ended.
    const closed = !!(message[K.closed] || message[K.ended]);
    if ((K.closed in message || K.ended in message) && closed !== this.closed) {
      this.closed = closed;
      this.closedText = message.closed_text;
      change.closed = true;
    }
  }

  // A full state: { seq, dialog, questions, errors, closed }.
  applyState(state) {
    const change = changeSet();
    const previous = this.nodes;
    const nodes = new Map();
    const dialog = state[K.dialog];
    const rootId = dialog ? dialog[N.id] : null;
    if (dialog) this.#take(dialog, null, nodes, previous, change);
    for (const id of previous.keys()) if (!nodes.has(id)) change.removed.add(id);
    change.root = rootId !== this.rootId;
    this.nodes = nodes;
    this.rootId = rootId;
    this.seq = state[K.seq] ?? null;
    this.#sides({ [K.questions]: [], [K.errors]: [], [K.closed]: false, [K.page]: null, ...state }, change);
    return change;
  }

  // A patch: { seq, base, changes, questions?, errors?, closed? }. Null when
  // it does not apply to what the page has (the page then asks for a state).
  applyPatch(patch) {
    if (this.seq === null || patch[K.base] !== this.seq) return null;
    const change = changeSet();
    for (const c of patch[K.changes] || []) {
      const node = this.nodes.get(c[N.id]);
      if (!node) return null;
      if (c[N.props]) {
        for (const [k, v] of Object.entries(c[N.props])) {
          if (v === null) delete node.props[k];
          else node.props[k] = v;
        }
        change.props.add(node.id);
      }
      if (c[N.children]) {
        node.children = c[N.children].map((child) => {
          const ref = child[N.ref];
          if (ref === undefined) this.#take(child, node.id, this.nodes, new Map(), change);
          else if (this.nodes.has(ref)) this.nodes.get(ref).parent = node.id;
          return ref ?? child[N.id];
        });
        change.children.add(node.id);
      }
      const rowsChange = c[N.rows];
      if (rowsChange) {
        const rows = node.props[N.rows] || (node.props[N.rows] = []);
        // [at, removed, [row, ...]]: rows added or removed, the others move
        if (rowsChange[R.splice]) {
          const [at, removed, added] = rowsChange[R.splice];
          rows.splice(at - 1, removed, ...added);
          markRows(change, node.id, 'all');
        }
        const count = rowsChange[R.count];
        if (count !== undefined && count !== rows.length) {
          rows.length = count;
          markRows(change, node.id, 'all');
        }
        for (const [index, row] of rowsChange[R.set] || []) {
          rows[index - 1] = row;
          markRows(change, node.id, index);
        }
      }
    }
    // Nodes no longer reached from the root are gone.
    const reached = new Set();
    const reach = (id) => {
      const node = this.nodes.get(id);
      if (!node || reached.has(id)) return;
      reached.add(id);
      node.children.forEach(reach);
    };
    if (this.rootId !== null) reach(this.rootId);
    for (const id of [...this.nodes.keys()]) {
      if (!reached.has(id)) { this.nodes.delete(id); change.removed.add(id); }
    }
    this.seq = patch[K.seq];
    this.#sides(patch, change);
    return change;
  }
}
