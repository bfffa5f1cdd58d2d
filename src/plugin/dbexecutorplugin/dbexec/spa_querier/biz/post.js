// A POST to a database node's design API, shared by the querier's, saver's
// and deleter's pages. Resolves the reply's JSON ({} when it has none); a
// refusal's text (its "error", else the reply's own text) goes to
// `onRefusal` and resolves null; so does a request that never got an answer,
// with a message of its own.
export async function postRoute(apiBase, route, body, onRefusal) {
  let resp;
  try {
    resp = await fetch(apiBase + route, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
  } catch {
    onRefusal('请求失败：无法连接服务器');
    return null;
  }
  if (!resp.ok) {
    const text = await resp.text().catch(() => '');
    let message = text;
    try {
      const parsed = JSON.parse(text);
      if (parsed && typeof parsed === 'object' && parsed.error !== undefined && parsed.error !== null) message = String(parsed.error);
    } catch { /* the text itself */ }
    onRefusal(message || '请求失败');
    return null;
  }
  try {
    return await resp.json();
  } catch {
    return {};
  }
}
