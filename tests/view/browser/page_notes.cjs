// What both suites of the page's notes share: the window sizes, the
// plug-ins, the service's answer, the functions they run in the page, and
// the journeys both engines run through the journeys' driver (driver.cjs):
// every window size without sideways scrolling, and in the notes' session
// the filter's promise, the service's note, a reload's time, every
// diagnostic message, the marks of an added plug-in and the undo of its
// removal, sorting, the status line, a pairing's time-out, Running
// plug-ins, and the ended host.
'use strict';

const { it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { copyTree, startSession, exitWithin, until } = require('./harness.cjs');
const { seriousViolations } = require('./journeys.cjs');
const { selected } = require('./driver.cjs');

// CSS sizes of the window: 200 % of 1280 × 800 is 640 × 400, 400 % is 320 × 200.
const sizes = [
  { name: '1280x800', width: 1280, height: 800, stacked: false },
  { name: '800x600', width: 800, height: 600, stacked: true },
  { name: '360x740', width: 360, height: 740, stacked: true },
  { name: 'zoom-200', width: 640, height: 400, stacked: true },
  { name: 'zoom-400', width: 320, height: 200, stacked: true },
];

// The sample plug-ins, and one whose info provider does not compile.
function fillNotesPlugins(examples, plugins) {
  copyTree(examples, plugins);
  const failing = copyTree(path.join(examples, 'InfoProvider.zpplugin'), path.join(plugins, 'FailingProvider.zpplugin'));
  const info = path.join(failing, 'Info.lua');
  fs.writeFileSync(info, fs.readFileSync(info, 'utf8')
    .replace('com.zephyn.examples.infoprovider', 'com.zephyn.examples.failingprovider')
    .replace('"Info Provider"', '"Failing Provider"'));
  fs.writeFileSync(path.join(failing, 'PluginInfoProvider.lua'), 'return {\n');
}

// The service switches Tethered Capture off.
const killAnswer = { tether: { timestamp: '1', locale: 'en_us', status: 'kill',
  message_title: 'Tethered Capture is switched off', message_body: 'Please update Tethered Capture to use it again.' } };

// In the page: whether it scrolls sideways, and whether the details are
// under the list (from the page's top, where the list does not stick).
function fit() {
  window.scrollTo(0, 0);
  const doc = document.documentElement;
  const list = document.querySelector('.table-scroller').getBoundingClientRect();
  const well = document.querySelector('.well').getBoundingClientRect();
  return { sideways: doc.scrollWidth > doc.clientWidth, stacked: well.top >= list.bottom, width: doc.scrollWidth };
}

function sideways() {
  const list = document.querySelector('.table-box').getBoundingClientRect();
  return { scrollX: window.scrollX, listLeft: list.left >= 0 && list.right <= window.innerWidth };
}

// Whether the list's box lies wholly inside the window.
function listInView() {
  const list = document.querySelector('.table-box').getBoundingClientRect();
  return list.top >= 0 && list.bottom <= window.innerHeight && list.left >= 0 && list.right <= window.innerWidth;
}

// The lines the label "Passphrase:" takes.
function passphraseLines() {
  const label = [...document.querySelectorAll('.text')].find((t) => t.textContent === 'Passphrase:');
  if (!label) return 0;
  const line = parseFloat(getComputedStyle(label).lineHeight) || 16;
  return Math.round(label.getBoundingClientRect().height / line);
}

// The page's notes shown, as text.
const notesText = (d) => d.evaluate(() => [...document.querySelectorAll('.page-note')].filter((n) => !n.hidden)
  .map((n) => n.innerText).join('\n'));
const told = (d, pattern, what) => until(async () =>
  pattern.test(await d.evaluate(() => document.getElementById('announce').textContent)), 5000, what);
// Whether the button is held: inside what the page made inert.
const held = async (d, name) => d.on(await d.button(name), (b) => !!b.closest('[inert]'));

// The notes' session: the plug-ins of fillNotesPlugins (from the samples
// in `examples`), the service's kill answer, and Greeter in `extra` to add;
// its page's driver in `browser` (an engine's launch), once the first
// check has switched Tethered Capture off.
async function openNotes(browser, name, examples) {
  const session = await startSession(name, (plugins) => fillNotesPlugins(examples, plugins), { answers: killAnswer });
  const extra = path.join(session.work, 'extra');
  copyTree(path.join(examples, 'Hello.zpplugin'), path.join(extra, 'Greeter.zpplugin'));
  const info = path.join(extra, 'Greeter.zpplugin', 'Info.lua');
  fs.writeFileSync(info, fs.readFileSync(info, 'utf8')
    .replace('com.zephyn.examples.hello', 'com.zephyn.examples.greeter').replace('"Hello"', '"Greeter"'));
  const d = await browser.open(session.host);
  await until(async () => /Disabled/.test(await d.text(await d.option('Tethered Capture'))), 10000,
    'the killed plug-in disabled');
  return { session, extra, d };
}

// Every window size, on the page of `ctx.d` (which shows HTTP Echo).
function fitsEveryWindow(ctx) {
  for (const size of sizes) {
    it(`shows everything without sideways scrolling at ${size.name}`, async () => {
      const { d } = ctx;
      await d.setViewport(size.width, size.height);
      await d.click('option', 'HTTP Echo');
      await selected(d, 'HTTP Echo');
      await until(async () => (await d.evaluate(fit)).stacked === size.stacked, 5000, 'the layout of this size');
      const shown = await d.evaluate(fit);
      assert.equal(shown.sideways, false, JSON.stringify(shown));
      assert.equal(shown.stacked, size.stacked, 'the details under the list');
      for (const name of ['Done', 'Disable', 'Start Server', 'Add', 'Remove']) {
        const b = await d.button(name);
        await d.scrollTo(b);
        const box = await d.box(b);
        assert.ok(box.x >= 0 && box.x + box.width <= size.width, `${name} within the window: ${JSON.stringify(box)}`);
      }
      // Start Server moves the focus into the pairing; the page never
      // scrolls sideways and the list stays on the page.
      await d.click('button', 'Start Server');
      await d.button('Cancel Pairing');
      assert.deepEqual(await d.evaluate(sideways), { scrollX: 0, listLeft: true });
      // At 320 × 200 the list is taller than half the window and does not stick.
      if (size.name !== 'zoom-400') {
        assert.equal(await d.evaluate(listInView), true, 'the list stays in view');
      }
      assert.equal(await d.evaluate(passphraseLines), 1, 'Passphrase: on one line');
      await d.screenshot(`fit-${size.name}`);
      await d.click('button', 'Cancel Pairing');
      await d.button('Start Server');
    });
  }
}

// The notes' journeys, in order, on `ctx` = { d, session, extra } (the
// page of openNotes' session): [title, run(ctx)], for the suite to run
// with its own among them.
const keepsInformed = [
  ['holds the details of a plug-in the filter hides, and counts the matches', async ({ d }) => {
    await d.setViewport(1040, 760);
    await d.click('option', 'Hello');
    await selected(d, 'Hello');
    await d.fill(await d.get('searchbox', 'Filter'), 'echo');
    await d.shows('1 of 9 plug-ins', { exact: true });
    await d.shows('Hello is hidden by the filter', { within: await d.css('.page-notes') });
    assert.match(await notesText(d), /Hello is hidden by the filter/);
    assert.equal(await held(d, 'Disable'), true, 'Disable held');
    assert.equal(await held(d, 'Remove'), true, 'Remove held');
    // Down from the filter chooses the first match, whose details act again.
    await d.press('ArrowDown');
    await selected(d, 'HTTP Echo');
    await until(async () => /HttpEcho\.zpplugin/.test(await d.text(await d.get('region', 'Status'))),
      5000, 'the details of HTTP Echo');
    assert.equal(await held(d, 'Disable'), false, 'Disable acts on HTTP Echo');
  }],

  ['says when no plug-in matches, holds the details and clears the filter', async ({ d }) => {
    await d.fill(await d.get('searchbox', 'Filter'), 'xyz');
    await d.shows('No plug-ins match “xyz”.');
    assert.equal(await held(d, 'Disable'), true, 'Disable held');
    assert.equal(await held(d, 'Remove'), true, 'Remove held');
    await d.click('button', 'Clear filter');
    await until(async () => (await d.count('option')) === 9, 5000, 'every row again');
    assert.equal(await d.count('option', 'Hello'), 1);
    assert.equal(await held(d, 'Disable'), false);
  }],

  ['tells a plug-in the service switched off from one the user switched off', async ({ d }) => {
    const tether = await d.option('Tethered Capture');
    assert.match(await d.on(tether, (e) => e.textContent), /switched off by the service/);
    assert.match(await d.attribute(tether, 'title') + ' ' + await d.on(tether, (e) => e.textContent), /switched off by the service/);
    await d.click('option', 'Hello');
    await d.click('button', 'Disable');
    await until(async () => /Disabled/.test(await d.text(await d.option('Hello'))), 5000, 'Hello disabled');
    assert.doesNotMatch(await d.on(await d.option('Hello'), (e) => e.textContent), /switched off by the service/);
    assert.equal(await d.count('note'), 0, 'no note of the service for Hello');
    await d.click('button', 'Enable');
    await d.click('option', 'Tethered Capture');
    // The service's title and text, without a press of Enable.
    await d.shows('Tethered Capture is switched off');
    await d.shows('Please update Tethered Capture to use it again.');
    await until(async () => /Tethered Capture is switched off\s+Please update Tethered Capture to use it again\./
      .test(await notesText(d)), 5000, 'the service\'s note');
    assert.equal(await d.count('dialog'), 1, 'no message over the page');
    await d.screenshot('notes-service');
    assert.deepEqual(await seriousViolations(d.page), [], 'the service\'s note and the marks');
  }],

  ['shows the time of a reload and clears it when the selection moves', async ({ d }) => {
    await d.click('option', 'Hello');
    await selected(d, 'Hello');
    const tools = await d.section('Plug-in Author Tools');
    if ((await d.attribute(tools, 'aria-expanded')) === 'false') await d.click(tools);
    await d.click('button', 'Reload Plug-in');
    await d.shows(/^Reloaded at \d\d:\d\d:\d\d$/, { within: await d.css('.page-notes') });
    await told(d, /Reloaded at \d\d:\d\d:\d\d/, 'the reload told');
    await d.click('option', 'HTTP Echo');
    await until(async () => (await d.textCount(/^Reloaded at/, { within: await d.css('.page-notes') })) === 0, 5000,
      'the note gone');
  }],

  ['lists every diagnostic message of a plug-in and opens Plug-in Author Tools at them', async ({ d }) => {
    await d.click('option', 'Warnings');
    await selected(d, 'Warnings');
    await d.click('button', 'See its diagnostic messages (2)');
    const list = await d.get('list', 'Diagnostic messages');
    await until(async () => (await d.count('listitem', undefined, { within: list })) === 2, 5000, 'both messages listed');
    assert.ok(await d.on(list, (l) => { const r = l.getBoundingClientRect(); return r.top >= 0 && r.top < innerHeight; }));
    assert.equal(await d.attribute(await d.section('Plug-in Author Tools'), 'aria-expanded'), 'true');
  }],

  ['says where the sections of a plug-in whose provider failed would be', async ({ d }) => {
    await d.click('option', 'Failing Provider');
    await d.shows('Failing Provider failed to make its own sections, so they are not shown.');
    assert.match(await notesText(d), /Failing Provider failed to make its own sections/);
  }],

  ['marks an added plug-in, announces a removal once and undoes it with the enabled state', async ({ d, extra }) => {
    await d.click('button', 'Add');
    const panel = await d.get('dialog', /Add a Zephyn Plug-in/);
    await d.fill(await d.get('textbox', 'Folder', { within: panel }), path.join(extra, 'Greeter.zpplugin'));
    await d.press('Enter');
    await d.click('button', 'Add Plug-in', { within: panel });
    await selected(d, 'Greeter');
    await told(d, /Added Greeter\./, 'the add told');
    assert.match(await d.on(await d.option('Greeter'), (e) => e.textContent), /added by you/);
    await d.click('button', 'Disable');
    await until(async () => /Disabled/.test(await d.text(await d.option('Greeter'))), 5000, 'Greeter disabled');
    await d.click('button', 'Remove');
    await d.shows('Removed Greeter.', { within: await d.css('.page-notes') });
    await told(d, /Removed Greeter\. Undo/, 'the removal told');
    await d.screenshot('notes-undo');
    assert.deepEqual(await seriousViolations(d.page), [], 'the undo note');
    await d.click('button', 'Undo');
    await d.option('Greeter');
    await until(async () => /Disabled/.test(await d.text(await d.option('Greeter'))), 5000, 'Greeter back, still disabled');
    await until(async () => !/Removed Greeter\./.test(await notesText(d)), 5000, 'the note gone');
    assert.deepEqual(d.problems, []);
  }],

  ['sorts the list by name, status or added', async ({ d }) => {
    const lines = () => d.evaluate(() => [...document.querySelectorAll('[role="option"]')].map((e) => e.innerText.split('\n')));
    const names = async () => (await lines()).map((l) => l[0]);
    const byName = await names();
    const check = async (name) => {
      const radio = await d.get('radio', name);
      await d.click(radio);
      assert.equal(await d.on(radio, (r) => r.checked), true, `${name} chosen`);
    };
    await check('Added');
    await until(async () => (await names())[0] === 'Greeter', 5000, 'the added plug-in first');
    await check('Status');
    await until(async () => {
      const statuses = (await lines()).map((l) => l[1]);
      return statuses.every((s, i) => i === 0 || statuses[i - 1].localeCompare(s) <= 0) &&
        JSON.stringify(await names()) !== JSON.stringify(byName);
    }, 5000, 'rows by status');
    await check('Name');
    await until(async () => JSON.stringify(await names()) === JSON.stringify(byName), 5000, 'the name order again');
    assert.deepEqual(await names(), byName);
  }],

  ['clears the status line when the selection moves', async ({ d }) => {
    await d.click('option', 'Warnings');
    await selected(d, 'Warnings');
    await d.evaluate(() => { const c = document.getElementById('connection'); c.textContent = 'Saved x'; c.dataset.kind = 'done'; });
    await d.click('option', 'Hello');
    await until(async () => (await d.evaluate(() => document.getElementById('connection').textContent)) === '', 5000,
      'the status line cleared');
  }],

  ['says when a pairing ends because no client came', async ({ d }) => {
    await d.click('option', 'HTTP Echo');
    await selected(d, 'HTTP Echo');
    await d.click('button', 'Start Server');
    await d.button('Cancel Pairing');
    await d.shows('No client paired in time: the server has stopped.', { within: await d.css('.page-notes'), ms: 45000 });
    await told(d, /No client paired in time/, 'the time-out told');
  }],

  ['sorts Running plug-ins by any column and selects the plug-in of a clicked row', async ({ d }) => {
    await d.click('button', 'Running plug-ins');
    await d.css('#running tbody tr');
    const running = await d.css('#running');
    const names = () => d.evaluate(() => [...document.querySelectorAll('#running tbody th')].map((th) => th.innerText));
    await d.click('button', 'Plug-in', { within: running });
    await until(async () => { const n = await names(); return n.length > 1 && n.every((x, i) => i === 0 || n[i - 1].toLowerCase() <= x.toLowerCase()); },
      5000, 'rows by name');
    assert.equal(await d.attribute(await d.get('columnheader', 'Plug-in', { within: running }), 'aria-sort'), 'ascending');
    await d.click('button', 'Plug-in', { within: running });
    assert.equal(await d.attribute(await d.get('columnheader', 'Plug-in', { within: running }), 'aria-sort'), 'descending');
    await d.click('button', 'Requests', { within: running });
    assert.equal(await d.attribute(await d.get('columnheader', 'Requests', { within: running }), 'aria-sort'), 'descending');
    await d.click('rowheader', 'Warnings', { within: running });
    await selected(d, 'Warnings');
    await d.click('button', 'Running plug-ins');
  }],

  ['disables every control once the host has ended, the Running plug-ins view too', async ({ d, session }) => {
    await d.click('button', 'Running plug-ins');
    await d.click('button', 'Done');
    assert.deepEqual(await exitWithin(session.host, 10000), { code: 0, signal: null });
    await d.shows('Zephyn has ended.');
    assert.equal(await d.disabled(await d.button('Running plug-ins')), true);
    // No more polls of a host that ended, so no connection errors.
    assert.equal(await d.evaluate(() => document.querySelector('#running .running-status').textContent), '');
  }],
];

module.exports = { sizes, fillNotesPlugins, killAnswer, inPageNotes: { fit, sideways, listInView, passphraseLines },
  notesText, told, held, openNotes, fitsEveryWindow, keepsInformed };
