// "Find the plug-in at fault": a view of its own under the dialog that
// drives the host's bisect (GET and POST /api/bisect). Each round the host
// switches off half of the plug-ins still suspected; the person tries the
// application and answers "Does the problem still happen?", until one
// plug-in is named (and may be kept switched off) or none is at fault.
// The bisect lives in the host's profile, so this view picks it up again
// after a reload or a restart. A module of its own: the page only loads it.

import { token, url } from './host.js';

const REFRESH_MS = 2000;

function el(tag, attributes = {}, text) {
  const e = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) e.setAttribute(name, value);
  if (text !== undefined) e.textContent = text;
  return e;
}

function button(text, onClick, className) {
  const b = el('button', { type: 'button' }, text);
  if (className) b.className = className;
  b.addEventListener('click', onClick);
  return b;
}

const list = (items) => (Array.isArray(items) ? items : []);
const namesOf = (items) => list(items).map((i) => i.name).join(', ');
const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

// What the host answered: the bisect's view, or { error } with the view
// as it now stands when the host has one.
async function ask(method, body) {
  try {
    const response = await fetch('/api/bisect', {
      method,
      headers: { 'X-Zephyn-Token': token, ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    const answer = await response.json().catch(() => ({}));
    if (!response.ok) return { error: answer.error || `the host answered ${response.status}`, view: answer.bisect };
    return { view: answer };
  } catch {
    return { error: 'Zephyn cannot be reached.', lost: true };
  }
}

function build() {
  const sheet = el('link', { rel: 'stylesheet', href: url('/bisect.css') });
  document.head.append(sheet);
  const aside = el('aside', { id: 'bisect', class: 'bisect', 'aria-labelledby': 'bisect-title' });
  const title = el('h2', { id: 'bisect-title', class: 'bisect-title', tabindex: '-1' }, 'Find the plug-in at fault');
  const body = el('div', { class: 'bisect-body' });
  const status = el('p', { class: 'bisect-status', role: 'status' });
  aside.append(title, body, status);
  const modals = document.getElementById('modals');
  document.body.insertBefore(aside, modals || null);
  // While a search runs, one line above the dialog leads to it, so that it
  // is not missed below the dialog after a restart.
  const banner = el('p', { class: 'bisect-banner' });
  const link = el('a', { href: '#bisect-title' });
  link.addEventListener('click', (e) => {
    e.preventDefault();
    title.scrollIntoView({ block: 'nearest' });
    title.focus();
  });
  banner.append(link);
  banner.hidden = true;
  const root = document.getElementById('root');
  document.body.insertBefore(banner, root || null);
  return { aside, title, body, status, banner, link };
}

// The banner's text for a view, or '' for none.
function bannerText(v) {
  if (v.phase === 'asking') return `Finding the plug-in at fault: round ${v.round} waits for your answer.`;
  if (v.phase === 'found') return `${v.culprit.name} is at fault: choose whether to keep it switched off.`;
  if (v.phase === 'none' || v.phase === 'gone') return 'The search of the plug-in at fault has ended.';
  return '';
}

function start() {
  const view = build();
  let shown = null;      // the JSON of the view shown
  let intro = false;     // the idle view's explanation is open
  let timer = null;
  let ended = false;
  let asked = 0;         // requests sent; a look older than the last step is stale
  let stepped = 0;

  async function act(body) {
    view.status.textContent = '';
    stepped = ++asked;
    const answer = await ask('POST', body);
    if (answer.error) {
      view.status.textContent = answer.error;
      if (answer.view) show(answer.view, true);
      return;
    }
    show(answer.view, true);
  }

  function paragraph(text, className) {
    return el('p', className ? { class: className } : {}, text);
  }

  function killedNote(v) {
    const killed = list(v.killed);
    if (!killed.length) return [];
    return [paragraph(`Left switched off by the service: ${namesOf(killed)}.`, 'bisect-note')];
  }

  const redraw = () => show(JSON.parse(shown), true);

  function idle() {
    const buttons = el('div', { class: 'bisect-buttons' });
    if (!intro) {
      buttons.append(button('Find the plug-in at fault…', () => { intro = true; redraw(); }));
      return [paragraph('When something goes wrong and a plug-in may be the cause, Zephyn can find which one.'),
        buttons];
    }
    buttons.append(button('Start', () => act({ op: 'start' }), 'default'),
      button('Not now', () => { intro = false; redraw(); }));
    return [paragraph('Each round switches off half of the enabled plug-ins still suspected. Try the application, '
      + 'then say whether the problem still happens. Plug-ins that the service switched off stay off. '
      + 'At the end every plug-in is switched back as it was, also after a restart of Zephyn.'), buttons];
  }

  function asking(v) {
    const off = list(v.off);
    const buttons = el('div', { class: 'bisect-buttons' });
    buttons.append(
      button('Yes, it still happens', () => act({ op: 'answer', stillHappens: true })),
      button('No, it is gone', () => act({ op: 'answer', stillHappens: false })),
      button('Stop and restore', () => act({ op: 'cancel' })));
    return [
      paragraph(`Round ${v.round}, at most ${plural(v.roundsLeft, 'round', 'rounds')} to go. `
        + `${plural(v.suspects, 'plug-in is', 'plug-ins are')} still suspected.`),
      paragraph(`Switched off for this round: ${namesOf(off)}. Try the application now.`),
      ...killedNote(v),
      el('h3', { class: 'bisect-question' }, 'Does the problem still happen?'),
      buttons,
    ];
  }

  function found(v) {
    const name = v.culprit.name;
    const buttons = el('div', { class: 'bisect-buttons' });
    buttons.append(button(`Keep ${name} switched off`, () => act({ op: 'keep' }), 'default'),
      button(`Switch ${name} back on`, () => act({ op: 'cancel' })));
    return [
      el('h3', { class: 'bisect-outcome' }, `${name} is at fault.`),
      paragraph(`The problem went away when ${name} was switched off. Every other plug-in is back as it was; `
        + `${name} stays off until you choose.`),
      ...killedNote(v),
      buttons,
    ];
  }

  function outcome(v, headline, text) {
    const buttons = el('div', { class: 'bisect-buttons' });
    buttons.append(button('Close', () => act({ op: 'cancel' })));
    return [el('h3', { class: 'bisect-outcome' }, headline), paragraph(text), ...killedNote(v), buttons];
  }

  function contents(v) {
    switch (v.phase) {
      case 'asking': return asking(v);
      case 'found': return found(v);
      case 'none': return outcome(v, 'No plug-in is at fault.', 'The problem still happened with every suspected '
        + 'plug-in switched off, so it does not come from a plug-in. Every plug-in is back as it was.');
      case 'gone': return outcome(v, 'No plug-in can be named.', 'The plug-ins still suspected were removed or '
        + 'switched off by the service during the search. Every plug-in is back as it was.');
      default: return idle();
    }
  }

  // Draws the view when it changed; after the person's own action the
  // focus goes to the new view's first button.
  function show(v, own) {
    const text = JSON.stringify(v);
    const same = text === shown;
    shown = text;
    if (same && !own) return;
    const hadFocus = view.aside.contains(document.activeElement);
    // A search that ends comes back to the short idle view.
    if (v.phase !== 'idle') intro = false;
    view.aside.dataset.phase = v.phase;
    view.link.textContent = bannerText(v);
    view.banner.hidden = !view.link.textContent;
    view.body.replaceChildren(...contents(v));
    for (const b of view.body.querySelectorAll('button')) b.disabled = ended;
    if (own && hadFocus) (view.body.querySelector('button') || view.title).focus();
    clearInterval(timer);
    timer = null;
    // Plug-ins removed or switched off meanwhile change the round.
    if (v.phase !== 'idle' && !ended) timer = setInterval(refresh, REFRESH_MS);
  }

  async function refresh() {
    const mine = ++asked;
    const answer = await ask('GET');
    if (mine < stepped) return;
    if (answer.error) {
      view.status.textContent = answer.error;
      if (answer.lost) stop();
      return;
    }
    show(answer.view, false);
  }

  // After the host has ended or was lost, nothing here acts any more,
  // until the page finds it again.
  function stop() {
    ended = true;
    clearInterval(timer);
    timer = null;
    for (const b of view.aside.querySelectorAll('button')) b.disabled = true;
  }

  const endedNotice = document.getElementById('ended');
  if (endedNotice) {
    new MutationObserver(() => {
      if (!endedNotice.hidden) stop();
      else if (ended) {
        ended = false;
        view.status.textContent = '';
        refresh().then(() => {
          if (!ended) for (const b of view.aside.querySelectorAll('button')) b.disabled = false;
        });
      }
    }).observe(endedNotice, { attributes: true, attributeFilter: ['hidden'] });
  }
  shown = JSON.stringify({ phase: 'idle' });
  view.body.replaceChildren(...idle());
  refresh();
}

start();
