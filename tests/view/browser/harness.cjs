// Starts `zephyn plugin-manager` on a fresh profile, reads the address it
// prints, and opens it in Debian's chromium through Playwright.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const zephyn = process.env.ZEPHYN_EXE;
const sdk = process.env.ZEPHYN_SDK;
const sourceDir = process.env.ZEPHYN_SOURCE_DIR || path.resolve(__dirname, '../../..');
const screenshotDir = process.env.ZEPHYN_SCREENSHOTS || path.join(os.tmpdir(), 'zephyn-screenshots');

// chromium as Debian installs it, found on PATH.
function findChromium() {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, 'chromium');
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {}
  }
  throw new Error('chromium is not on PATH (tools/setup installs it)');
}

function tempDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `zephyn-${name}-`));
}

// Copies a folder tree, for plug-in folders that a test changes.
function copyTree(from, to) {
  fs.cpSync(from, to, { recursive: true });
  return to;
}

// The host, started with `args` after `plugin-manager` (and `env` as its
// environment, when given). Resolves once it has printed its address.
function startHost(args, { timeoutMs = 20000, env = process.env } = {}) {
  if (!zephyn || !sdk) throw new Error('ZEPHYN_EXE and ZEPHYN_SDK must name the built host and library');
  // The recording workspace: Show in Explorer and the sample command line
  // are recorded, nothing is started on the machine.
  return spawnHost(['plugin-manager', '--sdk', sdk, '--set', 'Workspace.backend=recording', ...args], { timeoutMs, env });
}

// The main job as tools/run starts it: the same command line, from the
// source folder, with nothing added. Only the environment differs from a
// person's: the profile goes to fresh XDG folders (the data folder, which
// holds the host's Wine prefix, is the tests' shared one when
// ZEPHYN_TEST_DATA_HOME names it, so that the prefix is made once), the
// library is found as the host finds it (not through ZEPHYN_SDK), and the
// service-status check goes to a dead proxy on loopback instead of the
// network, and there is no display (so no desktop launcher), as on a test
// machine.
//
// `env` changes the environment further (a PATH without Wine).
function startMainJob({ timeoutMs = 20000, env: extra = {} } = {}) {
  if (!zephyn) throw new Error('ZEPHYN_EXE must name the built host');
  const home = tempDir('xdg');
  const env = { ...process.env, XDG_CONFIG_HOME: path.join(home, 'config'), XDG_STATE_HOME: path.join(home, 'state'),
    XDG_DATA_HOME: process.env.ZEPHYN_TEST_DATA_HOME || path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache'),
    https_proxy: 'http://127.0.0.1:9', http_proxy: 'http://127.0.0.1:9' };
  for (const name of ['ZEPHYN_SDK', 'DISPLAY', 'WAYLAND_DISPLAY']) delete env[name];
  Object.assign(env, extra);
  const host = spawnHost(['plugin-manager', '--plugins', 'examples/plugins'], { timeoutMs, env });
  host.exited.then(() => fs.rmSync(home, { recursive: true, force: true }));
  return host;
}

function spawnHost(argv, { timeoutMs, env = process.env }) {
  const child = spawn(zephyn, argv, {
    cwd: sourceDir,
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const host = { child, stdout: '', stderr: '', exit: null };
  host.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      host.exit = { code, signal };
      resolve(host.exit);
    });
  });
  child.stderr.on('data', (d) => { host.stderr += d; });
  host.address = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address printed within ${timeoutMs} ms:\n${host.stderr}`)), timeoutMs);
    child.stdout.on('data', (d) => {
      host.stdout += d;
      const m = host.stdout.match(/http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{64})/);
      if (m) {
        clearTimeout(timer);
        host.port = Number(m[1]);
        host.token = m[2];
        resolve(m[0]);
      }
    });
    host.exited.then(() => reject(new Error(`the host ended before printing an address:\n${host.stderr}`)));
  });
  host.stop = async () => {
    if (host.exit) return host.exit;
    child.kill('SIGTERM');
    return host.exited;
  };
  return host;
}

// The host's exit ({ code, signal }), or 'still running' once `ms` pass.
function exitWithin(host, ms) {
  return Promise.race([host.exited, new Promise((r) => setTimeout(() => r('still running'), ms))]);
}

// Presses Done in `page`; the host's exit within `ms` (as exitWithin).
async function pressDone(page, host, ms = 10000) {
  await page.getByRole('button', { name: 'Done', exact: true }).click();
  return exitWithin(host, ms);
}

async function openBrowser({ colorScheme = 'light', deviceScaleFactor = 1 } = {}) {
  const browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    // Chromium's sandbox cannot run as root.
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
  const context = await browser.newContext({ colorScheme, deviceScaleFactor, viewport: { width: 1040, height: 760 } });
  return { browser, context };
}

// A new page of `context` on the host's address, once its list shows; an
// error in the page fails the test.
async function openPage(context, host) {
  const page = await context.newPage();
  page.on('pageerror', (e) => { throw e; });
  await page.goto(await host.address);
  await page.getByRole('listbox').waitFor();
  return page;
}

async function screenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

// Waits until `predicate()` is true, polling, at most `ms`.
async function until(predicate, ms = 10000, what = 'a condition') {
  const end = Date.now() + ms;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The command on the plug-ins that `fill(folder)` puts in a fresh folder
// `name`, with a profile of its own and a status server (`answers`);
// `session.close()` stops the host and the server and removes the folder.
async function startSession(name, fill, { answers } = {}) {
  const session = { work: tempDir(name) };
  const plugins = path.join(session.work, 'plugins');
  fill(plugins);
  session.profile = path.join(session.work, 'profile');
  fs.mkdirSync(session.profile);
  session.status = await statusServer(answers);
  session.host = startHost(['--plugins', plugins, '--profile', session.profile,
    '--set', `KillSwitch.ServerAddress=${session.status.address_}`]);
  session.close = async () => {
    await session.host.stop();
    session.status.close();
    fs.rmSync(session.work, { recursive: true, force: true });
  };
  return session;
}

// A service-status endpoint on loopback: answers GET .../<key>.json with
// the record of `answers[key]`, 404 otherwise, and keeps the paths asked.
function statusServer(answers = {}) {
  const http = require('node:http');
  const server = http.createServer((req, res) => {
    server.paths.push(req.url);
    const m = req.url.match(/\/([a-z]+)\.json$/);
    const record = m && answers[m[1]];
    if (!record) { res.writeHead(404); res.end('{}'); return; }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(record));
  });
  server.paths = [];
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    server.address_ = `http://127.0.0.1:${server.address().port}/`;
    resolve(server);
  }));
}

module.exports = { statusServer, startHost, spawnHost, startMainJob, startSession, exitWithin, pressDone, openBrowser, openPage, screenshot, until, tempDir, copyTree, sourceDir, screenshotDir };
