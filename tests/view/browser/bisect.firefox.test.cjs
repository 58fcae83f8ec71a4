// The search of the plug-in at fault in Debian's Firefox ESR: the journey
// over eight plug-ins with every state brought back, and the same search
// interrupted by a restart of the host on the same profile.
'use strict';

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startSession, startHost, exitWithin, until } = require('./harness.cjs');
const { seriousViolations } = require('./journeys.cjs');
const { openFirefox, screenshot, roles } = require('./firefox.cjs');
const { OFF, fillTools, before: rowsBefore, waitFor, answerFor } = require('./bisect_journey.cjs');

describe('finding the plug-in at fault in Firefox', () => {
  function driverOf(page) {
    const find = roles(page);
    return {
      find,
      click: (name) => find.click('button', name),
      panel: () => page.$eval('#bisect', (e) => e.innerText),
      rows: () => page.$$eval('[role="option"]', (els) => els.map((e) => e.innerText.split('\n').filter(Boolean).slice(0, 2))),
    };
  }

  async function goTo(page, host) {
    await page.goto(await host.address);
    await page.waitForSelector('[role="listbox"] [role="option"]');
  }

  // A session on the tools with Spare switched off by the person, its page
  // open in Firefox.
  async function open(name) {
    const session = await startSession(`firefox-${name}`, fillTools);
    const { browser, page } = await openFirefox();
    await goTo(page, session.host);
    const d = driverOf(page);
    await d.find.click('option', 'Spare');
    await d.click('Disable');
    await until(async () => JSON.stringify(await d.rows()) === JSON.stringify(rowsBefore()), 5000, 'Spare off');
    return { session, browser, page, d };
  }

  async function startSearch(d) {
    await d.click('Find the plug-in at fault…');
    await d.click('Start');
    return waitFor(d, 1);
  }

  const pressDone = async (d, host) => {
    await d.click('Done');
    return exitWithin(host, 10000);
  };

  it('names the plug-in at fault in three rounds of eight and switches every plug-in back', async () => {
    const { session, browser, page, d } = await open('bisect');
    try {
      assert.match(await startSearch(d), /Switched off for this round: Tool 1, Tool 2, Tool 3, Tool 4\./);
      assert.deepEqual(await seriousViolations(page), [], 'a round shown');
      await screenshot(page, 'bisect-round');
      const { answered, text } = await answerFor(d, 'Tool 6');
      assert.equal(answered, 3);
      assert.match(text, /Tool 6 is at fault\./);
      assert.deepEqual(await seriousViolations(page), [], 'the plug-in named');
      await d.click('Switch Tool 6 back on');
      await until(async () => JSON.stringify(await d.rows()) === JSON.stringify(rowsBefore()), 5000, 'every state back');
      assert.deepEqual(await pressDone(d, session.host), { code: 0, signal: null }, session.host.stderr);
      assert.deepEqual(page.problems, []);
    } finally {
      await browser.close();
      await session.close();
    }
  });

  it('goes on after a restart of the host on the same profile, and keeps the plug-in at fault off', async () => {
    const { session, browser, page, d } = await open('bisect-restart');
    try {
      await startSearch(d);
      await answerFor(d, 'Tool 3', { stopAfter: 1 });
      await session.host.stop();
      session.host = startHost(['--plugins', path.join(session.work, 'plugins'), '--profile', session.profile,
        '--set', `KillSwitch.ServerAddress=${session.status.address_}`]);
      await goTo(page, session.host);
      assert.match(await waitFor(d, 2), /Switched off for this round: Tool 1, Tool 2\./);
      const { answered, text } = await answerFor(d, 'Tool 3');
      assert.equal(answered, 2);
      assert.match(text, /Tool 3 is at fault\./);
      await d.click('Keep Tool 3 switched off');
      await until(async () => JSON.stringify(await d.rows()) === JSON.stringify(rowsBefore().map(([n, s]) =>
        [n, n === 'Tool 3' ? OFF : s])), 5000, 'every state back but Tool 3');
      assert.deepEqual(await pressDone(d, session.host), { code: 0, signal: null }, session.host.stderr);
    } finally {
      await browser.close();
      await session.close();
    }
  });
});
