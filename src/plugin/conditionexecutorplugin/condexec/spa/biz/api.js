// Requests of the condition page: every call is a POST of a JSON body to the
// plug-in's API base. The reply is read as JSON whatever its status, so a
// refusal arrives as {"error": message}; a request that fails outright
// becomes {"error": its message}.
import { postJson } from '../../../common/request.js';

export async function post(apiBase, route, body) {
  const reply = await postJson(apiBase + route, body ?? {});
  if (!reply.ok) return { error: reply.message };
  return reply.data && typeof reply.data === 'object' ? reply.data : {};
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
