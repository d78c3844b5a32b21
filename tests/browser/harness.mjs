// Real parts for the page and window tests: the processor simulator, the
// console binary and Debian's chromium, each on loopback ports of its own.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.KLIMORA_SOURCE_DIR || path.resolve(HERE, '../..');
export const BIN_DIR = process.env.KLIMORA_BIN_DIR || findBinDir();
export const SCREENSHOTS = path.join(SOURCE_DIR, 'tests/browser/screenshots');
export const CHROMIUM = '/usr/bin/chromium';
export const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

function findBinDir() {
  for (const d of ['build', 'build-release', 'build-page']) {
    const p = path.join(SOURCE_DIR, d, 'bin');
    if (fs.existsSync(path.join(p, 'klimora'))) return p;
  }
  return path.join(SOURCE_DIR, 'build/bin');
}

const children = new Set();
function track(child) {
  children.add(child);
  child.on('exit', () => children.delete(child));
  return child;
}
export function stopAll() {
  for (const c of children) { try { c.kill('SIGTERM'); } catch { /* gone */ } }
}
process.on('exit', stopAll);

export function tempDir(tag) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `klimora-${tag}-`));
}

// A port in 24000-24999 that binds on 127.0.0.1 right now.
export async function freePort() {
  for (let i = 0; i < 200; i++) {
    const port = 24000 + Math.floor(Math.random() * 1000);
    const ok = await new Promise((resolve) => {
      const s = net.createServer();
      s.once('error', () => resolve(false));
      s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
    });
    if (ok) return port;
  }
  throw new Error('no free port in 24000-24999');
}

// Nobody listens on the port any more: a connection is refused.
export async function nobodyListens(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.once('connect', () => { c.destroy(); resolve(false); });
    c.once('error', (e) => resolve(e.code === 'ECONNREFUSED'));
  });
}

export async function portIsFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

// Resolves with the first match of `re` in the child's stdout+stderr.
function waitForOutput(child, re, what, limitMs = 60000) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`${what} did not start:\n${seen}`)), limitMs);
    const onData = (buf) => {
      seen += buf.toString('utf8');
      const m = seen.match(re);
      if (m) { clearTimeout(timer); resolve(m); }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`${what} ended (${code}) before it was ready:\n${seen}`)); });
  });
}

// The simulator with the realistic home and short boot timings.
export async function startSimulator({ user = 'admin', password, extra = [] } = {}) {
  const root = tempDir('ch');
  const child = track(spawn('/usr/bin/python3', [
    path.join(SOURCE_DIR, 'sim/simulator.py'), '--root', root, '--listen', '127.0.0.1:0',
    '--user', user, '--password-env', 'KLIMORA_TEST_SIM_PASSWORD', '--sample', 'home',
    '--reboot-drop-after', '4', '--reboot-down', '1', '--uptime-offset', '100', ...extra,
  ], { env: { ...process.env, KLIMORA_TEST_SIM_PASSWORD: password }, stdio: ['ignore', 'pipe', 'pipe'] }));
  // The simulator picks a free port itself, so no other test can take it first.
  const port = Number((await waitForOutput(child, /simulator listening on 127\.0\.0\.1:(\d+)/, 'simulator'))[1]);
  return { child, root, port, host: `127.0.0.1:${port}`, user, password };
}

// The console binary; `args` picks the front (--no-browser for the page tests).
export async function startConsole({ args = ['--no-browser'], env = {} } = {}) {
  const exe = path.join(BIN_DIR, 'klimora');
  if (!fs.existsSync(exe)) throw new Error(`no console binary at ${exe} (set KLIMORA_BIN_DIR)`);
  const appDir = tempDir('app');
  const port = await freePort();
  const child = track(spawn(exe, ['--port', String(port), '--app-dir', appDir,
    '--known-hosts', path.join(appDir, 'known_hosts'), ...args], {
    env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'],
  }));
  // The banner's address line carries the launch's page key in its
  // fragment; the page works only when opened from that address.
  const m = await waitForOutput(child, /界面地址 +(http:\/\/127\.0\.0\.1:(\d+)\/)#k=([0-9a-f]+)/, 'klimora');
  const base = m[1];
  for (let i = 0; i < 100; i++) {
    try { if ((await fetch(base + 'api/health')).ok) break; } catch { /* not yet */ }
    await sleep(100);
  }
  const key = m[3];
  // A call as a page makes it: with the key, and with that page's session token when one is given.
  const post = async (op, body = {}, session = null) => (await fetch(base + 'api/' + op, {
    method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Klimora-Key': key },
    body: JSON.stringify(session ? { ...body, session } : body),
  })).json();
  return { child, url: base + '#k=' + key, base, key, post, port: Number(m[2]), appDir };
}

// The session token a page holds (its connect's).
export const pageSession = (page) => page.evaluate(() => sessionStorage.getItem('klimora.session'));

export function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  return new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function have(cmd) {
  return spawnSync('sh', ['-c', 'command -v "$1"', 'sh', cmd]).status === 0;
}

// Every file under `dir` whose bytes contain `needle`.
export function filesContaining(dir, needle) {
  const hits = [];
  const want = Buffer.from(needle, 'utf8');
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile() && fs.readFileSync(p).includes(want)) hits.push(p);
    }
  };
  if (fs.existsSync(dir)) walk(dir);
  return hits;
}
