// The style every database node page shares, under the page's class prefix
// `c` ("qer", "svr", "del"); a page's own style.css holds only what is its own.
import { injectStyle } from '../../../common/html.js';

const baseStyle = (c) => `
.${c}-root{position:relative;display:flex;flex-direction:column;gap:10px;min-height:100%;box-sizing:border-box;padding:4px 2px 16px;font-size:13px;color:#303133}
.${c}-header{display:flex;align-items:center;justify-content:space-between;gap:8px;margin-top:4px}
.${c}-header-title{font-size:14px;font-weight:600;color:#303133;border-left:3px solid #2196f3;padding-left:8px}
.${c}-header-acts{display:flex;gap:6px}
.${c}-btn{height:28px;padding:0 12px;border:1px solid #dcdfe6;border-radius:4px;background:#fff;color:#606266;font-size:12px;cursor:pointer;white-space:nowrap}
.${c}-btn:hover{border-color:#2196f3;color:#2196f3}
.${c}-btn.${c}-primary{background:#2196f3;border-color:#2196f3;color:#fff}
.${c}-btn.${c}-primary:hover{background:#1e88e5}
.${c}-link{border:none;background:none;color:#2196f3;cursor:pointer;font-size:12px;padding:2px 4px}
.${c}-link:hover{text-decoration:underline}
.${c}-card{border:1px solid #e4e7ed;border-radius:8px;background:#fff}
.${c}-set-row{display:flex;align-items:center;gap:10px;padding:9px 12px;border-bottom:1px solid #f0f2f5;min-height:22px}
.${c}-set-row:last-child{border-bottom:none}
.${c}-set-row.${c}-clickable{cursor:pointer}
.${c}-set-row.${c}-clickable:hover{background:#f5f9ff}
.${c}-set-value{flex:1;min-width:0;overflow:hidden;text-overflow:ellipsis;white-space:nowrap;color:#303133;font-family:ui-monospace,Menlo,Consolas,monospace}
.${c}-set-value.${c}-unset{color:#c0c4cc;font-family:inherit}
.${c}-set-edit{flex:none;color:#909399}
.${c}-chips{flex:1;display:flex;flex-wrap:wrap;gap:6px;align-items:center}
.${c}-chip{display:inline-flex;align-items:center;gap:2px;padding:0 8px;line-height:22px;border-radius:11px;background:#f0f2f5;color:#606266;font-size:12px}
.${c}-chip-primary{background:#ecf5ff;color:#2196f3}
.${c}-chip-x{border:none;background:none;color:#909399;cursor:pointer;padding:0 2px;font-size:13px}
.${c}-chip-x:hover{color:#f56c6c}
.${c}-toolbar{display:flex;align-items:center;justify-content:space-between;gap:8px;flex-wrap:wrap}
.${c}-slot{display:flex;align-items:center;gap:6px}
.${c}-panel{display:flex;flex-direction:column;gap:8px}
.${c}-empty{color:#909399;text-align:center;padding:22px 0;font-size:13px;display:flex;flex-direction:column;align-items:center;gap:10px}
.${c}-load-error{color:#f56c6c;line-height:1.7;word-break:break-all;padding:0 16px}
.${c}-dd{position:relative;display:inline-block}
.${c}-dd-menu{position:absolute;right:0;top:32px;z-index:60;background:#fff;border:1px solid #e4e7ed;border-radius:6px;box-shadow:0 6px 20px rgba(0,0,0,.12);padding:4px 0;min-width:190px}
.${c}-dd-item{padding:7px 14px;font-size:13px;color:#606266;cursor:pointer;white-space:nowrap}
.${c}-dd-item:hover{background:#f2f6fc;color:#2196f3}
.${c}-dd-divider{height:1px;background:#ebeef5;margin:4px 0}
.${c}-overlay{position:absolute;inset:0;z-index:100;background:#fff;overflow:auto;display:flex;flex-direction:column}
.${c}-overlay-title{padding:10px 12px;font-weight:600;background:#e3f2fd;color:#1565c0;border-radius:6px 6px 0 0}
.${c}-overlay-body{position:relative;flex:1;min-height:360px}
.${c}-list-head{display:flex;align-items:center;justify-content:space-between;padding:10px 12px;border-bottom:1px solid #ebeef5}
.${c}-list-title{font-weight:600}
.${c}-close{border:none;background:none;font-size:18px;color:#909399;cursor:pointer}
.${c}-close:hover{color:#f56c6c}
.${c}-list{display:flex;flex-direction:column}
.${c}-list-row{display:flex;align-items:center;justify-content:space-between;gap:8px;padding:9px 14px;border-bottom:1px solid #f5f7fa;cursor:pointer}
.${c}-list-row:hover{background:#f5f9ff;color:#2196f3}
.${c}-list-note{font-size:12px;color:#909399}
.${c}-list-foot{padding:10px 12px}
.${c}-dialog{display:flex;flex-direction:column;gap:10px}
.${c}-dialog-text{padding:0 12px;color:#606266}
.${c}-input{margin:0 12px;height:30px;border:1px solid #dcdfe6;border-radius:4px;padding:0 8px;font-size:13px}
.${c}-dialog-hint{padding:0 12px;min-height:18px;color:#f56c6c;font-size:12px}
.${c}-dialog-foot{display:flex;justify-content:flex-end;gap:8px;padding:0 12px}
.${c}-section{display:flex;flex-direction:column;gap:8px}
.${c}-section-head{display:flex;align-items:center;justify-content:space-between;font-weight:600;color:#303133;border-bottom:1px solid #ebeef5;padding-bottom:4px}
.${c}-section-body{display:flex;flex-direction:column;gap:6px}
.fld-row{display:flex;align-items:center;gap:8px;min-height:30px}
.fld-label{flex:none;width:60px;color:#909399;font-size:12px}
.fld-slot{flex:1;min-width:0;padding:4px 8px;border:1px dashed transparent;border-radius:4px;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.fld-slot.fld-clickable{border-color:#dcdfe6;cursor:pointer;background:#fff}
.fld-slot.fld-clickable:hover{border-color:#2196f3;color:#2196f3}
.fld-label.fld-clickable{cursor:pointer}
.fld-placeholder{color:#c0c4cc}
.fld-clear{border:none;background:none;color:#c0c4cc;cursor:pointer;font-size:14px;padding:0 4px}
.fld-clear:hover{color:#f56c6c}
.fld-select,.fld-input{flex:1;min-width:0;height:28px;border:1px solid #dcdfe6;border-radius:4px;padding:0 6px;font-size:13px;background:#fff}
.fld-section{font-size:12px;font-weight:600;color:#606266;margin-top:6px}
.fld-none{color:#c0c4cc;font-size:12px}
.fld-map{display:flex;align-items:center;justify-content:space-between;padding:3px 0;font-family:ui-monospace,Menlo,Consolas,monospace;font-size:12px}
.fld-foot{display:flex;gap:8px;justify-content:flex-end;margin-top:8px}
.fld-btns{display:flex;gap:6px}
.fld-toggle{height:26px;padding:0 10px;border:1px solid #dcdfe6;border-radius:4px;background:#fff;cursor:pointer;font-size:12px;color:#606266}
.fld-toggle.fld-on{border-color:#2196f3;background:#ecf5ff;color:#2196f3;font-weight:600}
.fld-onbox{border-top:1px dashed #e4e7ed;padding-top:6px;margin-top:4px}
.fld-cond-bar{display:flex;align-items:center;justify-content:space-between;gap:8px}
.fld-cond-title{font-size:12px;color:#909399}
.fld-cond-btns{display:flex;gap:6px;align-items:center}
.fld-clickable{cursor:pointer}
.fld-cell.fld-clickable:hover,.fld-conn.fld-clickable:hover{color:#2196f3;text-decoration:underline}
.fld-conn{font-weight:600;color:#e6a23c}
.fld-order{display:flex;align-items:center;gap:8px}
.fld-order-field{flex:1;text-align:left;height:28px;border:1px solid #dcdfe6;border-radius:4px;background:#fff;padding:0 8px;font-size:13px;color:#303133}
.fld-order-dir{height:28px;min-width:54px;border:1px solid #dcdfe6;border-radius:4px;background:#fff;font-size:12px;color:#606266}
.fld-limit{display:flex;align-items:center;gap:8px}
.${c}-root .ctc-row{padding:6px 8px;gap:6px}
.${c}-root .ctc-cell{font-size:12px}
.${c}-root .ctc-cell.ctc-title{flex:1 1 80px}
.${c}-root .ccl-head{padding:8px 10px}
.${c}-root .ccl-drawer{padding:12px 12px}
`;

export function injectBaseStyle(c) {
  injectStyle(`dbnode-base-${c}`, baseStyle(c));
}
