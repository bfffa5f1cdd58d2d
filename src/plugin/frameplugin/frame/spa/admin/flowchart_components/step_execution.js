import { backendService } from '../../ctrls/backend_service.js';
import { Modal } from '../../ctrls/modal.js';
import { injectStyle } from '../../common/html.js';

const CSS = `
.sre-msg{color:#606266;font-size:13px;padding:8px 0}
.sre-error{color:#f56c6c;font-size:13px;padding:8px 0;white-space:pre-wrap;word-break:break-all}
.sre-cols{display:flex;gap:14px;height:calc(100% - 52px);min-height:220px}
.sre-col{flex:1;min-width:0;display:flex;flex-direction:column;border:1px solid #e4e7ed;border-radius:8px;overflow:hidden}
.sre-col-title{flex:none;padding:8px 12px;font-size:13px;font-weight:600;background:#f5f7fa;border-bottom:1px solid #e4e7ed;color:#303133}
.sre-pre{flex:1;margin:0;padding:10px 12px;overflow:auto;font:12px/1.6 ui-monospace,Menlo,Consolas,monospace;color:#303133;white-space:pre-wrap;word-break:break-all}
.sre-input{flex:1;border:none;outline:none;resize:none;padding:10px 12px;font:12px/1.6 ui-monospace,Menlo,Consolas,monospace}
.sre-bar{display:flex;align-items:center;gap:10px;margin:12px 0 0}
.sre-run-bar{margin:0 0 12px}
.sre-btn{height:32px;padding:0 16px;border-radius:4px;border:1px solid #2196f3;background:#2196f3;color:#fff;cursor:pointer;font-size:13px}
.sre-btn:hover{background:#1e88e5}
.sre-btn:disabled{background:#a0cfff;border-color:#a0cfff;cursor:not-allowed}
.sre-btn-plain{background:#fff;color:#2196f3}
.sre-btn-plain:hover{background:#ecf5ff}
.sre-btn-plain:disabled{background:#fff;color:#a0cfff}
.sre-back{color:#2196f3;cursor:pointer;font-size:13px;text-decoration:none;margin-right:auto}
.sre-back:hover{text-decoration:underline}
.sre-log{flex:1;overflow:auto;padding:6px 0;margin:0;list-style:none}
.sre-entry{display:flex;gap:8px;align-items:baseline;padding:4px 12px;font-size:12px;border-bottom:1px dashed #f0f0f0}
.sre-mark{flex:none;font-weight:700;color:#67c23a}
.sre-entry.sre-err .sre-mark{color:#f56c6c}
.sre-entry.sre-running .sre-mark{color:#2196f3}
.sre-branch{color:#2196f3}
.sre-entry-error{color:#f56c6c;word-break:break-all}
`;

const pretty = (v) => JSON.stringify(v, null, 2);

// Runs the edited handler's flowchart node by node on the server.
export class StepExecution {
  constructor(handlerId) {
    this.handlerId = handlerId;
    this.modal = null;
    this.sessionID = null;
    // The run stage on show: its controls, its session and whether one of
    // its steps is running. A reply that comes after the user went back and
    // started again belongs to the run stage that asked for it, and a step
    // still running there blocks nothing in the new one.
    this.ui = null;
  }

  show() {
    injectStyle('sre-styles', CSS);
    this.modal = new Modal({ title: '分步执行' });
    this.modal.open(this._msg('加载中...'));
    this._loadPlan();
  }

  close() {
    if (this.sessionID) {
      backendService.stepReset(this.sessionID).catch(() => {});
      this.sessionID = null;
    }
    if (this.modal) this.modal.close();
    this.modal = null;
  }

  _msg(text, cls = 'sre-msg') {
    const d = document.createElement('div');
    d.className = cls;
    d.textContent = text;
    return d;
  }

  _setBody(node) {
    const body = this.modal?.getBody();
    if (body) body.replaceChildren(node);
  }

  async _loadPlan() {
    let plan;
    try {
      plan = await backendService.getExecutionPlan(this.handlerId);
    } catch (err) {
      this._setBody(this._msg(`获取执行计划失败：${err.message}`, 'sre-error'));
      return;
    }
    this._inputStage(plan || {});
  }

  _col(title, content) {
    const col = document.createElement('div');
    col.className = 'sre-col';
    const t = document.createElement('div');
    t.className = 'sre-col-title';
    t.textContent = title;
    col.append(t, content);
    return col;
  }

  _pre(text) {
    const pre = document.createElement('pre');
    pre.className = 'sre-pre';
    pre.textContent = text;
    return pre;
  }

  _inputStage(plan) {
    const wrap = document.createElement('div');
    wrap.style.height = '100%';
    const cols = document.createElement('div');
    cols.className = 'sre-cols';
    const input = document.createElement('textarea');
    input.className = 'sre-input';
    input.spellcheck = false;
    input.value = pretty(plan.templateJSON ?? {});
    cols.append(this._col('字段类型（只读）', this._pre(pretty(plan.requiredInputs ?? {}))), this._col('输入数据（可编辑）', input));
    const bar = document.createElement('div');
    bar.className = 'sre-bar';
    const start = document.createElement('button');
    start.type = 'button';
    start.className = 'sre-btn sre-start';
    start.textContent = '开始分步执行';
    start.addEventListener('click', () => {
      const text = input.value.trim();
      try {
        JSON.parse(text);
      } catch (err) {
        window.alert(`JSON 格式错误：${err.message}`);
        return;
      }
      this._start(text);
    });
    bar.appendChild(start);
    wrap.append(cols, bar);
    this._setBody(wrap);
  }

  async _start(text) {
    this._setBody(this._msg('正在初始化执行会话...'));
    let reply;
    try {
      reply = await backendService.stepInit(this.handlerId, text);
    } catch (err) {
      this._setBody(this._msg(`初始化失败：${err.message}`, 'sre-error'));
      return;
    }
    this.sessionID = reply?.sessionID ?? null;
    this._runStage(reply || {});
  }

  _runStage(reply) {
    const wrap = document.createElement('div');
    wrap.style.height = '100%';
    const bar = document.createElement('div');
    bar.className = 'sre-bar sre-run-bar';
    const back = document.createElement('a');
    back.className = 'sre-back';
    back.textContent = '< 返回修改数据';
    back.addEventListener('click', () => {
      this._setBody(this._msg('加载中...'));
      this._loadPlan();
    });
    const next = document.createElement('button');
    next.type = 'button';
    next.className = 'sre-btn sre-next';
    next.textContent = '执行下一步';
    const all = document.createElement('button');
    all.type = 'button';
    all.className = 'sre-btn sre-btn-plain sre-all';
    all.textContent = '全部执行';
    bar.append(back, next, all);
    const log = document.createElement('ul');
    log.className = 'sre-log';
    const board = this._pre('');
    board.classList.add('sre-board');
    const output = this._pre('');
    output.classList.add('sre-output');
    const cols = document.createElement('div');
    cols.className = 'sre-cols';
    cols.append(this._col('执行日志', log), this._col('DataBoard', board), this._col('End 输出', output));
    wrap.append(bar, cols);
    this._setBody(wrap);
    const ui = { next, all, log, board, output, sessionID: this.sessionID, busy: false };
    this.ui = ui;
    this._setBoard(ui, reply.dataBoard);
    this._setOutput(ui, reply.endOutput);
    for (const entry of reply.logs || []) log.appendChild(this._entry(entry));
    log.scrollTop = log.scrollHeight;
    const disabled = reply.finished === true;
    next.disabled = disabled;
    all.disabled = disabled;
    next.addEventListener('click', () => this._next(ui));
    all.addEventListener('click', () => this._complete(ui));
  }

  _setBoard(ui, value) {
    if (value === undefined) return;
    ui.board.textContent = typeof value === 'string' ? value : pretty(value);
  }

  _formatOutput(value) {
    if (value === undefined || value === null || value === '') return '';
    return typeof value === 'string' ? value : pretty(value);
  }

  _setOutput(ui, value) {
    const text = this._formatOutput(value);
    if (text) ui.output.textContent = text;
    else if (!ui.output.textContent) ui.output.textContent = '（执行到结束节点后展示结果输出）';
  }

  _entry(e) {
    const li = document.createElement('li');
    const err = e?.status === 'error';
    li.className = 'sre-entry' + (err ? ' sre-err' : '');
    const mark = document.createElement('span');
    mark.className = 'sre-mark';
    mark.textContent = err ? '✗' : '✓';
    const text = document.createElement('span');
    text.textContent = `#${e?.step ?? ''} ${e?.nodeLabel || e?.nodeId || ''}`;
    li.append(mark, text);
    if (e?.branchInfo) {
      const b = document.createElement('span');
      b.className = 'sre-branch';
      b.textContent = '→ ' + e.branchInfo;
      li.appendChild(b);
    }
    if (e?.error) {
      const m = document.createElement('span');
      m.className = 'sre-entry-error';
      m.textContent = e.error;
      li.appendChild(m);
    }
    return li;
  }

  _systemError(message) {
    const li = document.createElement('li');
    li.className = 'sre-entry sre-err';
    const mark = document.createElement('span');
    mark.className = 'sre-mark';
    mark.textContent = '✗';
    const text = document.createElement('span');
    text.textContent = '系统错误';
    const m = document.createElement('span');
    m.className = 'sre-entry-error';
    m.textContent = message;
    li.append(mark, text, m);
    return li;
  }

  async _next(ui) {
    if (ui.busy) return;
    ui.busy = true;
    const { next, all, log } = ui;
    next.disabled = true;
    all.disabled = true;
    const running = document.createElement('li');
    running.className = 'sre-entry sre-running';
    running.innerHTML = '<span class="sre-mark">●</span><span>执行中...</span>';
    log.appendChild(running);
    try {
      const reply = await backendService.stepNext(ui.sessionID);
      running.remove();
      if (reply?.log) log.appendChild(this._entry(reply.log));
      if (reply && 'dataBoard' in reply) this._setBoard(ui, reply.dataBoard);
      if (this._formatOutput(reply?.endOutput)) this._setOutput(ui, reply.endOutput);
      log.scrollTop = log.scrollHeight;
      const ended = reply?.finished === true || reply?.log?.nodeKind === 'End';
      next.disabled = ended;
      all.disabled = ended;
    } catch (err) {
      running.remove();
      log.appendChild(this._systemError(err.message));
      log.scrollTop = log.scrollHeight;
    } finally {
      ui.busy = false;
    }
  }

  async _complete(ui) {
    if (ui.busy) return;
    ui.busy = true;
    const { next, all, log } = ui;
    next.disabled = true;
    all.disabled = true;
    try {
      const reply = await backendService.stepComplete(ui.sessionID);
      if (Array.isArray(reply?.logs)) log.replaceChildren(...reply.logs.map((e) => this._entry(e)));
      if (reply && 'dataBoard' in reply) this._setBoard(ui, reply.dataBoard);
      if (this._formatOutput(reply?.endOutput)) this._setOutput(ui, reply.endOutput);
      log.scrollTop = log.scrollHeight;
    } catch (err) {
      log.appendChild(this._systemError(err.message));
    } finally {
      ui.busy = false;
    }
  }
}
