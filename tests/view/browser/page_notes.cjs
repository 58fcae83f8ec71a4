// What both suites of the page's notes share: the window sizes, the
// plug-ins, the service's answer, and the functions they run in the page.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { copyTree } = require('./harness.cjs');

// CSS sizes of the window: 200 % of 1280 × 800 is 640 × 400, 400 % is 320 × 200.
const sizes = [
  { name: '1280x800', width: 1280, height: 800, stacked: false },
  { name: '800x600', width: 800, height: 600, stacked: true },
  { name: '360x740', width: 360, height: 740, stacked: true },
  { name: 'zoom-200', width: 640, height: 400, stacked: true },
  { name: 'zoom-400', width: 320, height: 200, stacked: true },
];

// The sample plug-ins, and one whose info provider does not compile.
function fillNotesPlugins(examples, plugins) {
  copyTree(examples, plugins);
  const failing = copyTree(path.join(examples, 'InfoProvider.zpplugin'), path.join(plugins, 'FailingProvider.zpplugin'));
  const info = path.join(failing, 'Info.lua');
  fs.writeFileSync(info, fs.readFileSync(info, 'utf8')
    .replace('com.zephyn.examples.infoprovider', 'com.zephyn.examples.failingprovider')
    .replace('"Info Provider"', '"Failing Provider"'));
  fs.writeFileSync(path.join(failing, 'PluginInfoProvider.lua'), 'return {\n');
}

// The service switches Tethered Capture off.
const killAnswer = { tether: { timestamp: '1', locale: 'en_us', status: 'kill',
  message_title: 'Tethered Capture is switched off', message_body: 'Please update Tethered Capture to use it again.' } };

// In the page: whether it scrolls sideways, and whether the details are
// under the list (from the page's top, where the list does not stick).
function fit() {
  window.scrollTo(0, 0);
  const doc = document.documentElement;
  const list = document.querySelector('.table-scroller').getBoundingClientRect();
  const well = document.querySelector('.well').getBoundingClientRect();
  return { sideways: doc.scrollWidth > doc.clientWidth, stacked: well.top >= list.bottom, width: doc.scrollWidth };
}

function sideways() {
  const list = document.querySelector('.table-box').getBoundingClientRect();
  return { scrollX: window.scrollX, listLeft: list.left >= 0 && list.right <= window.innerWidth };
}

// Whether the list's box lies wholly inside the window.
function listInView() {
  const list = document.querySelector('.table-box').getBoundingClientRect();
  return list.top >= 0 && list.bottom <= window.innerHeight && list.left >= 0 && list.right <= window.innerWidth;
}

// The lines the label "Passphrase:" takes.
function passphraseLines() {
  const label = [...document.querySelectorAll('.text')].find((t) => t.textContent === 'Passphrase:');
  if (!label) return 0;
  const line = parseFloat(getComputedStyle(label).lineHeight) || 16;
  return Math.round(label.getBoundingClientRect().height / line);
}

module.exports = { sizes, fillNotesPlugins, killAnswer, inPageNotes: { fit, sideways, listInView, passphraseLines } };
