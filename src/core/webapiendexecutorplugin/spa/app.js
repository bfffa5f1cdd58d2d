// The end node's panel: shows the output path (the data-contract node whose
// data tree becomes the run's JSON result) and lets the designer pick another
// one with the console's data-contract picker.
import { jsonOf, postJson } from "../../common/request.js";
import { HintDialog } from "../../ctrls/hint_dialog.js";
import { escapeHtml } from "../../common/html.js";

const DEFAULT_PATH = "data";

// A refusal rejects with the server's message (its "error", else its text).
async function postJSON(url, body) {
  const reply = await postJson(url, body);
  if (reply.status === 0) throw new TypeError(reply.message);
  if (!reply.ok) throw new Error(reply.message);
  return reply.text ? jsonOf(reply) : {};
}

export class EndConfigPanel {
  constructor(container, ctx) {
    this.container = container;
    this.ctx = ctx || {};
    this.outputPath = DEFAULT_PATH;
    // Why the output path could not be read; the page then shows that
    // instead of a path the server may not hold.
    this.loadError = "";
    this.hint = new HintDialog();
  }

  async load() {
    try {
      const data = await postJSON(`${this.ctx.apiBase}/end/info`, {
        handlerID: this.ctx.handlerId,
        nodeId: this.ctx.nodeId,
      });
      this.outputPath = data.outputPath || DEFAULT_PATH;
      this.loadError = "";
    } catch (err) {
      console.warn("[end] 加载输出配置失败:", err);
      this.loadError = err.message;
    }
    this.render();
  }

  render() {
    const root = document.createElement("div");
    root.className = "end-panel";

    const title = document.createElement("h3");
    title.className = "end-panel__title";
    title.textContent = "结果输出";
    root.appendChild(title);

    const intro = document.createElement("p");
    intro.className = "end-panel__text";
    intro.textContent = "选择数据合约中的一个对象或数组节点；流程运行结束后，该节点下的数据树将作为 JSON 结果返回。";
    root.appendChild(intro);

    const row = document.createElement("div");
    row.className = "end-panel__row";
    const label = document.createElement("span");
    label.className = "end-panel__label";
    label.textContent = "输出节点";
    const value = document.createElement("span");
    value.className = "end-panel__value";
    value.textContent = this.outputPath;
    value.title = this.outputPath;
    row.append(label, value);
    if (this.loadError) {
      const error = document.createElement("div");
      error.className = "end-panel__error";
      error.textContent = `加载输出配置失败：${this.loadError}`;
      root.appendChild(error);
    } else {
      root.appendChild(row);
    }

    if (!this.ctx.readonly && !this.loadError) {
      const button = document.createElement("button");
      button.type = "button";
      button.className = "end-panel__pick";
      button.textContent = "选择输出节点";
      button.addEventListener("click", () => this.pick());
      root.appendChild(button);
    }

    const hint = document.createElement("p");
    hint.className = "end-panel__hint";
    hint.textContent = "所选节点的上级路径中不能包含数组；默认输出整个数据板（data）。";
    root.appendChild(hint);

    this.container.replaceChildren(root);
  }

  async pick() {
    const pickField = this.ctx.host && this.ctx.host.dc && this.ctx.host.dc.pickField;
    if (typeof pickField !== "function") {
      this.hint.show(escapeHtml("当前环境不支持选择数据合约节点"));
      return;
    }
    const result = await pickField({
      container: this.container,
      executorID: this.ctx.nodeId,
      dcfieldholderKey: "output",
      inputType: 2,
      currentVal: this.outputPath,
      allowFolder: true,
      pickMode: "path",
      disableCreate: true,
    });
    if (!result || result.mode !== "select" || !result.path) {
      return;
    }
    try {
      await postJSON(`${this.ctx.apiBase}/end/setoutput`, {
        handlerID: this.ctx.handlerId,
        nodeId: this.ctx.nodeId,
        path: result.path,
      });
    } catch (err) {
      this.hint.show(escapeHtml(`保存失败：${err.message}`));
      return;
    }
    this.outputPath = result.path;
    this.render();
  }
}

export function mount(container, ctx) {
  const panel = new EndConfigPanel(container, ctx);
  panel.render();
  panel.load();
  return {
    unmount() {
      container.replaceChildren();
    },
    refresh() {
      panel.load();
    },
  };
}
