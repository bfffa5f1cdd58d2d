// Requests to the table-management API and the display of their failures.
import { HintDialog } from '../../../ctrls/hint_dialog.js';
import { escapeHtml } from '../../../common/html.js';
import { postJson } from '../../../common/request.js';
import { FT_LABELS } from '../../../common/fieldtype.js';

const hint = new HintDialog();

// GET when `body` is undefined, otherwise POST with a JSON body. Resolves
// {ok: true, data} for a reply in 200-299, else {ok: false, message}.
export async function request(apiBase, route, body) {
  const reply = await postJson(`${apiBase}${route}`, body, { method: body === undefined ? 'GET' : 'POST' });
  if (reply.status === 0) return { ok: false, message: `网络请求失败：${reply.message}` };
  const data = reply.data;
  if (!reply.ok) {
    // The server's message: its "error" member, else its own text.
    const error = data && typeof data === 'object' && data.error !== undefined && data.error !== null && data.error !== ''
      ? String(data.error)
      : reply.message || `请求失败（HTTP ${reply.status}）`;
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

// The name among `names` that `name` stands for, or undefined: SQLite
// compares table names without regard to ASCII letter case.
export function sameTable(names, name) {
  const key = (n) => String(n).replace(/[A-Z]/g, (c) => c.toLowerCase());
  const want = key(name);
  return names.find((n) => key(n) === want);
}

// The type label of the column `name` among `fields` when it has a type
// other than `type`, else null. Adding such a column is answered as a
// success, but the column keeps its own type.
export function otherTypeOf(fields, name, type) {
  const existing = (fields || []).find((f) => String(f?.name ?? '') === name);
  const code = existing ? Number(existing.type ?? 0) : type;
  return code === type ? null : (FT_LABELS[code] ?? '未知');
}
