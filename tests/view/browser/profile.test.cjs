// The per-user profile as a person meets it: plugin-manager with no
// --profile remembers a choice from one run to the next, and a second
// session on a profile in use is refused, so no change is lost. Each test
// has a home of its own, with the XDG variables unset (the fall-back
// under HOME) and the service's address in the user's configuration file.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { statusServer, startHost, pressDone, openBrowser, until, tempDir, copyTree, sourceDir } = require('./harness.cjs');

const examples = path.join(sourceDir, 'examples', 'plugins');

describe('the per-user profile', () => {
  let work, plugins, status, browser, context;

  before(async () => {
    work = tempDir('peruser');
    plugins = copyTree(examples, path.join(work, 'plugins'));
    status = await statusServer();
    ({ browser, context } = await openBrowser());
  });

  after(async () => {
    if (browser) await browser.close();
    status.close();
    fs.rmSync(work, { recursive: true, force: true });
  });

  // A home with the user's configuration file; its environment.
  function newHome(name) {
    const home = path.join(work, name);
    fs.mkdirSync(path.join(home, '.config', 'zephyn'), { recursive: true });
    fs.writeFileSync(path.join(home, '.config', 'zephyn', 'zephyn.conf'),
      `KillSwitch.ServerAddress = "${status.address_}"\n`);
    const env = { ...process.env, HOME: home };
    delete env.XDG_STATE_HOME;
    delete env.XDG_CONFIG_HOME;
    return { home, env, profile: path.join(home, '.local', 'state', 'zephyn', 'profile') };
  }

  // One run of plugin-manager as the user starts it; `use(page)` acts in
  // the page, then Done ends the run.
  async function session(env, use) {
    const host = startHost(['--plugins', plugins], { env });
    const page = await context.newPage();
    try {
      await page.goto(await host.address);
      await page.getByRole('listbox').waitFor();
      await use(page, host);
      assert.deepEqual(await pressDone(page, host), { code: 0, signal: null }, host.stderr);
    } finally {
      await page.close();
      await host.stop();
    }
  }

  // zephyn COMMAND ARGS... as the user runs it, with the built library;
  // not synchronous, since the status server answers from this process.
  function zephyn([command, ...args], env) {
    return new Promise((resolve, reject) => {
      execFile(process.env.ZEPHYN_EXE, [command, '--sdk', process.env.ZEPHYN_SDK, '--set', 'Workspace.backend=recording', ...args],
        { env, cwd: sourceDir, timeout: 20000 }, (error, stdout, stderr) => {
          if (error && typeof error.code !== 'number') reject(error);
          else resolve({ status: error ? error.code : 0, stdout, stderr });
        });
    });
  }

  async function disable(page, name) {
    const row = page.getByRole('option', { name: new RegExp('^' + name + '\\b') });
    await row.click();
    await page.getByRole('button', { name: 'Disable', exact: true }).click();
    await until(async () => /Disabled/.test(await row.innerText()), 5000, `${name} disabled`);
  }

  it('keeps a Disable for the next run, and says which profile it uses', async () => {
    const { env, profile } = newHome('remembers');
    await session(env, async (page) => {
      await until(async () => (await page.locator('#profile').textContent()) === `Profile: ${profile}`, 5000,
        'the profile line');
      await disable(page, 'Hello');
    });
    await session(env, async (page) => {
      assert.match(await page.getByRole('option', { name: /^Hello\b/ }).innerText(), /Disabled/);
    });
    const listing = await zephyn(['plugins', '--plugins', plugins], env);
    assert.equal(listing.status, 0, listing.stderr);
    assert.equal(listing.stdout.split('\n')[0], `Profile: ${profile}`);
    assert.match(listing.stdout, /^disabled {5}Hello \(com\.zephyn\.examples\.hello\)/m);
  });

  it('refuses a second session on a profile in use, and the first one keeps its change', async () => {
    const { env, profile } = newHome('shared');
    await session(env, async (page, first) => {
      const second = await zephyn(['plugin-manager', '--plugins', plugins], env);
      assert.equal(second.status, 3, second.stderr);
      assert.equal(second.stdout, '');
      assert.equal(second.stderr, `zephyn: the profile ${profile} is in use: zephyn plugin-manager (process ${first.child.pid}) `
        + 'writes it. Its Plug-in Manager is open at the address that command printed; press Done there first, '
        + 'or choose another profile with --profile DIR or --temporary-profile\n');
      // Nor does a step of the search of the plug-in at fault switch its plug-ins.
      const bisect = await zephyn(['bisect', '--plugins', plugins, 'start'], env);
      assert.deepEqual([bisect.status, bisect.stdout, bisect.stderr], [3, '', second.stderr]);
      // The address, with its token, is nowhere in the profile.
      for (const file of fs.readdirSync(profile)) {
        assert.ok(!fs.readFileSync(path.join(profile, file)).includes(first.token), file);
      }
      await disable(page, 'Warnings');
      // Listing reads the profile alongside, and says so.
      const listing = await zephyn(['plugins', '--plugins', plugins], env);
      assert.equal(listing.status, 0, listing.stderr);
      assert.equal(listing.stdout.split('\n')[0],
        `Profile: ${profile} (read only: zephyn plugin-manager (process ${first.child.pid}) writes it)`);
      assert.match(listing.stdout, /^disabled {5}Warnings /m);
    });
    await session(env, async (page) => {
      assert.match(await page.getByRole('option', { name: /^Warnings\b/ }).innerText(), /Disabled/);
    });
  });
});
