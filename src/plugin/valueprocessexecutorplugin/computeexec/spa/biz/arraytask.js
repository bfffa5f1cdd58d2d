// The compute page's array tasks: the array a task walks, its steps (each a
// formula per item) and the aggregations over the items. Methods of the page
// (see common/mixin.js); `this` is the page.
import { ConfirmDialog } from '../../../ctrls/confirm_dialog.js';
import { el as node, escapeHtml } from '../../../common/html.js';
import { outputLabelOf, renderKindMenu } from './opdialog.js';
import { button, opsOf } from './shared.js';

export class ArrayTaskPart {
  // ---- array tasks -------------------------------------------------------------

  drawArray(box) {
    const t = this.task;
    if (!t) return;
    const head = node('div', 'ce-sec-head');
    head.appendChild(node('span', 'ce-sec-title', '输入数组'));
    if (!this.readonly) head.appendChild(button('✎ 选择', 'ce-btn-small ce-pick-array', () => this.pickArrayPath()));
    box.appendChild(head);
    box.appendChild(node('div', 'ce-path ce-array-path', t.arrayPath || '未设置'));
    const sh = node('div', 'ce-sec-head');
    sh.appendChild(node('span', 'ce-sec-title', '子任务（按序执行）'));
    if (!this.readonly) {
      sh.append(
        button('＋数值', 'ce-btn-small ce-add-step', () => this.addStep('compute')),
        button('＋字符串', 'ce-btn-small ce-add-step', () => this.addStep('string')),
      );
    }
    box.appendChild(sh);
    const steps = t.steps || [];
    if (!steps.length) {
      box.appendChild(node('div', 'ce-empty', '还没有子任务。子任务在同一遍数组遍历里按序执行，各自写自己的项内输出与汇聚结果。'));
    }
    steps.forEach((s, i) => {
      const r = node('div', 'ce-step');
      r.dataset.step = s.id;
      const main = node('div', 'ce-step-main');
      main.appendChild(node('span', 'ce-step-pos', String(i + 1)));
      main.appendChild(node('span', 'ce-kind-tag', s.kind === 'string' ? '字符串' : '数值'));
      main.appendChild(node('span', 'ce-step-name', s.name || '子任务'));
      if (!this.readonly) {
        const stop = (fn) => (e) => { e.stopPropagation(); fn(); };
        const icon = (text, title, fn) => {
          const b = node('button', 'ce-btn ce-btn-icon', text);
          b.type = 'button';
          b.title = title;
          b.addEventListener('click', stop(fn));
          return b;
        };
        main.append(
          icon('▲', '上移', () => this.moveStep(s.id, -1)),
          icon('▼', '下移', () => this.moveStep(s.id, 1)),
          icon('✕', '删除子任务', () => this.removeStep(s)),
        );
      }
      const info = node('div', 'ce-step-info');
      const root = this.rootEntry(s);
      info.appendChild(node('span', 'ce-step-sum', root ? this.layerSummary(root.group, root.isStr) : '（未配置）'));
      info.appendChild(node('span', 'ce-step-out', this.outPath(s.output) || '无项内输出'));
      info.appendChild(node('span', 'ce-step-aggs', (s.aggs || []).length ? `汇聚 ${(s.aggs || []).length}` : '无汇聚'));
      r.append(main, info);
      r.addEventListener('click', () => this.openStep(s.id));
      box.appendChild(r);
    });
  }

  async pickArrayPath() {
    const res = await this.pickField({
      holderKey: this.task.id,
      pickMode: 'path',
      allowFolder: true,
      allowArray: true,
      disableCreate: false,
      currentVal: this.task.arrayPath || '',
    });
    if (!res || res.mode !== 'select') return;
    await this.writeDrawer('/SetArrayPath', { taskId: this.task.id, arrayPath: res.path });
  }

  async addStep(kind) {
    const r = await this.post('/AddStep', { taskId: this.openCardId, stepKind: kind });
    if (r.error) {
      this.showHint(r.error);
      return;
    }
    await this.openStep(r.stepId);
  }

  async moveStep(id, delta) {
    const err = await this.postSet('/MoveStep', { taskId: this.openCardId, stepId: id, delta });
    if (err) this.showHint(err);
    else await this.refreshAll();
  }

  async removeStep(s) {
    const ok = await ConfirmDialog.ask(escapeHtml(`确定删除「${s.name || '该子任务'}」？它的算式、项内输出与汇聚结果都会一起删除。`));
    if (!ok) return;
    const err = await this.postSet('/RemoveStep', { taskId: this.openCardId, stepId: s.id });
    if (err) this.showHint(err);
    else await this.refreshAll();
  }

  async openStep(id) {
    this.arrayId = this.openCardId;
    this.arrayStepId = id;
    this.taskId = id;
    this.view = 'formula';
    this.groupKey = '';
    await this.refreshAll();
  }

  async backToArray() {
    this.leaveStep();
    this.groupKey = '';
    await this.refreshAll();
  }

  drawStep(box) {
    const s = this.task;
    if (!s) return;
    const head = node('div', 'ce-step-head');
    head.appendChild(node('span', 'ce-kind-tag', s.kind === 'string' ? '字符串子任务' : '数值子任务'));
    head.appendChild(node('span', 'ce-step-name', s.name || '子任务'));
    head.appendChild(button('返回数组任务', 'ce-btn-small ce-back-array', () => this.backToArray()));
    box.appendChild(head);
    this.layerHead(box);
    this.tagBox(box);
    this.outputBlock(box, '项内输出', s.output, () => this.pickOutput({
      current: this.outPath(s.output),
      isString: s.kind === 'string',
      holderKey: this.groupKey || this.rootKey(),
      allowArray: true,
      route: '/SetOutput',
      keys: { taskId: s.id },
    }));
    this.drawAggs(box);
  }

  aggFuncsFor(step) {
    const str = step?.kind === 'string';
    let list = this.aggFuncs.filter((f) => (str ? ['string', 'unknown'] : ['float', 'unknown']).includes(f.element));
    const root = this.rootEntry(step);
    if (!root || !opsOf(root.group).length) list = list.filter((f) => f.name === 'Count');
    return list;
  }

  drawAggs(box) {
    const s = this.task;
    const block = node('div', 'ce-aggs');
    block.appendChild(node('div', 'ce-sec-title', '汇聚结果（整个数组一个值）'));
    const offered = this.aggFuncsFor(s);
    for (const a of s.aggs || []) block.appendChild(this.aggRow(a, offered));
    const menu = node('div', 'ce-agg-menu');
    block.appendChild(menu);
    if (!this.readonly) {
      block.appendChild(button('＋汇聚结果', 'ce-btn-small ce-add-agg', () => {
        const items = offered.length
          ? offered.map((f) => ({ kind: f.name, label: outputLabelOf(f), hint: f.desc }))
          : [{ kind: '', label: '当前没有可用的规约函数（算式为空时只能统计项数 Count）', disabled: true }];
        items.push({ kind: '__cancel__', label: '取消' });
        renderKindMenu(menu, items, async (fn) => {
          menu.replaceChildren();
          if (fn === '__cancel__') return;
          const r = await this.post('/AddAgg', { taskId: this.arrayId, stepId: this.arrayStepId, fn });
          if (r.error) this.showHint(r.error);
          else await this.refreshAll();
        });
      }));
    }
    block.appendChild(node('div', 'ce-tip', '先配置上面的算式；算式为空时只能统计项数（Count）。落点必须在输入数组所在层或其上层，不能跨越上层数组。'));
    box.appendChild(block);
  }

  aggRow(a, offered) {
    const wrap = node('div', 'ce-agg');
    wrap.dataset.agg = a.id;
    const r = node('div', 'ce-agg-row');
    const select = node('select', 'ce-select ce-agg-fn');
    const first = node('option', '', '选择函数…');
    first.value = '';
    select.appendChild(first);
    for (const f of offered) {
      const o = node('option', '', outputLabelOf(f));
      o.value = f.name;
      o.selected = f.name === a.fn;
      select.appendChild(o);
    }
    if (a.fn && !offered.some((f) => f.name === a.fn)) {
      const o = node('option', '', `${a.fn}（当前不可选）`);
      o.value = a.fn;
      o.selected = true;
      select.appendChild(o);
    }
    select.disabled = this.readonly;
    const keys = { taskId: this.arrayId, stepId: this.arrayStepId, aggId: a.id };
    select.addEventListener('change', () => {
      if (this.readonly) return;
      this.writeDrawer('/SetAggFn', { ...keys, fn: select.value });
    });
    r.appendChild(select);
    const fn = this.aggByName[a.fn];
    for (const x of fn?.extra || []) {
      const input = node('input', 'ce-input ce-agg-arg');
      input.type = 'text';
      input.placeholder = x.optional ? '可空' : '必填';
      input.value = a.arg?.kind === 'const' && typeof a.arg.const === 'string' ? a.arg.const : '';
      input.readOnly = this.readonly;
      input.addEventListener('change', () => {
        if (this.readonly) return;
        this.writeDrawer('/SetAggArg', { ...keys, arg: { kind: 'const', const: input.value } });
      });
      const lab = node('label', 'ce-agg-arg-label', x.name);
      lab.appendChild(input);
      r.appendChild(lab);
    }
    const outPath = this.outPath(a.output);
    r.appendChild(node('span', 'ce-path', outPath || '未设置落点'));
    if (!this.readonly) {
      r.appendChild(button('✎', 'ce-btn-icon ce-agg-out', () => this.pickOutput({
        current: outPath,
        isString: !!fn?.outputIsString,
        holderKey: a.id,
        allowArray: true,
        route: '/SetAggOutput',
        keys,
      })));
      r.appendChild(button('✕', 'ce-btn-icon ce-agg-del', async () => {
        const err = await this.postSet('/RemoveAgg', keys);
        if (err) {
          this.drawerErr = err;
          this.renderDrawer();
        } else {
          await this.refreshAll();
        }
      }));
    }
    wrap.appendChild(r);
    if (fn?.desc) wrap.appendChild(node('div', 'ce-agg-desc', fn.desc));
    return wrap;
  }
}
