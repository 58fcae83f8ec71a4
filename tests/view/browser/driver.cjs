// The small interface that the journeys both engines run are written
// against, so that each is written once: chromium.cjs implements it over
// Playwright, firefox.cjs over puppeteer-core. An engine is { name,
// launch(options) } and launch gives { open(host) -> driver, close() }.
// A driver `d` of one page:
//
//   d.engine                  'chromium' or 'firefox', for what differs
//   d.page                    the engine's own page, for what is its own
//   d.problems                the page's console errors so far
//   d.get(role, name, o)      the shown element of that role and accessible
//                             name (a string, or a pattern it matches; none:
//                             any), waiting up to 5 s; o = { within: an
//                             element to look in, first: match a row's first
//                             line or the start of a section's name (the
//                             default for options) }
//   d.all / d.count           the elements (their number) now, not waiting
//   d.gone(role, name, o)     waits up to 5 s until there is none
//   d.option, d.button, d.section(title)   d.get for those roles
//   d.click(el) or d.click(role, name, o)
//   d.press(key), d.type(text)             the keyboard
//   d.fill(el, text)          text in place of what a field holds
//   d.text(el)                its rendered text (innerText)
//   d.attribute(el, name), d.disabled(el), d.focus(el), d.hover(el)
//   d.scrollTo(el)            scrolls the page until the element is in sight
//   d.box(el)                 its { x, y, width, height } in the window
//   d.on(el, fn, arg)         fn(element, arg) run in the page
//   d.evaluate(fn, ...args)   fn(...args) run in the page
//   d.css(selector, { ms })   the first element of a CSS selector, waiting
//                             up to `ms` (5 s) until there is one, shown or not
//   d.shows(text, o)          waits until an element shows the text (o = {
//                             within, exact, ms }; a pattern matches, a string
//                             is held in any case or, `exact`, is all of it)
//   d.textCount(text, o)      how many elements hold it, shown or not
//   d.screenshot(name)        a picture of the window, named for the engine
//   d.setViewport(w, h)       the window's size in CSS pixels
//   d.reload()                reloads, until the list shows again
//   d.close()                 closes the page
'use strict';

const { until } = require('./harness.cjs');

// Waits until the element of d.get(role, name, o) holds `value` in its
// attribute `attr` (the element found anew each time: a redraw replaces
// it).
function attributeIs(d, role, name, attr, value, { within, first, ms = 5000 } = {}) {
  return until(async () => {
    const found = await d.all(role, name, { within, first });
    return found.length > 0 && (await d.attribute(found[0], attr)) === value;
  }, ms, `the ${role} “${name}” with ${attr}=${value}`);
}

const selected = (d, name) => attributeIs(d, 'option', name, 'aria-selected', 'true', { ms: 5000 });

// The list's rows, as their lines (Firefox's text of a row has empty
// lines between its blocks, which are left out).
const rows = (d) => d.evaluate((blanks) => [...document.querySelectorAll('[role="option"]')]
  .map((e) => e.innerText.split('\n').filter((l) => blanks || l)), d.engine === 'chromium');

// The text of the element `selector` finds, or of the body.
const textAt = (d, selector = 'body') => d.evaluate((s) => {
  const e = document.querySelector(s);
  return e ? e.innerText : null;
}, selector);

module.exports = { attributeIs, selected, rows, textAt };
