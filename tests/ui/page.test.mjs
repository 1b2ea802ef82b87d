// Browser tests of the desktop page (ui.html) in headless Chromium, with the native bindings stubbed.
// Run: node page.test.mjs   (CTest runs it from the build folder, where the screenshot lands)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { ORIGIN, PageFixture, freshState, launchBrowser, pageDir, readPageSources } from './harness.mjs';

// Colours of the page's roles, as the computed style reports them.
const LIGHT = { online: 'rgb(22, 140, 82)', busy: 'rgb(155, 110, 23)', offline: 'rgb(179, 65, 60)', text: 'rgb(23, 33, 27)' };
const DARK = { online: 'rgb(104, 212, 154)', busy: 'rgb(240, 195, 107)', offline: 'rgb(255, 137, 130)' };
const LOG = { info: 'rgb(189, 201, 192)', warn: 'rgb(240, 195, 107)', error: 'rgb(255, 137, 130)' };
const MUTED = 'rgb(93, 107, 98)';
const CSP = "default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'; " +
  "connect-src 'none'; form-action 'none'; base-uri 'none'";

let browser;
let sources;
let fixture;

before(async () => {
  browser = await launchBrowser();
  sources = await readPageSources();
  fixture = new PageFixture(browser, sources);
});

after(async () => {
  await browser?.close();
});

// Opens a page, runs body, and always closes it; page errors fail the test.
async function withPage(options, body) {
  const view = await fixture.open(options);
  try {
    await body(view);
    assert.deepEqual(view.problems, [], 'page reported errors');
  } finally {
    await view.close();
  }
}

describe('document', () => {
  test('head carries the language, charset, title, viewport and exact content security policy', () => {
    const { html } = sources;
    assert.match(html, /^<!DOCTYPE html>\s*<html lang="zh-CN">/);
    assert.match(html, /<meta charset="UTF-8">/);
    assert.match(html, /<title>Brindlow<\/title>/);
    assert.match(html, /<meta name="viewport" content="width=device-width[^"]*">/);
    const csp = html.match(/<meta http-equiv="Content-Security-Policy" content="([^"]*)">/);
    assert.ok(csp, 'no content security policy meta');
    assert.equal(csp[1], CSP);
    // The policy has to come before any script or style to govern them.
    assert.ok(html.indexOf(csp[0]) < html.indexOf('<style>'));
    assert.ok(html.indexOf(csp[0]) < html.indexOf('<script>'));
  });

  test('placeholders occur exactly where the native side substitutes them', () => {
    const { html } = sources;
    // The native side replaces every occurrence, so they must not appear anywhere else (script, comments).
    assert.deepEqual(html.match(/BRAND_DATA/g), ['BRAND_DATA']);
    assert.deepEqual(html.match(/APP_VERSION/g), ['APP_VERSION']);
    assert.match(html, /<img src="BRAND_DATA" alt="Brindlow" width="38" height="38"/);
    assert.match(html, /<span id="version">APP_VERSION<\/span>/);
  });

  test('load: theme first, then one snapshot; version label shown until the first state', async () => {
    await withPage({
      plans: { desktopSnapshot: { hold: true } }, waitRender: false, colorScheme: 'dark',
      versionLabel: 'v1.4.1 <b>&"\'',
    }, async (view) => {
      await view.waitCalls('desktopSnapshot', 1);
      const before = await view.read();
      assert.equal(before.version, 'v1.4.1 <b>&"\'', 'escaped label must read back as plain text');
      assert.equal(before.theme, 'dark', 'theme is applied before the snapshot arrives');
      assert.equal(before.status, '-');
      assert.equal(before.term, '等待输出…');
      assert.equal(await view.page.evaluate(() => document.querySelector('#version b')), null);
      await view.settle('desktopSnapshot', 'resolve', freshState({ version: '' }));
      await view.flush();
      const after = await view.read();
      assert.equal(after.version, '版本未知');
      assert.equal(after.message, '登录后启动连接');
      assert.equal((await view.calls('desktopSnapshot')).length, 1);
    });
  });

  test('a failing snapshot at load is reported in the status line', async () => {
    await withPage({ plans: { desktopSnapshot: { reject: 'function arguments mismatch' } }, waitRender: false },
      async (view) => {
        await view.page.waitForFunction(() => document.getElementById('message').textContent !== '登录后启动连接');
        const ui = await view.read();
        assert.equal(ui.message, 'function arguments mismatch');
        assert.equal(ui.messageColor, LIGHT.offline);
      });
  });

  test('brand image decodes from its data address; nothing is fetched and no policy is violated', async () => {
    await withPage({}, async (view) => {
      const img = await view.page.evaluate(async () => {
        const node = document.querySelector('header img');
        await node.decode();
        return { w: node.naturalWidth, h: node.naturalHeight, alt: node.alt };
      });
      assert.deepEqual(img, { w: 200, h: 200, alt: 'Brindlow' });
      assert.deepEqual(view.requests, [ORIGIN]);
    });
  });

  test('the policy blocks network reads, outside images and outside scripts', async () => {
    await withPage({}, async (view) => {
      const violated = await view.page.evaluate(async () => {
        const seen = [];
        document.addEventListener('securitypolicyviolation', (e) => seen.push(e.effectiveDirective));
        await fetch('/api').catch(() => {});
        const img = document.createElement('img');
        img.src = '/logo.png';
        document.body.append(img);
        const script = document.createElement('script');
        script.src = '/x.js';
        document.body.append(script);
        await new Promise((r) => setTimeout(r, 200));
        return seen.sort();
      });
      assert.deepEqual(violated, ['connect-src', 'img-src', 'script-src-elem']);
      assert.deepEqual(view.requests, [ORIGIN], 'a blocked resource must not be requested');
      view.problems.length = 0; // the violations above are logged as console errors on purpose
    });
  });
});

describe('renderState', () => {
  // phase, status label, status colour, sync text, submit text, submit/stop/form disabled
  const phases = [
    ['idle', '-', LIGHT.text, '-', '登录并连接', false, true, false],
    ['authenticating', '正在验证账号', LIGHT.busy, '正在同步…', '验证中…', true, false, true],
    ['connecting', '正在连接', LIGHT.busy, '正在同步…', '连接运行中', true, false, true],
    ['connected', '已连接', LIGHT.online, '-', '连接运行中', true, false, true],
    ['degraded', '部分异常，继续运行', LIGHT.busy, '-', '连接运行中', true, false, true],
    ['warning', '同步异常，正在重试', LIGHT.busy, '同步异常', '连接运行中', true, false, true],
    ['stopping', '正在停止', LIGHT.busy, '-', '停止中…', true, true, true],
    ['stopped', '连接已停止', LIGHT.text, '-', '重新连接', false, true, false],
    ['error', '连接失败', LIGHT.offline, '-', '重新连接', false, true, false],
    ['restarting', '-', LIGHT.text, '-', '登录并连接', false, true, false],
  ];

  test('phase table: status, colour, sync, buttons and form locking', async () => {
    await withPage({}, async (view) => {
      for (const [phase, label, colour, sync, submit, submitOff, stopOff, formOff] of phases) {
        await view.push(freshState({ phase, account: 'alice', message: `m-${phase}` }));
        const ui = await view.read();
        const got = [ui.status, ui.statusColor, ui.sync, ui.submit, ui.submitDisabled, ui.stopDisabled,
          ui.logoutDisabled, ui.accountDisabled, ui.passwordDisabled, ui.rememberDisabled];
        assert.deepEqual(got, [label, colour, sync, submit, submitOff, stopOff, formOff, formOff, formOff, formOff],
          `phase ${phase}`);
        assert.equal(ui.message, `m-${phase}`);
        assert.equal(ui.messageColor, phase === 'error' ? LIGHT.offline : MUTED, `message colour in ${phase}`);
      }
    });
  });

  test('configured shows synchronised whatever the phase', async () => {
    await withPage({}, async (view) => {
      for (const phase of ['authenticating', 'warning', 'stopped', 'idle']) {
        await view.push(freshState({ phase, configured: true }));
        assert.equal((await view.read()).sync, '配置已同步', phase);
      }
    });
  });

  test('status colours follow the dark theme', async () => {
    await withPage({ colorScheme: 'dark' }, async (view) => {
      const colours = {};
      for (const phase of ['connected', 'warning', 'error']) {
        await view.push(freshState({ phase }));
        colours[phase] = (await view.read()).statusColor;
      }
      assert.deepEqual(colours, { connected: DARK.online, warning: DARK.busy, error: DARK.offline });
    });
  });

  test('empty or absent lists show a dash; a state with everything null renders', async () => {
    await withPage({}, async (view) => {
      let ui = await view.read();
      assert.deepEqual([ui.nodes, ui.tunnels, ui.term], ['-', '-', '等待输出…']);
      await view.push(freshState({ nodes: [{ name: 'a', state: '在线', tunnels: 1 }], tunnels: [{ name: 't', state: '在线' }] }));
      await view.push(freshState({ nodes: [], tunnels: undefined }));
      ui = await view.read();
      assert.deepEqual([ui.nodes, ui.tunnels], ['-', '-']);
      await view.push({});
      ui = await view.read();
      assert.deepEqual([ui.status, ui.nodes, ui.version, ui.term], ['-', '-', '版本未知', '等待输出…']);
    });
  });

  test('node and tunnel rows: text, defaults, colours and the overflow row', async () => {
    await withPage({}, async (view) => {
      await view.push(freshState({
        phase: 'connected',
        nodes: [
          { name: 'hk-1', state: '已连接', tunnels: 4 },
          { name: 'sg-2', state: '离线' },
          { name: 'jp-3', state: '', tunnels: 0 },
        ],
        tunnels: [
          { node: 'hk-1', name: 'web', state: '在线' },
          { node: 'hk-1', name: 'ssh', state: '离线' },
          { node: 'hk-1', name: 'rdp', state: '启动中' },
          { node: 'sg-2', name: 'db', state: '在线' },
          { node: 'sg-2', name: 'git', state: '' },
        ],
      }));
      const ui = await view.read();
      assert.deepEqual(ui.nodeRows, [
        { text: 'hk-1 · 4 条隧道 · 已连接', color: LIGHT.online },
        { text: 'sg-2 · 0 条隧道 · 离线', color: LIGHT.offline },
        { text: 'jp-3 · 0 条隧道 · 未核验', color: LIGHT.busy },
      ]);
      assert.deepEqual(ui.tunnelRows, [
        { text: 'web · 在线', color: LIGHT.online },
        { text: 'ssh · 离线', color: LIGHT.offline },
        { text: 'rdp · 启动中', color: LIGHT.busy },
        { text: '另有 2 项', color: MUTED },
      ]);
    });
  });

  test('long rows stay on one line with an ellipsis and a list is at most 78 pixels high', async () => {
    await withPage({}, async (view) => {
      const long = '很长的隧道名称'.repeat(30);
      await view.push(freshState({ tunnels: Array.from({ length: 9 }, (_, i) => ({ name: `${long}${i}`, state: '在线' })) }));
      const box = await view.page.evaluate(() => {
        const list = document.getElementById('tunnels');
        const row = list.firstElementChild;
        const style = getComputedStyle(row);
        return {
          listHeight: list.getBoundingClientRect().height,
          rowHeight: row.getBoundingClientRect().height,
          lineHeight: parseFloat(style.lineHeight),
          overflowing: row.scrollWidth > row.clientWidth,
          ellipsis: style.textOverflow,
          rows: list.children.length,
        };
      });
      assert.ok(box.listHeight <= 78, `list is ${box.listHeight}px high`);
      assert.equal(box.rowHeight, box.lineHeight, 'row wrapped');
      assert.equal(box.overflowing, true);
      assert.equal(box.ellipsis, 'ellipsis');
      assert.equal(box.rows, 4);
      assert.equal(await view.text('tunnels').then((t) => t.endsWith('另有 6 项')), true);
    });
  });

  test('terminal: one coloured row per entry, text never becomes markup, scrolls to the end', async () => {
    await withPage({}, async (view) => {
      const logs = [
        '[10:00:01] [INFO] 正在同步配置',
        '[10:00:02] [WARN] 节点 hk-1 重连',
        '[10:00:03] [ERROR] [WARN] 登录失败',
        '<img src=x onerror="window.__pwned=1">第一行\n第二行',
      ];
      await view.push(freshState({ logs }));
      const ui = await view.read();
      assert.deepEqual(ui.termRows, [
        { text: logs[0], color: LOG.info },
        { text: logs[1], color: LOG.warn },
        { text: logs[2], color: LOG.error },
        { text: logs[3], color: LOG.info },
      ]);
      assert.equal(ui.term, logs.join('\n') + '\n');
      assert.equal(await view.page.evaluate(() => document.querySelector('#term img') === null && !window.__pwned), true);

      const many = Array.from({ length: 200 }, (_, i) => `[10:00:00] [INFO] 第 ${i} 行`);
      await view.push(freshState({ logs: many }));
      const scroll = await view.page.evaluate(() => {
        const t = document.getElementById('term');
        return { top: t.scrollTop, bottomGap: t.scrollHeight - t.clientHeight - t.scrollTop, scrollable: t.scrollHeight > t.clientHeight };
      });
      assert.equal(scroll.scrollable, true);
      assert.ok(scroll.top > 0 && scroll.bottomGap <= 1, JSON.stringify(scroll));
      assert.equal((await view.read()).termRows.length, 200);

      await view.push(freshState({ logs: null }));
      assert.equal((await view.read()).term, '等待输出…');
    });
  });

  test('log colour is decided per entry: a warning after an error stays a warning', async () => {
    await withPage({}, async (view) => {
      await view.push(freshState({ logs: ['[ERROR] a', '[WARN] b', 'c'] }));
      assert.deepEqual((await view.read()).termRows.map((r) => r.color), [LOG.error, LOG.warn, LOG.info]);
    });
  });
});

describe('update line and dialog', () => {
  test('check button is off only while a check runs', async () => {
    await withPage({}, async (view) => {
      await view.push(freshState({ update: '正在检查更新…' }));
      let ui = await view.read();
      assert.deepEqual([ui.update, ui.checkDisabled], ['正在检查更新…', true]);
      await view.push(freshState({ update: '已是最新版本（v1.4.1）' }));
      ui = await view.read();
      assert.deepEqual([ui.update, ui.checkDisabled], ['已是最新版本（v1.4.1）', false]);
    });
  });

  test('offered update during a connection, dismissed, installed, failed', async () => {
    await withPage({}, async (view) => {
      const running = freshState({ phase: 'connected', account: 'alice', update: '发现新版本 v1.4.2', configured: true });
      let ui = await view.read();
      assert.equal(ui.updateShown, false);

      await view.push({ ...running, updateVersion: 'v1.4.2' });
      ui = await view.read();
      assert.deepEqual([ui.updateShown, ui.updateTitle, ui.updateNow, ui.updateButtonsDisabled, ui.updateErrorShown],
        [true, '发现新版本 v1.4.2', '立即更新', [false, false, false], false]);
      // The dialog lies over the page: the middle of the window belongs to it.
      const onTop = await view.page.evaluate(() =>
        document.getElementById('updateDialog').contains(document.elementFromPoint(innerWidth / 2, innerHeight / 2)));
      assert.equal(onTop, true);

      await view.page.click('#laterUpdate');
      await view.waitCalls('desktopDismissUpdate', 1);
      await view.push(running); // the native side clears updateVersion
      assert.equal((await view.read()).updateShown, false);

      await view.push({ ...running, updateVersion: 'v1.4.2', updating: true, update: '正在下载并安装更新…' });
      ui = await view.read();
      assert.deepEqual([ui.updateShown, ui.updateNow, ui.updateButtonsDisabled], [true, '正在更新…', [true, true, true]]);

      await view.push({ ...running, updateVersion: 'v1.4.2', updateError: 'download: size mismatch',
        update: '自动更新失败，请前往下载页手动安装最新版本' });
      ui = await view.read();
      assert.deepEqual([ui.updateShown, ui.updateNow, ui.updateButtonsDisabled, ui.updateErrorShown, ui.updateError],
        [true, '立即更新', [false, false, false], true, 'download: size mismatch']);

      await view.push({ ...running, updating: true });
      ui = await view.read();
      assert.deepEqual([ui.updateShown, ui.updateTitle, ui.updateErrorShown], [true, '发现新版本', false]);
    });
  });
});

describe('login form', () => {
  test('a remembered account fills the form once; Enter in the password field logs in with it', async () => {
    const remembered = freshState({ account: 'alice', remember: true });
    await withPage({ state: remembered }, async (view) => {
      let ui = await view.read();
      assert.deepEqual([ui.account, ui.remember, ui.placeholder], ['alice', true, '已保存密码，留空使用系统钥匙串']);

      // Later states do not overwrite what the user typed.
      await view.page.fill('#account', ' alice ');
      await view.push(freshState({ account: 'alice', remember: true, update: '正在检查更新…' }));
      assert.equal((await view.read()).account, ' alice ');

      await view.setSnapshot(freshState({ phase: 'authenticating', account: 'alice', remember: true, message: '正在验证账号…' }));
      await view.page.focus('#password');
      await view.page.keyboard.press('Enter');
      await view.snapshotsRendered(2);
      assert.deepEqual((await view.calls()).map((c) => [c.name, c.args]), [
        ['desktopSnapshot', []],
        ['desktopLogin', [' alice ', '', true]],
        ['desktopSnapshot', []],
      ]);
      ui = await view.read();
      assert.deepEqual([ui.submit, ui.submitDisabled, ui.message], ['验证中…', true, '正在验证账号…']);
    });
  });

  test('submit is locked while the login call runs and the answer is rendered after it', async () => {
    await withPage({ plans: { desktopLogin: { hold: true } } }, async (view) => {
      await view.page.fill('#account', 'bob');
      await view.page.fill('#password', 'pw-123');
      await view.page.check('#remember');
      await view.page.click('#submit');
      await view.waitCalls('desktopLogin', 1);
      assert.equal((await view.read()).submitDisabled, true);
      assert.deepEqual((await view.calls('desktopLogin'))[0].args, ['bob', 'pw-123', true]);
      await view.setSnapshot(freshState({ phase: 'connecting', account: 'bob', remember: true, message: '正在连接' }));
      await view.settle('desktopLogin', 'resolve', null);
      await view.snapshotsRendered(2);
      const ui = await view.read();
      assert.deepEqual([ui.status, ui.password, ui.passwordDisabled], ['正在连接', '', true]);
    });
  });

  // rejection value, text shown
  const refusals = [
    ['连接正在运行，请先停止', '连接正在运行，请先停止'],
    [{ message: 'boom' }, '登录失败，请重试'],
    [null, '登录失败，请重试'],
    ['', '登录失败，请重试'],
  ];
  for (const [reason, shown] of refusals) {
    test(`refused login (${JSON.stringify(reason)}): state re-read first, then the error text`, async () => {
      await withPage({ state: freshState({ phase: 'error', account: 'carol', message: '连接失败：x' }),
        plans: { desktopLogin: { reject: reason } } }, async (view) => {
        await view.setSnapshot(freshState({ phase: 'stopped', account: 'carol', message: '连接已停止' }));
        await view.page.fill('#password', 'x');
        await view.page.click('#submit');
        await view.snapshotsRendered(2);
        await view.page.waitForFunction((t) => document.getElementById('message').textContent === t, shown);
        const ui = await view.read();
        assert.deepEqual([ui.message, ui.messageColor, ui.status, ui.submit, ui.submitDisabled],
          [shown, LIGHT.offline, '连接已停止', '重新连接', false]);
      });
    });
  }

  test('a refused login whose state re-read also fails still gives the form back', async () => {
    await withPage({ plans: { desktopLogin: { reject: '请输入账号和密码' } } }, async (view) => {
      await view.setPlan('desktopSnapshot', { reject: 'gone' });
      await view.page.fill('#account', 'dan');
      await view.page.click('#submit');
      await view.page.waitForFunction(() => document.getElementById('message').textContent === '请输入账号和密码');
      const ui = await view.read();
      assert.deepEqual([ui.submitDisabled, ui.messageColor], [false, LIGHT.offline]);
    });
  });

  test('typed input survives states without an account; only losing the account clears the form', async () => {
    await withPage({ plans: { desktopLogin: { reject: '请输入账号和密码' } } }, async (view) => {
      // No account yet: update pushes and a refused login must not wipe what the user typed.
      await view.page.fill('#account', 'erin');
      await view.page.check('#remember');
      await view.push(freshState({ update: '正在检查更新…' }));
      await view.page.click('#submit');
      await view.page.waitForFunction(() => document.getElementById('message').textContent === '请输入账号和密码');
      let ui = await view.read();
      assert.deepEqual([ui.account, ui.remember], ['erin', true]);

      // A connection ran and stopped; the user logs out: the form is emptied.
      await view.push(freshState({ phase: 'stopped', account: 'erin', remember: true }));
      await view.page.fill('#password', 'typed');
      await view.push(freshState({ phase: 'idle', account: '', message: '已退出账号' }));
      ui = await view.read();
      assert.deepEqual([ui.account, ui.password, ui.remember, ui.placeholder], ['', '', false, '输入密码']);
    });
  });

  test('logout resets the saved-password placeholder of a remembered account', async () => {
    await withPage({ state: freshState({ account: 'alice', remember: true }) }, async (view) => {
      await view.push(freshState({ account: '', remember: false, message: '已退出账号' }));
      const ui = await view.read();
      assert.deepEqual([ui.account, ui.remember, ui.placeholder, ui.message], ['', false, '输入密码', '已退出账号']);
    });
  });

  test('the password is emptied only in authenticating, connecting and connected', async () => {
    await withPage({ state: freshState({ phase: 'stopped', account: 'x' }) }, async (view) => {
      for (const [phase, emptied] of [['stopped', false], ['error', false], ['authenticating', true],
        ['connecting', true], ['connected', true], ['idle', false]]) {
        await view.page.evaluate(() => {
          const p = document.getElementById('password');
          p.disabled = false;
          p.value = 'secret';
        });
        await view.push(freshState({ phase, account: 'x' }));
        assert.equal((await view.read()).password, emptied ? '' : 'secret', phase);
      }
    });
  });

  test('reveal toggles the password between hidden and shown', async () => {
    await withPage({}, async (view) => {
      const read = () => view.page.evaluate(() => {
        const r = document.getElementById('reveal');
        return [document.getElementById('password').type, r.textContent, r.getAttribute('aria-label')];
      });
      assert.deepEqual(await read(), ['password', '显示', '显示密码']);
      await view.page.click('#reveal');
      assert.deepEqual(await read(), ['text', '隐藏', '隐藏密码']);
      await view.page.click('#reveal');
      assert.deepEqual(await read(), ['password', '显示', '显示密码']);
      assert.equal((await view.calls('desktopLogin')).length, 0, 'reveal must not submit the form');
    });
  });
});

describe('controls', () => {
  // button, binding, phase that enables it, needs the settings dialog, needs the update dialog
  const controls = [
    ['stop', 'desktopStop', 'connected', false, false],
    ['logout', 'desktopLogout', 'stopped', false, false],
    ['hide', 'hideWindow', 'idle', true, false],
    ['check', 'desktopProbe', 'idle', true, false],
    ['goDownload', 'desktopOpenDownload', 'idle', false, true],
    ['laterUpdate', 'desktopDismissUpdate', 'idle', false, true],
    ['updateNow', 'desktopUpdateNow', 'idle', false, true],
  ];

  test('each button calls its binding without arguments; a resolved value changes nothing', async () => {
    await withPage({}, async (view) => {
      for (const [id, binding, phase, settings, update] of controls) {
        await view.push(freshState({ phase, account: 'a', message: 'unchanged', updateVersion: update ? 'v9' : '' }));
        if (settings) await view.page.click('#openSettings');
        await view.page.click('#' + id);
        await view.waitCalls(binding, 1);
        await view.flush();
        assert.deepEqual((await view.calls(binding)).map((c) => c.args), [[]], id);
        assert.equal((await view.read()).message, 'unchanged', id);
        if (settings) await view.page.click('#closeSettings');
      }
      assert.equal((await view.calls('desktopLogin')).length, 0);
    });
  });

  // rejection, text shown
  const failures = [['请先停止连接，再退出账号', '请先停止连接，再退出账号'], [{ code: 1 }, '操作失败，请重试'], [null, '操作失败，请重试']];
  for (const [reason, shown] of failures) {
    test(`a refused call (${JSON.stringify(reason)}) shows its text in the error style`, async () => {
      await withPage({ plans: { desktopLogout: { reject: reason } } }, async (view) => {
        await view.page.click('#logout');
        await view.page.waitForFunction((t) => document.getElementById('message').textContent === t, shown);
        assert.equal((await view.read()).messageColor, LIGHT.offline);
        // The next state clears the error style.
        await view.push(freshState({ message: '已退出账号' }));
        assert.equal((await view.read()).messageColor, MUTED);
      });
    });
  }

  test('settings dialog opens and closes', async () => {
    await withPage({}, async (view) => {
      const shown = () => view.page.isVisible('#settingsDialog');
      assert.equal(await shown(), false);
      await view.page.click('#openSettings');
      assert.equal(await shown(), true);
      assert.equal(await view.page.isVisible('#theme'), true);
      await view.page.click('#closeSettings');
      assert.equal(await shown(), false);
    });
  });
});

describe('start at login switch', () => {
  test('shows what the program says each time the settings open; a change is asked for and read back', async () => {
    await withPage({}, async (view) => {
      const calls = (name) => view.page.evaluate((n) => window.__stub.calls.filter((c) => c.name === n).map((c) => c.args), name);
      const plan = (name, value) => view.page.evaluate(([n, v]) => { window.__stub.plans[n] = v; }, [name, value]);
      await plan('desktopAutostartEnabled', { resolve: false });
      await view.page.click('#openSettings');
      await view.page.waitForFunction(() => window.__stub.calls.some((c) => c.name === 'desktopAutostartEnabled'));
      assert.equal(await view.page.isChecked('#autostart'), false);

      // Turned on: the program writes its entry, and the switch shows what it reads back.
      await plan('desktopAutostartEnabled', { resolve: true });
      await view.page.click('#autostart');
      await view.page.waitForFunction(() => window.__stub.calls.filter((c) => c.name === 'desktopAutostartEnabled').length >= 2);
      assert.deepEqual(await calls('desktopSetAutostart'), [[true]]);
      assert.equal(await view.page.isChecked('#autostart'), true);

      // Turning it off fails: the reason is shown and the switch stays on, as the entry does.
      await plan('desktopSetAutostart', { reject: '无法删除自动启动项 /x: Permission denied' });
      await view.page.click('#autostart');
      await view.page.waitForFunction(() => document.getElementById('message').textContent.includes('Permission denied'));
      await view.page.waitForFunction(() => window.__stub.calls.filter((c) => c.name === 'desktopAutostartEnabled').length >= 3);
      assert.deepEqual(await calls('desktopSetAutostart'), [[true], [false]]);
      assert.equal(await view.page.isChecked('#autostart'), true);
    });
  });
});

describe('notifications switch', () => {
  test('on by default without telling the program; turned off and on, stored and kept across reloads', async () => {
    await withPage({}, async (view) => {
      const calls = () => view.page.evaluate(() => window.__stub.calls.filter((c) => c.name === 'desktopSetNotices').map((c) => c.args));
      assert.deepEqual(await calls(), []);
      await view.page.click('#openSettings');
      assert.equal(await view.page.isChecked('#notices'), true);
      await view.page.click('#notices');
      assert.deepEqual(await calls(), [[false]]);
      assert.equal(await view.page.evaluate(() => localStorage.getItem('brindlow-notices')), 'off');
      await view.page.reload();
      await view.snapshotsRendered(1);
      // Stored off: the program is told at load.
      assert.deepEqual(await calls(), [[false]]);
      await view.page.click('#openSettings');
      assert.equal(await view.page.isChecked('#notices'), false);
      await view.page.click('#notices');
      assert.deepEqual(await calls(), [[false], [true]]);
      assert.equal(await view.page.evaluate(() => localStorage.getItem('brindlow-notices')), 'on');
    });
  });
});

describe('theme', () => {
  test('system follows the operating system and re-applies when it changes', async () => {
    await withPage({ colorScheme: 'light' }, async (view) => {
      const read = () => view.page.evaluate(() => [document.body.getAttribute('data-theme'),
        getComputedStyle(document.body).colorScheme, document.getElementById('theme').value]);
      assert.deepEqual(await read(), ['light', 'light', 'system']);
      await view.page.emulateMedia({ colorScheme: 'dark' });
      await view.page.waitForFunction(() => document.body.getAttribute('data-theme') === 'dark');
      assert.deepEqual(await read(), ['dark', 'dark', 'system']);
    });
  });

  test('a chosen theme is stored, applied, kept across reloads and outranks the system', async () => {
    await withPage({ colorScheme: 'light' }, async (view) => {
      await view.page.click('#openSettings');
      await view.page.selectOption('#theme', 'dark');
      let ui = await view.read();
      assert.deepEqual([ui.theme, await view.page.evaluate(() => localStorage.getItem('brindlow-theme'))], ['dark', 'dark']);
      await view.page.reload();
      await view.snapshotsRendered(1);
      ui = await view.read();
      assert.deepEqual([ui.theme, ui.themeChoice], ['dark', 'dark']);
      await view.page.click('#openSettings');
      await view.page.selectOption('#theme', 'light');
      await view.page.emulateMedia({ colorScheme: 'dark' });
      await view.mediaSettled('(prefers-color-scheme: dark)');
      assert.equal((await view.read()).theme, 'light');
      assert.equal(await view.page.evaluate(() => localStorage.getItem('brindlow-theme')), 'light');
    });
  });

  test('an unknown stored value counts as system', async () => {
    await withPage({ colorScheme: 'dark' }, async (view) => {
      await view.page.evaluate(() => localStorage.setItem('brindlow-theme', 'purple'));
      await view.page.reload();
      await view.snapshotsRendered(1);
      const ui = await view.read();
      assert.deepEqual([ui.theme, ui.themeChoice], ['dark', 'system']);
    });
  });

  test('without usable storage the page starts on system and a choice still applies', async () => {
    // setContent leaves the document at about:blank, where storage access throws.
    await withPage({ served: false, colorScheme: 'dark' }, async (view) => {
      const denied = await view.page.evaluate(() => { try { localStorage.length; return false; } catch { return true; } });
      assert.equal(denied, true, 'this test needs a document without storage');
      let ui = await view.read();
      assert.deepEqual([ui.theme, ui.themeChoice, ui.message], ['dark', 'system', '登录后启动连接']);
      await view.page.click('#openSettings');
      await view.page.selectOption('#theme', 'light');
      ui = await view.read();
      assert.deepEqual([ui.theme, ui.themeChoice], ['light', 'light']);
    });
  });
});

describe('browser behaviour', () => {
  test('clicks on links are cancelled', async () => {
    await withPage({}, async (view) => {
      const prevented = await view.page.evaluate(() => {
        const a = document.createElement('a');
        a.id = 'ext';
        a.href = 'https://example.invalid/download';
        a.innerHTML = '<span id="inner">下载</span>';
        document.querySelector('main').append(a);
        const results = [];
        for (const [target, type, button] of [[a, 'click', 0], [a.firstChild, 'click', 0], [a, 'auxclick', 1]]) {
          const ev = new MouseEvent(type, { bubbles: true, cancelable: true, button });
          target.dispatchEvent(ev);
          results.push(ev.defaultPrevented);
        }
        return results;
      });
      assert.deepEqual(prevented, [true, true, true]);
      await view.page.click('#inner');
      await view.flush();
      assert.equal(view.page.url(), ORIGIN);
      assert.deepEqual(view.requests, [ORIGIN]);
      // Ordinary buttons keep working.
      await view.page.click('#openSettings');
      assert.equal(await view.page.isVisible('#settingsDialog'), true);
    });
  });

  test('dragging text onto a field is refused', async () => {
    await withPage({}, async (view) => {
      await view.page.evaluate(() => {
        const src = document.createElement('div');
        src.id = 'dragSource';
        src.draggable = true;
        src.textContent = 'dropped';
        src.addEventListener('dragstart', (e) => e.dataTransfer.setData('text/plain', 'dropped'));
        document.querySelector('main').prepend(src);
      });
      await view.page.dragAndDrop('#dragSource', '#account');
      await view.flush();
      // Chromium inserts dragged text into a field unless the page refuses the drop.
      assert.equal(await view.page.inputValue('#account'), '');
    });
  });

  test('a dropped file is refused everywhere on the page', async () => {
    await withPage({}, async (view) => {
      const outcome = await view.page.evaluate(() => {
        const results = {};
        for (const id of ['term', 'account', 'message']) {
          const dt = new DataTransfer();
          dt.items.add(new File(['hello'], 'config.toml', { type: 'text/plain' }));
          const target = document.getElementById(id);
          const over = new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: dt });
          target.dispatchEvent(over);
          const drop = new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt });
          target.dispatchEvent(drop);
          results[id] = [over.dataTransfer.dropEffect, drop.defaultPrevented];
        }
        return results;
      });
      assert.deepEqual(outcome, { term: ['none', true], account: ['none', true], message: ['none', true] });
      assert.equal(view.page.url(), ORIGIN);
    });
  });
});

describe('screenshot', () => {
  test('a connected state renders Chinese text; screenshot saved to the working folder', async () => {
    // The connected state is the first snapshot, so the form shows the account as after a start.
    const connected = freshState({
      phase: 'connected', configured: true, account: 'demo@brindlow', remember: true,
      message: '已连接 2 个节点（服务 2 个，隧道 5 条）', update: '已是最新版本（v1.4.1）',
      nodes: [{ name: '香港-1', state: '已连接', tunnels: 3 }, { name: '新加坡-2', state: '离线', tunnels: 2 }],
      tunnels: [
        { node: '香港-1', name: 'web', state: '在线' }, { node: '香港-1', name: 'ssh', state: '在线' },
        { node: '香港-1', name: 'rdp', state: '启动中' }, { node: '新加坡-2', name: 'db', state: '离线' },
        { node: '新加坡-2', name: 'git', state: '离线' },
      ],
      logs: [
        '[14:02:11] [INFO] 正在同步配置',
        '[14:02:12] [INFO] 节点 香港-1 已连接，隧道 3 条',
        '[14:02:13] [WARN] 节点 新加坡-2 连接超时，正在重试',
        '[14:02:20] [ERROR] 节点 新加坡-2 登录失败：connection refused',
      ],
    });
    await withPage({ colorScheme: 'light', state: connected }, async (view) => {
      // Glyphs differ when a CJK font is really used; missing-glyph boxes are all alike.
      const distinct = await view.page.evaluate(() => {
        const font = getComputedStyle(document.getElementById('status')).font;
        const draw = (ch) => {
          const c = document.createElement('canvas');
          c.width = 40; c.height = 40;
          const g = c.getContext('2d');
          g.font = font;
          g.fillText(ch, 4, 28);
          return Array.from(g.getImageData(0, 0, 40, 40).data).join(',');
        };
        return [draw('连') !== draw('接'), draw('连') !== draw(''), draw('连') !== draw('\u{10FFFD}')];
      });
      assert.deepEqual(distinct, [true, true, true]);
      const file = path.join(process.cwd(), 'ui_page_connected.png');
      await view.page.screenshot({ path: file });
      assert.equal(readFileSync(file).subarray(1, 4).toString(), 'PNG');
      console.log(`screenshot: ${file}`);
    });
  });
});

describe('brand image', () => {
  test('brand.png is a 200x200 RGBA PNG and is exactly what make_brand.py draws', () => {
    const png = readFileSync(path.join(pageDir, 'brand.png'));
    assert.equal(png.subarray(0, 8).toString('hex'), '89504e470d0a1a0a');
    assert.equal(png.subarray(12, 16).toString(), 'IHDR');
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]], [200, 200, 8, 6]);
    const dir = mkdtempSync(path.join(os.tmpdir(), 'brand-'));
    try {
      const out = path.join(dir, 'brand.png');
      execFileSync('python3', [path.join(pageDir, 'make_brand.py'), out], { stdio: 'pipe' });
      assert.ok(readFileSync(out).equals(png), 'checked-in brand.png differs from the script output');
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
