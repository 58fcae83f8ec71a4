// The browser backend's page: renders the host's view tree, keeps it live
// through the host's event stream, and sends what the person does as the
// view toolkit's operations. Plain JavaScript, no framework; everything it
// loads comes from the host that served it.
'use strict';

(() => {
  const token = new URLSearchParams(location.search).get('token') || '';
  const root = document.getElementById('root');
  const modals = document.getElementById('modals');
  const connection = document.getElementById('connection');
  const dark = window.matchMedia('(prefers-color-scheme: dark)');

  // {==================================================================
  // Talking to the host

  function url(path, params) {
    const u = new URL(path, location.origin);
    u.searchParams.set('token', token);
    for (const [k, v] of Object.entries(params || {})) u.searchParams.set(k, String(v));
    return u.pathname + u.search;
  }

  // An image of the tree: a toolkit's icon (served by the host at scale 1
  // or 2), or one of the host's own images, which the page carries as SVG.
  function imageUrl(image, scale) {
    if (image.source === 'bundle')
      return url(`/image/${encodeURIComponent(image.toolkit)}/${encodeURIComponent(image.name)}`, { scale });
    return url('/' + String(image.name).replace(/\.png$/i, '') + '.svg');
  }

  // Sends one user operation of the view toolkit, as the headless driver
  // has them: { op: 'press', view }, { op: 'tick', view, state },
  // { op: 'type', view, text }, { op: 'select', view, index },
  // { op: 'collapse' | 'expand', view }, { op: 'answer', question, answer }.
  async function act(operation) {
    try {
      const response = await fetch(url('/api/action'), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Zephyn-Token': token },
        body: JSON.stringify(operation),
      });
      if (!response.ok) {
        const text = await response.text();
        let message = text;
        try { message = JSON.parse(text).error || text; } catch {}
        say(message, 'refused');
      }
    } catch (e) {
      say('The host did not answer: ' + e.message, 'connection');
    }
  }

  // The status line: why an operation was refused, or the connection's state.
  function say(text, kind) {
    connection.textContent = text;
    connection.dataset.kind = kind || '';
  }

  // {==================================================================
  // Colours, fonts and layout settings

  // A colour of the view toolkit ({ r, g, b, a } from 0 to 1) as CSS. In
  // the dark scheme greys are mirrored (white becomes near black) and colours
  // darkened, so that the dialog's own contrasts hold in both schemes.
  function cssColor(c) {
    if (!c || typeof c !== 'object') return '';
    let { r = 0, g = 0, b = 0, a = 1 } = c;
    if (dark.matches) {
      if (r === g && g === b) r = g = b = 0.1 + 0.9 * (1 - r);
      else { r *= 0.45; g *= 0.45; b *= 0.45; }
    }
    const to255 = (v) => Math.round(Math.min(1, Math.max(0, v)) * 255);
    return `rgba(${to255(r)}, ${to255(g)}, ${to255(b)}, ${a})`;
  }

  // WCAG relative luminance of an rgb triple from 0 to 1.
  function luminance([r, g, b]) {
    const lin = (v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  }

  // A text colour that keeps at least 4.5:1 contrast to the background of
  // the scheme: the toolkit's light greys (a list's second line) move
  // towards black, or towards white in the dark scheme, just far enough.
  function readableColor(c, background) {
    if (!c || typeof c !== 'object') return '';
    const css = cssColor(c);
    const parts = css.match(/[\d.]+/g).map(Number);
    let rgb = parts.slice(0, 3).map((v) => v / 255);
    // Without a background of its own: the lightest (dark scheme) or the
    // darkest (light scheme) of the page's panels.
    const bg = background || (dark.matches ? [0.2, 0.2, 0.22] : [0.886, 0.886, 0.898]);
    const lb = luminance(bg);
    const contrast = (x) => { const l = luminance(x); return (Math.max(l, lb) + 0.05) / (Math.min(l, lb) + 0.05); };
    const target = lb > 0.5 ? 0 : 1;
    for (let step = 0; step < 30 && contrast(rgb) < 4.6; step++) rgb = rgb.map((v) => v + (target - v) * 0.15);
    return `rgba(${rgb.map((v) => Math.round(v * 255)).join(', ')}, ${parts[3] ?? 1})`;
  }

  function cssShadow(s) {
    if (!s || typeof s !== 'object' || dark.matches) return '';
    const off = s.offset || {};
    return `${off.x || 0}px ${off.y || 0}px ${s.blur || 0}px ${cssColor(s.color) || 'rgba(0,0,0,0.3)'}`;
  }

  function applyFont(el, font) {
    if (!font || typeof font !== 'object') return;
    if (font.size) el.style.fontSize = font.size + 'px';
    if (font.bold || font.weight === 'bold') el.style.fontWeight = '600';
  }

  function px(v) {
    return typeof v === 'number' ? v + 'px' : '';
  }

  // Where a child sits in its parent: `fill*` grow it, `place*` align it.
  function applyPlacement(el, p, parentAxis) {
    const s = el.style;
    const fillH = p.fill_horizontal ?? p.fill;
    const fillV = p.fill_vertical ?? p.fill;
    const along = parentAxis === 'row' ? fillH : fillV;
    const across = parentAxis === 'row' ? fillV : fillH;
    const size = parentAxis === 'row' ? p.width : p.height;
    s.flexGrow = along > 0 ? String(along) : '';
    s.flexShrink = along > 0 ? '1' : typeof size === 'number' ? '0' : '';
    s.flexBasis = typeof size === 'number' ? px(size) : '';
    s.minWidth = parentAxis === 'row' && along > 0 ? '0' : s.minWidth;
    let alignSelf = across > 0 ? 'stretch' : '';
    const placeAcross = parentAxis === 'row' ? p.place_vertical : p.place_horizontal;
    const placeAlong = parentAxis === 'row' ? p.place_horizontal : p.place_vertical;
    if (typeof placeAcross === 'number' && !(across > 0))
      alignSelf = placeAcross >= 1 ? 'flex-end' : placeAcross > 0 ? 'center' : 'flex-start';
    s.alignSelf = alignSelf;
    const start = parentAxis === 'row' ? 'marginLeft' : 'marginTop';
    const end = parentAxis === 'row' ? 'marginRight' : 'marginBottom';
    s[start] = typeof placeAlong === 'number' && placeAlong > 0 && !(along > 0) ? 'auto' : '';
    s[end] = typeof placeAlong === 'number' && placeAlong > 0 && placeAlong < 1 && !(along > 0) ? 'auto' : '';
  }

  function applyBox(el, p) {
    const s = el.style;
    if (typeof p.width === 'number') s.width = px(p.width);
    else if (p.width_in_chars) s.width = p.width_in_chars + 'ch';
    else if (p.width_in_digits) s.minWidth = p.width_in_digits + 'ch';
    if (typeof p.height === 'number') s.height = px(p.height);
    if (p.height_in_lines > 1) s.minHeight = (p.height_in_lines * 1.3) + 'em';
    const m = typeof p.margin === 'number' ? p.margin : null;
    s.paddingTop = px(p.margin_top ?? m);
    s.paddingBottom = px(p.margin_bottom ?? m);
    s.paddingLeft = px(p.margin_left ?? m);
    s.paddingRight = px(p.margin_right ?? m);
    if (typeof p.spacing === 'number') s.gap = Math.max(0, p.spacing) + 'px';
    if (p.alignment) s.textAlign = p.alignment;
    s.color = readableColor(p.text_color);
    s.textShadow = cssShadow(p.shadow);
    applyFont(el, p.font);
    el.classList.toggle('small', p.size === 'small' || p.size === 'mini');
    el.hidden = p.visible === false;
    if (p.width_group) el.dataset.widthGroup = p.width_group;
    else delete el.dataset.widthGroup;
  }

  // Views of one shared width group get the width of the widest.
  function shareWidths() {
    const groups = new Map();
    for (const el of root.querySelectorAll('[data-width-group]')) {
      el.style.minWidth = '';
      if (!groups.has(el.dataset.widthGroup)) groups.set(el.dataset.widthGroup, []);
      groups.get(el.dataset.widthGroup).push(el);
    }
    for (const members of groups.values()) {
      const widest = Math.max(...members.map((el) => el.getBoundingClientRect().width));
      if (widest > 0) for (const el of members) el.style.minWidth = widest + 'px';
    }
  }

  function displayText(value, p) {
    if (value === null || value === undefined) return '';
    if (typeof value === 'number') return typeof p.precision === 'number' ? value.toFixed(p.precision) : String(value);
    return String(value);
  }

  // {==================================================================
  // The view tree: one element per view, kept by the view's id, so that
  // a change updates the element in place (focus and scroll stay).

  let elements = new Map(); // id -> { kind, el, body }
  let seen = null;

  const kinds = {};

  function build(node, parentAxis) {
    seen.add(node.id);
    const spec = kinds[node.kind] || kinds.view;
    let entry = elements.get(node.id);
    if (!entry || entry.kind !== node.kind) {
      entry = spec.create(node); // the object its handlers see
      entry.kind = node.kind;
      entry.el.dataset.view = node.id;
      entry.el.dataset.kind = node.kind;
      elements.set(node.id, entry);
    }
    const p = node.props || {};
    applyBox(entry.el, p);
    applyPlacement(entry.el, p, parentAxis);
    spec.update(entry, node, p);
    if (spec.children !== false) placeChildren(entry.body || entry.el, node.children || [], spec.axis || 'column');
    return entry.el;
  }

  function placeChildren(container, children, axis) {
    const wanted = children.map((child) => build(child, axis));
    let at = container.firstChild;
    for (const el of wanted) {
      if (at === el) { at = at.nextSibling; continue; }
      container.insertBefore(el, at);
    }
    while (at) { const next = at.nextSibling; at.remove(); at = next; }
  }

  function container(tag, cls, axis) {
    return {
      create() { const el = document.createElement(tag); el.className = cls; return { el }; },
      update() {},
      axis,
    };
  }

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
  // Enter, it is pressed.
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
      if (p.pressable) { entry.el.setAttribute('role', 'link'); entry.el.tabIndex = 0; }
      else { entry.el.removeAttribute('role'); entry.el.removeAttribute('tabindex'); }
      entry.el.textContent = displayText(p.title ?? p.value, p);
      entry.el.classList.toggle('truncate', !!p.truncation && !(p.height_in_lines > 1));
      if (p.truncation) entry.el.title = entry.el.textContent;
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

  function setImage(img, image) {
    if (!image || !image.name) { img.removeAttribute('src'); img.removeAttribute('srcset'); img.hidden = true; return; }
    img.hidden = false;
    const one = imageUrl(image, 1);
    if (img.getAttribute('src') === one) return;
    img.src = one;
    if (image.source === 'bundle') img.srcset = `${one} 1x, ${imageUrl(image, 2)} 2x`;
    else img.removeAttribute('srcset');
    if (image.width) { img.width = image.width; img.height = image.height || image.width; }
  }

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

  kinds.scroll_view = {
    create() { const el = document.createElement('div'); el.className = 'scroll'; return { el }; },
    update(entry, node, p) { entry.el.classList.toggle('bezel', p.border_type === 'bezel'); },
    axis: 'column',
  };

  // {==================================================================
  // The table view: a list box. Each row shows its image column and the
  // drawing that the view's delegate made of its custom cell.

  kinds.table_view = {
    create(node) {
      const el = document.createElement('div');
      el.className = 'table';
      el.setAttribute('role', 'listbox');
      el.tabIndex = 0;
      const entry = { el, rows: [], selected: null };
      const choose = (index) => { if (index >= 1 && index <= entry.rows.length) act({ op: 'select', view: node.id, index }); };
      el.addEventListener('keydown', (e) => {
        const n = entry.rows.length;
        const at = entry.selected || 0;
        const moves = { ArrowDown: Math.min(n, at + 1), ArrowUp: Math.max(1, at - 1), Home: 1, End: n };
        if (e.key in moves && n > 0) {
          e.preventDefault();
          if (moves[e.key] !== at) choose(moves[e.key]);
        }
      });
      el.addEventListener('click', (e) => {
        const option = e.target.closest('[role=option]');
        if (option) choose(Number(option.dataset.index));
        else if (entry.allowsEmpty) act({ op: 'select', view: node.id, index: null });
      });
      return entry;
    },
    update(entry, node, p) {
      const el = entry.el;
      entry.allowsEmpty = p.allows_empty_selection !== false;
      el.setAttribute('aria-label', p.label || 'List');
      const rows = p.rows || [];
      entry.rows = rows;
      entry.selected = typeof p.selected_index === 'number' ? p.selected_index : null;
      const height = p.row_height || 20;
      const options = rows.map((row, i) => renderRow(node, row, i + 1, height, entry.selected === i + 1, p));
      el.replaceChildren(...options);
      const selected = options[(entry.selected || 0) - 1];
      if (selected) {
        el.setAttribute('aria-activedescendant', selected.id);
        if (document.activeElement === el) selected.scrollIntoView({ block: 'nearest' });
      } else {
        el.removeAttribute('aria-activedescendant');
      }
      el.style.backgroundColor = cssColor(p.background_color);
    },
    children: false,
  };

  function rgbOf(c) {
    return cssColor(c).match(/[\d.]+/g).slice(0, 3).map((v) => Number(v) / 255);
  }
  function tableBackground(p) { return p.background_color ? rgbOf(p.background_color) : undefined; }
  // The darker end of the selection's gradient, where the text must still read.
  function selectionBackground(p) {
    const c = p.selection_color_bottom || p.selection_color;
    return c ? rgbOf(c) : undefined;
  }

  function renderRow(node, row, index, height, selected, p) {
    const option = document.createElement('div');
    option.setAttribute('role', 'option');
    option.id = `${node.id}-row-${index}`;
    option.dataset.index = index;
    option.setAttribute('aria-selected', selected ? 'true' : 'false');
    option.className = 'table-row';
    option.style.height = height + 'px';
    if (selected && p.selection_color) {
      const bottom = p.selection_color_bottom || p.selection_color;
      option.style.background = `linear-gradient(${cssColor(p.selection_color)}, ${cssColor(bottom)})`;
    }
    const words = [];
    let x = 0;
    for (const cell of row.cells || []) {
      const box = document.createElement('div');
      box.className = 'cell';
      box.style.left = x + 'px';
      box.style.width = (cell.width || 0) + 'px';
      x += cell.width || 0;
      if (cell.image) {
        const img = document.createElement('img');
        img.alt = '';
        img.className = 'cell-image';
        setImage(img, cell.image);
        box.append(img);
      }
      for (const op of cell.drawn || []) {
        if (op.op !== 'text') continue;
        const span = document.createElement('span');
        span.className = 'drawn-text';
        const [rx, ry, rw, rh] = op.rect;
        Object.assign(span.style, { left: rx + 'px', top: ry + 'px', width: rw + 'px', height: rh + 'px' });
        const style = op.style || {};
        applyFont(span, style.font);
        const background = selected ? selectionBackground(p) : tableBackground(p);
        span.style.color = readableColor(selected && p.selected_text_color ? p.selected_text_color : style.color, background);
        span.style.textShadow = cssShadow(selected ? p.selected_text_shadow : style.shadow);
        if (style.alignment) span.style.textAlign = style.alignment;
        span.textContent = op.text;
        words.push(op.text);
        box.append(span);
      }
      option.append(box);
    }
    // The option is named by the texts the delegate drew, as a person reads them.
    if (!words.some(Boolean)) option.setAttribute('aria-label', `Row ${index}`);
    return option;
  }

  // {==================================================================
  // Sectioned dialogs: the well holder shows its sections, each with a
  // header that collapses and expands it and shows its synopsis.

  // The well grows with its sections from its given height on, as the
  // dialog grows with it (auto_resize).
  kinds.well_holder = {
    ...container('div', 'well', 'column'),
    update(entry, node, p) {
      entry.el.style.height = '';
      entry.el.style.flexBasis = '';
      entry.el.style.minHeight = px(p.height);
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

  // Labels: an edit field without a label of its own is named by the
  // nearest text before it in its row.
  function labelFields() {
    for (const field of root.querySelectorAll('input.field:not([aria-label])')) {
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

  // {==================================================================
  // Questions: messages and the open and save panels, as modal dialogs.

  const questions = new Map(); // id -> { dialog }

  function showQuestions(list) {
    const open = new Set((list || []).map((q) => q.id));
    for (const [id, q] of questions) {
      if (!q.error && !open.has(id)) { q.dialog.close(); q.dialog.remove(); questions.delete(id); }
    }
    for (const q of list || []) {
      if (questions.has(q.id)) continue;
      const dialog = q.kind === 'message' ? messageDialog(q) : fileDialog(q);
      dialog.dataset.question = q.id;
      modals.append(dialog);
      questions.set(q.id, { dialog });
      dialog.showModal();
    }
  }

  // The host's error dialogs: shown once each, dismissed here.
  const dismissed = new Set();
  function showErrors(list) {
    for (const e of list || []) {
      if (dismissed.has(e.id) || questions.has(e.id)) continue;
      const dialog = dialogShell({ id: e.id, kind: 'error' }, e.text || 'Error');
      dialog.setAttribute('role', 'alertdialog');
      if (e.info) {
        const info = document.createElement('p');
        info.className = 'message-info';
        info.textContent = e.info;
        dialog.append(info);
      }
      const close = () => { dismissed.add(e.id); questions.delete(e.id); dialog.close(); dialog.remove(); };
      dialog.append(buttonRow([makeButton('OK', close, 'default')]));
      dialog.addEventListener('cancel', (ev) => { ev.preventDefault(); close(); });
      modals.append(dialog);
      questions.set(e.id, { dialog, error: true });
      dialog.showModal();
    }
  }

  function answer(q, value) {
    const entry = questions.get(q.id);
    if (entry) { entry.dialog.close(); entry.dialog.remove(); questions.delete(q.id); }
    act({ op: 'answer', question: q.id, answer: value });
  }

  function dialogShell(q, titleText) {
    const dialog = document.createElement('dialog');
    dialog.className = 'question ' + q.kind;
    const title = document.createElement('h2');
    title.id = `q-${q.id}-title`;
    title.textContent = titleText;
    dialog.setAttribute('aria-labelledby', title.id);
    dialog.append(title);
    return dialog;
  }

  function buttonRow(buttons) {
    const row = document.createElement('div');
    row.className = 'buttons';
    for (const b of buttons) row.append(b);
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

  function messageDialog(q) {
    const dialog = dialogShell(q, q.title || q.text || '');
    dialog.setAttribute('role', q.style === 'critical' ? 'alertdialog' : 'dialog');
    if (q.title && q.text) {
      const text = document.createElement('p');
      text.className = 'message-text';
      text.textContent = q.text;
      dialog.append(text);
    }
    if (q.info) {
      const info = document.createElement('p');
      info.className = 'message-info';
      info.textContent = q.info;
      dialog.append(info);
    }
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
    const reply = () => {
      const template = q.answer_template === undefined ? 'ok' : q.answer_template;
      if (!q.dont_show_again_key || typeof template !== 'object' || template === null) return template;
      return { ...template, [q.dont_show_again_key]: check ? check.checked : false };
    };
    const ok = makeButton('OK', () => answer(q, reply()), 'default');
    dialog.append(buttonRow([ok]));
    dialog.addEventListener('cancel', (e) => { e.preventDefault(); answer(q, reply()); });
    return dialog;
  }

  function extension(name) {
    const dot = name.lastIndexOf('.');
    return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
  }

  // The open and save panels: a file chooser over the host's file system.
  function fileDialog(q) {
    const saving = q.kind === 'save';
    const dialog = dialogShell(q, q.title || (saving ? 'Save' : 'Open'));
    const types = (q.file_types || (q.required_file_type ? [q.required_file_type] : [])).map((t) => t.toLowerCase());
    const typed = (name) => types.length === 0 || types.includes(extension(name));

    const pathRow = document.createElement('div');
    pathRow.className = 'path-row';
    const up = makeButton('Up', () => go(state.parent));
    up.setAttribute('aria-label', 'Enclosing folder');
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

    dialog.append(pathRow, list, error);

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

    const state = { path: null, parent: null, entries: [], selected: -1 };
    const choosable = (e) => {
      if (saving) return false;
      if (e.dir) return !!q.can_choose_directories && (types.length === 0 || typed(e.name) || !q.can_choose_files);
      return q.can_choose_files !== false && typed(e.name);
    };
    const isPackage = (e) => e.dir && types.length > 0 && typed(e.name);
    const full = (name) => (state.path === '/' ? '/' : state.path + '/') + name;

    function select(i) {
      state.selected = i;
      for (const [k, option] of [...list.children].entries()) option.setAttribute('aria-selected', k === i ? 'true' : 'false');
      const option = list.children[i];
      if (option) { list.setAttribute('aria-activedescendant', option.id); option.scrollIntoView({ block: 'nearest' }); }
      const e = state.entries[i];
      if (saving && e && !e.dir) nameField.value = e.name;
      refreshChoose();
    }

    function open(i) {
      const e = state.entries[i];
      if (!e) return;
      if (e.dir && !isPackage(e)) go(full(e.name));
      else if (choosable(e)) choose();
      else if (saving && !e.dir) choose();
    }

    async function go(path) {
      if (!path) return;
      try {
        const response = await fetch(url('/api/files', { path }), { headers: { 'X-Zephyn-Token': token } });
        const listing = await response.json();
        if (listing.error) { error.textContent = `${listing.path}: ${listing.error}`; return; }
        error.textContent = '';
        Object.assign(state, { path: listing.path, parent: listing.parent, selected: -1 });
        state.entries = listing.entries.filter((e) => !e.name.startsWith('.'));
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
          option.addEventListener('dblclick', () => open(i));
          return option;
        }));
        list.removeAttribute('aria-activedescendant');
        refreshChoose();
      } catch (e) {
        error.textContent = 'Cannot list the folder: ' + e.message;
      }
    }

    list.addEventListener('keydown', (e) => {
      const n = state.entries.length;
      const moves = { ArrowDown: Math.min(n - 1, state.selected + 1), ArrowUp: Math.max(0, state.selected - 1), Home: 0, End: n - 1 };
      if (e.key in moves && n > 0) { e.preventDefault(); select(moves[e.key]); }
      else if (e.key === 'Enter' && state.selected >= 0) { e.preventDefault(); open(state.selected); }
      else if (e.key === 'Backspace' && state.parent) { e.preventDefault(); go(state.parent); }
    });

    function chosenPath() {
      if (saving) {
        let name = nameField.value.trim();
        if (!name || name.includes('/')) return null;
        if (q.required_file_type && !q.allows_other_file_types && extension(name) !== q.required_file_type.toLowerCase())
          name += '.' + q.required_file_type;
        return full(name);
      }
      const e = state.entries[state.selected];
      if (e && choosable(e)) return full(e.name);
      if (!e && q.can_choose_directories && state.path) return state.path;
      return null;
    }

    const cancel = makeButton('Cancel', () => answer(q, null));
    const chooseButton = makeButton(q.prompt || (saving ? 'Save' : 'Open'), () => choose(), 'default');
    function refreshChoose() { chooseButton.disabled = chosenPath() === null; }
    function choose() {
      const path = chosenPath();
      if (path) answer(q, saving ? path : [path]);
    }
    if (nameField) nameField.addEventListener('input', refreshChoose);

    const extra = [];
    if (saving && q.can_create_directories) {
      extra.push(makeButton('New Folder', async () => {
        const name = window.prompt('Name of the new folder');
        if (!name || name.includes('/')) return;
        const response = await fetch(url('/api/mkdir', { path: full(name) }),
          { method: 'POST', headers: { 'X-Zephyn-Token': token } });
        const result = await response.json();
        if (result.error) error.textContent = `${name}: ${result.error}`;
        else go(full(name));
      }));
    }
    dialog.append(buttonRow([...extra, cancel, chooseButton]));
    dialog.addEventListener('cancel', (e) => { e.preventDefault(); answer(q, null); });
    go(q.initial_directory || q.home || '/');
    return dialog;
  }

  // What the host hands to the page: an address to open in a new tab
  // (http and https only, with no way back to this page), or the path of a
  // folder that no desktop launcher could show. Each once.
  const noticesSeen = new Set();
  function showNotices(list) {
    for (const n of list || []) {
      if (noticesSeen.has(n.id)) continue;
      noticesSeen.add(n.id);
      if (n.kind === 'open' && /^https?:\/\//i.test(n.url)) {
        window.open(n.url, '_blank', 'noopener,noreferrer');
        say(`Opened ${n.url} in a new tab.`, 'notice');
      } else if (n.kind === 'show') {
        say(`The folder is ${n.path}`, 'notice');
      }
    }
  }

  // {==================================================================
  // The state from the host

  let current = null;

  // One line at the foot of the page: the profile the host keeps its
  // preferences in.
  function showProfile(text) {
    let line = document.getElementById('profile');
    if (!line) {
      line = document.createElement('p');
      line.id = 'profile';
      document.body.append(line);
    }
    line.textContent = text || '';
  }

  function render() {
    if (!current) return;
    showProfile(current.profile);
    if (current.closed) {
      root.replaceChildren();
      const p = document.createElement('p');
      p.className = 'closed';
      p.textContent = current.closed_text || 'The dialog has closed. You can close this page.';
      root.append(p);
      showQuestions([]);
      return;
    }
    seen = new Set();
    const tree = current.dialog;
    placeChildren(root, tree ? [tree] : [], 'column');
    for (const id of [...elements.keys()]) if (!seen.has(id)) elements.delete(id);
    root.removeAttribute('aria-busy');
    shareWidths();
    labelFields();
    showQuestions(current.questions);
    showErrors(current.errors);
    showNotices(current.notices);
    // The scheme the colours were last worked out for.
    document.documentElement.dataset.scheme = dark.matches ? 'dark' : 'light';
  }

  const events = new EventSource(url('/events'));
  events.addEventListener('state', (e) => {
    current = JSON.parse(e.data);
    if (connection.dataset.kind === 'connection') say('');
    render();
    if (current.closed) events.close();
  });
  events.addEventListener('error', () => {
    if (!current || !current.closed) say('The connection to Zephyn was lost; trying again…', 'connection');
  });
  dark.addEventListener('change', render);
})();
