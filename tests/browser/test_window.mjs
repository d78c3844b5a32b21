// The console's own window under a virtual X display: it opens at the size
// of the screen rule with the page in it, and closing it (the window
// manager's close request) ends the console and frees its port.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test, after } from 'node:test';
import { BIN_DIR, SCREENSHOTS, exited, have, nobodyListens, sleep, startConsole, stopAll } from './harness.mjs';

after(stopAll);

const exe = path.join(BIN_DIR, 'klimora');
// The window lives in a module beside the console, built when WebKitGTK is there.
const linked = fs.existsSync(exe) && fs.existsSync(path.join(path.dirname(exe), 'libklimora-window-gtk.so'));
const tools = ['Xvfb', 'xdotool', 'import', 'convert'].filter((t) => !have(t));
const skip = !linked ? 'klimora was built without WebKitGTK' : tools.length ? 'missing ' + tools.join(', ') : false;

// Xvfb on a display number it picks itself (-displayfd).
async function startXvfb() {
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    let got = '';
    x.stdio[3].on('data', (b) => { got += b.toString(); if (got.includes('\n')) resolve(':' + got.trim()); });
    x.once('exit', (code) => reject(new Error('Xvfb ended with ' + code)));
  });
  return { x, display };
}

function run(cmd, args, env) {
  const r = spawnSync(cmd, args, { env, timeout: 30000 });
  return { status: r.status, out: (r.stdout || '').toString().trim(), err: (r.stderr || '').toString() };
}

// Sends WM_DELETE_WINDOW, as a window manager's close button does.
function closeWindow(windowId, env) {
  const py = [
    'import sys',
    'from Xlib import X, display, protocol',
    'd = display.Display()',
    'w = d.create_resource_object("window", int(sys.argv[1]))',
    'ev = protocol.event.ClientMessage(window=w, client_type=d.intern_atom("WM_PROTOCOLS"),',
    '    data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))',
    'w.send_event(ev, event_mask=X.NoEventMask)',
    'd.flush()',
  ].join('\n');
  return run('/usr/bin/python3', ['-c', py, String(windowId)], env);
}

test('the window opens, shows the page and closing it stops the console', { skip }, async () => {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  const { x, display } = await startXvfb();
  try {
    const env = { ...process.env, DISPLAY: display };
    delete env.WAYLAND_DISPLAY;
    const konsole = await startConsole({ args: [], env: { DISPLAY: display, WAYLAND_DISPLAY: '' } });

    // The window appears with its title.
    const found = run('xdotool', ['search', '--sync', '--name', '^Klimora v1\\.17$'], env);
    assert.equal(found.status, 0, 'a window titled Klimora v1.17: ' + found.err);
    const wid = found.out.split('\n')[0];
    assert.equal(run('xdotool', ['getwindowname', wid], env).out, 'Klimora v1.17');
    const geom = run('xdotool', ['getwindowgeometry', '--shell', wid], env).out;
    assert.match(geom, /WIDTH=1360/);
    assert.match(geom, /HEIGHT=920/);

    // The page paints: the window holds the page's many colours, not a blank view.
    const shot = path.join(SCREENSHOTS, 'window.png');
    let colours = 0;
    for (let i = 0; i < 120 && colours < 40; i++) {
      await sleep(500);
      if (run('import', ['-window', 'root', shot], env).status !== 0) continue;
      colours = Number(run('convert', [shot, '-unique-colors', '-format', '%w', 'info:'], env).out) || 0;
    }
    assert.ok(colours >= 40, `the page shows in the window (${colours} colours on screen)`);
    const g = Object.fromEntries(geom.split('\n').map((l) => l.split('=')));
    const at = `p{${Number(g.X) + Number(g.WIDTH) - 3},${Number(g.Y) + Number(g.HEIGHT) - 3}}`;
    const corner = run('convert', [shot, '-format', `%[pixel:${at}]`, 'info:'], env).out;
    assert.ok(/11,18,32|0B1220/i.test(corner), 'the dark background, not white: ' + corner);
    assert.equal(konsole.child.exitCode, null, 'the console runs while the window is open');

    // Closing the window ends the process through its orderly shutdown.
    assert.equal(closeWindow(wid, env).status, 0);
    const end = await exited(konsole.child);
    assert.equal(end.code, 0, 'the console ends normally');
    // The listener is gone (connections the server closed may linger in TIME-WAIT, as TCP wants).
    assert.ok(await nobodyListens(konsole.port), 'the port is free again');
    assert.equal(run('ss', ['-ltn', `sport = :${konsole.port}`], env).out.split('\n').length, 1, 'no listener on the port');
    assert.ok(!fs.existsSync(path.join(konsole.appDir, '运行日志.txt')), 'no internal failure was logged');
  } finally {
    x.kill('SIGTERM');
  }
});
