// The one request helper of the console and the plug-in pages: a POST of a
// JSON body (a GET where `method` says so). It never rejects; it resolves
//   ok       whether the reply's status is in 200-299
//   status   the reply's status, 0 when no reply came
//   data     the reply's JSON, undefined when it is empty or not JSON
//   text     the reply as it came ('' when no reply came)
//   message  why it failed: the browser's reason when no reply came, else the
//            reply's "error" member when it is text, else the reply's text
//            without surrounding white space, else "HTTP <status>"
// Each page keeps its own thin adapter that turns this into what its code
// expects (a value or null with a hint shown, {error}, or a thrown Error).
export async function postJson(url, body, { method = 'POST', keepalive = false } = {}) {
  const init = method === 'GET'
    ? {}
    : { method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? '{}' : JSON.stringify(body) };
  if (keepalive) init.keepalive = true;
  let resp;
  try {
    resp = await fetch(url, init);
  } catch (err) {
    return { ok: false, status: 0, data: undefined, text: '', message: err?.message || String(err) };
  }
  const text = await resp.text().catch(() => '');
  let data;
  try {
    data = text ? JSON.parse(text) : undefined;
  } catch {
    data = undefined;
  }
  if (resp.ok) return { ok: true, status: resp.status, data, text, message: '' };
  const error = data && typeof data === 'object' && typeof data.error === 'string' ? data.error : '';
  return { ok: false, status: resp.status, data, text, message: error || text.trim() || `HTTP ${resp.status}` };
}

// The reply's JSON, as fetch's own json() gives it: a reply that is not JSON
// rejects with the parser's error.
export function jsonOf(reply) {
  return reply.data !== undefined ? reply.data : JSON.parse(reply.text);
}
