// The search of the plug-in at fault in chromium, as a person goes through
// it: eight plug-ins, one of them at fault, every round's half switched
// off in the list, the plug-in named at the end and every plug-in's state
// brought back; and the same search interrupted by a restart of the host
// on the same profile.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startSession, startHost, openBrowser, openPage, screenshot, until, pressDone } = require('./harness.cjs');
const { seriousViolations } = require('./journeys.cjs');
const { TOOLS, ON, OFF, fillTools, fillToolsAndTether, before: rowsBefore, waitFor, answerFor } = require('./bisect_journey.cjs');

describe('finding the plug-in at fault in chromium', () => {
  let browser, context;

  before(async () => { ({ browser, context } = await openBrowser()); });
  after(async () => { if (browser) await browser.close(); });

  function driverOf(page) {
    return {
      page,
      click: (name) => page.getByRole('button', { name, exact: true }).click(),
      panel: () => page.locator('#bisect').innerText(),
      rows: async () => (await page.getByRole('option').allInnerTexts()).map((t) => t.split('\n').slice(0, 2)),
    };
  }

  // A session on the tools (or what `fill` makes) with Spare switched off
  // by the person; its page.
  async function open(name, { fill = fillTools, answers, rows = rowsBefore() } = {}) {
    const session = await startSession(name, fill, { answers });
    const page = await openPage(context, session.host);
    await page.getByRole('option', { name: /^Spare\b/ }).click();
    await page.getByRole('button', { name: 'Disable', exact: true }).click();
    const d = driverOf(page);
    await until(async () => JSON.stringify(await d.rows()) === JSON.stringify(rows), 5000, 'Spare off');
    return { session, page, d };
  }

  async function startSearch(d) {
    await d.click('Find the plug-in at fault…');
    await d.click('Start');
    return waitFor(d, 1);
  }

  it('names the plug-in at fault in three rounds of eight and switches every plug-in back', async () => {
    const { session, page, d } = await open('bisect');
    try {
      const first = await startSearch(d);
      assert.match(first, /Round 1, at most 4 rounds to go\. 8 plug-ins are still suspected\./);
      assert.match(first, /Switched off for this round: Tool 1, Tool 2, Tool 3, Tool 4\./);
      // The person's answer moves the focus into the next round's buttons.
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Yes, it still happens');
      assert.deepEqual(await seriousViolations(page), [], 'a round shown');
      await screenshot(page, 'bisect-round');
      const { answered, text } = await answerFor(d, 'Tool 6');
      assert.equal(answered, 3);
      assert.match(text, /Tool 6 is at fault\./);
      // Found: the others are back, the one at fault waits for the choice.
      await until(async () => JSON.stringify(await d.rows()) === JSON.stringify(rowsBefore().map(([n, s]) =>
        [n, n === 'Tool 6' ? OFF : s])), 5000, 'all but Tool 6 back');
      assert.deepEqual(await seriousViolations(page), [], 'the plug-in named');
      await screenshot(page, 'bisect-found');
      await d.click('Switch Tool 6 back on');
      await until(async () => JSON.stringify(await d.rows()) === JSON.stringify(rowsBefore()), 5000, 'every state back');
      assert.match(await d.panel(), /Find the plug-in at fault…/);
      assert.deepEqual(await pressDone(page, session.host), { code: 0, signal: null }, session.host.stderr);
      // With the host gone, nothing in the view acts any more.
      await until(() => page.locator('#bisect button').evaluateAll((bs) => bs.length > 0 && bs.every((b) => b.disabled)),
        5000, 'the bisect view disabled');
    } finally {
      await page.close();
      await session.close();
    }
  });

  it('goes on after a restart of the host on the same profile, and keeps the plug-in at fault off', async () => {
    let { session, page, d } = await open('bisect-restart');
    try {
      await startSearch(d);
      const { text } = await answerFor(d, 'Tool 3', { stopAfter: 1 });
      assert.match(text, /Round 2,.*\n?.*Switched off for this round: Tool 1, Tool 2\./s);
      await page.close();
      await session.host.stop();
      session.host = startHost(['--plugins', path.join(session.work, 'plugins'), '--profile', session.profile,
        '--set', `KillSwitch.ServerAddress=${session.status.address_}`]);
      page = await openPage(context, session.host);
      d = driverOf(page);
      // The page picks the round up again, its plug-ins still switched off,
      // and a line above the dialog leads to the question.
      assert.match(await waitFor(d, 2), /Switched off for this round: Tool 1, Tool 2\./);
      await page.getByRole('link', { name: 'Finding the plug-in at fault: round 2 waits for your answer.' }).click();
      assert.equal(await page.evaluate(() => document.activeElement.id), 'bisect-title');
      const { answered, text: last } = await answerFor(d, 'Tool 3');
      assert.equal(answered, 2);
      assert.match(last, /Tool 3 is at fault\./);
      await d.click('Keep Tool 3 switched off');
      await until(async () => JSON.stringify(await d.rows()) === JSON.stringify(rowsBefore().map(([n, s]) =>
        [n, n === 'Tool 3' ? OFF : s])), 5000, 'every state back but Tool 3');
      assert.deepEqual(await pressDone(page, session.host), { code: 0, signal: null }, session.host.stderr);
    } finally {
      await page.close();
      await session.close();
    }
  });

  it('never switches on a plug-in that the service switches off in the middle of the search', async () => {
    const answers = {};
    const withTether = (tether) => [['Spare', OFF], ['Tethered Capture', tether], ...TOOLS.map((t) => [t, ON])];
    let { session, page, d } = await open('bisect-killed', { fill: fillToolsAndTether, answers, rows: withTether(ON) });
    try {
      // The service has no answer for Tethered Capture yet: it is a suspect.
      await until(() => session.status.paths.some((p) => p.endsWith('/tether.json')), 10000, 'the first check');
      assert.match(await startSearch(d), /Switched off for this round: Tethered Capture, Tool 1, Tool 2, Tool 3, Tool 4\./);
      // Switched off for the round, it is switched off by the service at the next start.
      await page.close();
      await session.host.stop();
      answers.tether = { timestamp: '1', locale: 'en_us', status: 'kill', message_title: 'Tethered Capture is switched off',
        message_body: 'Please update Tethered Capture to use it again.' };
      session.host = startHost(['--plugins', path.join(session.work, 'plugins'), '--profile', session.profile,
        '--set', `KillSwitch.ServerAddress=${session.status.address_}`]);
      page = await openPage(context, session.host);
      d = driverOf(page);
      await until(() => session.status.paths.filter((p) => p.endsWith('/tether.json')).length === 2, 10000, 'the second check');
      // The round goes on without it, and the view says why it stays off.
      const round = await waitFor(d, /Left switched off by the service: Tethered Capture\./);
      assert.match(round, /Switched off for this round: Tool 1, Tool 2, Tool 3, Tool 4\./);
      const { text } = await answerFor(d, 'Tool 6', { untouched: ['Spare', 'Tethered Capture'] });
      assert.match(text, /Tool 6 is at fault\./);
      await d.click('Switch Tool 6 back on');
      await until(async () => JSON.stringify(await d.rows()) === JSON.stringify(withTether(OFF)), 5000,
        'every state back but the one the service switched off');
    } finally {
      await page.close();
      await session.close();
    }
  });

  it('says so when the problem is not caused by a plug-in, and switches every plug-in back', async () => {
    const { session, page, d } = await open('bisect-none');
    try {
      await startSearch(d);
      const { answered, text } = await answerFor(d, 'none of them');
      assert.equal(answered, 4);
      assert.match(text, /No plug-in is at fault\./);
      assert.deepEqual(await d.rows(), rowsBefore());
      await d.click('Close');
      await waitFor(d, /Find the plug-in at fault…/);
    } finally {
      await page.close();
      await session.close();
    }
  });

  it('stops and restores at any round', async () => {
    const { session, page, d } = await open('bisect-stop');
    try {
      await startSearch(d);
      await answerFor(d, 'Tool 1', { stopAfter: 1 });
      await d.click('Stop and restore');
      await waitFor(d, /Find the plug-in at fault…/);
      await until(async () => JSON.stringify(await d.rows()) === JSON.stringify(rowsBefore()), 5000, 'every state back');
    } finally {
      await page.close();
      await session.close();
    }
  });
});
