// A plug-in author's loop in the browser: a plug-in that `zephyn new-plugin`
// wrote, shown by `zephyn plugin-manager --watch`, changed on save (a new
// section title, a mistake with its file and line, the fix), and the
// "Running plug-ins" view beside the dialog.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { startHost, openBrowser, screenshot, until, tempDir, copyTree, sourceDir } = require('./harness.cjs');

describe('a plug-in author in the browser', () => {
  let host, browser, page, work, provider, original;

  before(async () => {
    work = tempDir('author');
    const plugins = path.join(work, 'plugins');
    fs.mkdirSync(plugins);
    execFileSync(process.env.ZEPHYN_EXE, ['new-plugin', path.join(plugins, 'Sample.zpplugin'), '--provider',
      '--identifier', 'com.example.sample']);
    copyTree(path.join(sourceDir, 'tests', 'cli', 'fixtures', 'costs', 'Busy.zpplugin'), path.join(plugins, 'Busy.zpplugin'));
    provider = path.join(plugins, 'Sample.zpplugin', 'PluginInfoProvider.lua');
    original = fs.readFileSync(provider, 'utf8');
    host = startHost(['--plugins', plugins, '--watch', '--temporary-profile']);
    let context;
    ({ browser, context } = await openBrowser());
    page = await context.newPage();
    page.on('pageerror', (e) => { throw e; });
    await page.goto(await host.address);
    await page.getByRole('listbox').waitFor();
    await page.getByRole('option', { name: /^Sample\b/ }).click();
  });

  after(async () => {
    if (browser) await browser.close();
    if (host) await host.stop();
    fs.rmSync(work, { recursive: true, force: true });
  });

  const section = (title) => page.getByRole('button', { name: new RegExp('^' + title + '\\b') });
  const save = (text) => fs.writeFileSync(provider, text);

  it("shows the new plug-in's section, and its new title once the file is saved", async () => {
    await section('Sample').waitFor();
    await page.getByText('Hello from com.example.sample').waitFor();
    save(original.replace('title = "Sample"', 'title = "Sample, saved"'));
    await section('Sample, saved').waitFor();
    await page.getByText('Hello from com.example.sample').waitFor();
    // The page says when the reload on save happened.
    await page.locator('.page-notes').getByText(/^Reloaded at \d\d:\d\d:\d\d$/).waitFor();
    assert.equal(await page.getByRole('option', { name: /^Sample\b/ }).getAttribute('aria-selected'), 'true');
  });

  it("shows a broken save's message with file and line in Plug-in Author Tools, and recovers at the fix", async () => {
    const message = "Sample.zpplugin/PluginInfoProvider.lua:25: 'end' expected (to close 'function' at line 12) " +
      "near 'function' (loading PluginInfoProvider.lua)";
    save(original.replace('  }\nend\n', '  }\n'));
    // The reload rebuilds the sections: expand the new ones, once it has.
    await until(async () => (await section('Sample').count()) === 0, 10000, 'the reload');
    const tools = section('Plug-in Author Tools');
    await tools.waitFor();
    if ((await tools.getAttribute('aria-expanded')) === 'false') await tools.click();
    await page.getByText(message).waitFor();
    assert.equal(await section('Sample').count(), 0);
    // Where its section was, the page says why it is not there.
    await page.locator('.page-notes').getByText('Sample failed to make its own sections', { exact: false }).waitFor();
    await screenshot(page, 'author-error');
    save(original);
    await section('Sample').waitFor();
    await until(async () => (await page.getByText(message).count()) === 0, 10000, 'the message to go');
    await section('Plug-in Author Tools').filter({ hasText: 'No diagnostic messages' }).waitFor();
  });

  it('lists the running plug-ins beside the dialog, the busiest first', async () => {
    const toggle = page.getByRole('button', { name: 'Running plug-ins' });
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    await toggle.click();
    const rows = page.locator('#running tbody tr');
    await until(async () => (await rows.count()) === 2, 10000, 'two rows');
    const names = await page.locator('#running tbody th').allInnerTexts();
    assert.deepEqual(names, ['Busy', 'Sample']);
    const cells = await rows.first().locator('td').allInnerTexts();
    assert.ok(Number(cells[0]) > 0, `Busy's main-thread time: ${cells[0]}`);
    assert.deepEqual(cells.slice(2), ['–', '0']);
    await screenshot(page, 'running-plugins');
    await toggle.click();
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    assert.equal(await page.locator('#running-body').isHidden(), true);
  });
});
