// Two pages of one console on two processors: each page names its own
// processor at every step, and a page whose session the other page replaced
// is refused and writes nothing, while the other page writes only its own.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, after } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS, SCREENSHOTS, startConsole, startSimulator, stopAll, tempDir } from './harness.mjs';

const PASSWORD = 'Pw-two-' + process.pid;
const WAIT = { timeout: 180000 };
const REPLACED = '这一页连接的 CH 已经被另一页换掉了，请重新连接';

after(stopAll);

const devicesOf = (sim) => fs.readFileSync(path.join(sim.root, 'user/Data/Configuration/Devices.cfg'));
const events = (sim) => { try { return fs.readFileSync(path.join(sim.root, '.sim/events.log'), 'utf8'); } catch { return ''; } };

// Connects the page to `sim` and previews one more zone in 主卧.
async function connectAndPreview(page, sim) {
  await page.fill('#host', sim.host);
  await page.fill('#user', sim.user);
  await page.fill('#password', PASSWORD);
  await page.click('#btnConnect');
  await page.waitForSelector('#s2:not(.locked)', WAIT);
  const input = page.locator('#roomsBody tr:has(td:text-is("主卧")) input');
  await input.fill(String(Number(await input.inputValue()) + 1));
  await input.press('Tab');
  await page.click('#btnPreview');
  await page.waitForFunction(() => document.querySelector('#previewState').textContent.includes('一致'), null, WAIT);
}

// Every step's heading and the badge name the page's processor.
async function showsProcessor(page, sim) {
  const tags = await page.$$eval('[data-proc]', (es) => es.map((e) => e.textContent));
  assert.ok(tags.length >= 5);
  for (const t of tags) assert.equal(t, 'CH ' + sim.host);
  assert.match(await page.textContent('#connBadge'), new RegExp(sim.host.replace(/\./g, '\\.') + '$'));
}

test('two pages on two processors each write only their own', async () => {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  const one = await startSimulator({ password: PASSWORD });
  const two = await startSimulator({ password: PASSWORD });
  const konsole = await startConsole();
  const ctx = await chromium.launchPersistentContext(tempDir('chromium'), {
    executablePath: CHROMIUM, locale: 'zh-CN', headless: true, args: CHROMIUM_ARGS, viewport: { width: 1024, height: 760 },
  });
  const problems = [];
  try {
    const a = ctx.pages()[0] || await ctx.newPage();
    const b = await ctx.newPage();
    for (const p of [a, b]) p.on('pageerror', (e) => problems.push('page error: ' + e.message));
    await a.goto(konsole.url);
    await b.goto(konsole.url);

    await connectAndPreview(a, one);
    await showsProcessor(a, one);
    await connectAndPreview(b, two);
    await showsProcessor(b, two);
    const before = { one: devicesOf(one), two: devicesOf(two) };

    // Page A writes: its confirmation names its processor, and the console
    // refuses, because page B's connect replaced A's session.
    await a.click('#btnApply');
    assert.match(await a.textContent('#confirmDlg[open]'), new RegExp(one.host.replace(/\./g, '\\.')));
    await a.click('#btnConfirmApply');
    await a.waitForFunction((t) => document.querySelector('#connectMsg').textContent === t, REPLACED, WAIT);
    assert.ok(await a.locator('#s2.locked').count(), 'page A is back at step 1');
    assert.equal(await a.textContent('#connBadge'), '未连接');
    await a.screenshot({ path: path.join(SCREENSHOTS, 'two-pages-a-refused.png'), fullPage: true });
    assert.ok(before.one.equals(devicesOf(one)) && before.two.equals(devicesOf(two)), 'nothing was written');
    assert.ok(!/reboot/i.test(events(one) + events(two)), 'nothing was rebooted');

    // Page B writes its own plan to its own processor only.
    await showsProcessor(b, two);
    await b.click('#btnApply');
    await b.click('#btnConfirmApply');
    await b.waitForFunction(() => /已写入并核对通过/.test(document.querySelector('#applyResult').textContent), null, WAIT);
    assert.ok(!before.two.equals(devicesOf(two)), 'processor 2 was written');
    assert.ok(before.one.equals(devicesOf(one)), 'processor 1 is untouched');
    assert.ok(!/reboot/i.test(events(one)), 'processor 1 was not rebooted');
    await b.screenshot({ path: path.join(SCREENSHOTS, 'two-pages-b-written.png'), fullPage: true });
    assert.deepEqual(problems, []);
  } finally {
    await ctx.close();
  }
});
