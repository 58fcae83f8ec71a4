// The page's own modules, which the command that serves the page names
// (GET /api/scripts, the backend's setPage): each loaded once, as the page
// opens. A page served with none loads nothing more.

import { url, fetchJson } from './host.js';

const names = await fetchJson('/api/scripts');
for (const name of Array.isArray(names) ? names : []) {
  if (/^[\w-]+\.js$/.test(name)) import(url('/' + name));
}
