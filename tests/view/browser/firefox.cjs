// Debian's Firefox ESR driven through WebDriver BiDi by puppeteer-core
// (Playwright's own BiDi driver needs emulation commands that this Firefox
// does not have), and elements found by role and accessible name, as
// Playwright's getByRole finds them in the chromium suite; and the
// journeys' driver (driver.cjs) over them, whose elements are puppeteer's
// handles.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const puppeteer = require('puppeteer-core');
const { until, screenshotDir } = require('./harness.cjs');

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

// A headless Firefox with `prefs` (a person's settings: text size, reduced
// motion, colours), and a page of 1040 × 760 that keeps its console errors
// in `page.problems`.
async function openFirefox(prefs = {}) {
  const browser = await puppeteer.launch({ browser: 'firefox', executablePath: findFirefox(), headless: true,
    extraPrefsFirefox: prefs });
  const page = await newPage(browser);
  return { browser, page };
}

async function newPage(browser) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1040, height: 760 });
  page.problems = [];
  page.on('console', (m) => { if (m.type() === 'error') page.problems.push(m.text()); });
  page.on('pageerror', (e) => page.problems.push(String(e)));
  return page;
}

async function screenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, `firefox-${name}.png`) });
}

// In the page: the shown elements of `role` in `scope` whose accessible
// name is `name` (`first`: whose first line is, as for a row or a
// section).
function findByRole(scope, role, name, first) {
  const implicit = {
    button: 'button', textbox: 'input[type=text], input:not([type]), textarea', searchbox: 'input[type=search]',
    checkbox: 'input[type=checkbox]', radio: 'input[type=radio]', dialog: 'dialog:not([role])', link: 'a[href]',
    region: 'section[aria-label], section[aria-labelledby]', list: 'ol, ul', listitem: 'li',
    columnheader: 'thead th', rowheader: 'tbody th',
  };
  const selector = `[role="${role}"]` + (implicit[role] ? `, ${implicit[role]}` : '');
  const nameOf = (e) => {
    const by = e.getAttribute('aria-labelledby');
    if (by) return by.split(/\s+/).map((id) => (document.getElementById(id) || {}).textContent || '').join(' ').trim();
    if (e.getAttribute('aria-label')) return e.getAttribute('aria-label').trim();
    if (e.labels && e.labels.length) return [...e.labels].map((l) => l.textContent).join(' ').trim();
    return (e.innerText || e.textContent || '').trim();
  };
  return [...(scope || document).querySelectorAll(selector)].filter((e) => {
    if (e.getClientRects().length === 0) return false;
    if (name === undefined || name === null) return true;
    const text = nameOf(e);
    if (typeof name === 'object') return new RegExp(name.source, name.flags).test(text);
    return first ? text.split('\n')[0] === name : text === name;
  });
}

// Finders on `page`: each waits up to 5 s for its element.
function roles(page) {
  async function all(role, name, { within = null, first = role === 'option' } = {}) {
    const asked = name instanceof RegExp ? { source: name.source, flags: name.flags } : name;
    const list = await page.evaluateHandle(findByRole, within, role, asked === undefined ? null : asked, first);
    const props = await list.getProperties();
    await list.dispose();
    return [...props.values()].map((h) => h.asElement()).filter(Boolean);
  }
  async function get(role, name, options = {}) {
    let found = [];
    await until(async () => (found = await all(role, name, options)).length > 0, 5000,
      `the ${role} “${name}”`);
    return found[0];
  }
  // Clicks the element as `get` finds it, finding it again when a redraw
  // replaced it between the finding and the click.
  async function click(role, name, options = {}) {
    for (let tries = 1; ; tries++) {
      try {
        return await (await get(role, name, options)).click();
      } catch (e) {
        if (tries === 5 || !/detached/i.test(e.message)) throw e;
      }
    }
  }
  const count = async (role, name, options) => (await all(role, name, options)).length;
  const gone = (role, name, options) => until(async () => (await count(role, name, options)) === 0, 5000,
    `the ${role} “${name}” to go`);
  return { all, get, click, count, gone, button: (name, o) => get('button', name, o), option: (name, o) => get('option', name, o),
    section: (title) => get('button', title, { first: true }) };
}

// In the page: the elements in `scope` whose text (spaces folded) is
// `text` (`exact`), holds it in any case, or matches it (a pattern as {
// source, flags }); `shown`: only those drawn.
function findByText(scope, text, exact, shown) {
  const norm = (s) => s.replace(/\s+/g, ' ').trim();
  const test = typeof text === 'object' ? ((t) => new RegExp(text.source, text.flags).test(t))
    : exact ? ((t) => t === text) : ((t) => t.toLowerCase().includes(text.toLowerCase()));
  const root = scope || document.body;
  return [root, ...root.querySelectorAll('*')].filter((e) =>
    test(norm(e.textContent)) && ![...e.children].some((c) => test(norm(c.textContent))) &&
    (!shown || e.getClientRects().length > 0)).length;
}

// Reads from an element: its attribute, text, state.
const attribute = (el, name) => el.evaluate((e, n) => e.getAttribute(n), name);
const textOf = (el) => el.evaluate((e) => e.innerText);
const isDisabled = (el) => el.evaluate((e) => e.disabled);

// Types `text` into a text field in place of what it holds.
async function fill(field, text) {
  await field.evaluate((e) => { e.focus(); e.select(); });
  await field.type(text);
}

const pattern = (text) => (text instanceof RegExp ? { source: text.source, flags: text.flags } : text);

// The driver of `page` (a page of newPage).
function driverOf(page) {
  const find = roles(page);
  const d = {
    engine: 'firefox',
    page,
    problems: page.problems,
    get: find.get,
    all: find.all,
    count: find.count,
    gone: find.gone,
    option: find.option,
    button: find.button,
    section: find.section,
    click: (target, name, options) => (typeof target === 'string' ? find.click(target, name, options) : target.click()),
    press: (key) => page.keyboard.press(key),
    type: (text) => page.keyboard.type(text),
    fill,
    text: textOf,
    attribute,
    disabled: isDisabled,
    focus: (el) => el.focus(),
    hover: (el) => el.hover(),
    scrollTo: (el) => el.evaluate((e) => e.scrollIntoView({ block: 'nearest', inline: 'nearest' })),
    on: (el, fn, arg) => el.evaluate(fn, arg),
    box: (el) => el.evaluate((e) => { const { x, y, width, height } = e.getBoundingClientRect(); return { x, y, width, height }; }),
    evaluate: (fn, ...args) => page.evaluate(fn, ...args),
    css: (selector, { ms = 5000 } = {}) => page.waitForSelector(selector, { timeout: ms }),
    shows: (text, { within = null, exact = false, ms = 5000 } = {}) => until(async () =>
      (await page.evaluate(findByText, within, pattern(text), exact, true)) > 0, ms, `the text “${text}”`),
    textCount: (text, { within = null, exact = false } = {}) => page.evaluate(findByText, within, pattern(text), exact, false),
    screenshot: (name) => screenshot(page, name),
    setViewport: (width, height) => page.setViewport({ width, height }),
    reload: async () => {
      await page.reload();
      await page.waitForSelector('[role="listbox"] [role="option"]');
    },
    close: () => page.close(),
  };
  return d;
}

// A Firefox of its own with `prefs`: `open(host)` gives the driver of a
// new page on the host's page, once its list shows.
async function launch(prefs = {}) {
  const browser = await puppeteer.launch({ browser: 'firefox', executablePath: findFirefox(), headless: true,
    extraPrefsFirefox: prefs });
  return {
    browser,
    open: async (host) => {
      const page = await newPage(browser);
      await page.goto(await host.address);
      await page.waitForSelector('[role="listbox"] [role="option"]');
      return driverOf(page);
    },
    close: () => browser.close(),
  };
}

module.exports = { engine: { name: 'firefox', launch }, driverOf, openFirefox, screenshot, roles, attribute, textOf, isDisabled, fill };
