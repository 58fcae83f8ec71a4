// What the Chromium and the Firefox suites share for the search of the
// plug-in at fault: the plug-ins, and a person's answers, whatever drives
// the browser. A driver is { click(name): presses the button of that
// accessible name, panel(): the bisect view's text, rows(): the list's
// rows as [name, short status] }.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { until } = require('./harness.cjs');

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

// Waits until the view shows round `n` (a number) or an outcome (a
// pattern); returns its text.
async function waitFor(driver, what) {
  let text = '';
  await until(async () => {
    text = await driver.panel();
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
    const text = await driver.panel();
    if (!/Does the problem still happen\?/.test(text)) return { answered, text };
    const round = roundOf(text);
    const off = switchedOff(text);
    await until(async () => (await driver.rows()).every(([name, status]) =>
      untouched.includes(name) || status === (off.includes(name) ? OFF : ON)), 5000, `round ${round}'s plug-ins switched`);
    await driver.click(off.includes(fault) ? 'No, it is gone' : 'Yes, it still happens');
    answered++;
    await waitFor(driver, new RegExp(`Round ${round + 1},|is at fault|No plug-in`));
    if (stopAfter === answered) return { answered, text: await driver.panel() };
  }
}

module.exports = { TOOLS, ON, OFF, fillTools, fillToolsAndTether, before, switchedOff, waitFor, answerFor };
