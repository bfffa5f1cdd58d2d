// The compute page's operand editing: the kinds of operand a layer offers,
// the forms that add and edit constants, fields, conversions, functions,
// sub-formulas and aggregates, and their requests. Methods of the page (see
// common/mixin.js); `this` is the page.
import { ConfirmDialog } from '../../../ctrls/confirm_dialog.js';
import { escapeHtml } from '../../../common/html.js';
import { outputLabelOf, renderAggregateForm, renderFuncArgsForm, renderKindMenu, renderNumArgForm, renderOperandForm } from './opdialog.js';
import { NUM_FIELD_TYPES, STR_FIELD_TYPES, KIND_LABEL, NUMERIC, opsOf } from './shared.js';

export class OperandPart {
  // ---- operands ----------------------------------------------------------------

  numOutputs(f) {
    return NUMERIC.has(f.output);
  }

  convFor(isStr) {
    return this.convFuncs.filter((f) => (isStr ? f.outputIsString : !f.outputIsString));
  }

  strFuncsFor(isStr) {
    return this.strFuncs.filter((f) => (isStr ? f.outputIsString : this.numOutputs(f)));
  }

  aggFuncsForLayer(isStr) {
    return this.aggFuncs.filter((f) => (isStr ? f.outputIsString : !f.outputIsString));
  }

  kindMenuItems(isStr) {
    const items = [];
    const aggOK = !this.arrayStepId && this.aggFuncsForLayer(isStr).length > 0;
    if (isStr) {
      items.push({ kind: 'const', label: '字符串常量' }, { kind: 'field', label: '字符串字段' });
      if (this.convFor(true).length) items.push({ kind: 'convert', label: '转字符串函数' });
      if (this.strFuncsFor(true).length) items.push({ kind: 'func', label: '字符串处理函数' });
    } else {
      items.push({ kind: 'const', label: '常量' }, { kind: 'field', label: '字段' });
      if (this.convFor(false).length) items.push({ kind: 'convert', label: '转换函数' });
      items.push({ kind: 'group', label: '子算式' });
      if (this.strFuncsFor(false).length) items.push({ kind: 'stringfunc', label: '字符串函数' });
    }
    if (aggOK) items.push({ kind: 'aggregate', label: '聚合' });
    return items;
  }

  // Fields inside arrays are item fields: they belong in array steps and in
  // the per-item layers of aggregates.
  arrayFieldsAllowed() {
    return !!this.arrayStepId || this.path.some((p) => p.perItem);
  }

  makePicker(isStr, kind, holderKey) {
    return async (fn) => {
      let types = isStr ? STR_FIELD_TYPES : NUM_FIELD_TYPES;
      if (kind === 'convert') {
        const f = this.convByName[fn];
        types = f?.input ? [f.input] : types;
      }
      const key = holderKey || this.groupKey;
      const res = await this.pickField({
        pickMode: 'field',
        disableCreate: false,
        allowFolder: false,
        allowArray: this.arrayFieldsAllowed(),
        fieldTypes: types,
        holderKey: key,
      });
      return this.pickedInput(res, key);
    };
  }

  // The path of a picked input field. A field made in the picker is added to
  // the contract first, held by the layer that reads it.
  async pickedInput(res, groupKey) {
    if (!res) return null;
    if (res.mode === 'create') {
      const r = await this.post('/AddInputField', {
        groupKey, containerPath: res.parentPath, field: res.fieldName, fieldType: res.fieldType,
      });
      if (r.error) return { error: `新建字段失败：${r.error}` };
      return { path: r.path || `${res.parentPath}.${res.fieldName}` };
    }
    if (res.mode !== 'select' || !res.path) return null;
    return { path: res.path };
  }

  onAdd(body) {
    const cur = this.currentLayer();
    if (!cur) return;
    renderKindMenu(body, this.kindMenuItems(cur.isStr), (kind) => {
      if (kind === 'func' || kind === 'stringfunc') this.openFuncMenu(body, kind);
      else if (kind === 'aggregate') this.openAggregateForm(body, null);
      else this.openOperandForm(body, 'add', kind, null);
    });
  }

  openFuncMenu(body, kind) {
    const cur = this.currentLayer();
    const items = this.strFuncsFor(cur.isStr).map((f) => ({ kind: f.name, label: outputLabelOf(f), hint: f.desc }));
    renderKindMenu(body, items, (fn) => this.doAddFuncOperand(kind, fn));
  }

  async doAddFuncOperand(kind, fn) {
    const cur = this.currentLayer();
    const index = opsOf(cur.group).length;
    const groupKey = cur.key;
    const add = cur.isStr
      ? await this.post('/AddStrOperand', { groupKey, index: -1, kind })
      : await this.post('/AddOperand', { groupKey, index: -1, kind, op: '+' });
    if (add.error) {
      this.showHint(add.error);
      return;
    }
    const err = await this.postSet(cur.isStr ? '/SetStrFunc' : '/SetOperandStringFunc', { groupKey, index, fn });
    if (err) {
      await this.postSet(cur.isStr ? '/RemoveStrOperand' : '/RemoveOperand', { groupKey, index });
      this.showHint(err);
      return;
    }
    await this.refreshAll();
    this.tags?.closeDrawer();
  }

  openOperandForm(body, mode, kind, op, index) {
    const cur = this.currentLayer();
    const isStr = cur.isStr;
    const showOp = !isStr && (mode === 'add' ? opsOf(cur.group).length > 0 : index > 0);
    renderOperandForm(body, {
      mode,
      kind,
      showOp,
      showSign: !isStr,
      valueKind: isStr ? 'string' : 'number',
      model: {
        op: op?.op || '+', sign: op?.sign || '+', const: op?.const, path: op?.path || '', fn: op?.fn || '',
      },
      funcs: this.convFor(isStr),
      fnLabel: '函数',
      pickField: this.makePicker(isStr, kind, cur.key),
      onCancel: () => this.tags?.closeDrawer(),
      onConfirm: (v) => (mode === 'add' ? this.doAddOperand(cur, kind, v) : this.doEditOperand(cur, kind, index, v)),
    });
  }

  async doAddOperand(cur, kind, v) {
    const groupKey = cur.key;
    const index = opsOf(cur.group).length;
    const calls = [];
    let newGroup = '';
    if (cur.isStr) {
      const add = await this.post('/AddStrOperand', { groupKey, index: -1, kind });
      if (add.error) return add.error;
      if (kind === 'const') calls.push(['/SetStrConst', { valueStr: v.const ?? '' }]);
      else if (kind === 'field') calls.push(['/SetStrField', { fieldPath: v.path }]);
      else if (kind === 'convert') calls.push(['/SetStrConvert', { fn: v.fn, fieldPath: v.path }]);
    } else {
      const add = await this.post('/AddOperand', { groupKey, index: -1, kind, op: v.op || '+' });
      if (add.error) return add.error;
      newGroup = add.groupKey || '';
      if (kind === 'const') calls.push(['/SetOperandConst', { value: v.const }]);
      else if (kind === 'field') calls.push(['/SetOperandField', { fieldPath: v.path }]);
      else if (kind === 'convert') calls.push(['/SetOperandConvert', { fn: v.fn, fieldPath: v.path }]);
      if (v.sign === '-') calls.push(['/SetOperandSign', { sign: '-' }]);
    }
    for (const [route, keys] of calls) {
      const err = await this.postSet(route, { groupKey, index, ...keys });
      if (err) {
        await this.postSet(cur.isStr ? '/RemoveStrOperand' : '/RemoveOperand', { groupKey, index });
        return err;
      }
    }
    if (kind === 'group' && newGroup) this.groupKey = newGroup;
    await this.refreshAll();
    this.tags?.closeDrawer();
    return undefined;
  }

  async doEditOperand(cur, kind, index, v) {
    const groupKey = cur.key;
    const calls = [];
    if (cur.isStr) {
      if (kind === 'const') calls.push(['/SetStrConst', { valueStr: v.const ?? '' }]);
      else if (kind === 'field') calls.push(['/SetStrField', { fieldPath: v.path }]);
      else if (kind === 'convert') calls.push(['/SetStrConvert', { fn: v.fn, fieldPath: v.path }]);
    } else {
      if (kind === 'const') calls.push(['/SetOperandConst', { value: v.const }]);
      else if (kind === 'field') calls.push(['/SetOperandField', { fieldPath: v.path }]);
      else if (kind === 'convert') calls.push(['/SetOperandConvert', { fn: v.fn, fieldPath: v.path }]);
      calls.push(['/SetOperandSign', { sign: v.sign === '-' ? '-' : '+' }]);
      if (index > 0) calls.push(['/SetOperandOp', { op: v.op || '+' }]);
    }
    for (const [route, keys] of calls) {
      const err = await this.postSet(route, { groupKey, index, ...keys });
      if (err) return err;
    }
    await this.refreshAll();
    this.tags?.closeDrawer();
    return undefined;
  }

  onOpen(item, body) {
    const cur = this.currentLayer();
    if (!cur) return;
    const op = opsOf(cur.group)[item.index];
    if (!op) return;
    if (op.kind === 'group') {
      this.tags?.closeDrawer();
      if (op.group) this.goLayer(op.group.dcfieldholderKey);
      return;
    }
    if (this.readonly) {
      this.tags?.closeDrawer();
      return;
    }
    if (op.kind === 'aggregate') this.openAggregateForm(body, item.index);
    else if (op.kind === 'func' || op.kind === 'stringfunc') this.openFuncArgs(body, item.index);
    else this.openOperandForm(body, 'edit', op.kind, op, item.index);
  }

  async onDelete(index) {
    const cur = this.currentLayer();
    if (!cur) return;
    const op = opsOf(cur.group)[index];
    if (!op) return;
    if (['group', 'func', 'stringfunc', 'aggregate'].includes(op.kind)) {
      const name = KIND_LABEL[op.kind] || '操作数';
      const ok = await ConfirmDialog.ask(escapeHtml(`确定删除该${name}？其内部的配置也会一起删除。`));
      if (!ok) return;
    }
    const err = await this.postSet(cur.isStr ? '/RemoveStrOperand' : '/RemoveOperand', { groupKey: cur.key, index });
    if (err) {
      this.showHint(err);
      return;
    }
    await this.refreshAll();
  }

  // The operand at `index` of the shown layer, read again from the server.
  async reloadOperand(index) {
    const r = await this.post('/TaskSpec', { taskId: this.taskId });
    if (r.error) return { error: r.error };
    this.task = r.task;
    const found = this.locate(this.groupKey);
    if (!found) return { error: '当前算式层已不存在' };
    this.path = found;
    const op = opsOf(found[found.length - 1].group)[index];
    return op ? { op } : { error: '操作数已不存在' };
  }

  openFuncArgs(body, index) {
    const cur = this.currentLayer();
    const op = opsOf(cur.group)[index];
    const isStr = cur.isStr;
    const fnInfo = this.strByName[op.fn];
    const params = fnInfo?.params || [];
    const variadic = params.length > 0 && !!params[params.length - 1].variadic;
    const canAddArg = isStr && op.kind === 'func' && variadic;
    const layers = this.argLayers(op);
    const groupKey = cur.key;
    const redraw = async () => {
      const r = await this.reloadOperand(index);
      if (r.error) return r.error;
      this.openFuncArgs(body, index);
      return undefined;
    };
    renderFuncArgsForm(body, {
      fn: op.fn,
      args: layers.map((a, j) => ({
        label: a.param?.name || '参数' + (j + 1),
        hint: a.param?.variadic ? '（可多个）' : '',
        typeLabel: a.isStr ? '字符串' : '数值',
        summary: this.layerSummary(a.group, a.isStr),
      })),
      showOp: !isStr && index > 0,
      showSign: !isStr,
      model: { op: op.op || '+', sign: op.sign || '+' },
      fixedCount: params.length,
      canAddArg,
      onCancel: () => this.tags?.closeDrawer(),
      onEditArg: (j) => {
        const a = layers[j];
        if (a.isStr) {
          this.tags?.closeDrawer();
          if (a.key) this.goLayer(a.key);
        } else {
          this.openNumArgForm(body, a);
        }
      },
      onAddArg: async () => {
        const err = await this.postSet('/AddStrFuncArg', { groupKey, index, argIndex: -1 });
        return err || redraw();
      },
      onDelArg: async (j) => {
        const err = await this.postSet('/RemoveStrFuncArg', { groupKey, index, argIndex: j });
        return err || redraw();
      },
      onConfirm: async (v) => {
        if (!isStr) {
          let err = await this.postSet('/SetOperandOp', { groupKey, index, op: v.op || '+' });
          if (!err) err = await this.postSet('/SetOperandSign', { groupKey, index, sign: v.sign === '-' ? '-' : '+' });
          if (err) return err;
        }
        await this.refreshAll();
        this.tags?.closeDrawer();
        return undefined;
      },
    });
  }

  openNumArgForm(body, a) {
    const ops = opsOf(a.group);
    let mode = 'const';
    if (ops.length === 1 && ops[0].kind === 'field') mode = 'field';
    else if (ops.length === 1 && ops[0].kind === 'const') mode = 'const';
    else if (ops.length) mode = 'formula';
    const key = a.key;
    renderNumArgForm(body, {
      label: a.label,
      mode,
      value: ops.length === 1 && ops[0].kind === 'const' ? ops[0].const : '',
      path: ops.length === 1 && ops[0].kind === 'field' ? ops[0].path : '',
      summary: ops.length ? this.layerSummary(a.group, false) : '未配置',
      pickField: async () => {
        const res = await this.pickField({
          pickMode: 'field', disableCreate: false, fieldTypes: NUM_FIELD_TYPES, holderKey: key, allowArray: this.arrayFieldsAllowed(),
        });
        return this.pickedInput(res, key);
      },
      onExpand: () => {
        this.tags?.closeDrawer();
        if (key) this.goLayer(key);
      },
      onCancel: () => this.tags?.closeDrawer(),
      onConfirm: async (v) => {
        if (!key) return '该实参未就绪，请重新打开函数';
        if (v.mode === 'formula') {
          this.tags?.closeDrawer();
          return undefined;
        }
        for (let i = ops.length - 1; i >= 1; i--) {
          const err = await this.postSet('/RemoveOperand', { groupKey: key, index: i });
          if (err) return err;
        }
        if (!ops.length) {
          const add = await this.post('/AddOperand', { groupKey: key, index: -1, kind: v.mode === 'field' ? 'field' : 'const', op: '+' });
          if (add.error) return add.error;
        }
        const err = v.mode === 'field'
          ? await this.postSet('/SetOperandField', { groupKey: key, index: 0, fieldPath: v.path })
          : await this.postSet('/SetOperandConst', { groupKey: key, index: 0, value: v.value });
        if (err) return err;
        await this.refreshAll();
        this.tags?.closeDrawer();
        return undefined;
      },
    });
  }

  openAggregateForm(body, index) {
    const cur = this.currentLayer();
    const isStr = cur.isStr;
    const editing = index !== null && index !== undefined;
    const op = editing ? opsOf(cur.group)[index] : null;
    const count = opsOf(cur.group).length;
    const inner = op ? (isStr ? op.str?.root : op.formula?.root) : null;
    const groupKey = cur.key;
    renderAggregateForm(body, {
      mode: editing ? 'edit' : 'add',
      showOp: !isStr && (editing ? index > 0 : count > 0),
      showSign: !isStr,
      model: {
        op: op?.op || '+',
        sign: op?.sign || '+',
        arrayPath: op?.arrayPath || '',
        fn: op?.fn || '',
        argValue: op?.arg?.kind === 'const' && typeof op.arg.const === 'string' ? op.arg.const : '',
      },
      funcs: this.aggFuncsForLayer(isStr),
      innerSummary: inner ? this.layerSummary(inner, isStr) : '（未配置）',
      allowEnterInner: !!inner,
      pickArray: async () => {
        const res = await this.pickField({
          pickMode: 'path', allowFolder: true, allowArray: true, disableCreate: false, holderKey: groupKey,
          currentVal: op?.arrayPath || '',
        });
        if (!res || res.mode !== 'select' || !res.path) return null;
        return { path: res.path };
      },
      onEnterInner: () => {
        this.tags?.closeDrawer();
        if (inner) this.goLayer(inner.dcfieldholderKey);
      },
      onCancel: () => this.tags?.closeDrawer(),
      onConfirm: (v) => this.doSaveAggregate(cur, editing ? index : count, !editing, v),
    });
  }

  async doSaveAggregate(cur, index, adding, v) {
    const groupKey = cur.key;
    const isStr = cur.isStr;
    if (adding) {
      const add = isStr
        ? await this.post('/AddStrOperand', { groupKey, index: -1, kind: 'aggregate' })
        : await this.post('/AddOperand', { groupKey, index: -1, kind: 'aggregate', op: v.op || '+' });
      if (add.error) return add.error;
    }
    const calls = [
      [isStr ? '/SetStrAggregateArray' : '/SetOperandAggregateArray', { arrayPath: v.arrayPath }],
      [isStr ? '/SetStrAggregateFn' : '/SetOperandAggregateFn', { fn: v.fn }],
    ];
    const fn = this.aggByName[v.fn];
    if (isStr && (fn?.extra || []).length) {
      calls.push(['/SetStrAggregateArg', { arg: { kind: 'const', const: v.argValue ?? '' } }]);
    }
    if (!isStr) {
      calls.push(['/SetOperandSign', { sign: v.sign === '-' ? '-' : '+' }]);
      if (index > 0) calls.push(['/SetOperandOp', { op: v.op || '+' }]);
    }
    for (const [route, keys] of calls) {
      const err = await this.postSet(route, { groupKey, index, ...keys });
      if (err) {
        if (adding) await this.postSet(isStr ? '/RemoveStrOperand' : '/RemoveOperand', { groupKey, index });
        return err;
      }
    }
    await this.refreshAll();
    this.tags?.closeDrawer();
    if (adding) {
      const layer = this.currentLayer();
      const op = opsOf(layer?.group)[index];
      const inner = op ? (isStr ? op.str?.root : op.formula?.root) : null;
      if (inner) {
        this.groupKey = inner.dcfieldholderKey;
        await this.refreshAll();
      }
    }
    return undefined;
  }
}
