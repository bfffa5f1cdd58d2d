import { injectStyle } from '../common/html.js';

const CSS = `
.sgc-row{display:inline-flex;background:#eef1f6;border-radius:8px;padding:3px;gap:2px}
.sgc-btn{border:none;background:transparent;color:#606266;font-size:13px;padding:6px 16px;border-radius:6px;cursor:pointer;white-space:nowrap}
.sgc-btn:hover{color:#2196f3}
.sgc-btn.sgc-active{background:#fff;color:#2196f3;font-weight:600;box-shadow:0 1px 3px rgba(0,0,0,.12)}
.sgc-compact{padding:2px;border-radius:6px}
.sgc-compact .sgc-btn{font-size:12px;padding:3px 10px;border-radius:4px}
`;

// A row of mutually exclusive options.
export class SegmentedControl {
  constructor(container, options = {}) {
    this.container = container;
    this.options = Array.isArray(options.options) ? options.options : [];
    this.compact = !!options.compact;
    this.onChange = options.onChange;
    this.value = options.default !== undefined ? options.default : this.options[0]?.value;
    // One listener however often the row is drawn again.
    this._onClick = (e) => {
      const btn = e.target.closest('.sgc-btn');
      if (!btn || !this.container.contains(btn)) return;
      const opt = this.options.find((o) => String(o.value) === btn.dataset.value);
      if (!opt) return;
      this.value = opt.value;
      this._highlight();
      if (typeof this.onChange === 'function') this.onChange(opt.value);
    };
  }

  render() {
    injectStyle('sgc-styles', CSS, this.container.ownerDocument);
    const row = document.createElement('div');
    row.className = 'sgc-row' + (this.compact ? ' sgc-compact' : '');
    for (const opt of this.options) {
      const btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'sgc-btn';
      btn.dataset.value = String(opt.value);
      btn.textContent = opt.label ?? String(opt.value);
      row.appendChild(btn);
    }
    this.container.replaceChildren(row);
    this._highlight();
    this.container.removeEventListener('click', this._onClick);
    this.container.addEventListener('click', this._onClick);
  }

  getValue() {
    return this.value;
  }

  setValue(value) {
    this.value = value;
    this._highlight();
  }

  destroy() {
    this.container.removeEventListener('click', this._onClick);
    this.container.replaceChildren();
  }

  _highlight() {
    for (const btn of this.container.querySelectorAll('.sgc-btn')) {
      btn.classList.toggle('sgc-active', btn.dataset.value === String(this.value));
    }
  }
}
