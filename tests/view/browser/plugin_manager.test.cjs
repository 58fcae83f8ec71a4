// The Plug-in Manager in a browser, used as a person would: the real
// dialog out of the built library on the reference host, rendered by the
// browser backend and driven in headless chromium: the journeys both
// engines run (plugin_manager_journeys.cjs), and here what chromium alone
// checks.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { statusServer, startHost, exitWithin, pressDone, openBrowser, openPage, screenshot, until, tempDir, copyTree,
  screenshotDir } = require('./harness.cjs');
const { generatePlugins, addLongFolder, seriousViolations, inPage } = require('./journeys.cjs');
const { engine } = require('./chromium.cjs');
const { request, openManager, runJourneys, onTheSamples, onManyPlugins, atAnySize, hostGone,
  examples } = require('./plugin_manager_journeys.cjs');

const focusedName = (page) => page.evaluate(inPage.focusedName);

// The command on the plug-ins that `fill(folder)` puts in a fresh folder,
// with its page open in a chromium of its own: the session with `browser`,
// `context`, `d` and `page`; `session.close()` ends it all.
async function openSession(name, fill) {
  const browser = await engine.launch();
  const { session, d } = await openManager(browser, name, fill);
  const stop = session.close;
  return Object.assign(session, { browser, context: browser.context, d, page: d.page, close: async () => {
    await browser.close();
    await stop();
  } });
}

describe('the Plug-in Manager in the browser', () => {
  let session, host, context, page;
  const ctx = {};

  before(async () => {
    session = await openSession('browser', (plugins) => copyTree(examples, plugins));
    Object.assign(ctx, { session, d: session.d });
    ({ host, context, page } = session);
  });

  after(() => session && session.close());

  const option = (name) => page.getByRole('option', { name: new RegExp('^' + name + '\\b') });
  const section = (title) => page.getByRole('button', { name: new RegExp('^' + title) });

  runJourneys(ctx, onTheSamples, {
    'disables and enables the selected plug-in, and the buttons swap': [
      ['ticks the reload checkbox on the plug-in itself', async () => {
        const box = page.getByRole('checkbox', { name: 'Reload plug-in on each export' });
        await box.check();
        await option('Broken.zpplugin').click();
        await option('Hello').click();
        await section('Plug-in Author Tools').waitFor();
        if ((await section('Plug-in Author Tools').getAttribute('aria-expanded')) === 'false') await section('Plug-in Author Tools').click();
        await until(async () => box.isChecked(), 5000, 'the stored choice');
      }],
    ],
    'adds a plug-in through the open panel once one is chosen, and removes it': [
      ['passes an accessibility audit with no serious violations', async () => {
        await page.locator('.dialog').screenshot({ path: path.join(screenshotDir, 'dialog.png') });
        for (const scheme of ['light', 'dark']) {
          await page.emulateMedia({ colorScheme: scheme });
          // The page works its colours out again when the scheme changes.
          await page.waitForFunction((s) => document.documentElement.dataset.scheme === s, scheme);
          assert.deepEqual(await seriousViolations(page), [], scheme);
        }
        await screenshot(page, 'dark');
        await page.emulateMedia({ colorScheme: 'light' });
      }],
      ['refuses requests without the token or with a foreign Host or Origin', async () => {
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
      }],
    ],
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
    try {
      await hostGone({ d: session.d, session });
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

describe('the Plug-in Manager with a thousand plug-ins', () => {
  const count = 1000;
  let session, page;
  const ctx = {};

  before(async () => {
    session = await openSession('many', (plugins) => generatePlugins(plugins, count));
    Object.assign(ctx, { session, d: session.d });
    ({ page } = session);
  });

  after(() => session && session.close());

  const list = () => page.getByRole('listbox', { name: 'Plug-ins' });
  const selected = () => list().locator('[role=option][aria-selected=true]');
  // The host's selection, as the Status section shows it.
  const shownPath = async () => (await page.locator('.section .text.truncate').first().textContent()).split('/').pop();

  runJourneys(ctx, onManyPlugins(count), {
    'shows a cut name in full on hover and while its row has the focus': [
      ['redraws only the row that changed when a plug-in is disabled', async () => {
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
      }],
      ['passes the accessibility audit', async () => {
        assert.deepEqual(await seriousViolations(page), []);
      }],
    ],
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
  let session, page, context;
  const ctx = {};

  before(async () => {
    // The samples, and enough plug-ins that the list must scroll.
    session = await openSession('sizes', (plugins) => addLongFolder(generatePlugins(copyTree(examples, plugins), 24)));
    Object.assign(ctx, { session, d: session.d });
    ({ page, context } = session);
  });

  after(() => session && session.close());

  runJourneys(ctx, atAnySize, {
    'works in a 360 px window by scrolling, never by cutting': [
      ['draws the selection and the focus in system colours under forced colours', async () => {
        await page.emulateMedia({ forcedColors: 'active' });
        await page.getByRole('listbox', { name: 'Plug-ins' }).focus();
        const colours = await page.evaluate(inPage.selectionColours);
        assert.equal(colours.row, colours.highlight);
        assert.notEqual(colours.outline, 'none');
        await screenshot(page, 'forced-colours');
        await page.emulateMedia({ forcedColors: 'none' });
      }],
      ['grows its rows with the browser text size, and stops the spinner for reduced motion', async () => {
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
      }],
    ],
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
