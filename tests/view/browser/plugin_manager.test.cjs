// The Plug-in Manager in a browser, used as a person would: the real
// dialog out of the built library on the reference host, rendered by the
// browser backend and driven in headless chromium.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { statusServer, startHost, openBrowser, openPage, screenshot, until, tempDir, copyTree, sourceDir } = require('./harness.cjs');

const examples = path.join(sourceDir, 'examples', 'plugins');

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

describe('the Plug-in Manager in the browser', () => {
  let host, browser, context, page, work, plugins, profile, status;

  before(async () => {
    work = tempDir('browser');
    plugins = copyTree(examples, path.join(work, 'plugins'));
    profile = path.join(work, 'profile');
    fs.mkdirSync(profile);
    status = await statusServer();
    host = startHost(['--plugins', plugins, '--profile', profile, '--set', `KillSwitch.ServerAddress=${status.address_}`]);
    ({ browser, context } = await openBrowser());
    page = await openPage(context, host);
  });

  after(async () => {
    if (browser) await browser.close();
    if (host) await host.stop();
    status.close();
    fs.rmSync(work, { recursive: true, force: true });
  });

  const list = () => page.getByRole('listbox');
  const option = (name) => page.getByRole('option', { name: new RegExp('^' + name + '\\b') });
  const button = (name) => page.getByRole('button', { name, exact: true });
  const section = (title) => page.getByRole('button', { name: new RegExp('^' + title) });

  it('lists the example plug-ins by name with their lights and short status', async () => {
    const rows = (await page.getByRole('option').allInnerTexts()).map((t) => t.split('\n'));
    assert.deepEqual(rows.slice(0, 3), [['Command Line', 'Installed and running'], ['Hello', 'Installed and running'],
      ['HTTP Echo', 'Installed and running']]);
    // A plug-in whose manifest failed is listed last, by its folder's name.
    assert.deepEqual(rows[rows.length - 1], ['Broken.zpplugin', 'Installed but not working']);
    // The status lights are the library's PNGs; the 2x image serves a 2x screen.
    const light = option('Hello').locator('img');
    assert.match(await light.getAttribute('srcset'), /pim_greenlight\.png\?token=[0-9a-f]+&scale=2 2x/);
    assert.ok(await light.evaluate((img) => img.complete && img.naturalWidth === 26));
    await screenshot(page, 'list');
  });

  it('selects a plug-in by keyboard and shows its sections', async () => {
    await list().focus();
    await option('Hello').click();
    await until(async () => (await option('Hello').getAttribute('aria-selected')) === 'true', 5000, 'Hello selected');
    await page.keyboard.press('ArrowDown');
    await until(async () => (await option('HTTP Echo').getAttribute('aria-selected')) === 'true', 5000, 'HTTP Echo selected');
    assert.equal(await list().getAttribute('aria-activedescendant'), await option('HTTP Echo').getAttribute('id'));
    await page.keyboard.press('ArrowUp');
    await until(async () => (await option('Hello').getAttribute('aria-selected')) === 'true', 5000, 'Hello selected again');
    assert.equal(await section('Status').getAttribute('aria-expanded'), 'true');
    const tools = section('Plug-in Author Tools');
    assert.equal(await tools.getAttribute('aria-expanded'), 'false');
    assert.match(await tools.textContent(), /No diagnostic messages/);
    await tools.focus();
    await page.keyboard.press('Enter');
    await until(async () => (await tools.getAttribute('aria-expanded')) === 'true', 5000, 'the section to expand');
    await page.getByRole('checkbox', { name: 'Reload plug-in on each export' }).waitFor();
    await screenshot(page, 'sections');
  });

  it('disables and enables the selected plug-in, and the buttons swap', async () => {
    assert.equal(await button('Enable').isDisabled(), true);
    await button('Disable').click();
    await until(async () => /Disabled/.test(await option('Hello').innerText()), 5000, 'Hello disabled');
    assert.match(await section('Status').textContent(), /Plug-in is disabled/);
    assert.equal(await button('Disable').isDisabled(), true);
    await button('Enable').click();
    await until(async () => /Installed and running/.test(await option('Hello').innerText()), 5000, 'Hello enabled');
    assert.equal(await button('Enable').isDisabled(), true);
  });

  it('ticks the reload checkbox on the plug-in itself', async () => {
    const box = page.getByRole('checkbox', { name: 'Reload plug-in on each export' });
    await box.check();
    await option('Broken.zpplugin').click();
    await option('Hello').click();
    await section('Plug-in Author Tools').waitFor();
    if ((await section('Plug-in Author Tools').getAttribute('aria-expanded')) === 'false') await section('Plug-in Author Tools').click();
    await until(async () => box.isChecked(), 5000, 'the stored choice');
  });

  it('starts a pairing, counts down, and pairs a real client over loopback', async () => {
    await option('HTTP Echo').click();
    await button('Start Server').click();
    const waiting = page.getByText('Waiting for client...');
    await waiting.waitFor();
    const count = waiting.locator('xpath=following-sibling::*[1]');
    const first = Number(await count.textContent());
    assert.ok(first <= 30 && first >= 28, `countdown starts at 30, shows ${first}`);
    await until(async () => Number(await count.textContent()) < first, 4000, 'the countdown to move');
    const address = await page.getByRole('textbox', { name: 'Address:' }).inputValue();
    const passphrase = await page.getByRole('textbox', { name: 'Passphrase:' }).inputValue();
    assert.match(passphrase, /^[0-9]{6}$/);
    const port = Number(address.split(':').pop());
    await screenshot(page, 'pairing');
    const wrong = await request(port, { path: '/zephyn/pair', method: 'POST', headers: { 'X-Zephyn-Passphrase': '------' } });
    assert.equal(wrong.status, 403);
    const paired = await request(port, { path: '/zephyn/pair', method: 'POST', headers: { 'X-Zephyn-Passphrase': passphrase } });
    assert.equal(paired.status, 200);
    assert.match(JSON.parse(paired.text).token, /^[0-9a-f]{64}$/);
    await page.getByText('Server is running...').waitFor();
    await button('Stop Server').click();
    await page.getByText('Server is stopped').waitFor();
  });

  it('saves the diagnostic log of a broken plug-in through the save panel', async () => {
    await option('Broken.zpplugin').click();
    const tools = section('Plug-in Author Tools');
    if ((await tools.getAttribute('aria-expanded')) === 'false') await tools.click();
    await button('Save Diagnostic Log to File...').click();
    const panel = page.getByRole('dialog', { name: 'Save Plug-in Diagnostic Log to File' });
    await panel.waitFor();
    await panel.getByRole('textbox', { name: 'Folder' }).fill(work);
    await panel.getByRole('textbox', { name: 'Folder' }).press('Enter');
    await panel.getByRole('option', { name: 'plugins' }).waitFor();
    await panel.getByRole('textbox', { name: 'Name:' }).fill('broken-log');
    await screenshot(page, 'save-panel');
    await panel.getByRole('button', { name: 'Save', exact: true }).click();
    await until(() => fs.existsSync(path.join(work, 'broken-log.txt')), 5000, 'the log file');
    assert.match(fs.readFileSync(path.join(work, 'broken-log.txt'), 'utf8'), /Info\.lua/);
  });

  it('adds a plug-in through the open panel and removes it', async () => {
    const extra = path.join(work, 'extra');
    copyTree(path.join(examples, 'Hello.zpplugin'), path.join(extra, 'Greeter.zpplugin'));
    const info = path.join(extra, 'Greeter.zpplugin', 'Info.lua');
    fs.writeFileSync(info, fs.readFileSync(info, 'utf8')
      .replace('com.zephyn.examples.hello', 'com.zephyn.examples.greeter').replace('"Hello"', '"Greeter"'));
    await button('Add').click();
    const panel = page.getByRole('dialog', { name: /Add a Zephyn Plug-in/ });
    await panel.waitFor();
    await panel.getByRole('textbox', { name: 'Folder' }).fill(extra);
    await panel.getByRole('textbox', { name: 'Folder' }).press('Enter');
    await panel.getByRole('option', { name: 'Greeter.zpplugin' }).click();
    await screenshot(page, 'open-panel');
    await panel.getByRole('button', { name: 'Add Plug-in' }).click();
    await until(async () => (await option('Greeter').getAttribute('aria-selected')) === 'true', 5000, 'Greeter added and selected');
    assert.equal(await button('Remove').isDisabled(), false);
    await button('Remove').click();
    await until(async () => (await option('Greeter').count()) === 0, 5000, 'Greeter removed');
    // A plug-in of the standard search path cannot be removed.
    await option('Hello').click();
    await until(async () => button('Remove').isDisabled(), 5000, 'Remove disabled');
  });

  it('passes an accessibility audit with no serious violations', async () => {
    await page.locator('.dialog').screenshot({ path: path.join(require('./harness.cjs').screenshotDir, 'dialog.png') });
    const axe = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
    await page.evaluate(axe); // evaluated by the test, not loaded by the page
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      // The page works its colours out again when the scheme changes.
      await page.waitForFunction((s) => document.documentElement.dataset.scheme === s, scheme);
      const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
      const serious = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
      assert.deepEqual(serious.map((v) => `${v.id}: ${v.nodes.map((n) => `${n.html} (${n.failureSummary})`).join(', ')}`), [], scheme);
    }
    await screenshot(page, 'dark');
    await page.emulateMedia({ colorScheme: 'light' });
  });

  it('refuses requests without the token or with a foreign Host or Origin', async () => {
    const port = host.port;
    const ok = await request(port, { path: `/?token=${host.token}`, headers: { Host: `127.0.0.1:${port}` } });
    assert.equal(ok.status, 200);
    assert.match(ok.headers['content-security-policy'], /^default-src 'none'; script-src 'self';/);
    const cases = [
      ['no token', { path: '/' }],
      ['a wrong token', { path: '/?token=' + '0'.repeat(64) }],
      ['no token on the event stream', { path: '/events' }],
      ['an action without the token', { path: '/api/action', method: 'POST', body: '{"op":"press","id":"x"}' }],
      ['a foreign Host', { path: `/?token=${host.token}`, headers: { Host: `rebound.example:${port}` } }],
      ['a foreign Origin', { path: `/api/action?token=${host.token}`, method: 'POST', headers: { Origin: 'http://evil.example' }, body: '{}' }],
    ];
    for (const [what, options] of cases) {
      const answer = await request(port, options);
      assert.equal(answer.status, 403, what);
      assert.match(answer.text, /^refused: /, what);
    }
    const lost = await context.newPage();
    const response = await lost.goto(`http://127.0.0.1:${port}/`);
    assert.equal(response.status(), 403);
    await lost.close();
  });

  it('ends the command with status 0 when Done is pressed', async () => {
    // The command's status is what counts: the page may lose its last event
    // when the server stops right after Done.
    await button('Done').click();
    const exit = await Promise.race([host.exited, new Promise((r) => setTimeout(() => r('still running'), 30000))]);
    assert.deepEqual(exit, { code: 0, signal: null }, host.stderr);
  });
});

describe('the service status in the browser', () => {
  let work, plugins, browser, context;
  const tether = (record) => ({ tether: { timestamp: '1', locale: 'en_us', ...record } });

  before(async () => {
    work = tempDir('status');
    plugins = copyTree(examples, path.join(work, 'plugins'));
    ({ browser, context } = await openBrowser());
  });

  after(async () => {
    if (browser) await browser.close();
    fs.rmSync(work, { recursive: true, force: true });
  });

  const newProfile = (name) => { const p = path.join(work, name); fs.mkdirSync(p); return p; };

  // One run of the command on `profile`; `use(page)` acts in it, then
  // Done ends it. A stored answer is fresh for a day, so only a run on a
  // new profile asks the service.
  // `first(page)`: what the page shows first (the list, unless told).
  async function run(profile, answers, use, { asks = true, settings = [], first = (page) => page.getByRole('listbox') } = {}) {
    const server = await statusServer(answers);
    const host = startHost(['--plugins', plugins, '--profile', profile, '--set', `KillSwitch.ServerAddress=${server.address_}`,
      ...settings.flatMap((s) => ['--set', s])]);
    const page = await context.newPage();
    try {
      await page.goto(await host.address);
      await first(page).waitFor();
      if (asks) await until(() => server.paths.some((p) => p.endsWith('/tether.json')), 10000, 'the check of the shipped plug-in');
      assert.ok(server.paths.every((p) => p.startsWith('/zephyn/')), server.paths.join(' '));
      await use(page, server);
      await page.getByRole('button', { name: 'Done', exact: true }).click();
      const exit = await Promise.race([host.exited, new Promise((r) => setTimeout(() => r('still running'), 10000))]);
      assert.deepEqual(exit, { code: 0, signal: null }, host.stderr);
    } finally {
      await page.close();
      await host.stop();
      server.close();
    }
  }

  it('shows the kill message instead of enabling a plug-in the service switched off', async () => {
    const kill = tether({ status: 'kill', message_title: 'Tethered Capture is switched off',
      message_body: 'Please update Tethered Capture to use it again.' });
    await run(newProfile('killed'), kill, async (page) => {
      const row = page.getByRole('option', { name: /^Tethered Capture/ });
      await until(async () => /Disabled/.test(await row.innerText()), 10000, 'the killed plug-in disabled');
      await row.click();
      for (let attempt = 1; attempt <= 2; attempt++) {
        await page.getByRole('button', { name: 'Enable', exact: true }).click();
        const message = page.getByRole('dialog', { name: 'Tethered Capture is switched off' });
        await message.waitFor();
        await message.getByText('Please update Tethered Capture to use it again.').waitFor();
        if (attempt === 1) await screenshot(page, 'message');
        await message.getByRole('button', { name: 'OK' }).press('Enter');
        await message.waitFor({ state: 'detached' });
        assert.match(await row.innerText(), /Disabled/);
      }
    });
  });

  it('asks before switching off more plug-ins than KillSwitch.confirmAbove, and keeps them on when told', async () => {
    const kill = tether({ status: 'kill', message_title: 'Tethered Capture is switched off',
      message_body: 'Please update Tethered Capture to use it again.' });
    const guard = (page) => page.getByRole('dialog', { name: 'Switch off 1 plug-in?' });
    // The first pass asks before the Plug-in Manager is shown.
    await run(newProfile('guarded'), kill, async (page) => {
      const question = guard(page);
      await question.getByText('Tethered Capture: Tethered Capture is switched off').waitFor();
      await question.getByText('Please update Tethered Capture to use it again.').waitFor();
      await screenshot(page, 'guard');
      await question.getByRole('button', { name: 'Keep them on for now', exact: true }).click();
      await question.waitFor({ state: 'detached' });
      const row = page.getByRole('option', { name: /^Tethered Capture/ });
      await row.waitFor();
      assert.match(await row.innerText(), /Installed and running/);
    }, { settings: ['KillSwitch.confirmAbove=0'], first: guard });
  });

  it("shows a stored notice at the next start, with a don't-show-again choice that holds", async () => {
    const notice = tether({ status: 'info', timestamp: '2', message_title: 'Tethered Capture 2 is out',
      message_body: 'Version 2 supports more cameras.' });
    const profile = newProfile('notice');
    await run(profile, notice, async (page) => {
      // The first run stores the notice; the plug-in stays enabled.
      assert.match(await page.getByRole('option', { name: /^Tethered Capture/ }).innerText(), /Installed and running/);
    });
    await run(profile, notice, async (page) => {
      const message = page.getByRole('dialog', { name: 'Tethered Capture 2 is out' });
      await message.waitFor();
      await message.getByText('Version 2 supports more cameras.').waitFor();
      await message.getByRole('checkbox', { name: "Don't show again" }).check();
      await screenshot(page, 'notice');
      await message.getByRole('button', { name: 'OK' }).click();
      await message.waitFor({ state: 'detached' });
    }, { asks: false });
    await run(profile, notice, async (page) => {
      await page.waitForTimeout(500);
      assert.equal(await page.getByRole('dialog', { name: 'Tethered Capture 2 is out' }).count(), 0);
    }, { asks: false });
  });
});

describe('a page that goes away', () => {
  it('ends the command with status 0 once no page has been back for the grace period', async () => {
    const work = tempDir('grace');
    const status = await statusServer();
    const host = startHost(['--plugins', examples, '--profile', work, '--set', `KillSwitch.ServerAddress=${status.address_}`]);
    const { browser, context } = await openBrowser();
    try {
      const page = await context.newPage();
      await page.goto(await host.address);
      await page.getByRole('listbox').waitFor();
      // A reload within the grace period keeps the dialog open.
      await page.reload();
      await page.getByRole('listbox').waitFor();
      await page.close();
      const closedAt = Date.now();
      const exit = await Promise.race([host.exited, new Promise((r) => setTimeout(() => r('still running'), 30000))]);
      const seconds = (Date.now() - closedAt) / 1000;
      assert.deepEqual(exit, { code: 0, signal: null }, host.stderr);
      assert.ok(seconds >= 9 && seconds < 20, `ended ${seconds} s after the page closed`);
    } finally {
      await browser.close();
      await host.stop();
      status.close();
      fs.rmSync(work, { recursive: true, force: true });
    }
  });
});
