// The Plug-in Manager's journeys in Debian's Firefox ESR, so that nothing
// works in one engine only: the journeys that the chromium suite runs too
// (plugin_manager_journeys.cjs: keyboard, focus and its ring, the lazy
// list, the filter, pairing, the panels, the ended and the lost host, a
// narrow window, the accessibility audit), and here questions and the
// state across a reload, the list's scroll bar, and a person's settings as
// Firefox preferences (text size, reduced motion, forced colours, dark).
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { until, copyTree } = require('./harness.cjs');
const { generatePlugins, addLongFolder, inPage, seriousViolations } = require('./journeys.cjs');
const { engine, openFirefox, screenshot } = require('./firefox.cjs');
const { selected } = require('./driver.cjs');
const { openManager, runJourneys, onTheSamples, onManyPlugins, atAnySize, hostGone, examples,
  focusedName } = require('./plugin_manager_journeys.cjs');

// A session of `openManager` in a Firefox of its own, as ctx: { session,
// d, browser }; close(ctx) ends it all.
async function openSession(name, fill, options) {
  const browser = await engine.launch();
  return { browser, ...(await openManager(browser, `firefox-${name}`, fill, options)) };
}
async function close(ctx) {
  if (ctx.browser) await ctx.browser.close();
  if (ctx.session) await ctx.session.close();
}

describe('the Plug-in Manager in Firefox', () => {
  const ctx = {};

  before(async () => Object.assign(ctx, await openSession('main', (plugins) => copyTree(examples, plugins))));
  after(() => close(ctx));

  runJourneys(ctx, onTheSamples, {
    'disables and enables the selected plug-in, and the buttons swap': [
      ['keeps the selection and the state across a reload', async ({ d }) => {
        await d.reload();
        await selected(d, 'Hello');
        assert.match(await d.text(await d.section('Status')), /Plug-in is enabled/);
      }],
    ],
    'adds a plug-in through the open panel once one is chosen, and removes it': [
      ['tells in the page that a folder was refused, and OK gives the focus back', async ({ d, session }) => {
        // A second copy of Hello: the same identifier, so the loader refuses it.
        const twin = copyTree(path.join(examples, 'Hello.zpplugin'), path.join(session.work, 'twins', 'Twin.zpplugin'));
        await d.click('button', 'Add');
        const panel = await d.page.waitForSelector('dialog[open]');
        await d.fill(await d.get('textbox', 'Folder', { within: panel }), path.dirname(twin));
        await d.press('Enter');
        await d.click('option', 'Twin.zpplugin', { within: panel });
        await d.click('button', 'Add Plug-in', { within: panel });
        const message = await d.get('dialog', 'An error occurred while attempting to load this plug-in.');
        await d.screenshot('refused');
        await d.click('button', 'OK', { within: message });
        await until(async () => (await d.page.$('dialog[open]')) === null, 5000, 'the message closed');
        await until(async () => (await focusedName(d)) === 'Add', 5000, 'the focus back on Add');
      }],
    ],
  });
});

describe('the Plug-in Manager with a thousand plug-ins in Firefox', () => {
  const count = 1000;
  const ctx = {};

  before(async () => Object.assign(ctx, await openSession('many', (plugins) => generatePlugins(plugins, count))));
  after(() => close(ctx));

  runJourneys(ctx, onManyPlugins(count));
});

describe('the Plug-in Manager in Firefox at any size', () => {
  const ctx = {};

  before(async () => Object.assign(ctx, await openSession('sizes',
    // The samples, enough plug-ins that the list must scroll, and a long path.
    (plugins) => addLongFolder(generatePlugins(copyTree(examples, plugins), 24)))));
  after(() => close(ctx));

  // A second window on the same dialog, with a person's settings `prefs`;
  // `use(page)` acts in it.
  async function inWindow(prefs, use, ready = '[role="listbox"] [role="option"]') {
    const { browser, page } = await openFirefox(prefs);
    try {
      await page.goto(await ctx.session.host.address);
      await page.waitForSelector(ready);
      await use(page);
      assert.deepEqual(page.problems, []);
    } finally {
      await browser.close();
    }
  }

  runJourneys(ctx, atAnySize, {
    'keeps one dialog size across selections, with the list scrolling inside it': [
      ['opens with the selected row in sight, however far down the list', async () => {
        // In a new window: a reload would keep the scroll position anyway.
        const { browser, page: other } = await openFirefox();
        try {
          await other.goto(await ctx.session.host.address);
          await other.waitForSelector('[role="listbox"] [role="option"][aria-selected="true"]');
          await until(() => other.$eval('.table-scroller', (s) => {
            const view = s.getBoundingClientRect();
            const row = s.querySelector('[role=option][aria-selected=true]').getBoundingClientRect();
            return row.top >= view.top - 0.5 && row.bottom <= view.bottom + 0.5;
          }), 5000, 'Zebra Tools in sight');
          assert.match(await other.$eval('[role=option][aria-selected=true]', (e) => e.innerText), /^Zebra Tools/);
        } finally {
          await browser.close();
        }
      }],
    ],
    'lets a cut text take the focus, which shows it in full': [
      ["fits the rows beside the list's scroll bar, with no sideways scrolling", async ({ d }) => {
        // Firefox draws classic scroll bars, which take room from the rows.
        const fit = await d.page.$eval('.table-scroller', (s) => {
          const style = getComputedStyle(s);
          const borders = (a, b) => parseFloat(style[a]) + parseFloat(style[b]);
          const right = s.getBoundingClientRect().left + s.clientLeft + s.clientWidth;
          return { vertical: s.offsetWidth - s.clientWidth - borders('borderLeftWidth', 'borderRightWidth') > 0,
            sideways: s.offsetHeight - s.clientHeight - borders('borderTopWidth', 'borderBottomWidth'),
            cut: [...s.querySelectorAll('.drawn-text')].filter((t) => t.getBoundingClientRect().right > right + 0.5).length };
        });
        assert.deepEqual(fit, { vertical: true, sideways: 0, cut: 0 });
      }],
    ],
    'works in a 360 px window by scrolling, never by cutting': [
      ['grows its rows with the browser text size doubled, and stops the spinner for reduced motion', async ({ d }) => {
        const rowHeight = (p) => p.$eval('[role=option]', (el) => el.getBoundingClientRect().height);
        const normal = await rowHeight(d.page);
        assert.notEqual(await d.evaluate(inPage.spinnerAnimation), 'none');
        await inWindow({ 'font.size.variable.x-western': 32, 'font.size.monospace.x-western': 26, 'ui.prefersReducedMotion': 1 },
          async (big) => {
            assert.ok((await rowHeight(big)) > normal * 1.8, `rows of ${await rowHeight(big)} px against ${normal} px`);
            await big.$eval('.table-scroller', (s) => { s.scrollTop = 0; });
            await big.waitForSelector('[role=option][aria-posinset="1"]');
            assert.equal(await big.evaluate(inPage.cutTextsOfFirstRow), 0, 'no text of the row is cut');
            assert.equal(await big.evaluate(inPage.spinnerAnimation), 'none');
            await screenshot(big, 'text-doubled');
          });
      }],
      ['draws the selection and the focus in system colours under forced colours', async () => {
        // Firefox's "Override the colours: always", which forced-colors follows.
        await inWindow({ 'browser.display.document_color_use': 2 }, async (high) => {
          assert.equal(await high.evaluate(() => matchMedia('(forced-colors: active)').matches), true);
          await high.focus('[role="listbox"]');
          const colours = await high.evaluate(inPage.selectionColours);
          assert.equal(colours.row, colours.highlight);
          assert.notEqual(colours.outline, 'none');
          await screenshot(high, 'forced-colours');
        }, '[role="listbox"] [role="option"][aria-selected="true"]');
      }],
      ['works its colours out for the dark scheme and passes the accessibility audit there', async () => {
        await inWindow({ 'ui.systemUsesDarkTheme': 1 }, async (dark) => {
          await until(() => dark.evaluate(() => document.documentElement.dataset.scheme === 'dark'), 5000, 'the dark scheme');
          assert.deepEqual(await seriousViolations(dark), []);
          await screenshot(dark, 'dark');
        });
      }],
    ],
  });
});

describe('questions and a lost host in Firefox', () => {
  it('keeps a message shown across a reload until it is answered, and not after', async () => {
    const answers = { tether: { timestamp: '1', locale: 'en_us', status: 'kill', message_title: 'Tethered Capture is switched off',
      message_body: 'Please update Tethered Capture to use it again.' } };
    const ctx = await openSession('question', (plugins) => copyTree(examples, plugins), { answers });
    try {
      const { d } = ctx;
      const title = 'Tethered Capture is switched off';
      await until(async () => /Disabled/.test(await d.text(await d.option('Tethered Capture'))), 10000, 'the plug-in disabled');
      await d.click('option', 'Tethered Capture');
      await d.click('button', 'Enable');
      await d.get('dialog', title);
      await d.page.reload();
      const message = await d.get('dialog', title);
      assert.match(await d.text(message), /Please update Tethered Capture to use it again\./);
      await d.screenshot('message');
      await d.focus(await d.button('OK', { within: message }));
      await d.press('Enter');
      await d.gone('dialog', title);
      await d.reload();
      await d.option('Tethered Capture');
      assert.equal(await d.count('dialog', title), 0, 'answered before the reload');
      assert.deepEqual(d.problems, []);
    } finally {
      await close(ctx);
    }
  });

  it('says that the dialog has ended and disables its controls once it cannot reconnect', async () => {
    const ctx = await openSession('gone', (plugins) => copyTree(examples, plugins));
    try {
      await hostGone(ctx);
    } finally {
      await close(ctx);
    }
  });
});
