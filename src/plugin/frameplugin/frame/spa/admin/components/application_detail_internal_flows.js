import { escapeHtml } from '../../common/html.js';
import { ApplicationDetailHandlers } from './application_detail_handlers.js';

// The internal-flows panel: the endpoints panel with the texts of internal flows.
export class ApplicationDetailInternalFlows extends ApplicationDetailHandlers {
  constructor(options = {}) {
    super(options);
    this.internal = true;
  }

  cardOf(app, h) {
    return {
      id: h.id,
      itemLabel: escapeHtml(h.desc || h.path || ''),
      itemIcon: '<span style="display:inline-block;min-width:42px;text-align:center;font-size:11px;font-weight:700;line-height:20px;border-radius:4px;color:#fff;background:#ef6c00">内部</span>',
      itemBadges: [{ text: h.path ?? '' }],
    };
  }

  deleteQuestion(h) {
    return `确定要删除内部流程「${h.desc || h.path || ''}」吗？`;
  }

  descPlaceholder() {
    return '内部流程功能说明';
  }

  firstFact(h) {
    return ['内部流程', `${h.desc ?? ''}（${h.path ?? ''}）`];
  }
}
