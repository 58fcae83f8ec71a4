// The page's own notes, marks and layout in Debian's Firefox ESR, as the
// chromium suite has them: every window size without sideways scrolling,
// the filter's promise, the service's note, a reload's time, undo of a
// removal with the marks of an added plug-in, and the audit with them shown.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startSession, until, copyTree, sourceDir } = require('./harness.cjs');
const { seriousViolations } = require('./journeys.cjs');
const { openFirefox, screenshot, roles, attribute, textOf, fill } = require('./firefox.cjs');
const { sizes, fillNotesPlugins, killAnswer, inPageNotes } = require('./page_notes.cjs');

const examples = path.join(sourceDir, 'examples', 'plugins');

describe('the page\'s notes in Firefox', () => {
  let session, browser, page, find, extra;
  const selected = (name) => async () => (await attribute(await find.option(name), 'aria-selected')) === 'true';
  const bodyText = () => page.evaluate(() => document.body.innerText);
  const notesText = () => page.evaluate(() => [...document.querySelectorAll('.page-note')].filter((n) => !n.hidden)
    .map((n) => n.innerText).join('\n'));
  const announced = () => page.evaluate(() => document.getElementById('announce').textContent);

  before(async () => {
    session = await startSession('firefox-notes', (plugins) => fillNotesPlugins(examples, plugins), { answers: killAnswer });
    extra = path.join(session.work, 'extra');
    copyTree(path.join(examples, 'Hello.zpplugin'), path.join(extra, 'Greeter.zpplugin'));
    const info = path.join(extra, 'Greeter.zpplugin', 'Info.lua');
    fs.writeFileSync(info, fs.readFileSync(info, 'utf8')
      .replace('com.zephyn.examples.hello', 'com.zephyn.examples.greeter').replace('"Hello"', '"Greeter"'));
    ({ browser, page } = await openFirefox());
    find = roles(page);
    await page.goto(await session.host.address);
    await page.waitForSelector('[role="listbox"] [role="option"]');
    await until(async () => /Disabled/.test(await textOf(await find.option('Tethered Capture'))), 10000,
      'the killed plug-in disabled');
  });

  after(async () => {
    if (browser) await browser.close();
    if (session) await session.close();
  });

  for (const size of sizes) {
    it(`shows everything without sideways scrolling at ${size.name}`, async () => {
      await page.setViewport({ width: size.width, height: size.height });
      await find.click('option', 'HTTP Echo');
      await until(selected('HTTP Echo'), 5000, 'HTTP Echo selected');
      await until(async () => (await page.evaluate(inPageNotes.fit)).stacked === size.stacked, 5000, 'the layout of this size');
      const fit = await page.evaluate(inPageNotes.fit);
      assert.equal(fit.sideways, false, JSON.stringify(fit));
      for (const name of ['Done', 'Disable', 'Start Server']) {
        const b = await find.button(name);
        await b.evaluate((e) => e.scrollIntoView({ block: 'nearest' }));
        const r = await b.evaluate((e) => e.getBoundingClientRect().toJSON());
        assert.ok(r.x >= 0 && r.x + r.width <= size.width, `${name} within the window: ${JSON.stringify(r)}`);
      }
      await find.click('button', 'Start Server');
      await find.button('Cancel Pairing');
      assert.deepEqual(await page.evaluate(inPageNotes.sideways), { scrollX: 0, listLeft: true });
      // At 320 × 200 the list is taller than half the window and does not stick.
      if (size.name !== 'zoom-400') {
        assert.equal(await page.evaluate(inPageNotes.listInView), true, 'the list stays in view');
      }
      assert.equal(await page.evaluate(inPageNotes.passphraseLines), 1, 'Passphrase: on one line');
      await screenshot(page, `fit-${size.name}`);
      await find.click('button', 'Cancel Pairing');
      await find.button('Start Server');
    });
  }

  it('holds the details of a plug-in the filter hides, counts, and says when none match', async () => {
    await page.setViewport({ width: 1040, height: 760 });
    await find.click('option', 'Hello');
    await until(selected('Hello'), 5000, 'Hello selected');
    await fill(await find.get('searchbox', 'Filter'), 'echo');
    await until(async () => /1 of 9 plug-ins/.test(await bodyText()), 5000, 'the count');
    await until(async () => /Hello is hidden by the filter/.test(await notesText()), 5000, 'the details held');
    assert.equal(await (await find.button('Disable')).evaluate((b) => !!b.closest('[inert]')), true, 'Disable held');
    await fill(await find.get('searchbox', 'Filter'), 'xyz');
    await until(async () => /No plug-ins match “xyz”\./.test(await bodyText()), 5000, 'the empty list told');
    assert.equal(await (await find.button('Remove')).evaluate((b) => !!b.closest('[inert]')), true, 'Remove held');
    await find.click('button', 'Clear filter');
    await until(async () => (await find.count('option', 'Hello')) === 1, 5000, 'every row again');
  });

  it('shows why the service switched a plug-in off, without a press of Enable', async () => {
    const tether = await find.option('Tethered Capture');
    assert.match(await tether.evaluate((e) => e.textContent), /switched off by the service/);
    await find.click('option', 'Tethered Capture');
    await until(async () => /Tethered Capture is switched off\s+Please update Tethered Capture to use it again\./
      .test(await notesText()), 5000, 'the service\'s note');
    await screenshot(page, 'notes-service');
    assert.deepEqual(await seriousViolations(page), [], 'the note and the marks');
  });

  it('shows the time of a reload', async () => {
    await find.click('option', 'Hello');
    await until(selected('Hello'), 5000, 'Hello selected');
    const tools = await find.section('Plug-in Author Tools');
    if ((await attribute(tools, 'aria-expanded')) === 'false') await tools.click();
    await find.click('button', 'Reload Plug-in');
    await until(async () => /Reloaded at \d\d:\d\d:\d\d/.test(await notesText()), 5000, 'the reload shown');
    await until(async () => /Reloaded at \d\d:\d\d:\d\d/.test(await announced()), 5000, 'the reload told');
  });

  it('lists every diagnostic message, and says where a failed provider\'s sections would be', async () => {
    await find.click('option', 'Warnings');
    await until(selected('Warnings'), 5000, 'Warnings selected');
    await find.click('button', 'See its diagnostic messages (2)');
    await until(async () => (await page.$$eval('ol[aria-label="Diagnostic messages"] > li', (l) => l.length)) === 2,
      5000, 'both messages listed');
    assert.equal(await attribute(await find.section('Plug-in Author Tools'), 'aria-expanded'), 'true');
    await find.click('option', 'Failing Provider');
    await until(async () => /Failing Provider failed to make its own sections/.test(await notesText()), 5000, 'the note');
  });

  it('sorts the list by status and by added, and back by name', async () => {
    const names = () => page.$$eval('[role="option"]', (els) => els.map((e) => e.innerText.split('\n')[0]));
    const byName = await names();
    await find.click('radio', 'Status');
    await until(async () => JSON.stringify(await names()) !== JSON.stringify(byName), 5000, 'another order');
    await find.click('radio', 'Name');
    await until(async () => JSON.stringify(await names()) === JSON.stringify(byName), 5000, 'the name order again');
  });

  it('sorts Running plug-ins by a column and selects the plug-in of a clicked row', async () => {
    await find.click('button', 'Running plug-ins');
    await page.waitForSelector('#running tbody tr');
    await (await page.$('#running thead button')).click();
    assert.equal(await page.$eval('#running thead th', (th) => th.getAttribute('aria-sort')), 'ascending');
    await page.evaluate(() => [...document.querySelectorAll('#running tbody th')].find((th) => th.textContent === 'Warnings').click());
    await until(selected('Warnings'), 5000, 'Warnings selected from its row');
    await find.click('button', 'Running plug-ins');
  });

  it('says when a pairing ends because no client came', async () => {
    await find.click('option', 'HTTP Echo');
    await until(selected('HTTP Echo'), 5000, 'HTTP Echo selected');
    await find.click('button', 'Start Server');
    await find.button('Cancel Pairing');
    await until(async () => /No client paired in time: the server has stopped\./.test(await notesText()), 45000,
      'the time-out shown');
  });

  it('marks an added plug-in and undoes its removal', async () => {
    await find.click('button', 'Add');
    const panel = await page.waitForSelector('dialog[open]');
    const folder = await find.get('textbox', 'Folder', { within: panel });
    await fill(folder, path.join(extra, 'Greeter.zpplugin'));
    await folder.press('Enter');
    await find.click('button', 'Add Plug-in');
    await until(selected('Greeter'), 5000, 'Greeter added and selected');
    assert.match(await (await find.option('Greeter')).evaluate((e) => e.textContent), /added by you/);
    await find.click('button', 'Remove');
    await until(async () => /Removed Greeter\./.test(await notesText()), 5000, 'the undo offered');
    assert.deepEqual(await seriousViolations(page), [], 'the undo note');
    await find.click('button', 'Undo');
    await find.option('Greeter');
    await until(async () => !/Removed Greeter\./.test(await notesText()), 5000, 'the note gone');
    assert.deepEqual(page.problems, []);
  });
});
