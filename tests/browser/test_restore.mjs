// Undoing a write from the page in a real browser: a write made, its backup
// listed in 写入记录, the restore confirmed in one dialog that names the
// processor and the time, followed through the reboot, and the processor
// holding its files from before the write again.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, after } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS, SCREENSHOTS, filesContaining, startConsole, startSimulator, stopAll, tempDir } from './harness.mjs';

const PASSWORD = 'Pw-restore-' + process.pid;
const WAIT = { timeout: 180000 };
const FILES = ['user/Data/Configuration/ClimateSystem.cfg', 'user/Data/Configuration/Devices.cfg',
  'user/Data/Configuration/SystemConfig.cfg', 'user/Data/Subsystem/Locations.json'];

after(stopAll);

test('a write undone from the page', async () => {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  const sim = await startSimulator({ password: PASSWORD });
  const konsole = await startConsole();
  const original = FILES.map((f) => fs.readFileSync(path.join(sim.root, f)));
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
    const connect = async () => {
      await page.fill('#host', sim.host);
      await page.fill('#user', sim.user);
      await page.fill('#password', PASSWORD);
      await page.click('#btnConnect');
      await page.waitForSelector('#s5:not(.locked)', WAIT);
    };

    await page.goto(konsole.url);
    await connect();
    await page.waitForFunction(() => document.querySelector('#backupsGate').textContent.includes('还没有用本工具写入过'), null, WAIT);
    assert.equal(await page.locator('#backupsBody button.restore').count(), 0);

    // A write of two more zones, made through the console's API from the page's origin.
    const written = await page.evaluate(async () => {
      // As the page calls: with the launch's key and the page's session, both kept in its sessionStorage.
      const key = sessionStorage.getItem('klimora.key'), session = sessionStorage.getItem('klimora.session');
      const call = async (p, b) => (await fetch(p, {
        method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Klimora-Key': key }, body: JSON.stringify({ ...b, session }),
      })).json();
      await call('/api/preview', { zones: 3, rooms: [{ id: 52001, count: 1 }, { id: 52004, count: 2 }] });
      return call('/api/apply', {});
    });
    assert.equal(written.ok, true, JSON.stringify(written));
    await page.reload();
    await page.waitForSelector('#backupsBody button.restore', WAIT);
    const row = page.locator('#backupsBody tr').first();
    assert.match(await row.textContent(), /写入温控器\s*1 台\s*3 台/);
    assert.ok(await row.locator('button.restore').isDisabled(), 'no restore on a session that has written');
    await page.waitForFunction(() => document.querySelector('#stageBadge').textContent === 'ready', null, WAIT);
    await shot('restore-01-listed');

    // Connected again, the backup can be restored: the dialog names the processor and the time.
    await connect();
    await page.waitForSelector('#backupsBody button.restore:not([disabled])', WAIT);
    const time = (await row.locator('td').first().textContent()).trim();
    await row.locator('button.restore').click();
    const dlg = page.locator('#restoreDlg[open]');
    await dlg.waitFor();
    const text = await dlg.textContent();
    assert.ok(text.includes(sim.host) && text.includes(time), text);
    assert.match(text, /重启/);
    await shot('restore-02-confirm');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#restoreDlg[open]').count(), 0, 'Escape cancels');
    await row.locator('button.restore').click();
    await page.click('#btnConfirmRestore');
    await page.waitForSelector('#restoreProgress:not(.hidden)');
    assert.ok(await page.isDisabled('#btnApply'), 'nothing else writes during the restore');
    await shot('restore-03-restoring');

    await page.waitForSelector('#restoreResult:not(.hidden)', WAIT);
    assert.equal(await page.textContent('#restoreMsg'), '', 'the restore is not refused');
    assert.match(await page.textContent('#restoreResult'), /已恢复并核对通过/);
    assert.equal(await page.locator('#s5 #statusBox:not(.hidden)').count(), 1, 'the panel follows the reboot');
    await shot('restore-04-rebooting');
    await page.waitForFunction(() => document.querySelector('#stageBadge').textContent === 'ready', null, WAIT);
    await shot('restore-05-ready');

    FILES.forEach((f, i) => assert.ok(fs.readFileSync(path.join(sim.root, f)).equals(original[i]), f));
    // The restore kept a backup of its own, listed first.
    assert.equal(await page.locator('#backupsBody tr').count(), 2);
    assert.match(await page.locator('#backupsBody tr').first().textContent(), /恢复记录\s*3 台\s*1 台/);
    assert.deepEqual(problems, []);
  } finally {
    await ctx.close();
  }
  assert.deepEqual(filesContaining(konsole.appDir, PASSWORD), [], 'no file of the console holds the password');
});
