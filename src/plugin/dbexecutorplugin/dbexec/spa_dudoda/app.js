// The database component's page. It lists the tables of the business
// database; the table manager replaces this page.

export function mount(container, options = {}) {
  const apiBase = (options && options.apiBase) || '';
  const title = document.createElement('h2');
  title.textContent = '数据库管理';
  const list = document.createElement('ul');
  container.replaceChildren(title, list);
  let live = true;

  async function refresh() {
    try {
      const resp = await fetch(`${apiBase}/tables`);
      const body = await resp.json();
      if (!live) return;
      const items = (body.tables || []).map((name) => {
        const li = document.createElement('li');
        li.textContent = name;
        return li;
      });
      list.replaceChildren(...items);
    } catch (err) {
      if (!live) return;
      const li = document.createElement('li');
      li.textContent = `读取表列表失败：${err}`;
      list.replaceChildren(li);
    }
  }

  refresh();
  return {
    unmount() {
      live = false;
      container.replaceChildren();
    },
    refresh,
  };
}
