// The Plug-in Manager in a browser, used as a person would: the real
// dialog out of the built library on the reference host, rendered by the
// browser backend and driven in headless chromium.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { statusServer, startHost, startSession, exitWithin, pressDone, openBrowser, openPage, screenshot, until, tempDir, copyTree, sourceDir } = require('./harness.cjs');
const { generatePlugins, addLongFolder, listKeyCases, seriousViolations, inPage } = require('./journeys.cjs');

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

const focusedName = (page) => page.evaluate(inPage.focusedName);
const layout = (page) => page.evaluate(inPage.layout);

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

  const list = () => page.getByRole('listbox', { name: 'Plug-ins' });
  const option = (name) => page.getByRole('option', { name: new RegExp('^' + name + '\\b') });
  const button = (name) => page.getByRole('button', { name, exact: true });
  const section = (title) => page.getByRole('button', { name: new RegExp('^' + title) });
  // The Status section's path of the plug-in whose sections are shown.
  const shownPath = (folder) => page.getByText(path.join(plugins, folder), { exact: true });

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
    // The list moves at once, the sections once the host has taken the
    // selection and rebuilt them: a section used before that is replaced.
    await shownPath('HttpEcho.zpplugin').waitFor({ timeout: 5000 });
    await page.keyboard.press('ArrowUp');
    await until(async () => (await option('Hello').getAttribute('aria-selected')) === 'true', 5000, 'Hello selected again');
    await shownPath('Hello.zpplugin').waitFor({ timeout: 5000 });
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
    // The focus moves from the button that went dim to its partner.
    await until(async () => (await focusedName(page)) === 'Enable', 5000, 'the focus on Enable');
    // The change reaches the polite live region.
    await until(async () => /Plug-in is disabled/.test(await page.locator('#announce').textContent()), 5000, 'the news told');
    await page.keyboard.press('Enter');
    await until(async () => /Installed and running/.test(await option('Hello').innerText()), 5000, 'Hello enabled');
    assert.equal(await button('Enable').isDisabled(), true);
    await until(async () => (await focusedName(page)) === 'Disable', 5000, 'the focus on Disable');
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
    const before = await layout(page);
    await button('Start Server').click();
    const waiting = page.locator('#root').getByText('Waiting for client...');
    await waiting.waitFor();
    // Pairing changes neither the dialog's size nor where its buttons are.
    assert.deepEqual(await layout(page), before);
    // What came into sight is told, with the countdown but not the labels.
    await until(async () => /^Waiting for client\.\.\.\. 30/.test(await page.locator('#announce').textContent()), 5000,
      'the pairing told');
    assert.doesNotMatch(await page.locator('#announce').textContent(), /Address:/);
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
    await page.locator('#root').getByText('Server is running...').waitFor();
    await button('Stop Server').click();
    await page.locator('#root').getByText('Server is stopped').waitFor();
    await until(async () => (await focusedName(page)) !== '<body>', 5000, 'the focus kept on a control');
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
    assert.deepEqual(await seriousViolations(page), [], 'the save panel');
    await panel.getByRole('button', { name: 'Save', exact: true }).click();
    await until(() => fs.existsSync(path.join(work, 'broken-log.txt')), 5000, 'the log file');
    assert.match(fs.readFileSync(path.join(work, 'broken-log.txt'), 'utf8'), /Info\.lua/);
    await page.locator('#connection').getByText('Saved “broken-log.txt”').waitFor();

    // Saving under the same name again asks first; Cancel keeps the panel.
    fs.writeFileSync(path.join(work, 'broken-log.txt'), 'older');
    await button('Save Diagnostic Log to File...').click();
    await panel.waitFor();
    await panel.getByRole('textbox', { name: 'Folder' }).fill(work);
    await panel.getByRole('textbox', { name: 'Folder' }).press('Enter');
    await panel.getByRole('option', { name: 'broken-log.txt' }).click();
    await panel.getByRole('button', { name: 'Save', exact: true }).click();
    const ask = page.getByRole('alertdialog', { name: '“broken-log.txt” already exists.' });
    await ask.getByRole('button', { name: 'Cancel' }).click();
    await ask.waitFor({ state: 'detached' });
    assert.equal(fs.readFileSync(path.join(work, 'broken-log.txt'), 'utf8'), 'older');
    await panel.getByRole('button', { name: 'Save', exact: true }).click();
    await ask.getByRole('button', { name: 'Replace' }).click();
    await until(() => /Info\.lua/.test(fs.readFileSync(path.join(work, 'broken-log.txt'), 'utf8')), 5000, 'the log replaced');
    await panel.waitFor({ state: 'detached' });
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
    await panel.getByRole('option', { name: 'Greeter.zpplugin' }).waitFor();
    // Nothing chosen: nothing to add (the folder shown is no plug-in).
    assert.equal(await panel.getByRole('button', { name: 'Add Plug-in' }).isDisabled(), true);
    await panel.getByRole('button', { name: 'Up', exact: true }).waitFor();
    await panel.getByRole('option', { name: 'Greeter.zpplugin' }).click();
    assert.equal(await panel.getByRole('button', { name: 'Add Plug-in' }).isDisabled(), false);
    await screenshot(page, 'open-panel');
    assert.deepEqual(await seriousViolations(page), [], 'the open panel');
    await panel.getByRole('button', { name: 'Add Plug-in' }).click();
    await until(async () => (await option('Greeter').getAttribute('aria-selected')) === 'true', 5000, 'Greeter added and selected');
    await until(async () => !(await button('Remove').isDisabled()), 5000, 'Remove enabled for the added plug-in');
    await button('Remove').click();
    await until(async () => (await option('Greeter').count()) === 0, 5000, 'Greeter removed');
    await until(async () => (await focusedName(page)) !== '<body>', 5000, 'the focus kept on a control');
    // A plug-in of the standard search path cannot be removed.
    await option('Hello').click();
    await until(async () => button('Remove').isDisabled(), 5000, 'Remove disabled');
  });

  it('passes an accessibility audit with no serious violations', async () => {
    await page.locator('.dialog').screenshot({ path: path.join(require('./harness.cjs').screenshotDir, 'dialog.png') });
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      // The page works its colours out again when the scheme changes.
      await page.waitForFunction((s) => document.documentElement.dataset.scheme === s, scheme);
      assert.deepEqual(await seriousViolations(page), [], scheme);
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
    const exit = await exitWithin(host, 30000);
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
      assert.deepEqual(await pressDone(page, host), { code: 0, signal: null }, host.stderr);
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
        assert.equal(await focusedName(page), 'Enable');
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

describe('a page whose host has gone', () => {
  it('says that the dialog has ended and disables its controls once it cannot reconnect', async () => {
    const session = await openSession('gone', (plugins) => copyTree(examples, plugins));
    const { page, host } = session;
    try {
      // Gone without a word, as after a crash.
      host.child.kill('SIGKILL');
      await host.exited;
      await page.getByText('The connection to Zephyn was lost; trying again…').waitFor();
      // While it tries again, nothing in the dialog acts.
      assert.equal(await page.getByRole('button', { name: 'Disable', exact: true }).evaluate((b) => !!b.closest('[inert]')), true);
      await page.getByText('Zephyn can no longer be reached: the dialog has ended.').waitFor({ timeout: 30000 });
      assert.equal(await page.getByRole('button', { name: 'Done', exact: true }).isDisabled(), true);
    } finally {
      await session.close();
    }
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
      const exit = await exitWithin(host, 30000);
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

// The command on the plug-ins that `fill(folder)` puts in a fresh folder,
// with its page open; `session.close()` ends it all.
async function openSession(name, fill) {
  const session = await startSession(name, fill);
  ({ browser: session.browser, context: session.context } = await openBrowser());
  session.page = await session.context.newPage();
  session.page.on('pageerror', (e) => { throw e; });
  await session.page.goto(await session.host.address);
  await session.page.getByRole('listbox', { name: 'Plug-ins' }).waitFor();
  const stop = session.close;
  session.close = async () => {
    await session.browser.close();
    await stop();
  };
  return session;
}

describe('the Plug-in Manager with a thousand plug-ins', () => {
  const count = 1000;
  let session, page;

  before(async () => {
    session = await openSession('many', (plugins) => generatePlugins(plugins, count));
    ({ page } = session);
  });

  after(() => session && session.close());

  const list = () => page.getByRole('listbox', { name: 'Plug-ins' });
  const selected = () => list().locator('[role=option][aria-selected=true]');
  // The host's selection, as the Status section shows it.
  const shownPath = async () => (await page.locator('.section .text.truncate').first().textContent()).split('/').pop();

  it('draws only the rows in sight, each telling its place in the whole list', async () => {
    const options = await page.getByRole('option').count();
    assert.ok(options > 5 && options < 60, `${options} rows in the document`);
    assert.equal(await page.getByRole('option').first().getAttribute('aria-setsize'), String(count + 1));
    await screenshot(page, 'many-plugins');
  });

  it('queues quick arrow presses in order and follows Home, End, PageDown, PageUp and type-ahead', async () => {
    await page.getByRole('option', { name: /^Generated 0001/ }).click();
    await until(async () => (await shownPath()) === 'Gen0001.zpplugin', 5000, 'the first plug-in shown');
    for (let i = 0; i < 4; i++) await page.keyboard.press('ArrowDown');
    await until(async () => (await shownPath()) === 'Gen0005.zpplugin', 5000, 'the fifth plug-in shown');
    assert.match(await selected().innerText(), /^Generated 0005/);
    for (const [key, want] of listKeyCases) {
      if (key.length > 1 && key.includes(' ')) await page.keyboard.type(key);
      else await page.keyboard.press(key);
      await until(async () => {
        const now = await shownPath();
        return typeof want === 'string' ? now === want : want(now);
      }, 5000, `${key} to select ${want}`);
      assert.equal(await list().getAttribute('aria-activedescendant'), await selected().getAttribute('id'), key);
    }
    // The focused list shows its ring.
    assert.notEqual(await list().evaluate((el) => getComputedStyle(el).outlineStyle), 'none');
  });

  it('filters the rows by name, keeps the selection that still shows, and clears on Escape', async () => {
    await page.keyboard.press('End');
    await until(async () => (await shownPath()) === 'Zebra.zpplugin', 5000, 'Zebra selected');
    const filter = page.getByRole('searchbox', { name: 'Filter' });
    await filter.fill('zebra');
    assert.equal(await page.getByRole('option').count(), 1);
    assert.equal(await selected().count(), 1);
    await filter.fill('generated 004');
    assert.equal(await page.getByRole('option').count(), 10);
    assert.equal(await selected().count(), 0);
    await filter.press('Escape');
    assert.equal(await page.getByRole('option').first().getAttribute('aria-setsize'), String(count + 1));
    // a plug-in's identifier, which its row does not show
    for (const [typed, names] of [['com.example.zebra', ['Zebra Tools']], ['generated.p0012', ['Generated 0012']]]) {
      await filter.fill(typed);
      const shown = await page.getByRole('option').allInnerTexts();
      assert.deepEqual(shown.map((text, i) => text.startsWith(names[i])), names.map(() => true), `${typed}: ${shown}`);
      assert.equal(shown.length, names.length, typed);
    }
    await filter.press('Escape');
    assert.equal(await filter.inputValue(), '');
    assert.equal(await page.getByRole('option').first().getAttribute('aria-setsize'), String(count + 1));
    assert.equal(await selected().count(), 1);
  });

  it('shows a cut name in full on hover and while its row has the focus', async () => {
    const zebra = page.getByRole('option', { name: /^Zebra Tools/ });
    assert.match(await zebra.getAttribute('title'), /Zebra Tools for the Tethered Capture of Very Large Studios/);
    await list().focus();
    const tip = await zebra.evaluate((el) => getComputedStyle(el, '::after').content);
    assert.match(tip, /Very Large Studios/);
  });

  it('redraws only the row that changed when a plug-in is disabled', async () => {
    await page.keyboard.press('Home');
    await until(async () => (await shownPath()) === 'Gen0001.zpplugin', 5000, 'the first plug-in shown');
    await list().evaluate((el) => {
      window.redrawn = [];
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) if (n.dataset) window.redrawn.push(n.dataset.index);
      }).observe(el, { childList: true });
    });
    await page.getByRole('button', { name: 'Disable', exact: true }).click();
    await until(async () => /Disabled/.test(await selected().innerText()), 5000, 'the row disabled');
    assert.deepEqual([...new Set(await page.evaluate(() => window.redrawn))], ['1']);
    await page.getByRole('button', { name: 'Enable', exact: true }).click();
    await until(async () => /Installed and running/.test(await selected().innerText()), 5000, 'the row enabled');
  });

  it('passes the accessibility audit', async () => {
    assert.deepEqual(await seriousViolations(page), []);
  });
});

describe('the Plug-in Manager with ten thousand plug-ins', () => {
  it('opens with only the rows in sight in the document and passes the accessibility audit', async () => {
    const session = await openSession('huge', (plugins) => generatePlugins(plugins, 10000));
    try {
      const { page } = session;
      const options = await page.getByRole('option').count();
      assert.ok(options > 5 && options < 60, `${options} rows in the document`);
      assert.equal(await page.getByRole('option').first().getAttribute('aria-setsize'), '10001');
      assert.deepEqual(await seriousViolations(page), []);
      await screenshot(page, 'ten-thousand-plugins');
    } finally {
      await session.close();
    }
  });
});

describe('the Plug-in Manager at any size and under accessibility settings', () => {
  let session, page, context, host;

  before(async () => {
    // The samples, and enough plug-ins that the list must scroll.
    session = await openSession('sizes', (plugins) => addLongFolder(generatePlugins(copyTree(examples, plugins), 24)));
    ({ page, context, host } = session);
  });

  after(() => session && session.close());

  const option = (name) => page.getByRole('option', { name: new RegExp('^' + name + '\\b') });

  it('keeps one dialog size across selections, with the list scrolling inside it', async () => {
    const first = await layout(page);
    assert.ok(first.done[1] + first.done[3] <= 760, 'Done is in the window');
    // Picked by keyboard: most rows are out of sight, so not in the document.
    await page.getByRole('listbox', { name: 'Plug-ins' }).focus();
    for (const [keys, name] of [[['End'], 'Broken.zpplugin'], [['Home', 'hello'], 'Hello'], [['Home', 'zebra'], 'Zebra Tools']]) {
      for (const key of keys) {
        if (key.length > 1 && key === key.toLowerCase()) await page.keyboard.type(key);
        else await page.keyboard.press(key);
      }
      await until(async () => (await option(name).getAttribute('aria-selected').catch(() => null)) === 'true', 5000, `${name} selected`);
      assert.deepEqual(await layout(page), first, name);
    }
  });

  it('lets a cut text take the focus, which shows it in full', async () => {
    const list = page.getByRole('listbox', { name: 'Plug-ins' });
    await list.focus();
    await page.keyboard.press('Home');
    await page.keyboard.type('long');
    const pathText = page.locator('#root .text.truncate', { hasText: 'goes on' });
    await pathText.waitFor();
    await until(async () => (await pathText.getAttribute('tabindex')) === '0', 5000, 'the cut path focusable');
    assert.equal(await pathText.evaluate((el) => el.scrollWidth > el.clientWidth), true);
    await pathText.focus();
    assert.equal(await pathText.evaluate((el) => el.scrollWidth <= el.clientWidth + 1), true);
    assert.match(await pathText.getAttribute('title'), /goes on \.zpplugin$/);
  });

  it('works in a 360 px window by scrolling, never by cutting', async () => {
    await page.setViewportSize({ width: 360, height: 640 });
    const box = await page.locator('.dialog').boundingBox();
    assert.ok(box.x >= 0, `the dialog starts at ${box.x}`);
    for (const name of ['Add', 'Remove', 'Done']) {
      const b = page.getByRole('button', { name, exact: true });
      await b.scrollIntoViewIfNeeded();
      const r = await b.boundingBox();
      assert.ok(r.x >= 0 && r.x + r.width <= 360 && r.y >= 0 && r.y + r.height <= 640, `${name} in reach: ${JSON.stringify(r)}`);
    }
    await page.evaluate(() => window.scrollTo(0, 0));
    await screenshot(page, 'narrow-360');
    await page.setViewportSize({ width: 1040, height: 760 });
  });

  it('draws the selection and the focus in system colours under forced colours', async () => {
    await page.emulateMedia({ forcedColors: 'active' });
    await page.getByRole('listbox', { name: 'Plug-ins' }).focus();
    const colours = await page.evaluate(inPage.selectionColours);
    assert.equal(colours.row, colours.highlight);
    assert.notEqual(colours.outline, 'none');
    await screenshot(page, 'forced-colours');
    await page.emulateMedia({ forcedColors: 'none' });
  });

  it('grows its rows with the browser text size, and stops the spinner for reduced motion', async () => {
    const rowHeight = () => page.getByRole('option').first().evaluate((el) => el.getBoundingClientRect().height);
    const normal = await rowHeight();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Page.setFontSizes', { fontSizes: { standard: 32, fixed: 26 } });
    await until(async () => (await rowHeight()) > normal * 1.8, 5000, 'the rows to grow');
    const cut = await page.getByRole('option').first().evaluate((el) =>
      [...el.querySelectorAll('.drawn-text')].filter((t) => t.scrollWidth > t.clientWidth + 1 || t.scrollHeight > t.offsetHeight + 1).length);
    assert.equal(cut, 0, 'no text of the row is cut');
    await screenshot(page, 'text-doubled');
    await cdp.send('Page.setFontSizes', { fontSizes: { standard: 16, fixed: 13 } });
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.equal(await page.evaluate(inPage.spinnerAnimation), 'none');
    await page.emulateMedia({ reducedMotion: 'no-preference' });
  });

  it('says plainly that the host has ended and disables its controls', async () => {
    await page.getByRole('button', { name: 'Done', exact: true }).click();
    await page.getByText('Zephyn has ended.').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Add', exact: true }).isDisabled(), true);
    await screenshot(page, 'ended');
    const exit = await exitWithin(host, 30000);
    assert.deepEqual(exit, { code: 0, signal: null }, host.stderr);
  });
});

describe('the Plug-in Manager with Plugins.httpTLS', () => {
  const tls = require('node:tls');
  const https = require('node:https');
  let host, browser, context, page, work, status;

  before(async () => {
    work = tempDir('browser-tls');
    const profile = path.join(work, 'profile');
    status = await statusServer();
    host = startHost(['--plugins', examples, '--profile', profile, '--set', `KillSwitch.ServerAddress=${status.address_}`,
      '--set', 'Plugins.httpTLS=true', '--set', 'Plugins.httpLoopbackOnly=true']);
    ({ browser, context } = await openBrowser());
    page = await openPage(context, host);
  });

  after(async () => {
    if (browser) await browser.close();
    if (host) await host.stop();
    status.close();
    fs.rmSync(work, { recursive: true, force: true });
  });

  // The SHA-256 fingerprint of the certificate that the server at `port`
  // presents, as a client sees it before it sends anything.
  function servedFingerprint(port) {
    return new Promise((resolve, reject) => {
      const socket = tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false }, () => {
        const fingerprint = socket.getPeerCertificate().fingerprint256;
        socket.end();
        resolve(fingerprint);
      });
      socket.on('error', reject);
    });
  }

  it('shows the certificate fingerprint beside the pairing panel, and a client that checks it pairs over https', async () => {
    await page.getByRole('option', { name: /^HTTP Echo\b/ }).click();
    await page.getByRole('button', { name: 'Start Server', exact: true }).click();
    const line = page.locator('#certificates .certificate');
    await line.waitFor();
    const shown = await line.locator('code').textContent();
    assert.match(shown, /^[0-9A-F]{2}(:[0-9A-F]{2}){31}$/);
    assert.match(await line.textContent(), /^HTTP Echo: the server speaks https; its certificate's SHA-256 fingerprint is /);
    const address = await page.getByRole('textbox', { name: 'Address:' }).inputValue();
    const passphrase = await page.getByRole('textbox', { name: 'Passphrase:' }).inputValue();
    const port = Number(address.split(':').pop());
    assert.equal(await servedFingerprint(port), shown);
    await screenshot(page, 'pairing-tls');
    const paired = await new Promise((resolve, reject) => {
      const req = https.request({ host: '127.0.0.1', port, path: '/zephyn/pair', method: 'POST', rejectUnauthorized: false,
        headers: { 'X-Zephyn-Passphrase': passphrase } }, (res) => {
        let text = '';
        res.on('data', (d) => { text += d; });
        res.on('end', () => resolve({ status: res.statusCode, text }));
      });
      req.on('error', reject);
      req.end();
    });
    assert.equal(paired.status, 200);
    await page.locator('#root').getByText('Server is running...').waitFor();
    await page.getByRole('button', { name: 'Stop Server', exact: true }).click();
    await until(async () => (await page.locator('#certificates .certificate').count()) === 0, 5000, 'the line gone');
  });
});
