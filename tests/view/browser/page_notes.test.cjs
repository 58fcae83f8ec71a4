// What the Plug-in Manager's page adds for a person, in chromium: a layout
// that fits every window, a filter that never leaves the details on a
// hidden plug-in, why a plug-in is off, feedback for every action, every
// diagnostic message, undo of a removal, marks and sorting in the list:
// the journeys both engines run (page_notes.cjs), and here what chromium
// alone checks.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { startSession, startHost, spawnHost, statusServer, openBrowser, openPage, pressDone, until, copyTree,
  tempDir, sourceDir } = require('./harness.cjs');
const { engine } = require('./chromium.cjs');
const { openNotes, fitsEveryWindow, keepsInformed } = require('./page_notes.cjs');

const examples = path.join(sourceDir, 'examples', 'plugins');

describe('the page fits every window', () => {
  let session, browser, context, page;
  const ctx = {};

  before(async () => {
    session = await startSession('fit', (plugins) => {
      copyTree(examples, plugins);
      // A name the list must cut, in the first row.
      const long = path.join(plugins, 'Aardvark.zpplugin');
      fs.mkdirSync(long);
      fs.writeFileSync(path.join(long, 'Info.lua'), 'return { ZpPluginIdentifier = "com.example.aardvark", ' +
        'ZpPluginName = "Aardvark Tools for the Tethered Capture of Very Large Studios", ZpSdkVersion = 7.0 }\n');
    });
    browser = await engine.launch();
    ({ context } = browser);
    ctx.d = await browser.open(session.host);
    ({ page } = ctx.d);
  });

  after(async () => {
    if (browser) await browser.close();
    if (session) await session.close();
  });

  fitsEveryWindow(ctx);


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
  let browser, page;
  const ctx = {};

  before(async () => {
    browser = await engine.launch();
    Object.assign(ctx, await openNotes(browser, 'notes', examples));
    ({ page } = ctx.d);
  });

  after(async () => {
    if (browser) await browser.close();
    if (ctx.session) await ctx.session.close();
  });

  // chromium's own, run after the notes of a failed provider
  async function refusedAnswer() {
    const { extra } = ctx;
    const button = (name) => page.getByRole('button', { name, exact: true });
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
  }
  const own = {
    'says where the sections of a plug-in whose provider failed would be':
      ['offers Add Plug-in only for a plug-in folder and says plainly why an answer was refused', refusedAnswer],
  };

  for (const [title, run] of keepsInformed) {
    it(title, () => run(ctx));
    if (own[title]) it(...own[title]);
  }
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
