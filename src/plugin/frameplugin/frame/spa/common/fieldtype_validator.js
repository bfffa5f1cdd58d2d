// Checks a typed value entered as text against a field type code.
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;
const INT = /^-?\d+$/;

function cut(text) {
  const chars = [...text];
  return chars.length > 20 ? chars.slice(0, 20).join('') + '…' : text;
}

export function validateValue(input, type) {
  const text = String(input ?? '').trim();
  const bad = (error) => ({ valid: false, error });
  switch (Number(type)) {
    case 1:
      if (!text) return bad('ID 不能为空');
      if (!UUID.test(text)) return bad(`"${cut(text)}" 不是有效的 UUID 格式`);
      return { valid: true, value: text };
    case 3: {
      if (!text) return bad('整数值不能为空');
      if (!INT.test(text)) return bad(`"${cut(text)}" 不是有效的整数`);
      const n = BigInt(text);
      if (n < -2147483648n || n > 2147483647n) return bad(`"${text}" 超出 int 范围`);
      return { valid: true, value: Number(n) };
    }
    case 4: {
      if (!text) return bad('长整数值不能为空');
      if (!INT.test(text)) return bad(`"${cut(text)}" 不是有效的整数`);
      const n = BigInt(text);
      if (n < -9007199254740991n || n > 9007199254740991n) return bad(`"${text}" 超出安全整数范围`);
      return { valid: true, value: text };
    }
    case 5: {
      if (!text) return bad('浮点数值不能为空');
      const n = Number.parseFloat(text);
      if (Number.isNaN(n)) return bad(`"${cut(text)}" 无法解析为浮点数`);
      return { valid: true, value: n };
    }
    case 6:
      if (text === 'true' || text === '1') return { valid: true, value: true };
      if (text === 'false' || text === '0') return { valid: true, value: false };
      return bad(`"${cut(text)}" 不是有效的布尔值（接受 true/false/1/0）`);
    case 7:
      if (!text) return bad('时间值不能为空');
      return { valid: true, value: text };
    default:
      return { valid: true, value: text };
  }
}
