// Placeholder page of the internal-call node: names the node's purpose until
// the full configuration page lands.

export function mount(container) {
  const root = document.createElement("div");
  root.className = "subflow-panel";
  const title = document.createElement("h3");
  title.className = "subflow-panel__title";
  title.textContent = "调用内部流程";
  const text = document.createElement("p");
  text.className = "subflow-panel__text";
  text.textContent = "依次调用本应用内的内部流程，并将返回结果写入数据合约中的输出容器。";
  root.append(title, text);
  container.replaceChildren(root);
  return {
    unmount() {
      container.replaceChildren();
    },
    refresh() {},
  };
}
