// What the Plug-in Manager's page adds for a person, in chromium: a layout
// that fits every window, a filter that never leaves the details on a
// hidden plug-in, why a plug-in is off, feedback for every action, every
// diagnostic message, undo of a removal, marks and sorting in the list.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { startSession, startHost, spawnHost, statusServer, openBrowser, openPage, pressDone, screenshot, until, copyTree,
  tempDir, sourceDir } = require('./harness.cjs');
const { seriousViolations, inPage } = require('./journeys.cjs');
const { sizes, fillNotesPlugins, killAnswer, inPageNotes } = require('./page_notes.cjs');

const examples = path.join(sourceDir, 'examples', 'plugins');

describe('the page fits every window', () => {
  let session, browser, context, page;

  before(async () => {
    session = await startSession('fit', (plugins) => {
      copyTree(examples, plugins);
      // A name the list must cut, in the first row.
      const long = path.join(plugins, 'Aardvark.zpplugin');
      fs.mkdirSync(long);
      fs.writeFileSync(path.join(long, 'Info.lua'), 'return { ZpPluginIdentifier = "com.example.aardvark", ' +
        'ZpPluginName = "Aardvark Tools for the Tethered Capture of Very Large Studios", ZpSdkVersion = 7.0 }\n');
    });
    ({ browser, context } = await openBrowser());
    page = await openPage(context, session.host);
  });

  after(async () => {
    if (browser) await browser.close();
    if (session) await session.close();
  });

  for (const size of sizes) {
    it(`shows everything without sideways scrolling at ${size.name}`, async () => {
      await page.setViewportSize({ width: size.width, height: size.height });
      await page.getByRole('option', { name: /^HTTP Echo/ }).click();
      await until(async () => (await page.getByRole('option', { name: /^HTTP Echo/ }).getAttribute('aria-selected')) === 'true',
        5000, 'HTTP Echo selected');
      const fit = await page.evaluate(inPageNotes.fit);
      assert.equal(fit.sideways, false, JSON.stringify(fit));
      assert.equal(fit.stacked, size.stacked, 'the details under the list');
      for (const name of ['Done', 'Disable', 'Start Server', 'Add', 'Remove']) {
        const b = page.getByRole('button', { name, exact: true });
        await b.scrollIntoViewIfNeeded();
        const box = await b.boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= size.width, `${name} within the window: ${JSON.stringify(box)}`);
      }
      // Start Server moves the focus into the pairing; the page never
      // scrolls sideways and the list stays on the page.
      await page.getByRole('button', { name: 'Start Server', exact: true }).click();
      await page.getByRole('button', { name: 'Cancel Pairing', exact: true }).waitFor();
      assert.deepEqual(await page.evaluate(inPageNotes.sideways), { scrollX: 0, listLeft: true });
      // At 320 × 200 the list is taller than half the window and does not stick.
      if (size.name !== 'zoom-400') {
        assert.equal(await page.evaluate(inPageNotes.listInView), true, 'the list stays in view');
      }
      assert.equal(await page.evaluate(inPageNotes.passphraseLines), 1, 'Passphrase: on one line');
      await screenshot(page, `fit-${size.name}`);
      await page.getByRole('button', { name: 'Cancel Pairing', exact: true }).click();
      await page.getByRole('button', { name: 'Start Server', exact: true }).waitFor();
    });
  }

  it('keeps the label column when Plug-in Author Tools opens on "Last Message:"', async () => {
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.getByRole('option', { name: /^Warnings/ }).click();
    const tools = page.getByRole('button', { name: /^Plug-in Author Tools/ });
    await until(async () => /2 diagnostic messages/.test(await tools.textContent()), 5000, 'the Warnings sections');
    if ((await tools.getAttribute('aria-expanded')) === 'true') await tools.click();
    await until(async () => (await tools.getAttribute('aria-expanded')) === 'false', 5000, 'the tools collapsed');
    const version = page.getByRole('region', { name: 'Status' }).getByText('Version:', { exact: true });
    const before = await version.boundingBox();
    await tools.click();
    await page.getByText('Last Message:', { exact: true }).waitFor();
    assert.deepEqual(await version.boundingBox(), before);
  });

  it('lets the row under a cut name\'s full-name box take its click', async () => {
    await page.setViewportSize({ width: 1280, height: 800 });
    const long = page.getByRole('option', { name: /^Aardvark Tools/ });
    await long.click();
    await until(async () => (await long.getAttribute('aria-selected')) === 'true', 5000, 'the long name selected');
    assert.match(await long.getAttribute('class'), /\bcut\b/);
    // the box sits over the top of the next row; a click there selects that row
    const next = page.getByRole('option', { name: /^Command Line/ });
    const box = await next.boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + 4);
    await until(async () => (await next.getAttribute('aria-selected')) === 'true', 5000, 'the next row selected');
  });

  it('puts the first focus in the list', async () => {
    const fresh = await openPage(context, session.host);
    await until(async () => (await fresh.evaluate(() => document.activeElement.getAttribute('role'))) === 'listbox',
      5000, 'the list focused');
    await fresh.close();
  });
});

describe('the page keeps a person informed', () => {
  let session, browser, context, page, extra;
  const option = (name) => page.getByRole('option', { name: new RegExp('^' + name + '\\b') });
  const button = (name) => page.getByRole('button', { name, exact: true });
  const selected = (name) => async () => (await option(name).getAttribute('aria-selected')) === 'true';
  const shows = (text) => async () => (await page.getByText(text, { exact: false }).count()) > 0;
  // The page's notes, beside the live region that repeats them.
  const notes = () => page.locator('.page-notes');
  const told = (pattern) => async () => pattern.test(await page.locator('#announce').textContent());

  before(async () => {
    session = await startSession('notes', (plugins) => fillNotesPlugins(examples, plugins), { answers: killAnswer });
    extra = path.join(session.work, 'extra');
    copyTree(path.join(examples, 'Hello.zpplugin'), path.join(extra, 'Greeter.zpplugin'));
    const info = path.join(extra, 'Greeter.zpplugin', 'Info.lua');
    fs.writeFileSync(info, fs.readFileSync(info, 'utf8')
      .replace('com.zephyn.examples.hello', 'com.zephyn.examples.greeter').replace('"Hello"', '"Greeter"'));
    ({ browser, context } = await openBrowser());
    page = await openPage(context, session.host);
    // The first check switches Tethered Capture off.
    await until(async () => /Disabled/.test(await option('Tethered Capture').innerText()), 10000, 'the killed plug-in disabled');
  });

  after(async () => {
    if (browser) await browser.close();
    if (session) await session.close();
  });

  it('holds the details of a plug-in the filter hides, and counts the matches', async () => {
    await option('Hello').click();
    await until(selected('Hello'), 5000, 'Hello selected');
    const filter = page.getByRole('searchbox', { name: 'Filter' });
    await filter.fill('echo');
    await page.getByText('1 of 9 plug-ins', { exact: true }).waitFor();
    await notes().getByText('Hello is hidden by the filter', { exact: false }).waitFor();
    assert.equal(await button('Disable').evaluate((b) => !!b.closest('[inert]')), true, 'Disable held');
    assert.equal(await button('Remove').evaluate((b) => !!b.closest('[inert]')), true, 'Remove held');
    // Down from the filter chooses the first match, whose details act again.
    await filter.press('ArrowDown');
    await until(selected('HTTP Echo'), 5000, 'the selection on the one match');
    await until(async () => /HttpEcho\.zpplugin/.test(await page.getByRole('region', { name: 'Status' }).innerText()),
      5000, 'the details of HTTP Echo');
    assert.equal(await button('Disable').evaluate((b) => !!b.closest('[inert]')), false, 'Disable acts on HTTP Echo');
  });

  it('says when no plug-in matches, holds the details and clears the filter', async () => {
    await page.getByRole('searchbox', { name: 'Filter' }).fill('xyz');
    await page.getByText('No plug-ins match “xyz”.').waitFor();
    assert.equal(await button('Disable').evaluate((b) => !!b.closest('[inert]')), true, 'Disable held');
    assert.equal(await button('Remove').evaluate((b) => !!b.closest('[inert]')), true, 'Remove held');
    await button('Clear filter').click();
    await until(async () => (await page.getByRole('option').count()) === 9, 5000, 'every row again');
    assert.equal(await button('Disable').evaluate((b) => !!b.closest('[inert]')), false);
  });

  it('tells a plug-in the service switched off from one the user switched off', async () => {
    const tether = option('Tethered Capture');
    assert.match(await tether.getAttribute('title') + ' ' + await tether.textContent(), /switched off by the service/);
    await option('Hello').click();
    await button('Disable').click();
    await until(async () => /Disabled/.test(await option('Hello').innerText()), 5000, 'Hello disabled');
    assert.doesNotMatch(await option('Hello').textContent(), /switched off by the service/);
    assert.equal(await page.getByRole('note').count(), 0, 'no note of the service for Hello');
    await button('Enable').click();
    await tether.click();
    // The service's title and text, without a press of Enable.
    await page.getByText('Tethered Capture is switched off').waitFor();
    await page.getByText('Please update Tethered Capture to use it again.').waitFor();
    assert.equal(await page.getByRole('dialog').count(), 1, 'no message over the page');
    await screenshot(page, 'notes-service');
    assert.deepEqual(await seriousViolations(page), [], 'the service\'s note and the marks');
  });

  it('shows the time of a reload and clears it when the selection moves', async () => {
    await option('Hello').click();
    await page.getByRole('button', { name: /^Plug-in Author Tools/ }).click();
    await button('Reload Plug-in').click();
    await notes().getByText(/^Reloaded at \d\d:\d\d:\d\d$/).waitFor();
    await until(told(/Reloaded at \d\d:\d\d:\d\d/), 5000, 'the reload told');
    await option('HTTP Echo').click();
    await until(async () => (await notes().getByText(/^Reloaded at/).count()) === 0, 5000, 'the note gone');
  });

  it('lists every diagnostic message of a plug-in and opens Plug-in Author Tools at them', async () => {
    await option('Warnings').click();
    await button('See its diagnostic messages (2)').click();
    const list = page.getByRole('list', { name: 'Diagnostic messages' });
    await list.waitFor();
    await until(async () => (await list.getByRole('listitem').count()) === 2, 5000, 'both messages listed');
    assert.ok(await list.evaluate((l) => { const r = l.getBoundingClientRect(); return r.top >= 0 && r.top < innerHeight; }));
    assert.equal(await page.getByRole('button', { name: /^Plug-in Author Tools/ }).getAttribute('aria-expanded'), 'true');
  });

  it('says where the sections of a plug-in whose provider failed would be', async () => {
    await option('Failing Provider').click();
    await page.getByText('Failing Provider failed to make its own sections, so they are not shown.', { exact: false }).waitFor();
  });

  it('offers Add Plug-in only for a plug-in folder and says plainly why an answer was refused', async () => {
    const gone = copyTree(path.join(examples, 'Hello.zpplugin'), path.join(extra, 'Gone.zpplugin'));
    fs.mkdirSync(path.join(extra, 'Plain'), { recursive: true });
    await button('Add').click();
    const panel = page.getByRole('dialog', { name: /Add a Zephyn Plug-in/ });
    await panel.getByRole('textbox', { name: 'Folder' }).fill(extra);
    await panel.getByRole('textbox', { name: 'Folder' }).press('Enter');
    const add = panel.getByRole('button', { name: 'Add Plug-in' });
    await panel.getByRole('option', { name: 'Plain' }).click();
    assert.equal(await add.isDisabled(), true, 'a plain folder is no plug-in');
    await panel.getByRole('option', { name: 'Gone.zpplugin' }).click();
    assert.equal(await add.isDisabled(), false);
    const before = await panel.boundingBox();
    fs.rmSync(gone, { recursive: true, force: true });
    await add.click();
    await panel.getByText('“Gone.zpplugin” is not there any more.').waitFor();
    assert.deepEqual(await panel.boundingBox(), before, 'the panel keeps its size');
    await panel.getByRole('button', { name: 'Cancel' }).click();
    await panel.waitFor({ state: 'detached' });
  });

  it('marks an added plug-in, announces a removal once and undoes it with the enabled state', async () => {
    await button('Add').click();
    const panel = page.getByRole('dialog', { name: /Add a Zephyn Plug-in/ });
    await panel.getByRole('textbox', { name: 'Folder' }).fill(path.join(extra, 'Greeter.zpplugin'));
    await panel.getByRole('textbox', { name: 'Folder' }).press('Enter');
    await panel.getByRole('button', { name: 'Add Plug-in' }).click();
    await until(selected('Greeter'), 5000, 'Greeter added and selected');
    await until(told(/Added Greeter\./), 5000, 'the add told');
    assert.match(await option('Greeter').textContent(), /added by you/);
    await button('Disable').click();
    await until(async () => /Disabled/.test(await option('Greeter').innerText()), 5000, 'Greeter disabled');
    await button('Remove').click();
    await notes().getByText('Removed Greeter.').waitFor();
    await until(told(/Removed Greeter\. Undo/), 5000, 'the removal told');
    await screenshot(page, 'notes-undo');
    assert.deepEqual(await seriousViolations(page), [], 'the undo note');
    await button('Undo').click();
    await option('Greeter').waitFor();
    await until(async () => /Disabled/.test(await option('Greeter').innerText()), 5000, 'Greeter back, still disabled');
    await notes().getByText('Removed Greeter.').waitFor({ state: 'hidden' });
  });

  it('sorts the list by name, status or added', async () => {
    const names = async () => (await page.getByRole('option').allInnerTexts()).map((t) => t.split('\n')[0]);
    const byName = await names();
    await page.getByRole('radio', { name: 'Added' }).check();
    await until(async () => (await names())[0] === 'Greeter', 5000, 'the added plug-in first');
    await page.getByRole('radio', { name: 'Status' }).check();
    await until(async () => {
      const rows = (await page.getByRole('option').allInnerTexts()).map((t) => t.split('\n')[1]);
      return rows.every((s, i) => i === 0 || rows[i - 1].localeCompare(s) <= 0);
    }, 5000, 'rows by status');
    await page.getByRole('radio', { name: 'Name' }).check();
    assert.deepEqual(await names(), byName);
  });

  it('clears the status line when the selection moves', async () => {
    await option('Warnings').click();
    await until(selected('Warnings'), 5000, 'Warnings selected');
    await page.evaluate(() => { const c = document.getElementById('connection'); c.textContent = 'Saved x'; c.dataset.kind = 'done'; });
    await option('Hello').click();
    await until(async () => (await page.locator('#connection').textContent()) === '', 5000, 'the status line cleared');
  });

  it('says when a pairing ends because no client came', async () => {
    await option('HTTP Echo').click();
    await button('Start Server').click();
    await button('Cancel Pairing').waitFor();
    await notes().getByText('No client paired in time: the server has stopped.').waitFor({ timeout: 45000 });
    await until(told(/No client paired in time/), 5000, 'the time-out told');
  });

  it('sorts Running plug-ins by any column and selects the plug-in of a clicked row', async () => {
    await page.getByRole('button', { name: 'Running plug-ins' }).click();
    const running = page.locator('#running');
    await running.locator('tbody tr').first().waitFor();
    const names = async () => running.locator('tbody th').allInnerTexts();
    await running.getByRole('button', { name: 'Plug-in', exact: true }).click();
    await until(async () => { const n = await names(); return n.length > 1 && n.every((x, i) => i === 0 || n[i - 1].toLowerCase() <= x.toLowerCase()); },
      5000, 'rows by name');
    assert.equal(await running.getByRole('columnheader', { name: 'Plug-in' }).getAttribute('aria-sort'), 'ascending');
    await running.getByRole('button', { name: 'Plug-in', exact: true }).click();
    assert.equal(await running.getByRole('columnheader', { name: 'Plug-in' }).getAttribute('aria-sort'), 'descending');
    await running.getByRole('button', { name: 'Requests', exact: true }).click();
    assert.equal(await running.getByRole('columnheader', { name: 'Requests' }).getAttribute('aria-sort'), 'descending');
    await running.getByRole('rowheader', { name: 'Warnings' }).click();
    await until(selected('Warnings'), 5000, 'Warnings selected from its row');
    await page.getByRole('button', { name: 'Running plug-ins' }).click();
  });

  it('disables every control once the host has ended, the Running plug-ins view too', async () => {
    await page.getByRole('button', { name: 'Running plug-ins' }).click();
    assert.deepEqual(await pressDone(page, session.host), { code: 0, signal: null });
    await page.getByText('Zephyn has ended.', { exact: false }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Running plug-ins' }).isDisabled(), true);
    // No more polls of a host that ended, so no connection errors.
    assert.equal(await page.locator('#running .running-status').textContent(), '');
  });
});

describe('the host answers its state before a page connects', () => {
  it('answers /api/state with the dialog', async () => {
    const work = tempDir('state');
    const status = await statusServer();
    const host = startHost(['--plugins', examples, '--profile', work, '--set', `KillSwitch.ServerAddress=${status.address_}`]);
    try {
      await host.address;
      const state = () => new Promise((resolve, reject) => {
        http.get({ host: '127.0.0.1', port: host.port, path: '/api/state', headers: { 'X-Zephyn-Token': host.token } }, (res) => {
          let text = '';
          res.on('data', (d) => { text += d; });
          res.on('end', () => resolve({ status: res.statusCode, text }));
        }).on('error', reject);
      });
      // Every answer is a state, from the first, until the dialog shows.
      let answer;
      await until(async () => {
        answer = await state();
        assert.equal(answer.status, 200, answer.text);
        return JSON.parse(answer.text).dialog !== undefined;
      }, 10000, 'the dialog in the state');
      assert.equal(JSON.parse(answer.text).dialog.kind, 'dialog');
      assert.doesNotMatch(host.stderr, /error VoView/);
    } finally {
      await host.stop();
      status.close();
      fs.rmSync(work, { recursive: true, force: true });
    }
  });
});

describe('Show in Explorer with a desktop launcher', () => {
  it('says that the file manager opened the folder', async () => {
    const work = tempDir('launcher');
    const bin = path.join(work, 'bin');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
    const status = await statusServer();
    const host = spawnHost(['plugin-manager', '--sdk', process.env.ZEPHYN_SDK, '--plugins', examples,
      '--profile', work, '--set', `KillSwitch.ServerAddress=${status.address_}`],
    { timeoutMs: 20000, env: { ...process.env, DISPLAY: ':99', PATH: `${bin}:${process.env.PATH}` } });
    const { browser, context } = await openBrowser();
    try {
      const page = await openPage(context, host);
      const hello = page.getByRole('option', { name: /^Hello\b/ });
      await hello.click();
      await until(async () => (await hello.getAttribute('aria-selected')) === 'true', 5000, 'Hello selected');
      await page.getByRole('button', { name: 'Show in Explorer' }).click();
      await until(async () => (await page.locator('#connection').textContent()) === `Opened ${examples} in the file manager.`,
        5000, 'the status line');
      await until(async () => (await page.locator('#announce').textContent()).includes(`Opened ${examples}`), 5000, 'told');
      assert.match(host.stderr, /showFileInOSShellApp: opened .* with xdg-open/);
      assert.deepEqual(await pressDone(page, host), { code: 0, signal: null });
    } finally {
      await browser.close();
      await host.stop();
      status.close();
      fs.rmSync(work, { recursive: true, force: true });
    }
  });
});
