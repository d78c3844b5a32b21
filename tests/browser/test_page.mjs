// The operator's whole road in a real browser: a refusal, connect, allocate
// rooms (both ways), preview, write with confirmation, status until the
// processor has loaded the new files, and a reload that restores the page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, after } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS, SCREENSHOTS, filesContaining, startConsole, startSimulator, stopAll, tempDir } from './harness.mjs';

const PASSWORD = 'Pw-page-' + process.pid;
const WAIT = { timeout: 180000 };

after(stopAll);

test('the whole road against the simulator', async () => {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  const sim = await startSimulator({ password: PASSWORD });
  const konsole = await startConsole();
  const profile = tempDir('chromium');
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, locale: 'zh-CN', headless: true, args: CHROMIUM_ARGS, viewport: { width: 1024, height: 660 },
  });
  const problems = [];
  try {
    const page = ctx.pages()[0] || await ctx.newPage();
    page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
    page.on('pageerror', (e) => problems.push('page error: ' + e.message));
    const shot = (name) => page.screenshot({ path: path.join(SCREENSHOTS, name + '.png'), fullPage: true });

    await page.goto(konsole.url);
    assert.equal(await page.title(), 'Klimora v1.17');
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor), 'rgb(11, 18, 32)');

    // Step 1, refused: nothing typed, then a wrong password. The console's text is shown as it stands.
    await page.fill('#host', '');
    await page.click('#btnConnect');
    await page.waitForSelector('#connectMsg:not(.hidden)');
    assert.equal(await page.textContent('#connectMsg'), '请填写 CH 的 IP 地址');
    await page.fill('#host', sim.host);
    await page.fill('#user', sim.user);
    await page.fill('#password', 'not-' + PASSWORD);
    await page.press('#password', 'Enter');
    await page.waitForFunction(() => document.querySelector('#connectMsg').textContent.startsWith('SSH'));
    assert.equal(await page.textContent('#connectMsg'), 'SSH 账号或密码不对，请核对这台主机的安装账号与口令');
    assert.ok(await page.locator('#s2.locked').count(), 'rooms stay locked after a refusal');
    await shot('01-refused');

    // Step 1, connected: the password leaves the field and is kept nowhere in the page.
    await page.fill('#password', PASSWORD);
    await page.click('#btnConnect');
    await page.waitForSelector('#s2:not(.locked)', WAIT);
    assert.equal(await page.inputValue('#password'), '');
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }) + location.href);
    assert.ok(!stored.includes(PASSWORD), 'the password is not stored by the page');

    // Step 2: the processor's rooms, the whole-house row marked, the real layout as the start.
    const roomRows = page.locator('#roomsBody tr');
    assert.ok(await roomRows.count() >= 10);
    const whole = page.locator('#roomsBody tr.whole');
    assert.equal(await whole.count(), 1);
    assert.match(await whole.textContent(), /全屋汇总 · 不可分配/);
    assert.equal(await whole.locator('input').count(), 0, 'the whole-house row takes no count');
    const existing = await page.locator('#machineZones .chip').count();
    assert.ok(existing >= 1, 'the sample processor has zones already');
    const firstRoom = (await page.textContent('#machineZones .chip')).replace(/^区 1/, '');
    await shot('02-rooms');

    // 「逐台指定房间」 with a name for one new zone, previewed.
    await page.click('label:has(#modeZone)');
    await page.fill('#zoneCount', String(existing + 1));
    await page.press('#zoneCount', 'Tab');
    const newRow = page.locator('#zoneBody tr').nth(existing);
    await newRow.locator('select').selectOption({ label: '书房' });
    await newRow.locator('input').fill('书房温控');
    await page.click('#btnPreview');
    await page.waitForSelector('#previewOut:not(.hidden)', WAIT);
    const planRows = page.locator('#planBody tr');
    assert.equal(await planRows.count(), existing + 1);
    assert.match(await planRows.nth(existing).textContent(), /书房温控/);
    assert.match(await planRows.nth(existing).textContent(), /新增/);
    await shot('03-per-zone-preview');

    // Back to counts per room: existing zones stay, two more go to 主卧, 书房 keeps its one.
    await page.click('label:has(#modeCount)');
    assert.match(await page.textContent('#previewState'), /已过时/);
    assert.ok(await page.isDisabled('#btnApply'), 'no write while the preview is out of date');
    const bump = async (room, by) => {
      const input = page.locator(`#roomsBody tr:has(td:text-is("${room}")) input`);
      const now = Number(await input.inputValue());
      await input.fill(String(now + by));
      await input.press('Tab');
    };
    // The counts carry over from the per-zone choice: 书房 already gains one.
    assert.match(await page.textContent('#layoutText'), /书房 ×1/);
    await bump('主卧', 2);
    const total = existing + 3;
    assert.match(await page.textContent('#layoutText'), new RegExp(`这次一共 ${total} 台`));
    await shot('04-allocation');

    // Step 3: the plan, its summary and sizes.
    await page.click('#btnPreview');
    await page.waitForFunction(() => document.querySelector('#previewState').textContent.includes('一致'), null, WAIT);
    assert.equal(await planRows.count(), total);
    const rooms = await page.$$eval('#planBody tr td:nth-child(2)', (tds) => tds.map((t) => t.textContent));
    assert.deepEqual(rooms.slice(existing), ['主卧', '主卧', '书房']);
    assert.equal(rooms[0], firstRoom, 'zone 1 stays in its room');
    assert.equal(await page.locator('#planBody .tag.ok').count(), 3, 'three new zones');
    assert.equal(await page.locator('#sizesBody tr').count(), 4);
    assert.ok(await page.locator('#problemsBox.hidden').count(), 'the sample plans without problems');
    await shot('05-preview');

    // Step 4: the confirmation says the processor reboots; then the write.
    await page.click('#btnApply');
    const dlg = page.locator('#confirmDlg[open]');
    await dlg.waitFor();
    assert.match(await dlg.textContent(), /重启/);
    await shot('06-confirm');
    await page.keyboard.press('Escape');
    await dlg.waitFor({ state: 'detached' }).catch(() => {});
    assert.equal(await page.locator('#confirmDlg[open]').count(), 0, 'Escape cancels');
    await page.click('#btnApply');
    await page.click('#btnConfirmApply');
    await page.waitForSelector('#applyProgress:not(.hidden)');
    assert.ok(await page.isDisabled('#btnPreview'), 'nothing else runs during the write');
    await shot('07-writing');
    await page.waitForFunction(() => !document.querySelector('#statusBox').classList.contains('hidden') ||
      !document.querySelector('#applyMsg').classList.contains('hidden'), null, WAIT);
    await shot('07-written');
    assert.equal(await page.textContent('#applyMsg'), '', 'the write is not refused');
    assert.match(await page.textContent('#applyResult'), /已写入并核对通过/);

    // Status until the processor has loaded the new configuration.
    await page.waitForFunction(() => document.querySelector('#stageBadge').textContent === 'ready', null, WAIT);
    assert.match(await page.textContent('#statusStats'), new RegExp(`${total}\\s*/ ${total} 台`));
    assert.match(await page.textContent('#statusVerdict'), /CH 已重启并加载了新配置/);
    await shot('08-ready');

    // What the processor holds now: the zones the page asked for.
    const devices = JSON.parse(fs.readFileSync(path.join(sim.root, 'user/Data/Configuration/Devices.cfg'), 'utf8'));
    const tstats = Object.values(devices.devices).filter((d) => d && d.baseModel === 'BACnet-TSTAT');
    assert.equal(tstats.length, total);

    // A reload restores the page from the console's state.
    await page.reload();
    await page.waitForFunction(() => document.querySelector('#stageBadge').textContent === 'ready', null, WAIT);
    assert.match(await page.textContent('#connBadge'), new RegExp(sim.host.replace(/\./g, '\\.')));
    assert.equal(await planRows.count(), total, 'the last preview is shown again');
    assert.ok(await page.isDisabled('#btnApply'), 'a second write needs a new connection');
    await shot('09-reloaded');

    assert.deepEqual(problems, []);
  } finally {
    await ctx.close();
  }
  assert.deepEqual(filesContaining(konsole.appDir, PASSWORD), [], 'no file of the console holds the password');
  assert.deepEqual(filesContaining(profile, PASSWORD), [], 'the browser profile does not hold the password');
});
