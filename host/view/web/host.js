// Talking to the host that served the page: its addresses (with the
// session token), the user's operations, and the file listings.

export const token = new URLSearchParams(location.search).get('token') || '';

export function url(path, params) {
  const u = new URL(path, location.origin);
  u.searchParams.set('token', token);
  for (const [k, v] of Object.entries(params || {})) u.searchParams.set(k, String(v));
  return u.pathname + u.search;
}

// An image of the tree: a toolkit's icon (served by the host at scale 1
// or 2), or one of the host's own images, which the page carries as SVG.
export function imageUrl(image, scale) {
  if (image.source === 'bundle')
    return url(`/image/${encodeURIComponent(image.toolkit)}/${encodeURIComponent(image.name)}`, { scale });
  return url('/' + String(image.name).replace(/\.png$/i, '') + '.svg');
}

// What the host answered: { ok: true } or { ok: false, error }.
async function answerOf(response) {
  const text = await response.text();
  let body = null;
  try { body = JSON.parse(text); } catch {}
  if (response.ok && !(body && body.error)) return { ok: true, body };
  return { ok: false, error: (body && body.error) || text || `the host answered ${response.status}` };
}

// Sends one user operation of the view toolkit, as the headless driver
// has them: { op: 'press', view }, { op: 'tick', view, state },
// { op: 'type', view, text }, { op: 'select', view, index },
// { op: 'collapse' | 'expand', view }, { op: 'answer', question, answer }.
export async function send(operation) {
  try {
    const response = await fetch(url('/api/action'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Zephyn-Token': token },
      body: JSON.stringify(operation),
    });
    return await answerOf(response);
  } catch (e) {
    return { ok: false, lost: true, error: 'The host did not answer: ' + e.message };
  }
}

// GET or POST of a JSON route; a failure is { error }.
export async function fetchJson(path, params, method = 'GET') {
  try {
    const response = await fetch(url(path, params), { method, headers: { 'X-Zephyn-Token': token } });
    const answer = await answerOf(response);
    return answer.ok ? answer.body : { ...(answer.body || {}), error: answer.error };
  } catch (e) {
    return { error: 'The host did not answer: ' + e.message };
  }
}

// POST of a JSON body to one of the page's own routes; a failure is { error }.
export async function postJson(path, body) {
  try {
    const response = await fetch(url(path), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Zephyn-Token': token },
      body: JSON.stringify(body),
    });
    const answer = await answerOf(response);
    return answer.ok ? answer.body : { error: answer.error };
  } catch (e) {
    return { error: 'The host did not answer: ' + e.message };
  }
}
