// The welcome page of the demonstration component. Every text is put into
// the document as text.

function el(tag, style, ...children) {
  const node = document.createElement(tag);
  if (style) node.setAttribute('style', style);
  for (const child of children) {
    node.append(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return node;
}

function componentBox(name, id) {
  return el('li', 'background:#e3f2fd;border-radius:6px;padding:8px 12px;margin:6px 0;list-style:none;',
    el('strong', null, name), ' ', el('span', 'color:#555;', id));
}

export function mount(container, options = {}) {
  const pluginName = (options && options.pluginName) || 'demo.welcome';
  const page = el('div', 'font-family:sans-serif;text-align:center;padding:24px;',
    el('h2', null, '👋 欢迎使用演示组件'),
    el('p', null, '当前插件：', el('b', null, pluginName)),
    el('hr'),
    el('h3', null, 'ProvideComponents 回调演示'),
    el('p', null, '本插件通过 ProvideComponents(reg) 注册了两个知名组件：'),
    el('ul', 'display:inline-block;text-align:left;padding:0;',
      componentBox('WellKnownDemoWelcomeComp1', 'ID = 2'),
      componentBox('WellKnownDemoWelcomeComp2', 'ID = 3')),
    el('p', 'color:#888;font-size:13px;',
      `请打开浏览器控制台，查看带有 [${pluginName}] 标记的日志，确认 reg.Set 被调用了两次。`));
  container.replaceChildren(page);
  return {
    unmount() { container.replaceChildren(); },
    refresh() {},
  };
}
