// The README's picture of the Plug-in Manager (docs/screenshot.png), taken
// from the current page: the sample plug-ins in chromium at 1280 × 800,
// Hello selected. `cmake --build --preset default --target readme_screenshot`
// runs it; the browser tests take their own pictures.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { startSession, openBrowser, openPage, pressDone, until, copyTree, sourceDir } = require('./harness.cjs');

async function main(out) {
  const session = await startSession('readme', (plugins) => copyTree(path.join(sourceDir, 'examples', 'plugins'), plugins));
  const { browser, context } = await openBrowser();
  try {
    const page = await openPage(context, session.host);
    await page.setViewportSize({ width: 1280, height: 800 });
    const hello = page.getByRole('option', { name: /^Hello\b/ });
    await hello.click();
    await until(async () => (await hello.getAttribute('aria-selected')) === 'true', 5000, 'Hello selected');
    await page.getByRole('region', { name: 'Status' }).waitFor();
    await page.locator('.dialog').screenshot({ path: out });
    await pressDone(page, session.host);
  } finally {
    await browser.close();
    await session.close();
  }
}

const out = process.argv[2] || path.join(sourceDir, 'docs', 'screenshot.png');
fs.mkdirSync(path.dirname(out), { recursive: true });
main(out).then(() => console.log(`wrote ${out}`), (e) => { console.error(e); process.exit(1); });
