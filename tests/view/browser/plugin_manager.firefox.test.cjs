// The Plug-in Manager's journeys in Debian's Firefox ESR, so that nothing
// works in one engine only: the journeys of the chromium suite that depend
// on the engine (keyboard, focus and its ring, the lazy list, the filter,
// pairing, the panels, questions across a reload, the ended and the lost
// host, a narrow window, the accessibility audit), and a person's settings
// as Firefox preferences (text size, reduced motion, forced colours, dark).
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startSession, exitWithin, until, copyTree, sourceDir } = require('./harness.cjs');
const { generatePlugins, addLongFolder, listKeyCases, seriousViolations, inPage } = require('./journeys.cjs');
const { openFirefox, screenshot, roles, attribute, textOf, isDisabled, fill } = require('./firefox.cjs');

const examples = path.join(sourceDir, 'examples', 'plugins');

// The command on the plug-ins that `fill(folder)` puts in a fresh folder,
// with its page open in Firefox; `session.close()` ends it all.
async function openSession(name, fillFolder, { answers } = {}) {
  const session = await startSession(`firefox-${name}`, fillFolder, { answers });
  ({ browser: session.browser, page: session.page } = await openFirefox());
  await session.page.goto(await session.host.address);
  await session.page.waitForSelector('[role="listbox"] [role="option"]');
  const stop = session.close;
  session.close = async () => {
    await session.browser.close();
    await stop();
  };
  return session;
}

// The focused element's outline, and the selected row's.
const rings = (page) => page.evaluate(() => {
  const row = document.querySelector('[role=option][aria-selected=true]');
  return { focused: document.activeElement.getAttribute('role'), list: getComputedStyle(document.activeElement).outlineStyle,
    row: row ? getComputedStyle(row).outlineStyle : 'no row' };
});

describe('the Plug-in Manager in Firefox', () => {
  let session, page, find, work;

  before(async () => {
    session = await openSession('main', (plugins) => copyTree(examples, plugins));
    ({ page, work } = session);
    find = roles(page);
  });

  after(() => session && session.close());

  const selected = (name) => async () => (await attribute(await find.option(name), 'aria-selected')) === 'true';
  const focused = (name) => async () => (await page.evaluate(inPage.focusedName)) === name;
  const rows = () => page.$$eval('[role="option"]', (els) => els.map((e) => e.innerText.split('\n').filter(Boolean)));
  // Whether the Status section shows the path of the plug-in in `folder`.
  const shows = (folder) => async () => page.$$eval('.section', (els, shown) =>
    els.some((e) => e.innerText.split('\n').includes(shown)), path.join(work, 'plugins', folder));

  it('lists the example plug-ins by name with their short status', async () => {
    const shown = await rows();
    assert.deepEqual(shown.slice(0, 3), [['Command Line', 'Installed and running'], ['Hello', 'Installed and running'],
      ['HTTP Echo', 'Installed and running']]);
    assert.deepEqual(shown[shown.length - 1], ['Broken.zpplugin', 'Installed but not working']);
    assert.equal(await find.count('listbox', 'Plug-ins'), 1);
  });

  it('selects by click and by keyboard, shows the sections, and rings the focused list', async () => {
    await find.click('option', 'Hello');
    await until(selected('Hello'), 5000, 'Hello selected');
    // A click on a row gives the list the focus, and the focus shows.
    assert.deepEqual(await rings(page), { focused: 'listbox', list: 'solid', row: 'solid' }, 'after a click');
    await page.keyboard.press('ArrowDown');
    await until(selected('HTTP Echo'), 5000, 'HTTP Echo selected');
    const list = await find.get('listbox', 'Plug-ins');
    assert.equal(await attribute(list, 'aria-activedescendant'), await attribute(await find.option('HTTP Echo'), 'id'));
    // The list moves at once, the sections once the host has taken the
    // selection and rebuilt them: a section used before that is replaced.
    await until(shows('HttpEcho.zpplugin'), 5000, "HTTP Echo's sections");
    await page.keyboard.press('ArrowUp');
    await until(selected('Hello'), 5000, 'Hello selected again');
    await until(shows('Hello.zpplugin'), 5000, "Hello's sections");
    assert.deepEqual(await rings(page), { focused: 'listbox', list: 'solid', row: 'solid' }, 'after arrow keys');
    assert.equal(await attribute(await find.section('Status'), 'aria-expanded'), 'true');
    const tools = await find.section('Plug-in Author Tools');
    assert.equal(await attribute(tools, 'aria-expanded'), 'false');
    await tools.focus();
    await page.keyboard.press('Enter');
    await until(async () => (await attribute(await find.section('Plug-in Author Tools'), 'aria-expanded')) === 'true', 5000,
      'the section to expand');
    await find.get('checkbox', 'Reload plug-in on each export');
    await screenshot(page, 'sections');
    // A row under the pointer keeps its texts readable.
    await (await find.option('HTTP Echo')).hover();
    assert.deepEqual(await seriousViolations(page), [], 'the list and the sections');
  });

  it('disables and enables by keyboard, the focus going to the partner button', async () => {
    assert.equal(await isDisabled(await find.button('Enable')), true);
    await find.click('button', 'Disable');
    await until(async () => /Disabled/.test(await textOf(await find.option('Hello'))), 5000, 'Hello disabled');
    assert.match(await textOf(await find.section('Status')), /Plug-in is disabled/);
    assert.equal(await isDisabled(await find.button('Disable')), true);
    await until(focused('Enable'), 5000, 'the focus on Enable');
    await until(async () => /Plug-in is disabled/.test(await page.$eval('#announce', (e) => e.textContent)), 5000, 'the news told');
    await page.keyboard.press('Enter');
    await until(async () => /Installed and running/.test(await textOf(await find.option('Hello'))), 5000, 'Hello enabled');
    await until(focused('Disable'), 5000, 'the focus on Disable');
  });

  it('keeps the selection and the state across a reload', async () => {
    await page.reload();
    await page.waitForSelector('[role="listbox"] [role="option"]');
    await until(selected('Hello'), 5000, 'Hello still selected');
    assert.match(await textOf(await find.section('Status')), /Plug-in is enabled/);
  });

  it('starts a pairing that tells its countdown, pairs a client over loopback, and keeps the focus on a control', async () => {
    await find.click('option', 'HTTP Echo');
    const before = await page.evaluate(inPage.layout);
    await find.click('button', 'Start Server');
    const said = (pattern) => async () => pattern.test(await page.$eval('#root', (e) => e.innerText));
    await until(said(/Waiting for client\.\.\./), 5000, 'the pairing shown');
    assert.deepEqual(await page.evaluate(inPage.layout), before, 'pairing moves nothing');
    const told = () => page.$eval('#announce', (e) => e.textContent);
    await until(async () => /^Waiting for client\.\.\.\. 30/.test(await told()), 5000, 'the pairing told');
    assert.doesNotMatch(await told(), /Address:/);
    const address = await (await find.get('textbox', 'Address:')).evaluate((e) => e.value);
    const passphrase = await (await find.get('textbox', 'Passphrase:')).evaluate((e) => e.value);
    assert.match(passphrase, /^[0-9]{6}$/);
    await screenshot(page, 'pairing');
    const pair = (code) => fetch(`http://127.0.0.1:${address.split(':').pop()}/zephyn/pair`,
      { method: 'POST', headers: { 'X-Zephyn-Passphrase': code } });
    assert.equal((await pair('------')).status, 403);
    const paired = await pair(passphrase);
    assert.equal(paired.status, 200);
    assert.match((await paired.json()).token, /^[0-9a-f]{64}$/);
    await until(said(/Server is running\.\.\./), 5000, 'the server running');
    await find.click('button', 'Stop Server');
    await until(said(/Server is stopped/), 5000, 'the server stopped');
    await until(async () => (await page.evaluate(inPage.focusedName)) !== '<body>', 5000, 'the focus kept on a control');
  });

  it('saves a diagnostic log through the save panel, with a suggested name, and asks before overwriting', async () => {
    await find.click('option', 'Broken.zpplugin');
    const tools = await find.section('Plug-in Author Tools');
    if ((await attribute(tools, 'aria-expanded')) === 'false') await tools.click();
    const save = async () => {
      await find.click('button', 'Save Diagnostic Log to File...');
      const panel = await find.get('dialog', 'Save Plug-in Diagnostic Log to File');
      const folder = await find.get('textbox', 'Folder', { within: panel });
      await fill(folder, work);
      await page.keyboard.press('Enter');
      await find.option('plugins', { within: panel });
      return panel;
    };
    let panel = await save();
    const name = await find.get('textbox', 'Name:', { within: panel });
    assert.notEqual(await name.evaluate((e) => e.value), '', 'a name suggested');
    await fill(name, 'broken-log');
    await screenshot(page, 'save-panel');
    assert.deepEqual(await seriousViolations(page), [], 'the save panel');
    await find.click('button', 'Save', { within: panel });
    await until(() => fs.existsSync(path.join(work, 'broken-log.txt')), 5000, 'the log file');
    assert.match(fs.readFileSync(path.join(work, 'broken-log.txt'), 'utf8'), /Info\.lua/);
    await until(async () => /Saved “broken-log\.txt”/.test(await page.$eval('#connection', (e) => e.textContent)), 5000,
      'the save confirmed');

    fs.writeFileSync(path.join(work, 'broken-log.txt'), 'older');
    panel = await save();
    await find.click('option', 'broken-log.txt', { within: panel });
    await find.click('button', 'Save', { within: panel });
    const question = '“broken-log.txt” already exists.';
    await find.click('button', 'Cancel', { within: await find.get('alertdialog', question) });
    await find.gone('alertdialog', question);
    assert.equal(fs.readFileSync(path.join(work, 'broken-log.txt'), 'utf8'), 'older');
    await find.click('button', 'Save', { within: panel });
    await find.click('button', 'Replace', { within: await find.get('alertdialog', question) });
    await until(() => /Info\.lua/.test(fs.readFileSync(path.join(work, 'broken-log.txt'), 'utf8')), 5000, 'the log replaced');
    await find.gone('dialog', 'Save Plug-in Diagnostic Log to File');
  });

  it('adds a plug-in through the open panel once one is chosen, and removes it', async () => {
    const extra = path.join(work, 'extra');
    copyTree(path.join(examples, 'Hello.zpplugin'), path.join(extra, 'Greeter.zpplugin'));
    const info = path.join(extra, 'Greeter.zpplugin', 'Info.lua');
    fs.writeFileSync(info, fs.readFileSync(info, 'utf8')
      .replace('com.zephyn.examples.hello', 'com.zephyn.examples.greeter').replace('"Hello"', '"Greeter"'));
    await find.click('button', 'Add');
    const panel = await page.waitForSelector('dialog[open]');
    assert.match(await panel.$eval('h2', (e) => e.textContent), /Add a Zephyn Plug-in/);
    await fill(await find.get('textbox', 'Folder', { within: panel }), extra);
    await page.keyboard.press('Enter');
    const greeter = await find.option('Greeter.zpplugin', { within: panel });
    assert.equal(await isDisabled(await find.button('Add Plug-in', { within: panel })), true, 'nothing chosen');
    await greeter.click();
    assert.equal(await isDisabled(await find.button('Add Plug-in', { within: panel })), false, 'a plug-in chosen');
    await screenshot(page, 'open-panel');
    assert.deepEqual(await seriousViolations(page), [], 'the open panel');
    await find.click('button', 'Add Plug-in', { within: panel });
    await until(selected('Greeter'), 5000, 'Greeter added and selected');
    await until(async () => !(await isDisabled(await find.button('Remove'))), 5000, 'Remove enabled');
    await find.click('button', 'Remove');
    await find.gone('option', 'Greeter');
    await until(async () => (await page.evaluate(inPage.focusedName)) !== '<body>', 5000, 'the focus kept on a control');
  });

  it('tells in the page that a folder was refused, and OK gives the focus back', async () => {
    // A second copy of Hello: the same identifier, so the loader refuses it.
    const twin = copyTree(path.join(examples, 'Hello.zpplugin'), path.join(work, 'twins', 'Twin.zpplugin'));
    await find.click('button', 'Add');
    const panel = await page.waitForSelector('dialog[open]');
    await fill(await find.get('textbox', 'Folder', { within: panel }), path.dirname(twin));
    await page.keyboard.press('Enter');
    await find.click('option', 'Twin.zpplugin', { within: panel });
    await find.click('button', 'Add Plug-in', { within: panel });
    const message = await find.get('dialog', 'An error occurred while attempting to load this plug-in.');
    await screenshot(page, 'refused');
    await find.click('button', 'OK', { within: message });
    await until(async () => (await page.$('dialog[open]')) === null, 5000, 'the message closed');
    await until(async () => (await page.evaluate(inPage.focusedName)) === 'Add', 5000, 'the focus back on Add');
  });

  it('ends the command with status 0 when Done is pressed, with no error in the console', async () => {
    await find.click('button', 'Done');
    assert.deepEqual(await exitWithin(session.host, 30000), { code: 0, signal: null }, session.host.stderr);
    assert.deepEqual(page.problems, []);
  });
});

describe('the Plug-in Manager with a thousand plug-ins in Firefox', () => {
  const count = 1000;
  let session, page, find;

  before(async () => {
    session = await openSession('many', (plugins) => generatePlugins(plugins, count));
    ({ page } = session);
    find = roles(page);
  });

  after(() => session && session.close());

  const shown = (want) => async () => {
    const now = await page.evaluate(inPage.shownFolder);
    return typeof want === 'string' ? now === want : want(now);
  };
  const selectedRow = () => page.$('[role=listbox] [role=option][aria-selected=true]');

  it('draws only the rows in sight, each telling its place in the whole list', async () => {
    const options = (await page.$$('[role=option]')).length;
    assert.ok(options > 5 && options < 60, `${options} rows in the document`);
    assert.equal(await page.$eval('[role=option]', (e) => e.getAttribute('aria-setsize')), String(count + 1));
    await screenshot(page, 'many-plugins');
  });

  it('queues quick arrow presses in order and follows Home, End, PageDown, PageUp and type-ahead', async () => {
    await find.click('option', 'Generated 0001');
    await until(shown('Gen0001.zpplugin'), 5000, 'the first plug-in shown');
    for (let i = 0; i < 4; i++) await page.keyboard.press('ArrowDown');
    await until(shown('Gen0005.zpplugin'), 5000, 'the fifth plug-in shown');
    assert.match(await textOf(await selectedRow()), /^Generated 0005/);
    const list = await find.get('listbox', 'Plug-ins');
    for (const [key, want] of listKeyCases) {
      if (key.includes(' ')) await page.keyboard.type(key);
      else await page.keyboard.press(key);
      await until(shown(want), 5000, `${key} to select ${want}`);
      assert.equal(await attribute(list, 'aria-activedescendant'), await attribute(await selectedRow(), 'id'), key);
    }
    assert.deepEqual(await rings(page), { focused: 'listbox', list: 'solid', row: 'solid' });
    assert.deepEqual(await seriousViolations(page), []);
  });

  it('filters the rows by name, keeps the selection that still shows, and clears on Escape', async () => {
    await (await find.get('listbox', 'Plug-ins')).focus();
    await page.keyboard.press('End');
    await until(shown('Zebra.zpplugin'), 5000, 'Zebra selected');
    const filter = await find.get('searchbox', 'Filter');
    const options = async () => (await page.$$('[role=listbox] [role=option]')).length;
    await fill(filter, 'zebra');
    await until(async () => (await options()) === 1, 5000, 'one row');
    assert.ok(await selectedRow(), 'the selection kept');
    await fill(filter, 'generated 004');
    await until(async () => (await options()) === 10, 5000, 'ten rows');
    assert.equal(await selectedRow(), null);
    await page.keyboard.press('Escape');
    assert.equal(await filter.evaluate((e) => e.value), '');
    await until(async () => (await selectedRow()) !== null, 5000, 'the selection back');
    assert.equal(await page.$eval('[role=option]', (e) => e.getAttribute('aria-setsize')), String(count + 1));
  });

  it('shows a cut name in full while its row has the focus', async () => {
    const zebra = await find.option('Zebra Tools for the Tethered Capture of Very Large Studios');
    assert.match(await attribute(zebra, 'title'), /Very Large Studios/);
    await (await find.get('listbox', 'Plug-ins')).focus();
    // Firefox's computed content keeps attr() unresolved: the text it draws
    // is the attribute's.
    assert.equal(await zebra.evaluate((el) => getComputedStyle(el, '::after').content), 'attr(data-full)');
    assert.match(await attribute(zebra, 'data-full'), /Very Large Studios/);
    await screenshot(page, 'cut-name');
  });
});

describe('the Plug-in Manager in Firefox at any size', () => {
  let session, page, find;

  before(async () => {
    // The samples, enough plug-ins that the list must scroll, and a long path.
    session = await openSession('sizes', (plugins) => addLongFolder(generatePlugins(copyTree(examples, plugins), 24)));
    ({ page } = session);
    find = roles(page);
  });

  after(() => session && session.close());

  const selected = (name) => async () => {
    const found = await find.all('option', name);
    return found.length > 0 && (await attribute(found[0], 'aria-selected')) === 'true';
  };

  it('keeps one dialog size across selections, with the list scrolling inside it', async () => {
    const first = await page.evaluate(inPage.layout);
    assert.ok(first.done[1] + first.done[3] <= 760, 'Done is in the window');
    await (await find.get('listbox', 'Plug-ins')).focus();
    for (const [keys, name] of [[['End'], 'Broken.zpplugin'], [['Home', 'hello'], 'Hello'], [['Home', 'zebra'], 'Zebra Tools for the Tethered Capture of Very Large Studios']]) {
      for (const key of keys) {
        if (key.length > 1 && key === key.toLowerCase()) await page.keyboard.type(key);
        else await page.keyboard.press(key);
      }
      await until(selected(name), 5000, `${name} selected`);
      assert.deepEqual(await page.evaluate(inPage.layout), first, name);
    }
  });

  it('opens with the selected row in sight, however far down the list', async () => {
    // In a new window: a reload would keep the scroll position anyway.
    const { browser, page: other } = await openFirefox();
    try {
      await other.goto(await session.host.address);
      await other.waitForSelector('[role="listbox"] [role="option"][aria-selected="true"]');
      await until(() => other.$eval('.table-scroller', (s) => {
        const view = s.getBoundingClientRect();
        const row = s.querySelector('[role=option][aria-selected=true]').getBoundingClientRect();
        return row.top >= view.top - 0.5 && row.bottom <= view.bottom + 0.5;
      }), 5000, 'Zebra Tools in sight');
      assert.match(await textOf(await other.$('[role=option][aria-selected=true]')), /^Zebra Tools/);
    } finally {
      await browser.close();
    }
  });

  it('lets a cut text take the focus, which shows it in full', async () => {
    await (await find.get('listbox', 'Plug-ins')).focus();
    await page.keyboard.press('Home');
    await page.keyboard.type('long');
    const text = await page.waitForSelector('#root .text.truncate[tabindex="0"][title$="goes on .zpplugin"]');
    assert.equal(await text.evaluate((el) => el.scrollWidth > el.clientWidth), true, 'cut');
    await text.focus();
    assert.equal(await text.evaluate((el) => el.scrollWidth <= el.clientWidth + 1), true, 'in full');
  });

  it("fits the rows beside the list's scroll bar, with no sideways scrolling", async () => {
    // Firefox draws classic scroll bars, which take room from the rows.
    const fit = await page.$eval('.table-scroller', (s) => {
      const style = getComputedStyle(s);
      const borders = (a, b) => parseFloat(style[a]) + parseFloat(style[b]);
      const right = s.getBoundingClientRect().left + s.clientLeft + s.clientWidth;
      return { vertical: s.offsetWidth - s.clientWidth - borders('borderLeftWidth', 'borderRightWidth') > 0,
        sideways: s.offsetHeight - s.clientHeight - borders('borderTopWidth', 'borderBottomWidth'),
        cut: [...s.querySelectorAll('.drawn-text')].filter((t) => t.getBoundingClientRect().right > right + 0.5).length };
    });
    assert.deepEqual(fit, { vertical: true, sideways: 0, cut: 0 });
  });

  it('works in a 360 px window by scrolling, never by cutting', async () => {
    await page.setViewport({ width: 360, height: 640 });
    const dialog = await page.$eval('.dialog', (e) => e.getBoundingClientRect().x);
    assert.ok(dialog >= 0, `the dialog starts at ${dialog}`);
    for (const name of ['Add', 'Remove', 'Done']) {
      const b = await find.button(name);
      await b.evaluate((e) => e.scrollIntoView({ block: 'nearest', inline: 'nearest' }));
      const r = await b.evaluate((e) => { const { x, y, width, height } = e.getBoundingClientRect(); return { x, y, width, height }; });
      assert.ok(r.x >= 0 && r.x + r.width <= 360 && r.y >= 0 && r.y + r.height <= 640, `${name} in reach: ${JSON.stringify(r)}`);
    }
    await page.evaluate(() => window.scrollTo(0, 0));
    await screenshot(page, 'narrow-360');
    await page.setViewport({ width: 1040, height: 760 });
  });

  it('grows its rows with the browser text size doubled, and stops the spinner for reduced motion', async () => {
    const rowHeight = (p) => p.$eval('[role=option]', (el) => el.getBoundingClientRect().height);
    const normal = await rowHeight(page);
    assert.notEqual(await page.evaluate(inPage.spinnerAnimation), 'none');
    // A second window on the same dialog, with a person's settings.
    const { browser, page: big } = await openFirefox({ 'font.size.variable.x-western': 32,
      'font.size.monospace.x-western': 26, 'ui.prefersReducedMotion': 1 });
    try {
      await big.goto(await session.host.address);
      await big.waitForSelector('[role="listbox"] [role="option"]');
      assert.ok((await rowHeight(big)) > normal * 1.8, `rows of ${await rowHeight(big)} px against ${normal} px`);
      await big.$eval('.table-scroller', (s) => { s.scrollTop = 0; });
      await big.waitForSelector('[role=option][aria-posinset="1"]');
      assert.equal(await big.evaluate(inPage.cutTextsOfFirstRow), 0, 'no text of the row is cut');
      assert.equal(await big.evaluate(inPage.spinnerAnimation), 'none');
      await screenshot(big, 'text-doubled');
      assert.deepEqual(big.problems, []);
    } finally {
      await browser.close();
    }
  });

  it('draws the selection and the focus in system colours under forced colours', async () => {
    // Firefox's "Override the colours: always", which forced-colors follows.
    const { browser, page: high } = await openFirefox({ 'browser.display.document_color_use': 2 });
    try {
      await high.goto(await session.host.address);
      await high.waitForSelector('[role="listbox"] [role="option"][aria-selected="true"]');
      assert.equal(await high.evaluate(() => matchMedia('(forced-colors: active)').matches), true);
      await high.focus('[role="listbox"]');
      const colours = await high.evaluate(inPage.selectionColours);
      assert.equal(colours.row, colours.highlight);
      assert.notEqual(colours.outline, 'none');
      await screenshot(high, 'forced-colours');
      assert.deepEqual(high.problems, []);
    } finally {
      await browser.close();
    }
  });

  it('works its colours out for the dark scheme and passes the accessibility audit there', async () => {
    const { browser, page: dark } = await openFirefox({ 'ui.systemUsesDarkTheme': 1 });
    try {
      await dark.goto(await session.host.address);
      await dark.waitForSelector('[role="listbox"] [role="option"]');
      await until(() => dark.evaluate(() => document.documentElement.dataset.scheme === 'dark'), 5000, 'the dark scheme');
      assert.deepEqual(await seriousViolations(dark), []);
      await screenshot(dark, 'dark');
      assert.deepEqual(dark.problems, []);
    } finally {
      await browser.close();
    }
  });

  it('says plainly that the host has ended and disables its controls', async () => {
    await find.click('button', 'Done');
    await until(async () => /Zephyn has ended\./.test(await page.evaluate(() => document.body.innerText)), 10000, 'the end told');
    assert.equal(await isDisabled(await find.button('Add')), true);
    await screenshot(page, 'ended');
    assert.deepEqual(await exitWithin(session.host, 30000), { code: 0, signal: null }, session.host.stderr);
    assert.deepEqual(page.problems, []);
  });
});

describe('questions and a lost host in Firefox', () => {
  it('keeps a message shown across a reload until it is answered, and not after', async () => {
    const answers = { tether: { timestamp: '1', locale: 'en_us', status: 'kill', message_title: 'Tethered Capture is switched off',
      message_body: 'Please update Tethered Capture to use it again.' } };
    const session = await openSession('question', (plugins) => copyTree(examples, plugins), { answers });
    try {
      const { page } = session;
      const find = roles(page);
      const title = 'Tethered Capture is switched off';
      await until(async () => /Disabled/.test(await textOf(await find.option('Tethered Capture'))), 10000, 'the plug-in disabled');
      await find.click('option', 'Tethered Capture');
      await find.click('button', 'Enable');
      await find.get('dialog', title);
      await page.reload();
      const message = await find.get('dialog', title);
      assert.match(await textOf(message), /Please update Tethered Capture to use it again\./);
      await screenshot(page, 'message');
      await (await find.button('OK', { within: message })).focus();
      await page.keyboard.press('Enter');
      await find.gone('dialog', title);
      await page.reload();
      await page.waitForSelector('[role="listbox"] [role="option"]');
      await find.option('Tethered Capture');
      assert.equal(await find.count('dialog', title), 0, 'answered before the reload');
      assert.deepEqual(page.problems, []);
    } finally {
      await session.close();
    }
  });

  it('says that the dialog has ended and disables its controls once it cannot reconnect', async () => {
    const session = await openSession('gone', (plugins) => copyTree(examples, plugins));
    try {
      const { page, host } = session;
      const find = roles(page);
      const said = (text) => async () => (await page.evaluate(() => document.body.innerText)).includes(text);
      host.child.kill('SIGKILL');
      await host.exited;
      await until(said('The connection to Zephyn was lost; trying again…'), 10000, 'the loss told');
      await until(said('Zephyn can no longer be reached: the dialog has ended.'), 30000, 'the end told');
      assert.equal(await isDisabled(await find.button('Done')), true);
      await screenshot(page, 'gone');
    } finally {
      await session.close();
    }
  });
});
