// The search of the plug-in at fault as both engines run it, through the
// journeys' driver (driver.cjs): the plug-ins, a person's answers, and the
// journeys over eight plug-ins, one of them at fault, every round's half
// switched off in the list, the plug-in named at the end and every
// plug-in's state brought back, also across a restart of the host on the
// same profile.
'use strict';

const { describe, it, before: beforeAll, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startSession, startHost, exitWithin, until } = require('./harness.cjs');
const { seriousViolations } = require('./journeys.cjs');
const { textAt, rows } = require('./driver.cjs');

const TOOLS = ['Tool 1', 'Tool 2', 'Tool 3', 'Tool 4', 'Tool 5', 'Tool 6', 'Tool 7', 'Tool 8'];

const manifest = (id, name) => `return { ZpPluginIdentifier = "${id}", ZpPluginName = "${name}", ` +
  'ZpSdkVersion = 7.0, ZpSdkMinimumVersion = 6.0 }\n';

// Eight plug-ins "Tool 1" to "Tool 8", and "Spare", which the person
// switches off before the search.
function fillTools(folder) {
  for (const [i, name] of TOOLS.entries()) {
    fs.mkdirSync(path.join(folder, `Tool${i + 1}.zpplugin`), { recursive: true });
    fs.writeFileSync(path.join(folder, `Tool${i + 1}.zpplugin`, 'Info.lua'), manifest(`com.example.tool${i + 1}`, name));
  }
  fs.mkdirSync(path.join(folder, 'Spare.zpplugin'));
  fs.writeFileSync(path.join(folder, 'Spare.zpplugin', 'Info.lua'), manifest('com.example.spare', 'Spare'));
  return folder;
}

// The tools, and "Tethered Capture", whose identifier the service knows
// (its answers' key is "tether").
function fillToolsAndTether(folder) {
  fillTools(folder);
  fs.mkdirSync(path.join(folder, 'Tether.zpplugin'));
  fs.writeFileSync(path.join(folder, 'Tether.zpplugin', 'Info.lua'), manifest('com.tavix.zephyn.tether', 'Tethered Capture'));
  return folder;
}

const ON = 'Installed and running';
const OFF = 'Disabled';

// The rows as they were before the search: Spare off, every tool on.
const before = () => [['Spare', OFF], ...TOOLS.map((t) => [t, ON])];

// The names that the round switches off, from the view's text.
function switchedOff(text) {
  const m = text.match(/Switched off for this round: (.*)\. Try the application now\./);
  return m ? m[1].split(', ') : null;
}

const roundOf = (text) => Number((text.match(/Round (\d+),/) || [])[1]);

// The bisect view's text, and the list's rows as [name, short status].
const panel = (d) => textAt(d, '#bisect');
const rowsOf = async (d) => (await rows(d)).map((r) => r.slice(0, 2));
const rowsAre = (d, want, what) => until(async () => JSON.stringify(await rowsOf(d)) === JSON.stringify(want), 5000, what);

// Waits until the view shows round `n` (a number) or an outcome (a
// pattern); returns its text.
async function waitFor(driver, what) {
  let text = '';
  await until(async () => {
    text = await panel(driver);
    return typeof what === 'number' ? roundOf(text) === what : what.test(text);
  }, 10000, `the bisect view to show ${what}`);
  return text;
}

// Answers as a person whose problem comes from `fault`, until the view
// names a plug-in; each round, the list shows the round's half switched
// off (but the `untouched` plug-ins, which take no part). Stops after
// round `stopAfter` when given. Returns the rounds answered and the view's
// text.
async function answerFor(driver, fault, { stopAfter, untouched = ['Spare'] } = {}) {
  let answered = 0;
  for (;;) {
    const text = await panel(driver);
    if (!/Does the problem still happen\?/.test(text)) return { answered, text };
    const round = roundOf(text);
    const off = switchedOff(text);
    await until(async () => (await rowsOf(driver)).every(([name, status]) =>
      untouched.includes(name) || status === (off.includes(name) ? OFF : ON)), 5000, `round ${round}'s plug-ins switched`);
    await driver.click('button', off.includes(fault) ? 'No, it is gone' : 'Yes, it still happens');
    answered++;
    await waitFor(driver, new RegExp(`Round ${round + 1},|is at fault|No plug-in`));
    if (stopAfter === answered) return { answered, text: await panel(driver) };
  }
}

// A session on the tools (or what `fill` makes) with Spare switched off
// by the person, and the driver of its page in `browser` (an engine's
// launch).
async function openTools(browser, name, { fill = fillTools, answers, rows = before() } = {}) {
  const session = await startSession(name, fill, { answers });
  const d = await browser.open(session.host);
  await d.click('option', 'Spare');
  await d.click('button', 'Disable');
  await rowsAre(d, rows, 'Spare off');
  return { session, d };
}

async function startSearch(d) {
  await d.click('button', 'Find the plug-in at fault…');
  await d.click('button', 'Start');
  return waitFor(d, 1);
}

// The host again on the session's folder and profile.
function restart(session) {
  session.host = startHost(['--plugins', path.join(session.work, 'plugins'), '--profile', session.profile,
    '--set', `KillSwitch.ServerAddress=${session.status.address_}`]);
}

// Presses Done; the host's exit within 10 s.
async function pressDone(d, host) {
  await d.click('button', 'Done');
  return exitWithin(host, 10000);
}

// The journeys of `engine` (chromium.cjs, firefox.cjs); `title` names the
// engine in the suite's title.
function bisectJourneys(engine, title, more = () => {}) {
  describe(`finding the plug-in at fault in ${title}`, () => {
    let browser;
    const context = {};

    beforeAll(async () => { context.browser = browser = await engine.launch(); });
    after(async () => { if (browser) await browser.close(); });

    it('names the plug-in at fault in three rounds of eight and switches every plug-in back', async () => {
      const { session, d } = await openTools(browser, `${engine.name}-bisect`);
      try {
        const first = await startSearch(d);
        assert.match(first, /Round 1, at most 4 rounds to go\. 8 plug-ins are still suspected\./);
        assert.match(first, /Switched off for this round: Tool 1, Tool 2, Tool 3, Tool 4\./);
        // The person's answer moves the focus into the next round's buttons.
        assert.equal(await d.evaluate(() => document.activeElement.textContent), 'Yes, it still happens');
        assert.deepEqual(await seriousViolations(d.page), [], 'a round shown');
        await d.screenshot('bisect-round');
        const { answered, text } = await answerFor(d, 'Tool 6');
        assert.equal(answered, 3);
        assert.match(text, /Tool 6 is at fault\./);
        // Found: the others are back, the one at fault waits for the choice.
        await rowsAre(d, before().map(([n, s]) => [n, n === 'Tool 6' ? OFF : s]), 'all but Tool 6 back');
        assert.deepEqual(await seriousViolations(d.page), [], 'the plug-in named');
        await d.screenshot('bisect-found');
        await d.click('button', 'Switch Tool 6 back on');
        await rowsAre(d, before(), 'every state back');
        assert.match(await panel(d), /Find the plug-in at fault…/);
        assert.deepEqual(await pressDone(d, session.host), { code: 0, signal: null }, session.host.stderr);
        // With the host gone, nothing in the view acts any more.
        await until(() => d.evaluate(() => {
          const bs = [...document.querySelectorAll('#bisect button')];
          return bs.length > 0 && bs.every((b) => b.disabled);
        }), 5000, 'the bisect view disabled');
        assert.deepEqual(d.problems, []);
      } finally {
        await d.close();
        await session.close();
      }
    });

    it('goes on after a restart of the host on the same profile, and keeps the plug-in at fault off', async () => {
      let { session, d } = await openTools(browser, `${engine.name}-bisect-restart`);
      try {
        await startSearch(d);
        const { text } = await answerFor(d, 'Tool 3', { stopAfter: 1 });
        assert.match(text, /Round 2,.*\n?.*Switched off for this round: Tool 1, Tool 2\./s);
        await d.close();
        await session.host.stop();
        restart(session);
        d = await browser.open(session.host);
        // The page picks the round up again, its plug-ins still switched off,
        // and a line above the dialog leads to the question.
        assert.match(await waitFor(d, 2), /Switched off for this round: Tool 1, Tool 2\./);
        await d.click('link', 'Finding the plug-in at fault: round 2 waits for your answer.');
        assert.equal(await d.evaluate(() => document.activeElement.id), 'bisect-title');
        const { answered, text: last } = await answerFor(d, 'Tool 3');
        assert.equal(answered, 2);
        assert.match(last, /Tool 3 is at fault\./);
        await d.click('button', 'Keep Tool 3 switched off');
        await rowsAre(d, before().map(([n, s]) => [n, n === 'Tool 3' ? OFF : s]), 'every state back but Tool 3');
        assert.deepEqual(await pressDone(d, session.host), { code: 0, signal: null }, session.host.stderr);
      } finally {
        await d.close();
        await session.close();
      }
    });

    more(context);
  });
}

module.exports = { TOOLS, ON, OFF, fillTools, fillToolsAndTether, before, switchedOff, waitFor, answerFor, panel, rowsOf,
  rowsAre, openTools, startSearch, restart, bisectJourneys };
