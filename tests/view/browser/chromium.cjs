// The journeys' driver (see driver.cjs) over Playwright in Debian's
// chromium: elements are Playwright locators, found by role and accessible
// name as getByRole finds them, so that each use finds its element anew.
'use strict';

const { openBrowser, openPage, screenshot } = require('./harness.cjs');

const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// A row is named by its first line (its name, a word end after it), a
// section's heading button by the start of its name.
function nameMatcher(role, name, first) {
  if (name instanceof RegExp) return { name };
  if (!first) return { name, exact: true };
  return { name: new RegExp('^' + escaped(name) + (role === 'option' ? '\\b' : '')) };
}

// The driver of `page`; its `problems` are the page's console errors but
// chromium's own lines for requests that failed (a host that has ended).
function driverOf(page) {
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error' && !/^Failed to load resource/.test(m.text())) problems.push(m.text());
  });
  const locate = (role, name, { within = null, first = role === 'option' } = {}) =>
    (within || page).getByRole(role, name === undefined ? {} : nameMatcher(role, name, first));
  const d = {
    engine: 'chromium',
    page,
    problems,
    get: async (role, name, options) => {
      const found = locate(role, name, options);
      await found.waitFor({ timeout: 5000 });
      return found;
    },
    all: async (role, name, options) => locate(role, name, options).all(),
    count: (role, name, options) => locate(role, name, options).count(),
    gone: (role, name, options) => locate(role, name, options).waitFor({ state: 'detached', timeout: 5000 }),
    click: (target, name, options) => (typeof target === 'string' ? locate(target, name, options) : target).click(),
    press: (key) => page.keyboard.press(key),
    type: (text) => page.keyboard.type(text),
    fill: (el, text) => el.fill(text),
    text: (el) => el.innerText(),
    attribute: (el, name) => el.getAttribute(name),
    disabled: (el) => el.isDisabled(),
    focus: (el) => el.focus(),
    hover: (el) => el.hover(),
    scrollTo: (el) => el.scrollIntoViewIfNeeded(),
    on: (el, fn, arg) => el.evaluate(fn, arg),
    box: (el) => el.evaluate((e) => { const { x, y, width, height } = e.getBoundingClientRect(); return { x, y, width, height }; }),
    evaluate: (fn, ...args) => page.evaluate(fn, ...args),
    css: async (selector, { ms = 5000 } = {}) => {
      const found = page.locator(selector).first();
      await found.waitFor({ state: 'attached', timeout: ms });
      return found;
    },
    shows: (text, { within = null, exact = false, ms = 5000 } = {}) =>
      (within || page).getByText(text, { exact }).waitFor({ timeout: ms }),
    textCount: (text, { within = null, exact = false } = {}) => (within || page).getByText(text, { exact }).count(),
    screenshot: (name) => screenshot(page, name),
    setViewport: (width, height) => page.setViewportSize({ width, height }),
    reload: async () => {
      await page.reload();
      await page.getByRole('listbox').waitFor();
    },
    close: () => page.close(),
  };
  return Object.assign(d, {
    option: (name, o) => d.get('option', name, o),
    button: (name, o) => d.get('button', name, o),
    section: (title) => d.get('button', title, { first: true }),
  });
}

// A chromium of its own: `open(host)` gives the driver of a new page on
// the host's page, once its list shows (an error in the page fails the
// test).
async function launch(options) {
  const { browser, context } = await openBrowser(options);
  return { browser, context, open: async (host) => driverOf(await openPage(context, host)), close: () => browser.close() };
}

module.exports = { engine: { name: 'chromium', launch }, driverOf };
