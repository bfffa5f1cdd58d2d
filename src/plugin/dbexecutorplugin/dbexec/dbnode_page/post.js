// A POST to a database node's design API, shared by the querier's, saver's
// and deleter's pages. Resolves the reply's JSON ({} when it has none); a
// refusal's text (its "error", else the reply's own text) goes to
// `onRefusal` and resolves null; so does a request that never got an answer,
// with a message of its own.
import { postJson } from '../../../common/request.js';

export async function postRoute(apiBase, route, body, onRefusal) {
  const reply = await postJson(apiBase + route, body);
  if (reply.status === 0) {
    onRefusal('请求失败：无法连接服务器');
    return null;
  }
  if (!reply.ok) {
    const error = reply.data?.error;
    onRefusal((error !== undefined && error !== null ? String(error) : reply.message) || '请求失败');
    return null;
  }
  return reply.data === undefined ? {} : reply.data;
}
