// Colours, fonts, sizes and images of the view toolkit as CSS. Sizes are in rem
// (the toolkit's 13 px is 1rem at the browser's default text size), so
// that the page grows with the browser's text size.

import { imageUrl } from './host.js';

const dark = window.matchMedia('(prefers-color-scheme: dark)');
export const darkScheme = dark;

export function rem(v) {
  return typeof v === 'number' ? `${+(v / 13).toFixed(4)}rem` : '';
}

// A colour of the view toolkit ({ r, g, b, a } from 0 to 1) as CSS. In
// the dark scheme greys are mirrored (white becomes near black) and colours
// darkened, so that the dialog's own contrasts hold in both schemes.
export function cssColor(c) {
  if (!c || typeof c !== 'object') return '';
  let { r = 0, g = 0, b = 0, a = 1 } = c;
  if (dark.matches) {
    if (r === g && g === b) r = g = b = 0.1 + 0.9 * (1 - r);
    else { r *= 0.45; g *= 0.45; b *= 0.45; }
  }
  const to255 = (v) => Math.round(Math.min(1, Math.max(0, v)) * 255);
  return `rgba(${to255(r)}, ${to255(g)}, ${to255(b)}, ${a})`;
}

export function rgbOf(c) {
  return cssColor(c).match(/[\d.]+/g).slice(0, 3).map((v) => Number(v) / 255);
}

// WCAG relative luminance of an rgb triple from 0 to 1.
function luminance([r, g, b]) {
  const lin = (v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

// A text colour that keeps at least 4.5:1 contrast to the background of
// the scheme: the toolkit's light greys (a list's second line) move
// towards black, or towards white in the dark scheme, just far enough.
export function readableColor(c, background) {
  if (!c || typeof c !== 'object') return '';
  const css = cssColor(c);
  const parts = css.match(/[\d.]+/g).map(Number);
  let rgb = parts.slice(0, 3).map((v) => v / 255);
  // Without a background of its own: the lightest (dark scheme) or the
  // darkest (light scheme) of the page's panels.
  const bg = background || (dark.matches ? [0.2, 0.2, 0.22] : [0.886, 0.886, 0.898]);
  const lb = luminance(bg);
  const contrast = (x) => { const l = luminance(x); return (Math.max(l, lb) + 0.05) / (Math.min(l, lb) + 0.05); };
  const target = lb > 0.5 ? 0 : 1;
  for (let step = 0; step < 30 && contrast(rgb) < 4.6; step++) rgb = rgb.map((v) => v + (target - v) * 0.15);
  return `rgba(${rgb.map((v) => Math.round(v * 255)).join(', ')}, ${parts[3] ?? 1})`;
}

export function cssShadow(s) {
  if (!s || typeof s !== 'object' || dark.matches) return '';
  const off = s.offset || {};
  return `${rem(off.x || 0)} ${rem(off.y || 0)} ${rem(s.blur || 0)} ${cssColor(s.color) || 'rgba(0,0,0,0.3)'}`;
}

export function applyFont(el, font) {
  if (!font || typeof font !== 'object') return;
  el.style.fontSize = font.size ? rem(font.size) : '';
  el.style.fontWeight = font.bold || font.weight === 'bold' ? '600' : '';
}

export function displayText(value, p) {
  if (value === null || value === undefined) return '';
  if (typeof value === 'number') return typeof p.precision === 'number' ? value.toFixed(p.precision) : String(value);
  return String(value);
}

// Where a child sits in its parent: `fill*` grow it, `place*` align it.
export function applyPlacement(el, p, parentAxis) {
  const s = el.style;
  const fillH = p.fill_horizontal ?? p.fill;
  const fillV = p.fill_vertical ?? p.fill;
  const along = parentAxis === 'row' ? fillH : fillV;
  const across = parentAxis === 'row' ? fillV : fillH;
  const size = parentAxis === 'row' ? p.width : p.height;
  s.flexGrow = along > 0 ? String(along) : '';
  s.flexShrink = along > 0 ? '1' : typeof size === 'number' ? '0' : '';
  s.flexBasis = typeof size === 'number' ? rem(size) : '';
  s.minWidth = parentAxis === 'row' && along > 0 ? '0' : s.minWidth;
  // A view that fills a column may shrink below its content: it scrolls.
  if (parentAxis === 'column' && along > 0 && !s.minHeight) s.minHeight = '0';
  let alignSelf = across > 0 ? 'stretch' : '';
  const placeAcross = parentAxis === 'row' ? p.place_vertical : p.place_horizontal;
  const placeAlong = parentAxis === 'row' ? p.place_horizontal : p.place_vertical;
  if (typeof placeAcross === 'number' && !(across > 0))
    alignSelf = placeAcross >= 1 ? 'flex-end' : placeAcross > 0 ? 'center' : 'flex-start';
  s.alignSelf = alignSelf;
  const start = parentAxis === 'row' ? 'marginLeft' : 'marginTop';
  const end = parentAxis === 'row' ? 'marginRight' : 'marginBottom';
  s[start] = typeof placeAlong === 'number' && placeAlong > 0 && !(along > 0) ? 'auto' : '';
  s[end] = typeof placeAlong === 'number' && placeAlong > 0 && placeAlong < 1 && !(along > 0) ? 'auto' : '';
}

export function applyBox(el, p) {
  const s = el.style;
  s.width = typeof p.width === 'number' ? rem(p.width) : p.width_in_chars ? p.width_in_chars + 'ch' : '';
  s.minWidth = p.width_in_digits ? p.width_in_digits + 'ch' : '';
  s.height = typeof p.height === 'number' ? rem(p.height) : '';
  s.minHeight = p.height_in_lines > 1 ? (p.height_in_lines * 1.3) + 'em' : '';
  const m = typeof p.margin === 'number' ? p.margin : null;
  s.paddingTop = rem(p.margin_top ?? m);
  s.paddingBottom = rem(p.margin_bottom ?? m);
  s.paddingLeft = rem(p.margin_left ?? m);
  s.paddingRight = rem(p.margin_right ?? m);
  s.gap = typeof p.spacing === 'number' ? rem(Math.max(0, p.spacing)) : '';
  s.textAlign = p.alignment || '';
  s.color = readableColor(p.text_color);
  s.textShadow = cssShadow(p.shadow);
  applyFont(el, p.font);
  el.classList.toggle('small', p.size === 'small' || p.size === 'mini');
  el.hidden = p.visible === false;
  if (p.width_group) el.dataset.widthGroup = p.width_group;
  else delete el.dataset.widthGroup;
}

// A member's width; a text out of sight (in a collapsed section) counts
// with the width it will take, so that the column does not widen, and
// the rows beside it jump, when it comes into sight.
function widthOf(el) {
  const width = el.getBoundingClientRect().width;
  if (width > 0 || !el.classList.contains('text') || !el.textContent || el.hidden) return width;
  const probe = el.cloneNode(true);
  probe.removeAttribute('data-width-group');
  probe.style.cssText += ';position:absolute;visibility:hidden;left:-9999px;top:0;width:auto;min-width:0';
  probe.style.font = getComputedStyle(el).font;
  document.body.append(probe);
  const measured = probe.getBoundingClientRect().width;
  probe.remove();
  return measured;
}

// Views of one shared width group get the width of the widest.
export function shareWidths(root) {
  const groups = new Map();
  for (const el of root.querySelectorAll('[data-width-group]')) {
    el.style.minWidth = '';
    if (!groups.has(el.dataset.widthGroup)) groups.set(el.dataset.widthGroup, []);
    groups.get(el.dataset.widthGroup).push(el);
  }
  const size = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
  for (const members of groups.values()) {
    const widest = Math.max(...members.map(widthOf));
    if (widest > 0) for (const el of members) el.style.minWidth = `${widest / size}rem`;
  }
}

// An image of the tree in an <img>, at 1x and 2x.
export function setImage(img, image) {
  if (!image || !image.name) { img.removeAttribute('src'); img.removeAttribute('srcset'); img.hidden = true; return; }
  img.hidden = false;
  const one = imageUrl(image, 1);
  if (img.getAttribute('src') === one) return;
  img.src = one;
  if (image.source === 'bundle') img.srcset = `${one} 1x, ${imageUrl(image, 2)} 2x`;
  else img.removeAttribute('srcset');
  if (image.width) {
    img.style.width = rem(image.width);
    img.style.height = rem(image.height || image.width);
  }
}
