// The console's one client of the designer and step-run routes. Every method
// posts JSON and resolves with the decoded reply; a non-2xx reply rejects with
// the server's message: the reply's "error" member, else its text ("HTTP
// <status>" when it is empty), never a JSON body as it stands.
import { jsonOf, postJson } from '../common/request.js';

const config = (typeof window !== 'undefined' && window.__FRAME_CONFIG__) || {};
export const API_BASE = config.apiBase || '/api';
const BASE_PATH = config.basePath || '';
export const PLUGINS_BASE = config.pluginsBase || `${BASE_PATH}/_plugins`;

async function post(route, body) {
  const reply = await postJson(API_BASE + route, body);
  if (reply.status === 0) throw new TypeError(reply.message);
  if (!reply.ok) throw new Error(reply.message);
  return jsonOf(reply);
}

// What a person reads for the well-known components (the names their own
// pages carry), shown beside a component's name where there is room; any
// other takes the server's label, else its plug-in name.
const COMPONENT_LABELS = {
  1: '演示组件',
  2: '数据库管理',
  3: '类型转换组件',
  4: '字符串处理组件',
  5: '数组计算组件',
};

export class backendService {
  static loadApplications() { return post('/application/list'); }
  static getApplicationDetail(applicationID) { return post('/application/detail', { applicationID }); }
  static createApplication(nameCN, nameEN, description, kind = 'api') {
    return post('/application/create', { nameCN, nameEN, description, kind: kind || 'api' });
  }
  static deleteApplication(applicationID) { return post('/application/delete', { applicationID }); }
  static publishApplication(applicationID, version, displayVersion) {
    return post('/application/publish', { applicationID, version: Number(version), displayVersion });
  }
  static saveApplication(applicationID, nameCN, nameEN, description) {
    return post('/application/save', { applicationID, nameCN, nameEN, description });
  }
  static designApplication(applicationID) { return post('/application/design', { applicationID }); }
  static startApplication(applicationID) { return post('/application/start', { applicationID }); }
  static stopApplication(applicationID) { return post('/application/stop', { applicationID }); }

  static loadHandlers(applicationID) { return post('/handler/list', { applicationID }); }
  static createHandler(applicationID, nameCN, handlerEN, description, isInternal = false) {
    return post('/handler/create', { applicationID, nameCN, handlerEN, description, isInternal: !!isInternal });
  }
  static deleteHandler(handlerID) { return post('/handler/delete', { handlerID }); }
  static saveHandler(handlerID, nameCN, nameEN, description) {
    return post('/handler/save', { handlerID, nameCN, nameEN, description });
  }
  static saveHandlerFlowchart(handlerID) { return post('/handler/saveflowchart', { handlerID }); }

  static getSystemInfo() { return post('/system/info'); }
  static loadSidebarItems() { return post('/nav/menu'); }

  static loadChartData(handlerID) { return post('/chart/chartjson', { handlerID }); }
  static validateFlow(handlerID) { return post('/chart/validate-flow', { handlerID }); }
  static getRuntimeManifest(handlerID) { return post('/chart/runtime-manifest', { handlerID }); }
  static getExecutionPlan(handlerID) { return post('/runtime/execution-plan', { handlerID }); }
  static stepInit(handlerID, inputJSON) { return post('/runtime/step/init', { handlerID, inputJSON }); }
  static stepNext(sessionID) { return post('/runtime/step/next', { sessionID }); }
  static stepComplete(sessionID) { return post('/runtime/step/complete', { sessionID }); }
  static stepReset(sessionID) { return post('/runtime/step/reset', { sessionID }); }

  // Components with their page modules loaded (null when a component has no
  // page or its page fails to load). An empty or missing ID list keeps all.
  static async loadComponents(compIDs) {
    const reply = (await post('/chart/components')) || [];
    const list = Array.isArray(reply) ? reply : [];
    const wanted = Array.isArray(compIDs) && compIDs.length ? new Set(compIDs.map(Number)) : null;
    const kept = wanted ? list.filter((c) => wanted.has(Number(c.id))) : list;
    return Promise.all(kept.map(async (c) => {
      const name = c.pluginName ?? '';
      const desc = {
        id: c.id,
        pluginName: name,
        name,
        label: COMPONENT_LABELS[Number(c.id)] || (c.label ? String(c.label) : '') || name,
        displayMode: c.displayMode === 'modal' ? 'modal' : 'sidebar',
        hasSpa: c.hasSpa !== false,
        // false for a page tree of static pages only (no app.js to load).
        hasModule: c.hasModule !== false,
        iconUrl: c.iconPath ? `${PLUGINS_BASE}/${name}/${c.iconPath}` : '',
        module: null,
      };
      if (desc.hasSpa && desc.hasModule) {
        try {
          desc.module = await import(`${PLUGINS_BASE}/${encodeURIComponent(name)}/app.js`);
        } catch (err) {
          console.warn(`[backendService] 组件 ${name} 加载失败:`, err);
        }
      }
      return desc;
    }));
  }

  static getNodeInfo(handlerID, nodeId) { return post('/chart/getnodeinfo', { handlerID, nodeId }); }
  static getExecutors(handlerID, nodeKind) { return post('/chart/getexecutors', { handlerID, nodeKind }); }
  static createExecutor(handlerID, nodeId, pluginName) { return post('/node/create-executor', { handlerID, nodeId, pluginName }); }
  static updateNodeMeta(handlerID, nodeId, meta) { return post('/node/update-meta', { handlerID, nodeId, meta }); }
  static updateNodeLabel(handlerID, nodeId, label) { return post('/node/update-label', { handlerID, nodeId, label }); }
  static clearExecutor(handlerID, nodeId) { return post('/node/clear-executor', { handlerID, nodeId }); }
  static validateExecutor(handlerID, nodeId) { return post('/node/validate-executor', { handlerID, nodeId }); }
  static addNode(handlerID, sourceNodeId, nodeKind, conditionId = '') {
    return post('/node/add', { handlerID, sourceNodeId, nodeKind, conditionId: conditionId || '' });
  }
  static deleteNode(handlerID, nodeId) { return post('/node/delete', { handlerID, nodeId }); }
  static connectNodes(handlerID, sourceNodeId, targetNodeId, conditionId) {
    return post('/node/connect', { handlerID, sourceNodeId, targetNodeId, conditionId: conditionId || '' });
  }
  static disconnectNode(handlerID, nodeId, conditionId) {
    return post('/node/disconnect', { handlerID, nodeId, conditionId: conditionId || '' });
  }
  static testAddCondition(handlerID, nodeId, conditionId) { return post('/condition/_test/add', { handlerID, nodeId, conditionId }); }
  static testDeleteCondition(handlerID, nodeId, conditionId) { return post('/condition/_test/delete', { handlerID, nodeId, conditionId }); }
}

// The index page of a component whose pages are static (no module), framed.
export function staticComponentPage(comp) {
  const frame = document.createElement('iframe');
  frame.className = 'static-component-page';
  frame.title = comp.label ?? comp.name ?? '';
  frame.src = `${PLUGINS_BASE}/${encodeURIComponent(comp.pluginName)}/`;
  frame.style.cssText = 'display:block;width:100%;height:100%;border:none;background:#fff';
  return frame;
}
