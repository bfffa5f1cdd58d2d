// The deleter configuration page. Until the full page arrives it shows
// which node it belongs to; the node is edited through the plug-in's API.
export function mount(container, options = {}) {
  const box = document.createElement('div');
  box.className = 'zd-placeholder';
  const title = document.createElement('h3');
  title.textContent = '数据库删除';
  const note = document.createElement('p');
  note.textContent = '节点：' + String((options && options.nodeId) || '');
  box.append(title, note);
  container.append(box);
  return function unmount() { box.remove(); };
}
