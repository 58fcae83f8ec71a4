// The Plug-in Manager's journeys that both engines run, written once
// against the journeys' driver (driver.cjs), each with the assertions of
// both suites: on the samples, the list, selection by click and keyboard
// and the focus ring, disabling, pairing, the save and open panels, Done;
// on a thousand plug-ins, the lazy list, its keys, the filter, a cut name;
// at any size, one dialog size, a cut text that takes the focus, a narrow
// window, the ended host; and a host that has gone.
//
// Each list is of [title, run(ctx)], ctx = { d, session } (the page's
// driver, the session of startSession); a suite runs it with runJourneys,
// its own journeys among them.
'use strict';

const { it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { startSession, exitWithin, until, copyTree, sourceDir } = require('./harness.cjs');
const { listKeyCases, seriousViolations, inPage } = require('./journeys.cjs');
const { attributeIs, selected, rows } = require('./driver.cjs');

const examples = path.join(sourceDir, 'examples', 'plugins');

// One request to the host at `port` on loopback: its status, headers and text.
function request(port, { path: target, headers = {}, method = 'GET', body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: target, method, headers }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

// The command on the plug-ins that `fill(folder)` puts in a fresh folder
// `name`, with its page open in `browser` (an engine's launch): { session,
// d }; session.close() stops the host.
async function openManager(browser, name, fill, { answers } = {}) {
  const session = await startSession(name, fill, { answers });
  const d = await browser.open(session.host);
  return { session, d };
}

// Runs `list`'s journeys on `ctx`, each of `own[title]` (a list of
// [title, run(ctx)]) right after the journey of that title.
function runJourneys(ctx, list, own = {}) {
  for (const [title, run] of list) {
    it(title, () => run(ctx));
    for (const [ownTitle, ownRun] of own[title] || []) it(ownTitle, () => ownRun(ctx));
  }
}

const focusedName = (d) => d.evaluate(inPage.focusedName);
const focused = (d, name, what) => until(async () => (await focusedName(d)) === name, 5000, what);
const layout = (d) => d.evaluate(inPage.layout);
// The focused element's role and outline, and the selected row's.
const rings = (d) => d.evaluate(() => {
  const row = document.querySelector('[role=option][aria-selected=true]');
  return { focused: document.activeElement.getAttribute('role'), list: getComputedStyle(document.activeElement).outlineStyle,
    row: row ? getComputedStyle(row).outlineStyle : 'no row' };
});
const textOf = (d, selector) => d.evaluate((s) => document.querySelector(s).textContent, selector);
const rootText = (d) => d.evaluate(() => document.getElementById('root').innerText);
const isDisabledText = async (d, name) => /Disabled/.test(await d.text(await d.option(name)));
// Whether the Status section shows the path of the plug-in in `folder`.
const shows = (d, shown) => d.evaluate((p) => [...document.querySelectorAll('.section')]
  .some((e) => e.innerText.split('\n').includes(p)), shown);

// A copy of Hello as "Greeter" in `folder`.
function addGreeter(folder) {
  copyTree(path.join(examples, 'Hello.zpplugin'), path.join(folder, 'Greeter.zpplugin'));
  const info = path.join(folder, 'Greeter.zpplugin', 'Info.lua');
  fs.writeFileSync(info, fs.readFileSync(info, 'utf8')
    .replace('com.zephyn.examples.hello', 'com.zephyn.examples.greeter').replace('"Hello"', '"Greeter"'));
}

// On the samples (session of examples copied in).
const onTheSamples = [
  ['lists the example plug-ins by name with their lights and short status', async ({ d }) => {
    const shown = await rows(d);
    assert.deepEqual(shown.slice(0, 3), [['Command Line', 'Installed and running'], ['Hello', 'Installed and running'],
      ['HTTP Echo', 'Installed and running']]);
    // A plug-in whose manifest failed is listed last, by its folder's name.
    assert.deepEqual(shown[shown.length - 1], ['Broken.zpplugin', 'Installed but not working']);
    assert.equal(await d.count('listbox', 'Plug-ins'), 1);
    // The status lights are the library's PNGs; the 2x image serves a 2x screen.
    const light = await d.on(await d.option('Hello'), (row) => {
      const img = row.querySelector('img');
      return { srcset: img.getAttribute('srcset'), loaded: img.complete && img.naturalWidth === 26 };
    });
    assert.match(light.srcset, /pim_greenlight\.png\?token=[0-9a-f]+&scale=2 2x/);
    assert.ok(light.loaded);
    await d.screenshot('list');
  }],

  ['selects a plug-in by click and by keyboard, shows its sections, and rings the focused list', async ({ d, session }) => {
    const pathOf = (folder) => path.join(session.work, 'plugins', folder);
    await d.click('option', 'Hello');
    await selected(d, 'Hello');
    // A click on a row gives the list the focus, and the focus shows.
    assert.deepEqual(await rings(d), { focused: 'listbox', list: 'solid', row: 'solid' }, 'after a click');
    await d.press('ArrowDown');
    await selected(d, 'HTTP Echo');
    assert.equal(await d.attribute(await d.get('listbox', 'Plug-ins'), 'aria-activedescendant'),
      await d.attribute(await d.option('HTTP Echo'), 'id'));
    // The list moves at once, the sections once the host has taken the
    // selection and rebuilt them: a section used before that is replaced.
    await d.shows(pathOf('HttpEcho.zpplugin'), { exact: true });
    await until(() => shows(d, pathOf('HttpEcho.zpplugin')), 5000, "HTTP Echo's sections");
    await d.press('ArrowUp');
    await selected(d, 'Hello');
    await d.shows(pathOf('Hello.zpplugin'), { exact: true });
    await until(() => shows(d, pathOf('Hello.zpplugin')), 5000, "Hello's sections");
    assert.deepEqual(await rings(d), { focused: 'listbox', list: 'solid', row: 'solid' }, 'after arrow keys');
    assert.equal(await d.attribute(await d.section('Status'), 'aria-expanded'), 'true');
    const tools = await d.section('Plug-in Author Tools');
    assert.equal(await d.attribute(tools, 'aria-expanded'), 'false');
    assert.match(await d.on(tools, (e) => e.textContent), /No diagnostic messages/);
    await d.focus(tools);
    await d.press('Enter');
    await attributeIs(d, 'button', 'Plug-in Author Tools', 'aria-expanded', 'true', { first: true });
    await d.get('checkbox', 'Reload plug-in on each export');
    await d.screenshot('sections');
    // A row under the pointer keeps its texts readable.
    await d.hover(await d.option('HTTP Echo'));
    assert.deepEqual(await seriousViolations(d.page), [], 'the list and the sections');
  }],

  ['disables and enables the selected plug-in, and the buttons swap', async ({ d }) => {
    assert.equal(await d.disabled(await d.button('Enable')), true);
    await d.click('button', 'Disable');
    await until(() => isDisabledText(d, 'Hello'), 5000, 'Hello disabled');
    const status = await d.section('Status');
    assert.match(await d.on(status, (e) => e.textContent), /Plug-in is disabled/);
    assert.match(await d.text(status), /Plug-in is disabled/);
    assert.equal(await d.disabled(await d.button('Disable')), true);
    // The focus moves from the button that went dim to its partner.
    await focused(d, 'Enable', 'the focus on Enable');
    // The change reaches the polite live region.
    await until(async () => /Plug-in is disabled/.test(await textOf(d, '#announce')), 5000, 'the news told');
    await d.press('Enter');
    await until(async () => /Installed and running/.test(await d.text(await d.option('Hello'))), 5000, 'Hello enabled');
    assert.equal(await d.disabled(await d.button('Enable')), true);
    await focused(d, 'Disable', 'the focus on Disable');
  }],

  ['starts a pairing, counts down, and pairs a real client over loopback', async ({ d }) => {
    await d.click('option', 'HTTP Echo');
    const before = await layout(d);
    await d.click('button', 'Start Server');
    await d.shows('Waiting for client...', { within: await d.css('#root') });
    // Pairing changes neither the dialog's size nor where its buttons are.
    assert.deepEqual(await layout(d), before);
    // What came into sight is told, with the countdown but not the labels.
    await until(async () => /^Waiting for client\.\.\.\. 30/.test(await textOf(d, '#announce')), 5000, 'the pairing told');
    assert.doesNotMatch(await textOf(d, '#announce'), /Address:/);
    const count = async () => Number(await d.evaluate(() => {
      const waiting = [...document.querySelectorAll('#root *')].find((e) => e.textContent === 'Waiting for client...');
      return waiting.nextElementSibling.textContent;
    }));
    const first = await count();
    assert.ok(first <= 30 && first >= 28, `countdown starts at 30, shows ${first}`);
    await until(async () => (await count()) < first, 4000, 'the countdown to move');
    const address = await d.on(await d.get('textbox', 'Address:'), (e) => e.value);
    const passphrase = await d.on(await d.get('textbox', 'Passphrase:'), (e) => e.value);
    assert.match(passphrase, /^[0-9]{6}$/);
    const port = Number(address.split(':').pop());
    await d.screenshot('pairing');
    const wrong = await request(port, { path: '/zephyn/pair', method: 'POST', headers: { 'X-Zephyn-Passphrase': '------' } });
    assert.equal(wrong.status, 403);
    const paired = await request(port, { path: '/zephyn/pair', method: 'POST', headers: { 'X-Zephyn-Passphrase': passphrase } });
    assert.equal(paired.status, 200);
    assert.match(JSON.parse(paired.text).token, /^[0-9a-f]{64}$/);
    await until(async () => /Server is running\.\.\./.test(await rootText(d)), 5000, 'the server running');
    await d.shows('Server is running...', { within: await d.css('#root') });
    await d.click('button', 'Stop Server');
    await d.shows('Server is stopped', { within: await d.css('#root') });
    await until(async () => (await focusedName(d)) !== '<body>', 5000, 'the focus kept on a control');
  }],

  ['saves the diagnostic log of a broken plug-in through the save panel, and asks before overwriting', async ({ d, session }) => {
    const { work } = session;
    const log = path.join(work, 'broken-log.txt');
    await d.click('option', 'Broken.zpplugin');
    const tools = await d.section('Plug-in Author Tools');
    if ((await d.attribute(tools, 'aria-expanded')) === 'false') await d.click(tools);
    const title = 'Save Plug-in Diagnostic Log to File';
    const open = async () => {
      await d.click('button', 'Save Diagnostic Log to File...');
      const panel = await d.get('dialog', title);
      await d.fill(await d.get('textbox', 'Folder', { within: panel }), work);
      await d.press('Enter');
      await d.option('plugins', { within: panel });
      return panel;
    };
    let panel = await open();
    const name = await d.get('textbox', 'Name:', { within: panel });
    assert.notEqual(await d.on(name, (e) => e.value), '', 'a name suggested');
    await d.fill(name, 'broken-log');
    await d.screenshot('save-panel');
    assert.deepEqual(await seriousViolations(d.page), [], 'the save panel');
    await d.click('button', 'Save', { within: panel });
    await until(() => fs.existsSync(log), 5000, 'the log file');
    assert.match(fs.readFileSync(log, 'utf8'), /Info\.lua/);
    await d.shows('Saved “broken-log.txt”', { within: await d.css('#connection') });

    // Saving under the same name again asks first; Cancel keeps the panel.
    fs.writeFileSync(log, 'older');
    panel = await open();
    await d.click('option', 'broken-log.txt', { within: panel });
    await d.click('button', 'Save', { within: panel });
    const question = '“broken-log.txt” already exists.';
    await d.click('button', 'Cancel', { within: await d.get('alertdialog', question) });
    await d.gone('alertdialog', question);
    assert.equal(fs.readFileSync(log, 'utf8'), 'older');
    await d.click('button', 'Save', { within: panel });
    await d.click('button', 'Replace', { within: await d.get('alertdialog', question) });
    await until(() => /Info\.lua/.test(fs.readFileSync(log, 'utf8')), 5000, 'the log replaced');
    await d.gone('dialog', title);
  }],

  ['adds a plug-in through the open panel once one is chosen, and removes it', async ({ d, session }) => {
    const extra = path.join(session.work, 'extra');
    addGreeter(extra);
    await d.click('button', 'Add');
    const panel = await d.get('dialog', /Add a Zephyn Plug-in/);
    assert.match(await d.on(panel, (p) => p.querySelector('h2').textContent), /Add a Zephyn Plug-in/);
    await d.fill(await d.get('textbox', 'Folder', { within: panel }), extra);
    await d.press('Enter');
    await d.option('Greeter.zpplugin', { within: panel });
    // Nothing chosen: nothing to add (the folder shown is no plug-in).
    assert.equal(await d.disabled(await d.button('Add Plug-in', { within: panel })), true, 'nothing chosen');
    await d.button('Up', { within: panel });
    await d.click('option', 'Greeter.zpplugin', { within: panel });
    assert.equal(await d.disabled(await d.button('Add Plug-in', { within: panel })), false, 'a plug-in chosen');
    await d.screenshot('open-panel');
    assert.deepEqual(await seriousViolations(d.page), [], 'the open panel');
    await d.click('button', 'Add Plug-in', { within: panel });
    await selected(d, 'Greeter');
    await until(async () => !(await d.disabled(await d.button('Remove'))), 5000, 'Remove enabled for the added plug-in');
    await d.click('button', 'Remove');
    await d.gone('option', 'Greeter');
    await until(async () => (await focusedName(d)) !== '<body>', 5000, 'the focus kept on a control');
    // A plug-in of the standard search path cannot be removed.
    await d.click('option', 'Hello');
    await until(async () => d.disabled(await d.button('Remove')), 5000, 'Remove disabled');
  }],

  ['ends the command with status 0 when Done is pressed, with no error in the console', async ({ d, session }) => {
    // The command's status is what counts: the page may lose its last event
    // when the server stops right after Done.
    await d.click('button', 'Done');
    assert.deepEqual(await exitWithin(session.host, 30000), { code: 0, signal: null }, session.host.stderr);
    assert.deepEqual(d.problems, []);
  }],
];

// On a thousand plug-ins (generatePlugins(…, count)).
function onManyPlugins(count) {
  const shown = (d, want) => async () => {
    const now = await d.evaluate(inPage.shownFolder);
    return typeof want === 'string' ? now === want : want(now);
  };
  const selectedRows = (d) => d.evaluate(() =>
    [...document.querySelectorAll('[role=listbox] [role=option][aria-selected=true]')].map((e) => ({ id: e.id, text: e.innerText })));
  const options = (d) => d.evaluate(() => document.querySelectorAll('[role=listbox] [role=option]').length);
  const setSize = (d) => d.evaluate(() => document.querySelector('[role=option]').getAttribute('aria-setsize'));
  return [
    ['draws only the rows in sight, each telling its place in the whole list', async ({ d }) => {
      const drawn = await d.count('option');
      assert.ok(drawn > 5 && drawn < 60, `${drawn} rows in the document`);
      assert.equal(await setSize(d), String(count + 1));
      await d.screenshot('many-plugins');
    }],

    ['queues quick arrow presses in order and follows Home, End, PageDown, PageUp and type-ahead', async ({ d }) => {
      await d.click('option', 'Generated 0001');
      await until(shown(d, 'Gen0001.zpplugin'), 5000, 'the first plug-in shown');
      for (let i = 0; i < 4; i++) await d.press('ArrowDown');
      await until(shown(d, 'Gen0005.zpplugin'), 5000, 'the fifth plug-in shown');
      assert.match((await selectedRows(d))[0].text, /^Generated 0005/);
      const list = await d.get('listbox', 'Plug-ins');
      for (const [key, want] of listKeyCases) {
        if (key.length > 1 && key.includes(' ')) await d.type(key);
        else await d.press(key);
        await until(shown(d, want), 5000, `${key} to select ${want}`);
        assert.equal(await d.attribute(list, 'aria-activedescendant'), (await selectedRows(d))[0].id, key);
      }
      // The focused list shows its ring.
      assert.notEqual(await d.on(list, (el) => getComputedStyle(el).outlineStyle), 'none');
      assert.deepEqual(await rings(d), { focused: 'listbox', list: 'solid', row: 'solid' });
      assert.deepEqual(await seriousViolations(d.page), []);
    }],

    ['filters the rows by name, keeps the selection that still shows, and clears on Escape', async ({ d }) => {
      await d.focus(await d.get('listbox', 'Plug-ins'));
      await d.press('End');
      await until(shown(d, 'Zebra.zpplugin'), 5000, 'Zebra selected');
      const filter = await d.get('searchbox', 'Filter');
      const rowsAre = (n, what) => until(async () => (await options(d)) === n, 5000, what);
      await d.fill(filter, 'zebra');
      await rowsAre(1, 'one row');
      assert.equal(await d.count('option'), 1);
      assert.equal((await selectedRows(d)).length, 1, 'the selection kept');
      await d.fill(filter, 'generated 004');
      await rowsAre(10, 'ten rows');
      assert.equal(await d.count('option'), 10);
      assert.equal((await selectedRows(d)).length, 0);
      await d.press('Escape');
      await until(async () => (await setSize(d)) === String(count + 1), 5000, 'the whole list back');
      assert.equal(await setSize(d), String(count + 1));
      // a plug-in's identifier, which its row does not show
      for (const [typed, names] of [['com.example.zebra', ['Zebra Tools']], ['generated.p0012', ['Generated 0012']]]) {
        await d.fill(filter, typed);
        await rowsAre(names.length, typed);
        const texts = (await rows(d)).map((lines) => lines.join('\n'));
        assert.deepEqual(texts.map((text, i) => text.startsWith(names[i])), names.map(() => true), `${typed}: ${texts}`);
        assert.equal(texts.length, names.length, typed);
      }
      await d.press('Escape');
      assert.equal(await d.on(filter, (e) => e.value), '');
      await until(async () => (await selectedRows(d)).length === 1, 5000, 'the selection back');
      assert.equal(await setSize(d), String(count + 1));
    }],

    ['shows a cut name in full on hover and while its row has the focus', async ({ d }) => {
      const name = 'Zebra Tools for the Tethered Capture of Very Large Studios';
      const zebra = await d.option(name);
      assert.match(await d.attribute(zebra, 'title'), /Zebra Tools for the Tethered Capture of Very Large Studios/);
      await d.focus(await d.get('listbox', 'Plug-ins'));
      const tip = await d.on(await d.option(name), (el) => getComputedStyle(el, '::after').content);
      if (d.engine === 'firefox') {
        // Firefox's computed content keeps attr() unresolved: the text it
        // draws is the attribute's.
        assert.equal(tip, 'attr(data-full)');
        assert.match(await d.attribute(await d.option(name), 'data-full'), /Very Large Studios/);
      } else {
        assert.match(tip, /Very Large Studios/);
      }
      await d.screenshot('cut-name');
    }],
  ];
}

// At any size (the samples, 24 generated plug-ins and a long folder).
const atAnySize = [
  ['keeps one dialog size across selections, with the list scrolling inside it', async ({ d }) => {
    const first = await layout(d);
    assert.ok(first.done[1] + first.done[3] <= 760, 'Done is in the window');
    // Picked by keyboard: most rows are out of sight, so not in the document.
    await d.focus(await d.get('listbox', 'Plug-ins'));
    for (const [keys, name] of [[['End'], 'Broken.zpplugin'], [['Home', 'hello'], 'Hello'],
      [['Home', 'zebra'], 'Zebra Tools for the Tethered Capture of Very Large Studios']]) {
      for (const key of keys) {
        if (key.length > 1 && key === key.toLowerCase()) await d.type(key);
        else await d.press(key);
      }
      await selected(d, name);
      assert.deepEqual(await layout(d), first, name);
    }
  }],

  ['lets a cut text take the focus, which shows it in full', async ({ d }) => {
    await d.focus(await d.get('listbox', 'Plug-ins'));
    await d.press('Home');
    await d.type('long');
    const text = await d.css('#root .text.truncate[tabindex="0"][title$="goes on .zpplugin"]', { ms: 10000 });
    assert.equal(await d.attribute(text, 'tabindex'), '0');
    assert.match(await d.attribute(text, 'title'), /goes on \.zpplugin$/);
    assert.match(await d.on(text, (el) => el.textContent), /goes on/);
    assert.equal(await d.on(text, (el) => el.scrollWidth > el.clientWidth), true, 'cut');
    await d.focus(text);
    assert.equal(await d.on(text, (el) => el.scrollWidth <= el.clientWidth + 1), true, 'in full');
  }],

  ['works in a 360 px window by scrolling, never by cutting', async ({ d }) => {
    await d.setViewport(360, 640);
    const { x } = await d.box(await d.css('.dialog'));
    assert.ok(x >= 0, `the dialog starts at ${x}`);
    for (const name of ['Add', 'Remove', 'Done']) {
      const b = await d.button(name);
      await d.scrollTo(b);
      const r = await d.box(b);
      assert.ok(r.x >= 0 && r.x + r.width <= 360 && r.y >= 0 && r.y + r.height <= 640, `${name} in reach: ${JSON.stringify(r)}`);
    }
    await d.evaluate(() => window.scrollTo(0, 0));
    await d.screenshot('narrow-360');
    await d.setViewport(1040, 760);
  }],

  ['says plainly that the host has ended and disables its controls', async ({ d, session }) => {
    await d.click('button', 'Done');
    await d.shows('Zephyn has ended.', { ms: 10000 });
    assert.equal(await d.disabled(await d.button('Add')), true);
    await d.screenshot('ended');
    assert.deepEqual(await exitWithin(session.host, 30000), { code: 0, signal: null }, session.host.stderr);
    assert.deepEqual(d.problems, []);
  }],
];

// A page whose host has gone without a word, as after a crash.
async function hostGone({ d, session }) {
  const { host } = session;
  host.child.kill('SIGKILL');
  await host.exited;
  await d.shows('The connection to Zephyn was lost; trying again…', { ms: 10000 });
  // While it tries again, nothing in the dialog acts.
  assert.equal(await d.on(await d.button('Disable'), (b) => !!b.closest('[inert]')), true);
  await d.shows('Zephyn can no longer be reached: the dialog has ended.', { ms: 30000 });
  assert.equal(await d.disabled(await d.button('Done')), true);
  await d.screenshot('gone');
}

module.exports = { request, openManager, runJourneys, onTheSamples, onManyPlugins, atAnySize, hostGone, examples, addGreeter,
  focusedName, layout, rings };
