// The console's table of field type codes (0 unknown ... 7 time).
export const FT_LABELS = { 0: '未知', 1: 'ID', 2: '字符串', 3: '整数', 4: '长整', 5: '浮点', 6: '布尔', 7: '时间' };
export const FT_CLASSES = { 0: 'fpt-unknown', 1: 'fpt-id', 2: 'fpt-s', 3: 'fpt-i', 4: 'fpt-l', 5: 'fpt-f', 6: 'fpt-b', 7: 'fpt-t' };
const NAMES = { 1: 'id', 2: 'string', 3: 'int', 4: 'long', 5: 'float', 6: 'bool', 7: 'time' };
export const FT_OPTIONS = [2, 3, 4, 5, 6, 7, 1].map((value) => ({ value, label: FT_LABELS[value], name: NAMES[value] }));

export function ftValueToName(value) {
  const text = String(value ?? '');
  if (/^\d+$/.test(text) && NAMES[Number(text)]) return NAMES[Number(text)];
  return text;
}

export function ftNameToValue(name) {
  const text = String(name ?? '').trim();
  if (text === '' || text === '0') return 0;
  const opt = FT_OPTIONS.find((o) => o.name === text);
  if (opt) return opt.value;
  const n = Number.parseInt(text, 10);
  return Number.isNaN(n) ? 0 : n;
}
