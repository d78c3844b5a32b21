// The hand-over sheet in a real browser after a 16-zone write: one click on
// 「导出交付单」 downloads the console's whole CSV and shows the first page of
// the table; the pages are walked through; the printable page is checked in
// Chromium's print preview (page.pdf, which prints with the print styles):
// A4, light, the processor and time on top, one block per room. The PDF's
// first page is rendered to PNG (pdftoppm) beside the screenshots for a look.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test, after } from 'node:test';
import { chromium } from 'playwright-core';
import { pageSession, CHROMIUM, CHROMIUM_ARGS, SCREENSHOTS, have, startConsole, startSimulator, stopAll, tempDir } from './harness.mjs';

const PASSWORD = 'Pw-sheet-' + process.pid;
const WAIT = { timeout: 180000 };

after(stopAll);

test('the hand-over sheet after a 16-zone write', async () => {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  const sim = await startSimulator({ password: PASSWORD });
  const konsole = await startConsole();
  const profile = tempDir('chromium');
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, locale: 'zh-CN', headless: true, args: CHROMIUM_ARGS, viewport: { width: 1024, height: 760 }, acceptDownloads: true,
  });
  // Calls made for the page: its key and its session.
  const post = async (op, body) => konsole.post(op, body, await pageSession(ctx.pages()[0]));
  const problems = [];
  try {
    const page = ctx.pages()[0] || await ctx.newPage();
    page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
    page.on('pageerror', (e) => problems.push('page error: ' + e.message));
    await page.goto(konsole.url);
    assert.ok(await page.locator('#sheetCard.locked').count(), 'no sheet before a connection');

    await page.fill('#host', sim.host);
    await page.fill('#user', sim.user);
    await page.fill('#password', PASSWORD);
    await page.click('#btnConnect');
    await page.waitForSelector('#sheetCard:not(.locked)', WAIT);

    // Right after connect: the processor as it is, one zone.
    let [download] = await Promise.all([page.waitForEvent('download', WAIT), page.click('#btnSheet')]);
    let csv = fs.readFileSync(await download.path());
    assert.deepEqual([...csv.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    assert.equal(csv.toString('utf8').split('\r\n').length - 2, 7);
    assert.match(download.suggestedFilename(), /^交付单-127\.0\.0\.1\.\d+-\d{4}-\d\d-\d\d_\d\d\.\d\d\.\d\d\.csv$/);

    // The 16-zone write, through the console the page uses; the page follows it after a reload.
    const rooms = (await post('state')).rooms.filter((r) => !r.whole).slice(0, 3).map((r) => r.id);
    const p = await post('preview', { zones: 16, rooms: [{ id: rooms[0], count: 6 }, { id: rooms[1], count: 5 }, { id: rooms[2], count: 5 }] });
    assert.ok(p.ok && p.problems.length === 0, JSON.stringify(p.problems));
    const a = await post('apply');
    assert.ok(a.ok && a.rebooted, JSON.stringify(a));
    await page.reload();
    await page.waitForSelector('#sheetCard:not(.locked)', WAIT);

    // The processor reboots after the write; the sheet is read once it is back.
    const events = path.join(sim.root, '.sim/events.log');
    for (let i = 0; !(fs.existsSync(events) && / up\b/.test(fs.readFileSync(events, 'utf8'))); i++) {
      assert.ok(i < 600, 'the processor came back');
      await page.waitForTimeout(100);
    }
    // The download is the whole sheet, as the console streamed it; at ten
    // zones a page the table shows the first of two pages.
    [download] = await Promise.all([page.waitForEvent('download', WAIT), page.click('#btnSheet')]);
    assert.ok(await page.locator('#sheetMsg.hidden').count(), 'no refusal');
    const whole = fs.readFileSync(await download.path());
    csv = whole.toString('utf8');
    assert.deepEqual([...whole.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    assert.equal(csv.split('\r\n').length - 2, 16 * 7);
    assert.match(await page.textContent('#sheetState'), /16 个区，112 个对象/);
    assert.ok(await page.isVisible('#sheetCsv') && await page.isVisible('#sheetHtml'), 'both downloads offered');
    const shown = () => page.evaluate(() => ({
      info: document.querySelector('#sheetPageInfo').textContent,
      rows: document.querySelectorAll('#sheetBody tr').length,
      zones: [...document.querySelectorAll('#sheetBody td[rowspan] b')].map((b) => Number(b.textContent)),
      prev: document.querySelector('#sheetPrev').disabled,
      next: document.querySelector('#sheetNext').disabled,
      printed: document.querySelectorAll('#sheetPrint tbody.zone').length,
    }));
    const range = (a, b) => Array.from({ length: b - a + 1 }, (_, i) => a + i);
    const waitInfo = (text) => page.waitForFunction((t) => document.querySelector('#sheetPageInfo').textContent.startsWith(t), text, WAIT);
    await waitInfo('第 1 / 1 页');
    await page.selectOption('#sheetPageSize', '10');
    await waitInfo('第 1 / 2 页');
    assert.deepEqual(await shown(), { info: '第 1 / 2 页 · 第 1–10 个区，共 16 个区', rows: 70, zones: range(1, 10), prev: true, next: false, printed: 10 });
    await page.locator('#sheetCard').screenshot({ path: path.join(SCREENSHOTS, 'sheet-card.png') });
    await page.click('#sheetNext');
    await waitInfo('第 2 / 2 页');
    assert.deepEqual(await shown(), { info: '第 2 / 2 页 · 第 11–16 个区，共 16 个区', rows: 42, zones: range(11, 16), prev: false, next: true, printed: 6 });
    await page.click('#sheetPrev');
    await waitInfo('第 1 / 2 页');
    assert.deepEqual((await shown()).zones, range(1, 10));
    // After paging, the CSV link still gives the whole sheet, the same bytes.
    [download] = await Promise.all([page.waitForEvent('download', WAIT), page.click('#sheetCsv')]);
    assert.ok(fs.readFileSync(await download.path()).equals(whole), 'the same whole CSV');
    // Fifty zones a page: the whole sheet on one page again.
    await page.selectOption('#sheetPageSize', '50');
    await waitInfo('第 1 / 1 页');
    assert.deepEqual(await shown(), { info: '第 1 / 1 页 · 第 1–16 个区，共 16 个区', rows: 112, zones: range(1, 16), prev: true, next: true, printed: 16 });
    const time = (await page.textContent('#sheetState')).match(/在 (\S+ \S+) 的交付单/)[1];

    // The printable page as a download: a page of its own, light, with every zone.
    const [html] = await Promise.all([page.waitForEvent('download', WAIT), page.click('#sheetHtml')]);
    assert.match(html.suggestedFilename(), /\.html$/);
    const doc = fs.readFileSync(await html.path(), 'utf8');
    assert.match(doc, /<meta name="color-scheme" content="light">/);
    assert.match(doc, /@page \{ size: A4;/);
    assert.equal((doc.match(/<tbody class="zone">/g) || []).length, 16);

    // The print preview: only the sheet, on white, one block per room.
    await page.emulateMedia({ media: 'print' });
    const look = await page.evaluate(() => ({
      bg: getComputedStyle(document.body).backgroundColor,
      color: getComputedStyle(document.querySelector('#sheetPrint')).color,
      main: getComputedStyle(document.querySelector('main')).display,
      blocks: [...document.querySelectorAll('#sheetPrint section.room h2')].map((h) => h.textContent),
      top: document.querySelector('#sheetPrint .meta').textContent,
    }));
    assert.equal(look.bg, 'rgb(255, 255, 255)');
    assert.equal(look.color, 'rgb(0, 0, 0)');
    assert.equal(look.main, 'none');
    assert.equal(look.blocks.length, 3);
    assert.ok(look.top.includes(sim.host) && look.top.includes(time), look.top);
    const pdfPath = path.join(SCREENSHOTS, 'sheet.pdf');
    await page.pdf({ path: pdfPath, preferCSSPageSize: true });
    const pdf = fs.readFileSync(pdfPath, 'latin1');
    const box = pdf.match(/\/MediaBox \[0 0 ([\d.]+) ([\d.]+)\]/);
    assert.ok(box && Math.abs(Number(box[1]) - 595) < 2 && Math.abs(Number(box[2]) - 842) < 2, 'A4: ' + (box && box[0]));
    if (have('pdftoppm')) {
      execFileSync('pdftoppm', ['-png', '-r', '60', '-f', '1', '-l', '2', pdfPath, path.join(SCREENSHOTS, 'sheet-page')]);
      if (have('pdftotext')) {
        const text = execFileSync('pdftotext', ['-layout', pdfPath, '-']).toString('utf8');
        assert.ok(text.includes('BACnet 温控交付单') && text.includes(sim.host), 'the PDF names the processor');
        assert.ok(text.includes('11601') && text.includes('11607'), 'zone 16 is printed');
      }
    }

    // The console's own CSV of a fresh read is the page's download, the time apart.
    const reply = await post('sheet');
    assert.ok(reply.ok && reply.total === 16 && reply.zones.length === 16, JSON.stringify(reply).slice(0, 300));
    const res = await fetch(konsole.base + 'api/sheet_csv', {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Klimora-Key': konsole.key },
      body: JSON.stringify({ session: await pageSession(page), sheet: reply.sheet }),
    });
    assert.equal(res.headers.get('content-type'), 'text/csv; charset=utf-8');
    const body = (s) => s.split('\r\n').map((l) => l.replace(/,[^,]*$/, ''));  // the time column apart
    assert.deepEqual(body(csv), body(Buffer.from(await res.arrayBuffer()).toString('utf8')));

    // Disconnecting drops the sheet.
    await page.emulateMedia({ media: 'screen' });
    await page.click('#btnDisconnect');
    await page.waitForSelector('#sheetCard.locked', WAIT);
    assert.ok(await page.isHidden('#sheetCsv') && await page.isHidden('#sheetView'));
    assert.equal(await page.locator('#sheetPrint section').count(), 0);
    assert.deepEqual(problems, []);
  } finally {
    await ctx.close();
  }
});
