// The Plug-in Manager page at 10 and 10 000 plug-ins, as a person uses it
// in headless chromium: the page's load until its first rows show, click a
// row until its sections show, Disable until
// the row's light and the synopsis change (and Enable back), a section's
// disclosure until it shows collapsed (a change that leaves the list
// alone; and expanded back), the bytes the
// page's event stream received per change, and the host's memory with the
// page against a host that only loaded the plug-ins (`zephyn run`). The
// list draws only the rows in sight, so each round finds its plug-in
// through the page's Filter box, as a person would.
// Run with: node bench/pluginmanager/page_bench.cjs [build folder] [rounds]
// (after `cmake --build --preset default`; the build folder is build/ by
// default). Medians of `rounds` (5), printed against the goals; times are
// the page's milliseconds from the click's event to the change seen in the
// page, polled at every frame; memory is the host's resident size after the
// rounds.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const source = path.resolve(__dirname, '../..');
const browserTests = path.join(source, 'tests/view/browser');

const SIZES = [10, 10000];
const GOALS = { firstRows: 500, click: 100, disable: 50, collapse: 50, bytes: 16 * 1024, memory: 1.5, memorySmall: 2 };

const build = path.resolve(process.argv[2] || path.join(source, 'build'));
const rounds = Number(process.argv[3] || 5);
process.env.ZEPHYN_EXE = process.env.ZEPHYN_EXE || path.join(build, 'host/zephyn');
process.env.ZEPHYN_SDK = process.env.ZEPHYN_SDK || findLibrary(build);
// The harness reads the host's place as it loads.
const { startHost, openBrowser, tempDir } = require(path.join(browserTests, 'harness.cjs'));

function findLibrary(dir) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && entry.name === 'ZephynSDK.dll') return path.join(entry.parentPath || entry.path, entry.name);
  }
  throw new Error(`no ZephynSDK.dll under ${dir}`);
}

function writePlugins(dir, count) {
  for (let serial = 1; serial <= count; serial++) {
    const id = String(serial).padStart(5, '0');
    const folder = path.join(dir, `P${id}.zpplugin`);
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, 'Info.lua'), `return {\n  ZpPluginIdentifier = "com.example.bench.p${id}",\n`
      + `  ZpPluginName = "Bench plug-in ${id}",\n  ZpSdkVersion = 7.0,\n  VERSION = { major = 1 },\n}\n`);
  }
}

// The resident size of a host that has loaded the plug-ins and shows nothing.
function loaderAloneMB(work, plugins) {
  const script = path.join(work, 'loader.lua');
  fs.writeFileSync(script, 'for _ in import("VoSdkPluginLoader").allPlugins() do end\ncollectgarbage("collect")\n'
    + 'io.write(io.open("/proc/self/status"):read("*a"):match("VmRSS:%s*(%d+)"), "\\n")\n');
  const run = spawnSync(process.env.ZEPHYN_EXE, ['run', '--sdk', process.env.ZEPHYN_SDK, '--set', 'Logging.level=none',
    '--plugins', plugins, '--profile', path.join(work, 'profile'), script], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`the loader alone failed: ${run.stderr}`);
  return Number(run.stdout.trim()) / 1024;
}

function residentMB(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s*(\d+)/);
  return Number(m[1]) / 1024;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function measure(size) {
  const work = tempDir('page-bench');
  const plugins = path.join(work, 'plugins');
  writePlugins(plugins, size);
  fs.mkdirSync(path.join(work, 'profile'));
  const before = loaderAloneMB(work, plugins);
  const host = startHost(['--plugins', plugins, '--profile', path.join(work, 'profile')], { timeoutMs: 300000 });
  const address = await host.address;
  const { browser, context } = await openBrowser();
  try {
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    let streamBytes = 0;
    cdp.on('Network.eventSourceMessageReceived', (e) => { streamBytes += Buffer.byteLength(e.data); });
    // When the first drawn row shows, against the page's load event.
    await page.addInitScript(() => {
      const look = () => {
        if (document.querySelector('[role="option"] .drawn-text')) window.firstRowsAt = performance.now();
        else requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
    await page.goto(address);
    await page.getByRole('option').first().waitFor({ timeout: 300000 });
    await page.waitForFunction(() => window.firstRowsAt !== undefined, null, { timeout: 300000 });
    const firstRows = await page.evaluate(() =>
      window.firstRowsAt - performance.getEntriesByType('navigation')[0].loadEventEnd);
    // the other rows follow in shares: the rounds start once the stream is quiet
    for (let last = -1; last !== streamBytes;) {
      last = streamBytes;
      await new Promise((r) => setTimeout(r, 500));
    }
    const filter = page.getByRole('searchbox', { name: 'Filter' });
    const option = (id) => page.getByRole('option', { name: new RegExp(`^Bench plug-in ${id}\\b`) });
    const clicks = [], disables = [], collapses = [], selectBytes = [], disableBytes = [];
    // The time in the page from the click's event until `test` holds (it
    // notes when, as seenAt), and the bytes the event stream brought
    // meanwhile.
    async function timed(act, test, arg) {
      await page.evaluate(() => {
        window.clickedAt = null;
        document.addEventListener('click', () => { window.clickedAt = performance.now(); }, { capture: true, once: true });
      });
      streamBytes = 0;
      await act();
      await page.waitForFunction(test, arg, { polling: 'raf', timeout: 120000 });
      const ms = await page.evaluate(() => window.seenAt - window.clickedAt);
      // the rest of the change's messages
      await new Promise((r) => setTimeout(r, 200));
      return [ms, streamBytes];
    }
    for (let round = 1; round <= rounds; round++) {
      const id = String(Math.floor((size * round) / (rounds + 1)) + 1).padStart(5, '0');
      // The list draws only the rows in sight: a person finds the row
      // through the Filter box.
      await filter.fill(`Bench plug-in ${id}`);
      await option(id).waitFor({ timeout: 120000 });
      const [click, clicked] = await timed(() => option(id).click(),
        (folder) => document.body.innerText.includes(folder) && (window.seenAt = performance.now()), `P${id}.zpplugin`);
      clicks.push(click);
      selectBytes.push(clicked);
      const [disable, disabled] = await timed(() => page.getByRole('button', { name: 'Disable', exact: true }).click(),
        (name) => {
          const row = [...document.querySelectorAll('[role="option"]')].find((e) => e.innerText.startsWith(name));
          const light = row && row.querySelector('img');
          return row && /Disabled/.test(row.innerText) && light && /pim_greylight/.test(light.getAttribute('src'))
            && document.body.innerText.includes('Plug-in is disabled') && (window.seenAt = performance.now());
        }, `Bench plug-in ${id}`);
      disables.push(disable);
      disableBytes.push(disabled);
      await page.getByRole('button', { name: 'Enable', exact: true }).click();
      await page.waitForFunction(() => document.body.innerText.includes('Plug-in is enabled'), null, { timeout: 120000 });
      const disclosure = '[aria-controls][aria-expanded]';
      const expanded = (want) => {
        const toggle = document.querySelector('[aria-controls][aria-expanded]');
        return toggle && toggle.getAttribute('aria-expanded') === want && (window.seenAt = performance.now());
      };
      const [collapse] = await timed(() => page.locator(disclosure).first().click(), expanded, 'false');
      collapses.push(collapse);
      await page.locator(disclosure).first().click();
      await page.waitForFunction(expanded, 'true', { timeout: 120000 });
    }
    const withPage = residentMB(host.child.pid);
    const line = (what, value, goal, unit) =>
      `  ${what.padEnd(50)} ${value.padStart(8)} ${unit.padEnd(2)} (goal <= ${goal} ${unit})`
      + `${Number(value) <= goal ? '' : '  NOT MET'}`;
    console.log(`${size} plug-ins, medians of ${rounds}:`);
    console.log(line('page loaded -> first rows shown', Math.max(0, firstRows).toFixed(0), GOALS.firstRows, 'ms'));
    console.log(line('click -> sections shown', median(clicks).toFixed(0), GOALS.click, 'ms'));
    console.log(line('Disable -> light and synopsis', median(disables).toFixed(0), GOALS.disable, 'ms'));
    console.log(line('section collapsed -> shown', median(collapses).toFixed(0), GOALS.collapse, 'ms'));
    console.log(line('bytes pushed per select', (median(selectBytes) / 1024).toFixed(1), GOALS.bytes / 1024, 'KB'));
    console.log(line('bytes pushed per Disable', (median(disableBytes) / 1024).toFixed(1), GOALS.bytes / 1024, 'KB'));
    console.log(line(`host memory (${withPage.toFixed(0)} MB; loader alone ${before.toFixed(0)} MB)`,
      (withPage / before).toFixed(2), size <= 10 ? GOALS.memorySmall : GOALS.memory, 'x'));
  } finally {
    await browser.close();
    await host.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

(async () => {
  for (const size of SIZES) await measure(size);
})().catch((e) => { console.error(e); process.exit(1); });
