// What the Chromium and the Firefox suites share, whatever drives the
// browser: the generated plug-in folders, the keyboard journey through a
// long list, the accessibility audit, and functions that run in the page
// (handed to the driver's evaluate).
'use strict';

const fs = require('node:fs');
const path = require('node:path');

// Plug-in folders of one manifest each, named "Generated 0001" and up, and
// one "Zebra Tools" with a long name.
function generatePlugins(folder, count) {
  const manifest = (id, name) => `return { ZpPluginIdentifier = "${id}", ZpPluginName = "${name}", ` +
    'ZpSdkVersion = 7.0, ZpSdkMinimumVersion = 6.0, VERSION = { major = 1, minor = 0, revision = 0 } }\n';
  for (let i = 1; i <= count; i++) {
    const n = String(i).padStart(4, '0');
    fs.mkdirSync(path.join(folder, `Gen${n}.zpplugin`), { recursive: true });
    fs.writeFileSync(path.join(folder, `Gen${n}.zpplugin`, 'Info.lua'), manifest(`com.example.generated.p${n}`, `Generated ${n}`));
  }
  fs.mkdirSync(path.join(folder, 'Zebra.zpplugin'));
  fs.writeFileSync(path.join(folder, 'Zebra.zpplugin', 'Info.lua'),
    manifest('com.example.zebra', 'Zebra Tools for the Tethered Capture of Very Large Studios'));
  return folder;
}

// A plug-in "Long Folder" whose folder's path the Status section must cut.
function addLongFolder(folder) {
  const long = path.join(folder, `${'A folder of a plug-in with a name that goes on '.repeat(3)}.zpplugin`);
  fs.mkdirSync(long);
  fs.writeFileSync(path.join(long, 'Info.lua'), 'return { ZpPluginIdentifier = "com.example.long", ' +
    'ZpPluginName = "Long Folder", ZpSdkVersion = 7.0, ZpSdkMinimumVersion = 6.0 }\n');
  return folder;
}

// From Generated 0005 of generatePlugins(…, 1000), in the focused list:
// a key (or typed text, when it holds a space) and the plug-in folder the
// Status section then shows, or a test of it.
const listKeyCases = [
  ['End', 'Zebra.zpplugin'],
  ['Home', 'Gen0001.zpplugin'],
  ['PageDown', (p) => p > 'Gen0005' && p < 'Gen0100'],
  ['PageUp', 'Gen0001.zpplugin'],
  ['z', 'Zebra.zpplugin'],
  ['Home', 'Gen0001.zpplugin'],
  ['generated 0012', 'Gen0012.zpplugin'],
];

// The axe audit's serious and critical violations on `page`, as readable
// lines.
async function seriousViolations(page) {
  if (!(await page.evaluate(() => !!window.axe)))
    await page.evaluate(fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8')); // the test's, not the page's
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.nodes.map((n) => `${n.html} (${n.failureSummary})`).join(', ')}`);
}

// In the page: the accessible name of the focused element (its text for a
// button).
function focusedName() {
  const el = document.activeElement;
  return el === document.body ? '<body>' : el.getAttribute('aria-label') || el.textContent.trim();
}

// In the page: where the dialog and its main buttons are.
function layout() {
  const box = (el) => { const r = el.getBoundingClientRect(); return [r.x, r.y, r.width, r.height].map(Math.round); };
  const named = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent === text);
  return { dialog: box(document.querySelector('.dialog')), add: box(named('Add')), remove: box(named('Remove')),
    done: box(named('Done')) };
}

// In the page: the folder of the plug-in the Status section shows.
function shownFolder() {
  return document.querySelector('.section .text.truncate').textContent.split('/').pop();
}

// In the page: how many texts of the list's first row are cut.
function cutTextsOfFirstRow() {
  return [...document.querySelector('[role=option][aria-posinset="1"]').querySelectorAll('.drawn-text')]
    .filter((t) => t.scrollWidth > t.clientWidth + 1 || t.scrollHeight > t.offsetHeight + 1).length;
}

// In the page: the animation a spinner would run.
function spinnerAnimation() {
  const s = document.createElement('span');
  s.className = 'spinner';
  document.body.append(s);
  const name = getComputedStyle(s).animationName;
  s.remove();
  return name;
}

// In the page: the system colour Highlight, and the selected row's
// background and outline.
function selectionColours() {
  const probe = document.createElement('div');
  probe.style.background = 'Highlight';
  document.body.append(probe);
  const highlight = getComputedStyle(probe).backgroundColor;
  probe.remove();
  const row = document.querySelector('[role=option][aria-selected=true]');
  return { highlight, row: getComputedStyle(row).backgroundColor, outline: getComputedStyle(row).outlineStyle };
}

module.exports = { generatePlugins, addLongFolder, listKeyCases, seriousViolations, inPage: { focusedName, layout, shownFolder, cutTextsOfFirstRow, spinnerAnimation, selectionColours } };
