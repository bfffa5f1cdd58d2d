// The start node's panel: a static explanation. The start node takes no
// settings, so the panel has no controls and calls no API.

export class StartConfigPanel {
  constructor(container) {
    this.container = container;
  }

  render() {
    const root = document.createElement("div");
    root.className = "start-panel";

    const title = document.createElement("h3");
    title.className = "start-panel__title";
    title.textContent = "开始节点";
    root.appendChild(title);

    for (const text of [
      "开始节点是流程的入口：它接收外部输入，并将其注入数据板，供后续节点使用。",
      "输入来自每次调用的请求体，每次运行都可能不同；它无需在此配置，也不会随流程图保存。",
    ]) {
      const p = document.createElement("p");
      p.className = "start-panel__text";
      p.textContent = text;
      root.appendChild(p);
    }

    this.container.replaceChildren(root);
  }
}

export function mount(container) {
  const panel = new StartConfigPanel(container);
  panel.render();
  return {
    unmount() {
      container.replaceChildren();
    },
    refresh() {},
  };
}
