// Picks a table of the querier's table list, then a column of it.
// Resolves with {table, field}, or null.
export async function pickTableField(page, title, defaultTable) {
  if (typeof page.host?.components?.dudoda?.pickTableField !== 'function') return null;
  const tables = page.tables();
  if (!tables.length) return null;
  let table = tables[0];
  if (tables.length > 1) {
    const chosen = await page.chooseFrom(title, tables.map((t) => ({
      label: t,
      note: t === defaultTable ? '默认' : '',
      table: t,
    })));
    if (!chosen?.table) return null;
    table = chosen.table;
  }
  const field = await page.pickColumnOf(table);
  return field ? { table, field } : null;
}
