// The page's update dialog driven end to end: the page in headless Chromium, its binding calls
// handed to ui_update_driver (the desktop's real controller and production runtime without a
// window), whose states are pushed back into the page as the program pushes them. The release
// comes from brindlow-platform (made with brindlow-release, signed with a key made here) and is
// installed into a copy of the real program, whose helper mode swaps the files and restarts it.
// Run through CTest (ui_update_dialog), which names the programs in the environment.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { generateKeyPairSync } from 'node:crypto';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, beforeEach, describe, test } from 'node:test';

import { PageFixture, freshState, launchBrowser, readPageSources } from './harness.mjs';

function need(name) {
  const value = process.env[name];
  if (!value) {
    console.error(`ui update tests: ${name} is not set (run them through ctest -R ui_update_dialog)`);
    process.exit(1);
  }
  return value;
}
const DRIVER = need('BRINDLOW_UPDATE_DRIVER');
const PLATFORM = need('BRINDLOW_PLATFORM');
const RELEASE_TOOL = need('BRINDLOW_RELEASE_TOOL');
const PROGRAM = need('BRINDLOW_PROGRAM');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls until fn gives a true value (bounded); fails with what it last saw.
async function until(what, fn, ms = 20000) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// A process whose standard output is kept line by line.
function start(file, args, env = process.env) {
  const child = spawn(file, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const proc = { child, lines: [], stderr: '', exit: null };
  readline.createInterface({ input: child.stdout }).on('line', (l) => proc.lines.push(l));
  child.stderr.on('data', (d) => { proc.stderr += d; });
  proc.exited = new Promise((resolve) => child.on('exit', (code) => { proc.exit = code; resolve(code); }));
  return proc;
}

let browser;
let fixture;
let work;
let platform;
let ready;
const keyFile = () => path.join(work, 'release.pem');
const releases = () => path.join(work, 'releases');
const newProgram = (marker) => `#!/bin/sh\necho restarted > ${marker}.tmp && mv ${marker}.tmp ${marker}\n`;
let publicKey;

before(async () => {
  work = mkdtempSync(path.join(os.tmpdir(), 'brindlow-ui-update-'));
  const pair = generateKeyPairSync('ed25519');
  writeFileSync(keyFile(), pair.privateKey.export({ type: 'pkcs8', format: 'pem' }));
  publicKey = Buffer.from(pair.publicKey.export({ format: 'jwk' }).x, 'base64url').toString('base64');
  mkdirSync(releases());
  platform = start(PLATFORM, ['serve', '--state', path.join(work, 'state'), '--releases', releases()]);
  const line = await until('the platform to be ready', () => platform.exit === null
    ? platform.lines.find((l) => l.includes('"event":"ready"'))
    : assert.fail('brindlow-platform ended: ' + platform.stderr));
  ready = JSON.parse(line);
  browser = await launchBrowser();
  fixture = new PageFixture(browser, await readPageSources());
});

after(async () => {
  await browser?.close();
  if (platform && platform.exit === null) {
    platform.child.kill('SIGTERM');
    await platform.exited;
  }
  if (work) rmSync(work, { recursive: true, force: true });
});

// Publishes `version` whose program, once started, writes `marker`.
function publish(version, marker, mandatory = false) {
  const program = path.join(work, 'new-program');
  writeFileSync(program, newProgram(marker));
  execFileSync(RELEASE_TOOL, ['--key', keyFile(), '--binary', program, '--version', version, '--min-supported', '1.0.0',
    '--base-url', ready.releases_url, '--out', releases(), ...(mandatory ? ['--mandatory'] : [])], { stdio: 'pipe' });
  return readFileSync(program, 'utf8');
}

function packagePath(version) {
  const name = readdirSync(releases()).find((n) => n.startsWith(`brindlow-${version}-`) && n.endsWith('.zip'));
  assert.ok(name, `no package of ${version}`);
  return path.join(releases(), name);
}

// A copy of the real program as 1.4.1 in its own folder, the controller driving it, and the page
// wired to the controller: binding calls go to the driver, its states come back into the page.
async function withUpdatingPage(body) {
  const app = mkdtempSync(path.join(work, 'app-'));
  const target = path.join(app, 'brindlow');
  copyFileSync(PROGRAM, target);
  chmodSync(target, 0o755);
  const cache = path.join(work, 'cache-' + path.basename(app));
  const env = { ...process.env, XDG_CACHE_HOME: cache };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const manifestUrl = ready.releases_url + 'desktop-update-{os}-{arch}.json';
  const driver = start(DRIVER, [manifestUrl, ready.ca_file, publicKey, '1.4.1', target], env);
  const view = await fixture.open({ state: freshState() });
  // What the page showed on its update button at any moment, not only at the end.
  await view.page.evaluate(() => {
    window.__updateNowTexts = [];
    const button = document.getElementById('updateNow');
    new MutationObserver(() => window.__updateNowTexts.push(button.textContent))
      .observe(button, { childList: true, characterData: true, subtree: true });
  });
  let pushed = 0;
  let forwarded = 0;
  let pumping = true;
  const pump = (async () => {
    while (pumping) {
      const states = driver.lines.filter((l) => l.startsWith('state '));
      for (; pushed < states.length; pushed++) {
        const state = JSON.parse(states[pushed].slice('state '.length));
        await view.setSnapshot(state);
        await view.push(state);
      }
      const calls = (await view.calls()).filter((c) => c.name !== 'desktopSnapshot');
      for (; forwarded < calls.length; forwarded++) {
        if (driver.exit === null) driver.child.stdin.write(calls[forwarded].name + '\n');
      }
      await sleep(30);
    }
  })();
  const states = () => driver.lines.filter((l) => l.startsWith('state ')).map((l) => JSON.parse(l.slice(6)));
  const ctx = {
    view, driver, target, app, cache,
    stateCount: () => states().length,
    // Waits until the driver's last state satisfies pred (given it and the states published
    // after the first `since`) and the page has had it; gives what the page then shows.
    async settledOn(what, pred, ms, since = 0) {
      return until(what, async () => {
        const all = states();
        if (pushed < all.length || all.length === 0) return false;
        return pred(all[all.length - 1], all.slice(since)) ? view.read() : false;
      }, ms);
    },
  };
  try {
    await body(ctx);
    assert.deepEqual(view.problems, [], 'page reported errors');
  } finally {
    pumping = false;
    await pump.catch(() => {});
    if (driver.exit === null) {
      driver.child.stdin.end();
      await Promise.race([driver.exited, sleep(15000)]);
      if (driver.exit === null) driver.child.kill('SIGKILL');
    }
    await view.close();
  }
}

const offered = (version) => (s) => s.updateVersion === version && s.update === '发现新版本 ' + version;

describe('update dialog through the real controller and update path', () => {
  let marker;
  let program;
  beforeEach(() => {
    marker = path.join(work, `restarted-${Date.now()}`);
    program = publish('1.4.2', marker);
  });

  test('the check at start offers 1.4.2; 立即更新 installs it and the program restarts as the new one', async () => {
    await withUpdatingPage(async ({ view, driver, target, app }) => {
      let ui = await view.read();
      ui = await until('the offer', async () => {
        const r = await view.read();
        return r.updateShown && r.updateTitle === '发现新版本 v1.4.2' ? r : false;
      });
      assert.deepEqual([ui.update, ui.updateNow, ui.updateButtonsDisabled, ui.updateErrorShown],
        ['发现新版本 v1.4.2', '立即更新', [false, false, false], false]);
      assert.ok(ui.term.includes('发现新版本 v1.4.2，请前往下载页更新'), ui.term);

      await view.page.click('#updateNow');
      assert.equal(await until('the driver to end', () => driver.exit !== null && driver.exit + 1, 60000) - 1, 0,
        driver.stderr);
      assert.ok(driver.lines.includes('applied'));
      ui = await until('the last state in the page', async () => {
        const r = await view.read();
        return r.update === '更新完成，正在重启…' ? r : false;
      });
      // While it ran the page showed the installation on its button and refused a second start.
      const texts = await view.page.evaluate(() => window.__updateNowTexts);
      assert.ok(texts.includes('正在更新…'), JSON.stringify(texts));
      for (const line of ['用户确认自动更新，开始下载新版本', '正在检查更新清单…',
        '正在下载并校验新版本 v1.4.2（5 镜像 + 官方源站）…', '下载完成，正在安装更新（应用将自动重启）…',
        '更新完成，正在重启以应用新版本']) {
        assert.ok(ui.term.includes(line), `log lacks ${line}: ${ui.term}`);
      }
      // The helper waited for the driver, swapped the files and started the new program.
      await until('the restarted program', () => existsSync(marker));
      assert.equal(readFileSync(target, 'utf8'), program);
      assert.equal(existsSync(target + '.old'), false);
      assert.ok(!readdirSync(app).some((n) => n.startsWith('.brindlow-desktop-update-') && n !== '.brindlow-desktop-update-helper'),
        readdirSync(app).join(' '));
    });
  });

  test('an altered package is refused: the dialog keeps the error, its buttons work again, the program stays', async () => {
    await withUpdatingPage(async ({ view, target, app, cache, settledOn }) => {
      await settledOn('the offer', offered('v1.4.2'));
      const before = readdirSync(app).sort();
      // Same size, one byte changed: only the digest can tell.
      const pkg = packagePath('1.4.2');
      const bytes = readFileSync(pkg);
      bytes[bytes.length >> 1] ^= 1;
      writeFileSync(pkg, bytes);

      await view.page.click('#updateNow');
      const ui = await settledOn('the failure', (s) => s.update === '自动更新失败，请前往下载页手动安装最新版本', 60000);
      assert.deepEqual([ui.updateShown, ui.updateTitle, ui.updateNow, ui.updateButtonsDisabled, ui.updateErrorShown],
        [true, '发现新版本 v1.4.2', '立即更新', [false, false, false], true]);
      assert.match(ui.updateError, /^all update download endpoints failed: /);
      assert.ok(ui.term.includes('自动更新失败：' + ui.updateError), ui.term);
      assert.deepEqual(readFileSync(target), readFileSync(PROGRAM));
      assert.deepEqual(readdirSync(app).sort(), before);
      assert.equal(existsSync(marker), false);
      // The refused download is not left in the cache folder either.
      assert.deepEqual(readdirSync(path.join(cache, 'Brindlow')), []);
    });
  });

  test('稍后 closes the dialog; later checks: the same version keeps it closed, a newer one reopens it', async () => {
    await withUpdatingPage(async ({ view, driver, settledOn, stateCount }) => {
      await settledOn('the offer', offered('v1.4.2'));
      await view.page.click('#laterUpdate');
      const ui = await settledOn('the dismissal', (s) => !s.updateVersion);
      assert.equal(ui.updateShown, false);

      // A check after publishing a release: "检查更新" in the settings dialog, or, while the dialog
      // covers the page, what the update watch's next tick does. The outcome is the last state once
      // a check has run; a check that finds nothing newer leaves an open offer as it was.
      const steps = [
        { publish: null, update: '发现新版本 v1.4.2', shown: false },
        { publish: ['1.4.3', true], update: '发现新版本 v1.4.3，本次为强制更新；请尽快更新', shown: true,
          title: '发现新版本 v1.4.3' },
        { publish: ['1.4.1', false], watch: true, update: '已是最新版本（v1.4.1）', shown: true,
          title: '发现新版本 v1.4.3' },
      ];
      for (const step of steps) {
        if (step.publish) publish(step.publish[0], marker, step.publish[1]);
        const since = stateCount();
        if (step.watch) {
          driver.child.stdin.write('desktopProbe\n');
        } else {
          await view.page.click('#openSettings');
          await view.page.click('#check');
          await view.page.click('#closeSettings');
        }
        const shown = await settledOn(`the check ending in ${step.update}`, (s, later) =>
          later.some((x) => x.update === '正在检查更新…') && s.update === step.update, 30000, since);
        assert.equal(shown.update, step.update);
        assert.equal(shown.updateShown, step.shown, step.update);
        if (step.title) assert.equal(shown.updateTitle, step.title);
      }
    });
  });
});
