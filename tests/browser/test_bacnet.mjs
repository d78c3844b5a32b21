// The BACnet check in a real browser: after connect, 「检查 BACnet」 asks an
// independent device (tests/bacnet/device.mjs on loopback) and shows each
// zone's seven objects, the temperatures and the summary line; the preview
// then warns about the missing objects without blocking anything, and the
// address is filled in again after a reload; a slow gateway shows its
// progress and can be stopped, keeping what was read. The card is saved as
// docs/bacnet-check.png's source (tests/browser/screenshots/bacnet-card.png).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import path from 'node:path';
import { test, after } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS, SCREENSHOTS, SOURCE_DIR, startConsole, startSimulator, stopAll, tempDir } from './harness.mjs';

const PASSWORD = 'Pw-bacnet-' + process.pid;
const WAIT = { timeout: 120000 };
const SUMMARY = '6 区里 4 区的 7 个对象都在；第 3 区 10302 是 MSV 多态值（应为 AV 模拟值）；第 5 区缺 10505、10506';
const children = [];

after(() => { for (const c of children) c.kill('SIGTERM'); stopAll(); });

async function udpPort(address) {
  const s = dgram.createSocket('udp4');
  await new Promise((r) => s.bind(0, address, r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

async function startDevice() {
  const port = await udpPort('127.0.0.2');
  const child = spawn('node', [path.join(SOURCE_DIR, 'tests/bacnet/device.mjs'), '--address', '127.0.0.2', '--port', String(port),
    '--zones', '6', '--missing', '10505,10506', '--wrong', '10302:19'], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(child);
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => { if (String(d).includes('ready')) resolve(); });
    child.once('exit', (code) => reject(new Error('BACnet device ended ' + code)));
  });
  return `127.0.0.2:${port}`;
}

// The hand-written device (tests/e2e/bacnet_handmade.py): a slow one.
async function startHandmade(options) {
  const child = spawn('python3', [path.join(SOURCE_DIR, 'tests/e2e/bacnet_handmade.py'), '--ip', '127.0.0.4', '--port', '0', ...options],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(child);
  const port = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => { const m = /ready (\d+)/.exec(String(d)); if (m) resolve(m[1]); });
    child.once('exit', (code) => reject(new Error('hand-written BACnet device ended ' + code)));
  });
  return `127.0.0.4:${port}`;
}

test('the BACnet check in the page', async () => {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  const address = await startDevice();
  const sim = await startSimulator({ password: PASSWORD });
  const konsole = await startConsole();
  const ctx = await chromium.launchPersistentContext(tempDir('chromium'), {
    executablePath: CHROMIUM, locale: 'zh-CN', headless: true, args: CHROMIUM_ARGS, viewport: { width: 1100, height: 900 },
  });
  const problems = [];
  try {
    const page = ctx.pages()[0] || await ctx.newPage();
    page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
    page.on('pageerror', (e) => problems.push('page error: ' + e.message));
    await page.goto(konsole.url);
    assert.ok(await page.locator('#bacnetCard.locked').count(), 'no check before a connection');
    await page.fill('#host', sim.host);
    await page.fill('#user', sim.user);
    await page.fill('#password', PASSWORD);
    await page.click('#btnConnect');
    await page.waitForSelector('#bacnetCard:not(.locked)', WAIT);

    await page.fill('#bacnetAddr', address);
    await page.fill('#bacnetZones', '6');
    await page.click('#btnBacnet');
    await page.waitForSelector('#bacnetOut:not(.hidden)', WAIT);
    const summary = await page.textContent('#bacnetSummary');
    assert.ok(summary.startsWith(SUMMARY), summary);
    assert.match(summary, /设备 6688 HVAC gateway 6688，厂商 Klimora test peer/);
    const rows = page.locator('#bacnetBody tr');
    assert.equal(await rows.count(), 6);
    const cells = async (i) => (await rows.nth(i).locator('td').allTextContents()).map((t) => t.trim());
    assert.deepEqual(await cells(0), ['1', '20.5°C', '22°C', '✓ 01', '✓ 02', '✓ 03', '✓ 04', '✓ 05', '✓ 06', '✓ 07']);
    assert.deepEqual((await cells(2)).slice(3, 5), ['✓ 01', '✗ 02 MSV']);
    assert.deepEqual((await cells(4)).slice(7, 9), ['✗ 05', '✗ 06']);
    await page.locator('#bacnetCard').screenshot({ path: path.join(SCREENSHOTS, 'bacnet-card.png') });

    // The preview warns, and still lets the write go ahead.
    await page.click('#btnPreview');
    await page.waitForSelector('#previewOut:not(.hidden)', WAIT);
    assert.match(await page.textContent('#bacnetWarn'), /发现网关上缺对象/);
    assert.ok(!(await page.isVisible('#problemsBox')), 'the check is no problem of the plan');

    // After a reload the address and the last result come back from the console.
    await page.reload();
    await page.waitForSelector('#bacnetCard:not(.locked)', WAIT);
    await page.waitForFunction(() => document.getElementById('bacnetAddr').value !== '', null, WAIT);
    assert.equal(await page.inputValue('#bacnetAddr'), address);
    assert.match(await page.textContent('#bacnetState'), /上次检查 .*6 区里 4 区/);

    // A large, slow gateway: the card counts the zones read, and 「停止」
    // ends the check with what was read kept; the rest shows as unread (?).
    const slow = await startHandmade(['--zones', '400', '--delay', '0.1']);
    await page.fill('#bacnetAddr', slow);
    await page.fill('#bacnetZones', '400');
    await page.click('#btnBacnet');
    await page.waitForSelector('#btnBacnetStop:not(.hidden)', WAIT);
    await page.waitForFunction(() => /^已读 [1-9]\d* \/ 400 区$/.test(document.getElementById('bacnetState').textContent), null, WAIT);
    await page.click('#btnBacnetStop');
    await page.waitForFunction(() => document.getElementById('bacnetState').textContent.startsWith('已停止'), null, WAIT);
    assert.ok(await page.locator('#btnBacnetStop.hidden').count(), 'the stop button goes with the check');
    assert.deepEqual((await cells(0)).slice(3, 4), ['✓ 01']);
    const last = (await rows.nth(399).locator('td').allTextContents()).map((t) => t.trim());
    assert.deepEqual(last.slice(3), ['? 01', '? 02', '? 03', '? 04', '? 05', '? 06', '? 07']);
    assert.match(await page.textContent('#bacnetSummary'), /检查已停止：读完了 \d+ \/ 400 区/);
    assert.deepEqual(problems, []);
  } finally {
    await ctx.close();
  }
});
