// The Plug-in Manager's main journeys in Debian's Firefox ESR, driven
// through WebDriver BiDi by puppeteer-core, so that nothing works in one
// engine only. (Playwright's own BiDi driver needs emulation commands that
// this Firefox does not have.) Rows, buttons and sections are found by
// their roles and visible texts, as in the chromium suite.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const puppeteer = require('puppeteer-core');
const { startHost, until, tempDir, copyTree, sourceDir, screenshotDir } = require('./harness.cjs');

const examples = path.join(sourceDir, 'examples', 'plugins');

// firefox-esr as Debian installs it, found on PATH.
function findFirefox() {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, 'firefox-esr');
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {}
  }
  throw new Error('firefox-esr is not on PATH (tools/setup installs it)');
}

describe('the Plug-in Manager in Firefox', () => {
  let host, browser, page, work;
  const problems = [];

  before(async () => {
    work = tempDir('firefox');
    const plugins = copyTree(examples, path.join(work, 'plugins'));
    const profile = path.join(work, 'profile');
    fs.mkdirSync(profile);
    host = startHost(['--plugins', plugins, '--profile', profile]);
    browser = await puppeteer.launch({ browser: 'firefox', executablePath: findFirefox(), headless: true });
    page = await browser.newPage();
    await page.setViewport({ width: 1040, height: 760 });
    page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
    page.on('pageerror', (e) => problems.push(String(e)));
    await page.goto(await host.address);
    await page.waitForSelector('[role="listbox"] [role="option"]');
  });

  after(async () => {
    if (browser) await browser.close();
    if (host) await host.stop();
    fs.rmSync(work, { recursive: true, force: true });
  });

  // The rows' lines of text, in order.
  const rows = () => page.$$eval('[role="option"]', (els) => els.map((e) => e.innerText.split('\n').filter(Boolean)));

  // The element of `role` whose accessible text (label or text) starts
  // with `name` (a row: whose first line is `name`).
  async function find(role, name) {
    const handle = await page.evaluateHandle((r, n) => {
      const all = [...document.querySelectorAll(r === 'button' ? 'button, [role="button"]' : `[role="${r}"]`)];
      return all.find((e) => {
        const text = (e.getAttribute('aria-label') || e.innerText || '').trim();
        return r === 'option' ? text.split('\n')[0] === n : text === n || text.startsWith(n + '\n') || text.startsWith(n);
      }) || null;
    }, role, name);
    const element = handle.asElement();
    if (!element) throw new Error(`no ${role} named ${name}`);
    return element;
  }

  const attribute = async (role, name, attr) => (await find(role, name)).evaluate((e, a) => e.getAttribute(a), attr);
  const text = async (role, name) => (await find(role, name)).evaluate((e) => e.innerText);
  const disabled = async (name) => (await find('button', name)).evaluate((e) => e.disabled);
  const selected = (name) => async () => (await attribute('option', name, 'aria-selected')) === 'true';

  it('lists the example plug-ins by name with their short status', async () => {
    const shown = await rows();
    assert.deepEqual(shown.slice(0, 3), [['Command Line', 'Installed and running'], ['Hello', 'Installed and running'],
      ['HTTP Echo', 'Installed and running']]);
    assert.deepEqual(shown[shown.length - 1], ['Broken.zpplugin', 'Installed but not working']);
  });

  it('selects a plug-in by click and by keyboard and shows its sections', async () => {
    await (await find('option', 'Hello')).click();
    await until(selected('Hello'), 5000, 'Hello selected');
    await page.keyboard.press('ArrowDown');
    await until(selected('HTTP Echo'), 5000, 'HTTP Echo selected');
    await page.keyboard.press('ArrowUp');
    await until(selected('Hello'), 5000, 'Hello selected again');
    assert.equal(await attribute('button', 'Status', 'aria-expanded'), 'true');
    assert.equal(await attribute('button', 'Plug-in Author Tools', 'aria-expanded'), 'false');
    fs.mkdirSync(screenshotDir, { recursive: true });
    await page.screenshot({ path: path.join(screenshotDir, 'firefox-sections.png') });
  });

  it('disables and enables the selected plug-in, and the buttons swap', async () => {
    assert.equal(await disabled('Enable'), true);
    await (await find('button', 'Disable')).click();
    await until(async () => /Disabled/.test(await text('option', 'Hello')), 5000, 'Hello disabled');
    assert.match(await text('button', 'Status'), /Plug-in is disabled/);
    assert.equal(await disabled('Disable'), true);
    await (await find('button', 'Enable')).click();
    await until(async () => /Installed and running/.test(await text('option', 'Hello')), 5000, 'Hello enabled');
  });

  it('keeps the selection and the state across a reload', async () => {
    await page.reload();
    await page.waitForSelector('[role="listbox"] [role="option"]');
    await until(selected('Hello'), 5000, 'Hello still selected');
    assert.match(await text('button', 'Status'), /Plug-in is enabled/);
  });

  it('ends the command with status 0 when Done is pressed, with no error in the console', async () => {
    await (await find('button', 'Done')).click();
    const exit = await Promise.race([host.exited, new Promise((r) => setTimeout(() => r('still running'), 30000))]);
    assert.deepEqual(exit, { code: 0, signal: null }, host.stderr);
    assert.deepEqual(problems, []);
  });
});
