// Draws the model's view tree: one element per view, kept by the view's
// id, so that a change updates the element in place (focus and scroll
// stay) and only the views that changed are touched.

import { rem, applyBox, applyPlacement, shareWidths, displayText, setImage } from './style.js';
import { tableView } from './list.js';

function container(tag, cls, axis) {
  return {
    create() { const el = document.createElement(tag); el.className = cls; return { el }; },
    update() {},
    axis,
  };
}

// The kinds of view, each { create(node) -> entry, update(entry, node, p),
// axis (of its children) | children: false }.
function viewKinds(act) {
  const kinds = {};
  kinds.view = container('div', 'view column', 'column');
  kinds.column = container('div', 'view column', 'column');
  kinds.row = container('div', 'view row', 'row');
  kinds.spacer = { ...container('div', 'spacer', 'row'), children: false };
  kinds.separator = { create() { return { el: document.createElement('hr') }; }, update() {}, children: false };

  kinds.dialog = {
    create() {
      const el = document.createElement('div');
      el.className = 'dialog view column';
      el.setAttribute('role', 'dialog');
      return { el };
    },
    update(entry, node, p) {
      entry.el.setAttribute('aria-label', p.title || 'Dialog');
      if (p.title) document.title = p.title;
      // The page gives the dialog its room; the toolkit's margins stay.
      entry.el.style.height = '';
    },
    axis: 'column',
  };

  kinds.group_box = {
    create() {
      const el = document.createElement('fieldset');
      el.className = 'group';
      const legend = document.createElement('legend');
      const body = document.createElement('div');
      body.className = 'view column';
      el.append(legend, body);
      return { el, body, legend };
    },
    update(entry, node, p) {
      entry.legend.textContent = p.title || '';
      entry.legend.hidden = !p.title;
      entry.body.classList.toggle('overlapping', p.place === 'overlapping');
    },
    axis: 'column',
  };

  // A text with a mouse_down action (a web address) is a link: clicked or
  // Enter, it is pressed. A cut text shows in full on hover and focus.
  kinds.static_text = {
    create(node) {
      const el = document.createElement('div');
      el.className = 'text';
      const press = () => { if (el.getAttribute('role') === 'link') act({ op: 'press', view: node.id }); };
      el.addEventListener('click', press);
      el.addEventListener('keydown', (e) => { if (e.key === 'Enter') press(); });
      return { el };
    },
    update(entry, node, p) {
      const el = entry.el;
      const cut = !!p.truncation && !(p.height_in_lines > 1);
      if (p.pressable) { el.setAttribute('role', 'link'); el.tabIndex = 0; }
      else { el.removeAttribute('role'); el.removeAttribute('tabindex'); }
      el.textContent = displayText(p.title ?? p.value, p);
      el.classList.toggle('truncate', cut);
      if (cut) el.title = el.textContent;
      else el.removeAttribute('title');
    },
    children: false,
  };

  function button(cls) {
    return {
      create(node) {
        const el = document.createElement('button');
        el.type = 'button';
        el.className = cls;
        el.addEventListener('click', () => act({ op: 'press', view: node.id }));
        return { el };
      },
      update(entry, node, p) {
        entry.el.textContent = p.title || '';
        entry.el.disabled = p.enabled === false;
        entry.el.classList.toggle('default', !!p.default);
      },
      children: false,
    };
  }
  kinds.push_button = button('push');
  kinds.square_button = button('square');

  kinds.checkbox = {
    create(node) {
      const el = document.createElement('label');
      el.className = 'checkbox';
      const input = document.createElement('input');
      input.type = 'checkbox';
      const text = document.createElement('span');
      el.append(input, text);
      input.addEventListener('change', () => act({ op: 'tick', view: node.id, state: input.checked }));
      return { el, input, text };
    },
    update(entry, node, p) {
      entry.text.textContent = p.title || '';
      entry.input.checked = !!p.value;
      entry.input.disabled = p.enabled === false;
    },
    children: false,
  };

  kinds.edit_field = {
    create(node) {
      const el = document.createElement('input');
      el.type = 'text';
      el.className = 'field';
      el.addEventListener('change', () => act({ op: 'type', view: node.id, text: el.value }));
      return { el };
    },
    update(entry, node, p) {
      const text = displayText(p.value, p);
      if (document.activeElement !== entry.el || entry.el.readOnly) entry.el.value = text;
      entry.el.readOnly = p.editable === false;
      entry.el.disabled = p.enabled === false;
      if (p.label) entry.el.setAttribute('aria-label', p.label);
    },
    children: false,
  };

  kinds.picture = {
    create() { const img = document.createElement('img'); img.alt = ''; img.className = 'picture'; return { el: img }; },
    update(entry, node, p) {
      setImage(entry.el, p.image);
      entry.el.alt = p.label || '';
    },
    children: false,
  };

  kinds.spinner = {
    create() {
      const el = document.createElement('span');
      el.className = 'spinner';
      el.setAttribute('aria-hidden', 'true');
      return { el };
    },
    update() {},
    children: false,
  };

  // A scroll view scrolls inside the dialog; one that holds a list leaves
  // the scrolling to the list.
  kinds.scroll_view = {
    create() { const el = document.createElement('div'); el.className = 'scroll'; return { el }; },
    update(entry, node, p) { entry.el.classList.toggle('bezel', p.border_type === 'bezel'); },
    axis: 'column',
  };

  // The well holds the sections and scrolls them; it keeps its size, so
  // the dialog does not change size with the selected plug-in.
  // It starts from the toolkit's height, but a short window may shrink it
  // to 160 px.
  kinds.well_holder = {
    ...container('div', 'well', 'column'),
    update(entry, node, p) {
      entry.el.style.height = '';
      entry.el.style.flexBasis = '';
      entry.el.style.minHeight = rem(Math.min(p.height || 0, 160));
    },
  };

  kinds.section = {
    create(node) {
      const el = document.createElement('section');
      el.className = 'section';
      const heading = document.createElement('h2');
      const toggle = document.createElement('button');
      toggle.type = 'button';
      toggle.className = 'section-toggle';
      const arrow = document.createElement('span');
      arrow.className = 'section-arrow';
      arrow.setAttribute('aria-hidden', 'true');
      const title = document.createElement('span');
      title.className = 'section-title';
      const synopsis = document.createElement('span');
      synopsis.className = 'section-synopsis';
      toggle.append(arrow, title, synopsis);
      heading.append(toggle);
      const body = document.createElement('div');
      body.className = 'section-body view column';
      body.id = `${node.id}-body`;
      toggle.setAttribute('aria-controls', body.id);
      el.append(heading, body);
      const entry = { el, body, toggle, title, synopsis, collapsed: false };
      toggle.addEventListener('click', () => act({ op: entry.collapsed ? 'expand' : 'collapse', view: node.id }));
      return entry;
    },
    update(entry, node, p) {
      entry.collapsed = !!p.collapsed;
      entry.title.textContent = p.title || '';
      entry.synopsis.textContent = p.synopsis ? displayText(p.synopsis, p) : '';
      entry.toggle.setAttribute('aria-expanded', entry.collapsed ? 'false' : 'true');
      entry.body.hidden = entry.collapsed;
      entry.el.setAttribute('aria-label', p.title || '');
    },
    axis: 'column',
  };

  kinds.table_view = tableView(act);
  return kinds;
}

// Labels: an edit field without a label of its own is named by the
// nearest text before it in its row.
function labelFields(root) {
  for (const field of root.querySelectorAll('input.field:not([aria-label]):not([aria-labelledby])')) {
    let row = field.parentElement;
    while (row && !row.classList.contains('row')) row = row.parentElement;
    if (!row) continue;
    const texts = [...row.querySelectorAll('.text')].filter(
      (t) => t.compareDocumentPosition(field) & Node.DOCUMENT_POSITION_FOLLOWING);
    const label = texts[texts.length - 1];
    if (!label) continue;
    if (!label.id) label.id = `${label.dataset.view}-label`;
    field.setAttribute('aria-labelledby', label.id);
  }
}

// A text cut short can take the focus, which shows it in full.
function focusCutTexts(root) {
  for (const el of root.querySelectorAll('.text.truncate:not([role=link])')) {
    if (el.scrollWidth > el.clientWidth + 1) el.tabIndex = 0;
    else if (el !== document.activeElement) el.removeAttribute('tabindex');
  }
}

// The renderer of one page: apply(model, change) draws what changed.
export function createRenderer(root, act) {
  const kinds = viewKinds(act);
  const elements = new Map(); // id -> entry { kind, spec, el, body, axis }
  let model = null;

  function update(entry, node, parentAxis) {
    const p = node.props;
    entry.parentAxis = parentAxis;
    applyBox(entry.el, p);
    applyPlacement(entry.el, p, parentAxis);
    entry.spec.update(entry, node, p);
  }

  function place(entry, node) {
    const container = entry.body || entry.el;
    const wanted = node.children.map((id) => ensure(id, entry.spec.axis || 'column'));
    let at = container.firstChild;
    for (const el of wanted) {
      if (at === el) { at = at.nextSibling; continue; }
      container.insertBefore(el, at);
    }
    while (at) { const next = at.nextSibling; at.remove(); at = next; }
  }

  // The element of a view, made (with its subtree) if it is new.
  function ensure(id, parentAxis) {
    const node = model.node(id);
    let entry = elements.get(id);
    if (entry && entry.kind === node.kind) {
      if (entry.parentAxis !== parentAxis) update(entry, node, parentAxis);
      return entry.el;
    }
    const spec = kinds[node.kind] || kinds.view;
    entry = spec.create(node);
    Object.assign(entry, { kind: node.kind, spec });
    entry.el.dataset.view = node.id;
    entry.el.dataset.kind = node.kind;
    elements.set(id, entry);
    update(entry, node, parentAxis);
    if (spec.rows) spec.rows(entry, node, 'all');
    if (spec.children !== false) place(entry, node);
    return entry.el;
  }

  function apply(m, change) {
    model = m;
    for (const id of change.removed) elements.delete(id);
    for (const id of change.added) elements.delete(id);
    if (m.rootId === null) return;
    if (change.root) {
      const el = ensure(m.rootId, 'column');
      root.replaceChildren(el);
    } else {
      for (const id of change.props) {
        const entry = elements.get(id);
        if (entry && !change.added.has(id)) update(entry, m.node(id), entry.parentAxis);
      }
      for (const id of change.children) {
        const entry = elements.get(id);
        if (entry && entry.spec.children !== false) place(entry, m.node(id));
      }
      for (const [id, rows] of change.rows) {
        const entry = elements.get(id);
        if (entry && entry.spec.rows && !change.added.has(id)) entry.spec.rows(entry, m.node(id), rows);
      }
    }
    root.removeAttribute('aria-busy');
    shareWidths(root);
    labelFields(root);
    focusCutTexts(root);
  }

  // Everything again, as when the colour scheme changes.
  function redraw(m) {
    for (const [id, entry] of elements) {
      const node = m.node(id);
      if (!node) continue;
      update(entry, node, entry.parentAxis);
      if (entry.spec.rows) entry.spec.rows(entry, node, 'all');
    }
    shareWidths(root);
  }

  return { apply, redraw, entry: (id) => elements.get(id) };
}
