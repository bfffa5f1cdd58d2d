// Requests of the condition page: every call is a POST of a JSON body to the
// plug-in's API base. The reply is read as JSON whatever its status, so a
// refusal arrives as {"error": message}; a request that fails outright
// becomes {"error": its message}.
export async function post(apiBase, route, body) {
  let resp;
  try {
    resp = await fetch(apiBase + route, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body ?? {}),
    });
  } catch (err) {
    return { error: err?.message || String(err) };
  }
  const text = await resp.text().catch(() => '');
  let data = null;
  try {
    data = text ? JSON.parse(text) : {};
  } catch {
    data = null;
  }
  if (!resp.ok) {
    const message = data && typeof data.error === 'string' ? data.error : (text.trim() || `HTTP ${resp.status}`);
    return { error: message };
  }
  return data && typeof data === 'object' ? data : {};
}

// Creates an element with a class and, optionally, its text.
export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

// Operators fit a field type: every one fits the ordered types, the others
// take only equality.
export const OPS = ['>', '≥', '<', '≤', '=', '≠'];
const ORDERED = new Set(['int', 'long', 'float', 'time']);

export function opsForType(type) {
  if (!type) return OPS;
  return ORDERED.has(type) ? OPS : ['=', '≠'];
}

export function opFits(op, type) {
  return opsForType(type).includes(op);
}
