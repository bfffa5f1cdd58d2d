// The drawer of a read-back-only field: its data-contract field and column.
import { columnRow, dcRow } from './fielddrawer_standard.js';

export function renderReturningDrawer(page, item, drawer) {
  drawer.replaceChildren(dcRow(page, item), columnRow(page, item));
}
