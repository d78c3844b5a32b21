// Planning at the office and applying on site, in a real browser: a backup
// folder opened without a processor (the page says it works on a copy and
// never offers a write), rooms, a preview, the hand-over sheet and a saved
// plan file; then, on site, a connect and 「打开方案」 with that file: the
// preview is the office's, and apply is offered. Once more after the
// processor changed: the changed file is named and both counts are shown.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, after } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS, SCREENSHOTS, startConsole, startSimulator, stopAll, tempDir } from './harness.mjs';

const PASSWORD = 'Pw-office-' + process.pid;
const WAIT = { timeout: 120000 };
const DOCS = [['ClimateSystem.cfg', 'user/Data/Configuration'], ['Devices.cfg', 'user/Data/Configuration'],
  ['SystemConfig.cfg', 'user/Data/Configuration'], ['Locations.json', 'user/Data/Subsystem']];

after(stopAll);

// The page's smooth scrolls have come to rest.
const settled = (page) => page.evaluate(() => new Promise((done) => {
  let last = -1, still = 0;
  const look = () => {
    still = window.scrollY === last ? still + 1 : 0;
    last = window.scrollY;
    if (still >= 5) done(); else requestAnimationFrame(look);
  };
  look();
}));

test('office then site: a copy, a saved plan, the plan opened on the processor', async () => {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  const sim = await startSimulator({ password: PASSWORD });
  const backup = tempDir('backup');
  for (const [name, dir] of DOCS) fs.copyFileSync(path.join(sim.root, dir, name), path.join(backup, name));
  const konsole = await startConsole();
  const ctx = await chromium.launchPersistentContext(tempDir('chromium'), {
    executablePath: CHROMIUM, locale: 'zh-CN', headless: true, args: CHROMIUM_ARGS, viewport: { width: 1024, height: 900 }, acceptDownloads: true,
  });
  const problems = [];
  try {
    const page = ctx.pages()[0] || await ctx.newPage();
    page.on('pageerror', (e) => problems.push('page error: ' + e.message));
    await page.goto(konsole.url);

    // Office: the backup, no password anywhere.
    await page.click('#officeBox summary');
    await page.fill('#copyFolder', backup);
    await page.click('#btnOpenCopy');
    await page.waitForSelector('#copyBanner:not(.hidden)', WAIT);
    assert.match(await page.textContent('#copyBanner'), /正在处理的是备份副本，不是 CH 本身/);
    assert.equal(await page.textContent('#connBadge'), '备份副本');
    await page.waitForSelector('#s2:not(.locked)', WAIT);
    // Two more zones in the first room that takes them.
    const target = page.locator('#roomsBody input.target').first();
    await target.fill(String(Number(await target.inputValue()) + 2));
    await target.dispatchEvent('change');
    await page.click('#btnPreview');
    await page.waitForSelector('#previewOut:not(.hidden)', WAIT);
    const officeStats = await page.textContent('#stats');
    assert.match(await page.textContent('#applyGate'), /这是备份副本，不能写入/);
    assert.ok(await page.locator('#btnApply').isDisabled());
    await settled(page);
    await page.locator('#s1').screenshot({ path: path.join(SCREENSHOTS, 'office-copy.png') });

    const [sheet] = await Promise.all([page.waitForEvent('download', WAIT), page.click('#btnSheet')]);
    assert.ok(fs.statSync(await sheet.path()).size > 0);
    const [saved] = await Promise.all([page.waitForEvent('download', WAIT), page.click('#btnSavePlan')]);
    assert.match(saved.suggestedFilename(), /\.klimora-plan\.json$/);
    const planFile = path.join(tempDir('plan'), saved.suggestedFilename());
    await saved.saveAs(planFile);
    const plan = JSON.parse(fs.readFileSync(planFile, 'utf8'));
    assert.equal(plan.request.zones, Number((officeStats.match(/这次一共(\d+)/) || [])[1]));

    // Site: connect, open the plan; unchanged, so the preview is the office's.
    await page.fill('#host', sim.host);
    await page.fill('#user', sim.user);
    await page.fill('#password', PASSWORD);
    await page.click('#btnConnect');
    await page.waitForFunction(() => /^已读取/.test(document.querySelector('#connectInfo').textContent), null, WAIT);
    assert.ok(await page.locator('#copyBanner').isHidden());
    await page.setInputFiles('#planFile', planFile);
    await page.waitForSelector('#planInfo:not(.hidden)', WAIT);
    assert.match(await page.textContent('#planInfo'), /底稿和现在的配置一样/);
    assert.equal(await page.textContent('#stats'), officeStats);
    await page.waitForSelector('#btnApply:not([disabled])', WAIT);

    // Changed on site since: the file is named, both counts side by side.
    const loc = path.join(sim.root, 'user/Data/Subsystem/Locations.json');
    const doc = JSON.parse(fs.readFileSync(loc, 'utf8'));
    doc.Locations[doc.Locations.length - 1].Name += '·';
    fs.writeFileSync(loc, JSON.stringify(doc));
    await page.fill('#password', PASSWORD);
    await page.click('#btnConnect');
    await page.waitForFunction(() => /^已读取/.test(document.querySelector('#connectInfo').textContent) &&
      document.querySelector('#planInfo').classList.contains('hidden'), null, WAIT);
    await page.setInputFiles('#planFile', planFile);
    await page.waitForFunction(() => /改过了/.test(document.querySelector('#planInfo').textContent), null, WAIT);
    const info = await page.textContent('#planInfo');
    assert.match(info, /这些文件改过了：Locations\.json/);
    assert.match(info, /方案当时：新增 2 台/);
    assert.match(info, /现在：/);
    await settled(page);
    await page.locator('#s1').screenshot({ path: path.join(SCREENSHOTS, 'office-plan-changed.png') });
    assert.deepEqual(problems, []);
  } finally {
    await ctx.close();
  }
});
