// What a person hears of a change while the selection stays: texts that
// changed (a status, the countdown) and those of views that came into
// sight, leaving out labels ("Address:"). A countdown is told every five
// seconds and over its last five. (A change of selection is told by the
// list box itself.)

function textOf(node) {
  if (node.kind === 'static_text') return node.props.title ?? node.props.value;
  if (node.kind === 'section') return node.props.synopsis;
  return undefined;
}

function spokenText(node) {
  const text = textOf(node);
  if (text === undefined || text === null) return '';
  const s = String(text).trim();
  if (/^\d+$/.test(s) && Number(s) > 5 && Number(s) % 5 !== 0) return '';
  return s.endsWith(':') ? '' : s;
}

function textsIn(model, id, out) {
  const node = model.node(id);
  if (!node || node.props.visible === false) return out;
  const text = spokenText(node);
  if (text) out.set(id, text);
  for (const child of node.children) textsIn(model, child, out);
  return out;
}

export function selectionOf(model) {
  for (const node of model.nodes.values()) if (node.kind === 'table_view') return node.props.selected_index ?? null;
  return null;
}

// The texts and the hidden views before a message, to tell what is new.
export function hearing(model) {
  const texts = new Map();
  const hidden = new Set();
  for (const node of model.nodes.values()) {
    if (node.props.visible === false) hidden.add(node.id);
    const text = textOf(node);
    if (text !== undefined) texts.set(node.id, text);
  }
  return { texts, hidden };
}

// The texts to tell after `change`, each view once.
export function newsOf(model, change, before) {
  const news = new Map();
  for (const id of change.props) {
    const node = model.node(id);
    if (!node || change.added.has(id) || node.props.visible === false) continue;
    if (before.hidden.has(id)) textsIn(model, id, news);
    else if (before.texts.get(id) !== textOf(node) && spokenText(node)) news.set(id, spokenText(node));
  }
  return [...news.values()];
}
