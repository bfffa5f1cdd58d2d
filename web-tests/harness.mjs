// Starts the real executable in a temporary folder and drives the console in
// Debian's Chromium. A page error, a console error or an unexpected dialog
// fails the test that caused it.
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import util from 'node:util';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const EXE = path.join(ROOT, 'build/release/dadared');

async function freePort() {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 40000);
    const ok = await new Promise((resolve) => {
      const srv = net.createServer();
      srv.once('error', () => resolve(false));
      srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
    });
    if (ok) return port;
  }
}

async function waitForPort(port, proc, log) {
  // A busy machine can take long to start the server: the limit only ends a
  // start that hangs.
  const deadline = Date.now() + 120000;
  while (Date.now() < deadline) {
    if (proc.exitCode !== null) throw new Error(`server exited: ${log()}`);
    const up = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.end(); resolve(true); });
      s.once('error', () => resolve(false));
    });
    if (up) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`server did not listen on ${port}: ${log()}`);
}

export async function startServer() {
  if (!fs.existsSync(EXE)) throw new Error(`${EXE} is missing: build the release preset first`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dadared-web-'));
  const exe = path.join(dir, 'dadared');
  fs.copyFileSync(EXE, exe);
  fs.chmodSync(exe, 0o755);
  const port = await freePort();
  let output = '';
  const proc = spawn(exe, ['-p', String(port)], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  await waitForPort(port, proc, () => output);
  const base = `http://127.0.0.1:${port}`;
  return {
    dir,
    base,
    output: () => output,
    async api(route, body = {}) {
      const resp = await fetch(`${base}/frame/api${route}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      const text = await resp.text();
      if (!resp.ok) throw new Error(`${route}: ${resp.status} ${text}`);
      return text ? JSON.parse(text) : null;
    },
    // A POST to a plug-in's API below `base` ("/frame/_plugins/<name>/api");
    // resolves the reply's JSON and throws on a refusal.
    async plugin(base, route, body) {
      const resp = await fetch(`${this.base}${base}${route}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      const data = await resp.json();
      if (!resp.ok) throw new Error(`${route}: ${resp.status} ${JSON.stringify(data)}`);
      return data;
    },
    async stop() {
      if (proc.exitCode === null) {
        proc.kill('SIGTERM');
        await new Promise((r) => proc.once('exit', r));
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A server and a browser for a file's tests: started before the first test
// (`use` receives them) and stopped after the last.
export function withServerAndBrowser(use) {
  let server;
  let chrome;
  before(async () => {
    server = await startServer();
    chrome = await launchBrowser();
    use(server, chrome);
  });
  after(async () => {
    await chrome?.close();
    await server?.stop();
  });
}

export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'dadared-chromium-'));
  // A persistent context is how the driver takes a fresh --user-data-dir.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A fresh page that records every page error, console error and dialog.
// `allowRefused` lists designer routes (such as "/application/delete", or a
// plug-in's route by its full path from "/frame/_plugins/") whose refusal the
// test provokes on purpose: the browser reports a refused fetch as a console
// error, which is expected there and nowhere else.
export async function openPage(context, { allowRefused = [], onDialog } = {}) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const url = msg.location()?.url || '';
    const refused = (r) => url.endsWith(r.startsWith('/frame/_plugins/') ? r : '/frame/api' + r);
    if (msg.text().startsWith('Failed to load resource') && allowRefused.some(refused)) return;
    problems.push(`console error: ${msg.text()} ${url}`);
  });
  page.on('dialog', async (dialog) => {
    if (onDialog) {
      await onDialog(dialog);
      return;
    }
    problems.push(`unexpected dialog: ${dialog.type()} ${dialog.message()}`);
    await dialog.dismiss();
  });
  return {
    page,
    problems,
    async close() {
      await page.close();
    },
  };
}

export async function shot(page, name) {
  const dir = process.env.DADARED_SHOTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

// Reads until what it reads equals `expected`: a list the page renders
// again is read once it has settled. Fails with the last reading.
export async function settled(read, expected, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await read();
    if (util.isDeepStrictEqual(last, expected)) return;
    if (Date.now() > end) break;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  assert.deepEqual(last, expected);
}

// The hint box's text, after waiting for it; then it is closed.
export async function takeHint(page) {
  const box = page.locator('.hint-mask .hint-msg');
  await box.waitFor();
  const text = await box.innerText();
  await page.click('.hint-mask .hint-ok');
  return text;
}

// The flowchart editor's nodes of one kind ("Start", "Process", "End", ...).
export const nodeOf = (page, kind) => page.locator(`.lf-node:has(.fc-node[data-node-kind="${kind}"])`);

// Presses a node's button (data-action "edit", "add", "connect", "disconnect",
// "delete") or an entry of the menu such a button opened ("add-node-Process",
// "select-branch", ...) as a person must: the button column is drawn but
// transparent until the pointer rests on the node's right edge, so the
// pointer goes there first, the column must become visible, and only then is
// the button clicked. `node` is a locator of the node (see nodeOf); `action`
// is the button's data-action or a locator of it inside the node.
export async function nodeButton(page, node, action) {
  // The chart is drawn again after a side panel closes or a page reports a
  // change; a node replaced under the pointer is hovered again, as a person
  // would, once the new one is there.
  for (let attempt = 1; ; attempt++) {
    try {
      return await hoverAndPress(page, node, action);
    } catch (err) {
      if (attempt >= 3 || !/not attached to the DOM|Execution context was destroyed/.test(err.message)) throw err;
    }
  }
}

async function hoverAndPress(page, node, action) {
  const target = typeof action === 'string' ? node.locator(`[data-action="${action}"]`).first() : action;
  const shape = node.locator('.fc-node > :first-child').first();
  await shape.scrollIntoViewIfNeeded();
  const box = await shape.boundingBox();
  if (!box) throw new Error('the node is not on the canvas');
  // On the right edge, half-way down, 8 px inside: the small anchor circle
  // drawn on the edge itself is not part of the node's buttons and hides them.
  await page.mouse.move(box.x + box.width - 8, box.y + box.height / 2);
  const column = node.locator('.fc-btn-col').first();
  try {
    await column.evaluate((col) => new Promise((resolve, reject) => {
      const end = Date.now() + 5000;
      const poll = () => {
        if (getComputedStyle(col).opacity === '1') resolve();
        else if (!col.isConnected) reject(new Error('not attached to the DOM'));
        else if (Date.now() > end) reject(new Error(`opacity ${getComputedStyle(col).opacity}`));
        else requestAnimationFrame(poll);
      };
      poll();
    }));
  } catch (err) {
    if (/not attached to the DOM|Execution context was destroyed/.test(err.message)) throw err;
    throw new Error(`the node's buttons did not show with the pointer on its right edge (${err.message})`);
  }
  await target.click();
}
