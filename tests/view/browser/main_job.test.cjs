// The main job, `zephyn plugin-manager --plugins examples/plugins` as
// tools/run starts it, with no option added: its first screen holds no
// alert, and each sample shows its feature on the default platform.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startMainJob, openBrowser, openPage, screenshot, until, sourceDir, tempDir } = require('./harness.cjs');

describe('the main job in the browser', () => {
  let host, browser, context, page;

  before(async () => {
    host = startMainJob();
    ({ browser, context } = await openBrowser());
    // Tabs the page opens get a stand-in for any address off loopback.
    await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) =>
      route.fulfill({ status: 200, contentType: 'text/html', body: '<title>stand-in</title>' }));
    page = await openPage(context, host);
  });

  after(async () => {
    if (browser) await browser.close();
    if (host) await host.stop();
  });

  const option = (name) => page.getByRole('option', { name: new RegExp('^' + name + '\\b') });

  it('opens with no alert once the Command Line sample has run its command line', async () => {
    // Wine's first start in a new prefix takes seconds; the sample's second
    // task logs when the first has ended, whether the command ran or not.
    await until(() => /CommandLine: the main thread had \d+ turns/.test(host.stderr), 120000, 'the sample\'s tasks');
    assert.match(host.stderr, /CommandLine: 'ver' exited with 0/);
    assert.match(host.stderr, /CommandLine: output: \s*Microsoft Windows [\d.]+/);
    // The first screen of output says nothing of an error, and nothing of
    // Wine's own; the status service out of reach is one warning.
    assert.doesNotMatch(host.stderr, / error /);
    assert.doesNotMatch(host.stderr, /wine: /);
    assert.equal(host.stderr.match(/ warning ZpHttp: could not reach the plug-in status service \(.*\); plug-ins keep their last known state\n/g).length, 1);
    // The state the page is sent holds no error dialog, and the page shows none.
    const state = await page.evaluate(async () => (await fetch('/api/state' + location.search)).json());
    assert.deepEqual(state.errors, []);
    assert.deepEqual(state.questions, []);
    await until(async () => (await page.locator('[role=alertdialog], dialog[open]').count()) === 0, 2000, 'no dialog');
    assert.equal(await page.getByRole('alert').filter({ hasText: /\S/ }).count(), 0);
    await screenshot(page, 'main-job');
  });

  it('lists every sample with the status its manifest earns', async () => {
    const rows = (await page.getByRole('option').allInnerTexts()).map((t) => t.split('\n'));
    const running = 'Installed and running';
    assert.deepEqual(rows.map((r) => r[0]), ['Command Line', 'Hello', 'HTTP Echo', 'Incompatible', 'Info Provider',
      'Tethered Capture', 'Warnings', 'Broken.zpplugin']);
    for (const name of ['Command Line', 'Hello', 'HTTP Echo', 'Info Provider', 'Tethered Capture']) {
      assert.equal(rows.find((r) => r[0] === name)[1], running, name);
    }
    await option('Command Line').click();
    await until(async () => (await page.getByText('No diagnostic messages').count()) > 0, 5000, 'its author tools');
    // The info provider's sections, above and below the dialog's own.
    await option('Info Provider').click();
    await page.getByText('Hello from com.zephyn.examples.infoprovider').waitFor();
    await page.getByText('A sample plug-in for the Zephyn SDK.').waitFor();
  });

  // Opens the tab that `click` makes the page open, and checks that it
  // went to `address` with no way back to the page, and that it was logged.
  async function opensTab(click, address) {
    const [tab] = await Promise.all([context.waitForEvent('page'), click()]);
    await tab.waitForLoadState();
    assert.equal(tab.url(), address);
    assert.equal(await tab.evaluate(() => window.opener), null);
    await tab.close();
    await until(() => host.stderr.includes(`VoWorkspace: openUrlInBrowser: the page opens ${address} in a new tab`),
      5000, 'the log line');
    assert.match(await page.getByRole('status').innerText(), new RegExp(`Opened ${address} in a new tab`));
  }

  it('opens the Web Site of a plug-in in a new tab', async () => {
    await option('Hello').click();
    await opensTab(() => page.getByRole('link', { name: 'https://example.com/hello' }).click(), 'https://example.com/hello');
  });

  it('opens the add-ons page in a new tab', async () => {
    await opensTab(() => page.getByRole('button', { name: 'Tavix Add-ons...' }).click(),
      'https://www.tavix.com/go/zephyn_exchange');
  });

  it('shows the folder in the page when no desktop launcher can', async () => {
    await option('Hello').click();
    await page.getByRole('button', { name: 'Show in Explorer' }).click();
    const folder = path.join(sourceDir, 'examples', 'plugins');
    await until(async () => (await page.getByRole('status').innerText()) === `The folder is ${folder}`, 5000, 'the path');
    assert.ok(host.stderr.includes(`VoWorkspace: showFileInOSShellApp: no desktop launcher; the page shows ${folder}`));
  });
});

describe('the main job on a host without Wine', () => {
  let host, browser, page;

  before(async () => {
    // The main job as a person starts it, on a machine where no wine is on
    // PATH (the host itself needs nothing from PATH).
    host = startMainJob({ env: { PATH: tempDir('path-without-wine') } });
    let context;
    ({ browser, context } = await openBrowser());
    page = await openPage(context, host);
  });

  after(async () => {
    if (browser) await browser.close();
    if (host) await host.stop();
  });

  it('opens with no alert, the Command Line sample saying that no Windows command interpreter is present', async () => {
    await until(() => /CommandLine: the main thread had \d+ turns/.test(host.stderr), 30000, 'the sample\'s tasks');
    assert.match(host.stderr, /CommandLine: no Windows command interpreter is present on this host, so 'ver' did not run: VoWorkspace\.shellExecute: cannot run 'cmd': Windows command lines run through Wine on this host, and 'wine' was not found/);
    assert.doesNotMatch(host.stderr, / error /);
    const state = await page.evaluate(async () => (await fetch('/api/state' + location.search)).json());
    assert.deepEqual(state.errors, []);
    await until(async () => (await page.locator('[role=alertdialog], dialog[open]').count()) === 0, 2000, 'no dialog');
    assert.equal(await page.getByRole('alert').filter({ hasText: /\S/ }).count(), 0);
    await screenshot(page, 'main-job-without-wine');
    const row = page.getByRole('option', { name: /^Command Line\b/ });
    assert.match(await row.innerText(), /Installed and running/);
    await row.click();
    await until(async () => (await page.getByText('No diagnostic messages').count()) > 0, 5000, 'no diagnostics');
  });
});
