// The browser backend's page: keeps a copy of the host's view tree live
// through the host's event stream (a full state, then patches), draws what
// changed, and sends what the person does as the view toolkit's
// operations. Plain JavaScript modules, no framework; everything it loads
// comes from the host that served it.

import { url, send, fetchJson } from './host.js';
import { Model } from './model.js';
import { createRenderer } from './render.js';
import { createPanels } from './panels.js';
import { darkScheme } from './style.js';
import { setUp, keepFocus, announce } from './a11y.js';
import { hearing, newsOf, selectionOf } from './news.js';
import { createAssist } from './assist.js';
import { keys } from './protocol.js';

const E = keys.event, K = keys.message;

const root = document.getElementById('root');
const modals = document.getElementById('modals');
const connection = document.getElementById('connection');
const ended = document.getElementById('ended');

// The status line: why an operation was refused, or the connection's state.
function say(text, kind) {
  connection.textContent = text;
  connection.dataset.kind = kind || '';
}

async function act(operation) {
  const answer = await send(operation);
  if (!answer.ok) say(answer.error, answer.lost ? 'connection' : 'refused');
  return answer;
}

const model = new Model();
const renderer = createRenderer(root, act);
const panels = createPanels(modals, {
  answer: (q, value) => send({ op: 'answer', question: q.id, answer: value }),
  dismiss: (id) => send({ op: 'dismiss', error: id }),
  say: (text) => { say(text, 'done'); announce(text); },
});
setUp(root, document.getElementById('announce'));
const assist = createAssist({ root, say, act });

function showEnded(text) {
  ended.hidden = false;
  ended.textContent = text || model.closedText || 'Zephyn has ended. This page no longer controls anything; you can close it.';
  root.inert = true;
  root.classList.add('ended');
  root.classList.remove('lost');
  // what the status line said belongs to the dialog that ended
  if (connection.dataset.kind !== 'connection') say('');
  assist.ended();
  document.dispatchEvent(new Event('zephyn-ended'));
  for (const control of root.querySelectorAll('button, input, [tabindex]')) {
    if ('disabled' in control) control.disabled = true;
  }
  panels.closeAll();
}

function draw(change) {
  if (model.closed) { showEnded(); return; }
  const wasEnded = !ended.hidden;
  ended.hidden = true;
  root.inert = false;
  root.classList.remove('ended', 'lost');
  renderer.apply(model, change);
  if (wasEnded) renderer.redraw(model);  // the controls showEnded disabled
  if (change.questions || change.root) panels.showQuestions(model.questions);
  if (change.errors || change.root) panels.showErrors(model.errors);
  assist.update(model, change);
  keepFocus();
  document.documentElement.dataset.scheme = darkScheme.matches ? 'dark' : 'light';
}

// The line naming the host's profile, below the dialog.
function showProfile(text) {
  let line = document.getElementById('profile');
  if (!line) {
    line = document.createElement('p');
    line.id = 'profile';
    document.body.append(line);
  }
  line.textContent = text || '';
}

// The fingerprints of the plug-ins' https servers, beside the dialog
// (whose pairing panel shows the address and pass phrase), so that a
// client can be told which certificate to pin.
function showCertificates(list) {
  let box = document.getElementById('certificates');
  if (!box) {
    box = document.createElement('div');
    box.id = 'certificates';
    root.after(box);
  }
  box.replaceChildren();
  for (const c of list) {
    const line = document.createElement('p');
    line.className = 'certificate';
    line.textContent = `${c.name}: the server speaks https; its certificate's SHA-256 fingerprint is `;
    const code = document.createElement('code');
    code.textContent = c.fingerprint;
    line.append(code);
    box.append(line);
  }
  box.hidden = list.length === 0;
}

// What the host hands to the page: an address to open in a new tab (http
// and https only, with no way back to this page), or the path of a folder
// that no desktop launcher could show. Each once.
const noticesSeen = new Set();
function takeNotices(list) {
  for (const n of list || []) {
    if (noticesSeen.has(n.id)) continue;
    noticesSeen.add(n.id);
    if (n.kind === 'open' && /^https?:\/\//i.test(n.url)) {
      window.open(n.url, '_blank', 'noopener,noreferrer');
      say(`Opened ${n.url} in a new tab.`, 'notice');
      announce(`Opened ${n.url} in a new tab.`);
    } else if (n.kind === 'show') {
      say(`The folder is ${n.path}`, 'notice');
      announce(`The folder is ${n.path}`);
    } else if (n.kind === 'shown') {
      say(`Opened ${n.path} in the file manager.`, 'notice');
      announce(`Opened ${n.path} in the file manager.`);
    }
  }
}

// Applies one message; answers whether the page is in step with the host.
function take(kind, message) {
  if (typeof message[K.profile] === 'string') showProfile(message[K.profile]);
  if (Array.isArray(message[K.certificates])) showCertificates(message[K.certificates]);
  takeNotices(message[K.notices]);
  const before = hearing(model);
  const selected = selectionOf(model);
  const change = kind === E.state ? model.applyState(message) : model.applyPatch(message);
  if (!change) return false;
  // The status line spoke of the plug-in that was shown.
  if (selectionOf(model) !== selected && connection.dataset.kind !== 'connection') say('');
  draw(change);
  if (!change.root && selectionOf(model) === selected) {
    const news = newsOf(model, change, before);
    if (news.length) announce(news.join('. '));
  }
  return true;
}

let resyncing = false;
async function resync() {
  if (resyncing) return;
  resyncing = true;
  const state = await fetchJson('/api/state');
  resyncing = false;
  if (!state.error) take(E.state, state);
}

const events = new EventSource(url('/events', { patches: 1 }));
events.addEventListener(E.state, (e) => {
  if (connection.dataset.kind === 'connection') say('');
  take(E.state, JSON.parse(e.data));
  if (model.closed) events.close();
});
events.addEventListener(E.patch, (e) => {
  if (connection.dataset.kind === 'connection') say('');
  const patch = JSON.parse(e.data);
  // A patch that does not fit still says when the host is ending: there may
  // be no host left to ask for the state it fits.
  if (!take(E.patch, patch)) {
    if (patch[K.closed] || patch[K.ended]) showEnded();
    else resync();
  }
  if (model.closed) events.close();
});
// The host ends a dialog whose page has been away for its grace period
// (ten seconds): a page that could not reconnect for longer says so.
const kGivenUpSeconds = 15;
let lostTimer = null;
events.addEventListener('open', () => {
  clearTimeout(lostTimer);
  lostTimer = null;
  if (!model.closed && root.classList.contains('lost')) { root.inert = false; root.classList.remove('lost'); }
});
events.addEventListener('error', () => {
  if (model.closed) return;
  say('The connection to Zephyn was lost; trying again…', 'connection');
  // Nothing acts while the host cannot be reached.
  root.inert = true;
  root.classList.add('lost');
  if (lostTimer === null) {
    lostTimer = setTimeout(() => {
      if (events.readyState === EventSource.OPEN || model.closed) return;
      say('');
      showEnded('Zephyn can no longer be reached: the dialog has ended. You can close this page.');
    }, kGivenUpSeconds * 1000);
  }
});
darkScheme.addEventListener('change', () => {
  renderer.redraw(model);
  document.documentElement.dataset.scheme = darkScheme.matches ? 'dark' : 'light';
});
