// The page's own notes, marks and layout in Debian's Firefox ESR: the
// journeys that the chromium suite runs too (page_notes.cjs), on the notes'
// session, every window size first.
'use strict';

const { describe, it, before, after } = require('node:test');
const path = require('node:path');
const { sourceDir } = require('./harness.cjs');
const { engine } = require('./firefox.cjs');
const { openNotes, fitsEveryWindow, keepsInformed } = require('./page_notes.cjs');

const examples = path.join(sourceDir, 'examples', 'plugins');

describe('the page\'s notes in Firefox', () => {
  let browser;
  const ctx = {};

  before(async () => {
    browser = await engine.launch();
    Object.assign(ctx, await openNotes(browser, 'firefox-notes', examples));
  });

  after(async () => {
    if (browser) await browser.close();
    if (ctx.session) await ctx.session.close();
  });

  fitsEveryWindow(ctx);
  for (const [title, run] of keepsInformed) it(title, () => run(ctx));
});
