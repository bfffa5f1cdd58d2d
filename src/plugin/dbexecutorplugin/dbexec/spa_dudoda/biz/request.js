// Requests to the table-management API and the display of their failures.
import { HintDialog } from '../../../ctrls/hint_dialog.js';
import { escapeHtml } from '../../../common/html.js';

const hint = new HintDialog();

// GET when `body` is undefined, otherwise POST with a JSON body. Resolves
// {ok: true, data} for a reply in 200-299, else {ok: false, message}.
export async function request(apiBase, route, body) {
  const init = body === undefined
    ? {}
    : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
  let resp;
  try {
    resp = await fetch(`${apiBase}${route}`, init);
  } catch (err) {
    return { ok: false, message: `网络请求失败：${err && err.message ? err.message : String(err)}` };
  }
  let data = null;
  try {
    data = await resp.json();
  } catch {
    data = null;
  }
  if (resp.status < 200 || resp.status > 299) {
    const error = data && typeof data === 'object' && data.error !== undefined && data.error !== null && data.error !== ''
      ? String(data.error)
      : `请求失败（HTTP ${resp.status}）`;
    return { ok: false, message: error };
  }
  return { ok: true, data: data && typeof data === 'object' ? data : {} };
}

// Shows a message (plain text) in the console's hint dialog.
export function showError(message) {
  hint.show(escapeHtml(message));
}

export function showInfo(message) {
  hint.show(escapeHtml(message));
}

// The list members of replies, always arrays.
export function listOf(data, key) {
  return data && Array.isArray(data[key]) ? data[key] : [];
}
