// The search of the plug-in at fault in chromium, as a person goes through
// it: the journeys both engines run (bisect_journey.cjs), and here the
// search across a plug-in that the service switches off, the search that
// finds no plug-in, and a stop at any round.
'use strict';

const { it } = require('node:test');
const assert = require('node:assert/strict');
const { until } = require('./harness.cjs');
const { engine } = require('./chromium.cjs');
const { TOOLS, ON, OFF, fillToolsAndTether, before: rowsBefore, waitFor, answerFor, rowsOf, rowsAre, openTools,
  startSearch, restart, bisectJourneys } = require('./bisect_journey.cjs');

bisectJourneys(engine, 'chromium', (context) => {
  it('never switches on a plug-in that the service switches off in the middle of the search', async () => {
    const answers = {};
    const withTether = (tether) => [['Spare', OFF], ['Tethered Capture', tether], ...TOOLS.map((t) => [t, ON])];
    let { session, d } = await openTools(context.browser, 'bisect-killed', { fill: fillToolsAndTether, answers,
      rows: withTether(ON) });
    try {
      // The service has no answer for Tethered Capture yet: it is a suspect.
      await until(() => session.status.paths.some((p) => p.endsWith('/tether.json')), 10000, 'the first check');
      assert.match(await startSearch(d), /Switched off for this round: Tethered Capture, Tool 1, Tool 2, Tool 3, Tool 4\./);
      // Switched off for the round, it is switched off by the service at the next start.
      await d.close();
      await session.host.stop();
      answers.tether = { timestamp: '1', locale: 'en_us', status: 'kill', message_title: 'Tethered Capture is switched off',
        message_body: 'Please update Tethered Capture to use it again.' };
      restart(session);
      d = await context.browser.open(session.host);
      await until(() => session.status.paths.filter((p) => p.endsWith('/tether.json')).length === 2, 10000, 'the second check');
      // The round goes on without it, and the view says why it stays off.
      const round = await waitFor(d, /Left switched off by the service: Tethered Capture\./);
      assert.match(round, /Switched off for this round: Tool 1, Tool 2, Tool 3, Tool 4\./);
      const { text } = await answerFor(d, 'Tool 6', { untouched: ['Spare', 'Tethered Capture'] });
      assert.match(text, /Tool 6 is at fault\./);
      await d.click('button', 'Switch Tool 6 back on');
      await until(async () => JSON.stringify(await rowsOf(d)) === JSON.stringify(withTether(OFF)), 5000,
        'every state back but the one the service switched off');
    } finally {
      await d.close();
      await session.close();
    }
  });

  it('says so when the problem is not caused by a plug-in, and switches every plug-in back', async () => {
    const { session, d } = await openTools(context.browser, 'bisect-none');
    try {
      await startSearch(d);
      const { answered, text } = await answerFor(d, 'none of them');
      assert.equal(answered, 4);
      assert.match(text, /No plug-in is at fault\./);
      assert.deepEqual(await rowsOf(d), rowsBefore());
      await d.click('button', 'Close');
      await waitFor(d, /Find the plug-in at fault…/);
    } finally {
      await d.close();
      await session.close();
    }
  });

  it('stops and restores at any round', async () => {
    const { session, d } = await openTools(context.browser, 'bisect-stop');
    try {
      await startSearch(d);
      await answerFor(d, 'Tool 1', { stopAfter: 1 });
      await d.click('button', 'Stop and restore');
      await waitFor(d, /Find the plug-in at fault…/);
      await rowsAre(d, rowsBefore(), 'every state back');
    } finally {
      await d.close();
      await session.close();
    }
  });
});
