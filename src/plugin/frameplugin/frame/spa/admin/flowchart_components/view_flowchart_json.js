import { backendService } from '../../ctrls/backend_service.js';
import { Modal } from '../../ctrls/modal.js';
import { injectStyle } from '../../common/html.js';

const CSS = `
.vfj-bar{display:flex;gap:8px;margin-bottom:10px}
.vfj-btn{height:30px;padding:0 14px;border-radius:4px;border:1px solid #dcdfe6;background:#fff;color:#606266;cursor:pointer;font-size:13px}
.vfj-btn:hover{border-color:#2196f3;color:#2196f3}
.vfj-btn.vfj-done{border-color:#67c23a;color:#67c23a}
.vfj-code{margin:0;padding:12px 14px;background:#f7f9fc;border:1px solid #e4e7ed;border-radius:6px;font:12px/1.6 ui-monospace,Menlo,Consolas,monospace;white-space:pre-wrap;word-break:break-all;color:#303133}
.vfj-error{color:#f56c6c;font-size:13px}
`;

// Shows the handler's chart JSON as the server exports it.
export class ViewFlowchartJson {
  constructor(handlerId) {
    this.handlerId = handlerId;
    this.modal = null;
    this.formatted = '';
    this.compact = '';
    this.showingCompact = false;
  }

  async show() {
    injectStyle('vfj-styles', CSS);
    let chart;
    try {
      chart = await backendService.loadChartData(this.handlerId);
    } catch (err) {
      this.modal = new Modal({ title: '流程图数据' });
      const e = document.createElement('div');
      e.className = 'vfj-error';
      e.textContent = `获取流程图数据失败：${err.message}`;
      this.modal.open(e);
      return;
    }
    this.formatted = JSON.stringify(chart, null, 2);
    this.compact = JSON.stringify(chart);
    const wrap = document.createElement('div');
    const bar = document.createElement('div');
    bar.className = 'vfj-bar';
    const copy = document.createElement('button');
    copy.type = 'button';
    copy.className = 'vfj-btn vfj-copy';
    copy.textContent = '复制';
    const toggle = document.createElement('button');
    toggle.type = 'button';
    toggle.className = 'vfj-btn vfj-toggle';
    toggle.textContent = '压缩';
    const code = document.createElement('pre');
    code.className = 'vfj-code';
    code.textContent = this.formatted;
    copy.addEventListener('click', async () => {
      try {
        await navigator.clipboard.writeText(this.showingCompact ? this.compact : this.formatted);
      } catch {
        window.alert('复制失败');
        return;
      }
      copy.textContent = '已复制';
      copy.classList.add('vfj-done');
      setTimeout(() => {
        copy.textContent = '复制';
        copy.classList.remove('vfj-done');
      }, 1500);
    });
    toggle.addEventListener('click', () => {
      this.showingCompact = !this.showingCompact;
      code.textContent = this.showingCompact ? this.compact : this.formatted;
      toggle.textContent = this.showingCompact ? '格式化' : '压缩';
    });
    bar.append(copy, toggle);
    wrap.append(bar, code);
    this.modal = new Modal({ title: '流程图数据' });
    this.modal.open(wrap);
  }
}
