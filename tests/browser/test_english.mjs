// The page in English, chosen from the browser's language: the whole road
// (a refusal, connect, preview, write, status to ready, the hand-over sheet,
// restore), every text the page and the console show in English; then the
// page switched to Chinese mid-road, which it remembers across a reload.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, after } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS, SCREENSHOTS, SOURCE_DIR, startConsole, startSimulator, stopAll, tempDir } from './harness.mjs';

const PASSWORD = 'Pw-english-' + process.pid;
const WAIT = { timeout: 180000 };
const CJK = /[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]/;
// Chinese the English page may show: the processor's own room names and the
// names of files and folders Klimora makes, and the language switch's 中文.
const THEIRS = /[^\s,;:()·/]*[\u4e00-\u9fff][^\s,;:()·/]*/g;

after(stopAll);

// The page's visible text, less what is the processor's own (room and zone
// names) or a file's name: what remains must hold no Chinese.
async function chineseLeft(page, roomNames) {
  const text = await page.evaluate(() => document.body.innerText);
  const leftover = [];
  for (const word of text.match(THEIRS) || []) {
    if (word === '中文' || roomNames.some((n) => word.includes(n)) || /_备份|运行日志\.txt/.test(word)) continue;
    leftover.push(word);
  }
  return leftover;
}

test('the whole road in English, then switched to Chinese', async () => {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  const sim = await startSimulator({ password: PASSWORD });
  const konsole = await startConsole();
  const profile = tempDir('chromium');
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, locale: 'en-US', headless: true, args: CHROMIUM_ARGS,
    viewport: { width: 1100, height: 760 }, acceptDownloads: true,
  });
  const problems = [];
  try {
    const page = ctx.pages()[0] || await ctx.newPage();
    page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
    page.on('pageerror', (e) => problems.push('page error: ' + e.message));
    const shot = (name) => page.screenshot({ path: path.join(SCREENSHOTS, name + '.png'), fullPage: true });

    await page.goto(konsole.url);
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal((await page.textContent('#nav1')).trim(), '1Connect CH');
    assert.equal(await page.getAttribute('[data-lang="en"]', 'aria-pressed'), 'true');

    // A refusal comes from the console in the page's language, with its code.
    await page.fill('#host', '');
    await page.click('#btnConnect');
    await page.waitForSelector('#connectMsg:not(.hidden)');
    assert.equal(await page.textContent('#connectMsg'), "Enter the CH's IP address");
    const refused = await page.evaluate(async () => (await fetch('/api/connect', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Klimora-Key': sessionStorage.getItem('klimora.key'), 'X-Klimora-Lang': 'en' },
      body: '{}',
    })).json());
    assert.deepEqual(refused, { ok: false, error: "Enter the CH's IP address", code: 'webui.need_host' });

    // Connected: rooms and zones, the page's own texts in English.
    await page.fill('#host', sim.host);
    await page.fill('#user', sim.user);
    await page.fill('#password', PASSWORD);
    await page.click('#btnConnect');
    await page.waitForSelector('#s2:not(.locked)', WAIT);
    assert.match(await page.textContent('#connectInfo'), /^Read the configuration of 127\.0\.0\.1:\d+: \d+ rooms, \d+ BACnet thermostats?\.$/);
    const roomNames = await page.$$eval('#roomsBody tr td:first-child', (tds) => tds.map((t) => t.textContent.replace(/Whole house$/, '').trim()));
    assert.match(await page.textContent('#roomsBody tr.whole'), /Whole-house summary · cannot take zones/);
    await shot('english-01-rooms');

    // Two more zones in 主卧, previewed.
    const input = page.locator('#roomsBody tr:has(td:text-is("主卧")) input');
    await input.fill(String(Number(await input.inputValue()) + 2));
    await input.press('Tab');
    assert.match(await page.textContent('#layoutText'), /^\d+ zones in all \(zones 1–\d+\)\./);
    await page.click('#btnPreview');
    await page.waitForFunction(() => document.querySelector('#previewState').textContent.includes('matches'), null, WAIT);
    assert.match(await page.textContent('#stats'), /New\s*2\s*zones/);
    assert.deepEqual(await chineseLeft(page, roomNames), []);
    await shot('english-02-preview');

    // The write, and the reboot followed to ready by the console's phases.
    await page.click('#btnApply');
    await page.locator('#confirmDlg[open]').waitFor();
    assert.match(await page.textContent('#confirmDlg'), /reboots at once/);
    await page.click('#btnConfirmApply');
    await page.waitForSelector('#statusBox:not(.hidden)', WAIT);
    assert.match(await page.textContent('#applyResult'), /Written and checked\./);
    await page.waitForFunction(() => document.querySelector('#stageBadge').textContent === 'ready', null, WAIT);
    assert.match(await page.textContent('#statusVerdict'), /Done: the CH has rebooted and loaded the new configuration\./);
    assert.equal(await page.textContent('#statusDetail'), 'The CH is up');
    assert.equal(await page.locator('#bootSteps li.done').count(), 4);
    assert.deepEqual(await chineseLeft(page, roomNames), []);
    await shot('english-03-ready');
    fs.copyFileSync(path.join(SCREENSHOTS, 'english-03-ready.png'), path.join(SOURCE_DIR, 'docs/page-english.png'));

    // The hand-over sheet: the page's table and the CSV in English.
    const [download] = await Promise.all([page.waitForEvent('download', WAIT), page.click('#btnSheet')]);
    assert.match(download.suggestedFilename(), /^handover-127\.0\.0\.1\.\d+-.*\.csv$/);
    const csv = fs.readFileSync(await download.path(), 'utf8').replace(/^\uFEFF/, '');
    assert.ok(!CJK.test(csv.split('\n')[0]), 'the CSV head is English: ' + csv.split('\n')[0]);
    assert.match(await page.textContent('#sheetPageInfo'), /^Page 1 \/ 1 · zones 1–\d+, \d+ zones in all$/);
    await shot('english-04-sheet');

    // Switched to Chinese mid-road: the page's texts follow at once, the
    // console answers in Chinese from then on, and the choice outlives a reload.
    await page.click('[data-lang="zh"]');
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
    await page.waitForFunction(() => document.querySelector('#statusDetail').textContent === 'CH 已启动', null, WAIT);
    assert.equal(await page.textContent('#pollNote'), '已停止自动查询。');
    assert.equal((await page.textContent('#nav1')).trim(), '1连接 CH');
    assert.match(await page.textContent('#statusVerdict'), /完成：CH 已重启并加载了新配置。/);
    assert.match(await page.textContent('#sheetPageInfo'), /^第 1 \/ 1 页/);
    await page.waitForFunction(() => /对象类型/.test(document.querySelector('#sheetView').textContent), null, WAIT);
    await page.reload();
    await page.waitForFunction(() => document.querySelector('#stageBadge').textContent === 'ready', null, WAIT);
    assert.equal((await page.textContent('#nav1')).trim(), '1连接 CH');
    assert.match(await page.textContent('#connBadge'), /已加载新配置/);
    await shot('english-05-switched');

    // Back in English for the restore of the write, connected anew.
    await page.click('[data-lang="en"]');
    await page.fill('#host', sim.host);
    await page.fill('#user', sim.user);
    await page.fill('#password', PASSWORD);
    await page.click('#btnConnect');
    await page.waitForSelector('#backupsBody button.restore:not([disabled])', WAIT);
    assert.match(await page.textContent('#backupsBody tr'), /Thermostats written/);
    await page.locator('#backupsBody button.restore').first().click();
    await page.locator('#restoreDlg[open]').waitFor();
    assert.match(await page.textContent('#restoreDlg'), /will be restored to its configuration before the write of/);
    await page.click('#btnConfirmRestore');
    await page.waitForSelector('#restoreResult:not(.hidden)', WAIT);
    assert.match(await page.textContent('#restoreResult'), /Restored and checked\./);
    await page.waitForFunction(() => document.querySelector('#stageBadge').textContent === 'ready' &&
      document.querySelector('#statusDetail').textContent === 'The CH is up', null, WAIT);
    assert.deepEqual(await chineseLeft(page, roomNames), []);
    await shot('english-06-restored');

    assert.deepEqual(problems, []);
  } finally {
    await ctx.close();
  }
});
