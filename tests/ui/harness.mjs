// Test harness for the desktop page: loads ui.html the way the desktop program does (placeholders
// replaced, bindings injected as global async functions) into headless Chromium.
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const pageDir = path.resolve(here, '../../src/desktop/page');
export const chromiumPath = process.env.BRINDLOW_CHROMIUM || '/usr/bin/chromium';

// A fixed origin that never reaches the network: every request goes through our route handler,
// which serves the page for this address and aborts anything else.
export const ORIGIN = 'http://brindlow.localhost/';

export const BINDINGS = [
  'desktopLogin', 'desktopStop', 'desktopLogout', 'desktopSnapshot', 'desktopProbe',
  'desktopDismissUpdate', 'desktopUpdateNow', 'desktopOpenDownload', 'hideWindow', 'desktopSetNotices',
  'desktopAutostartEnabled', 'desktopSetAutostart',
];

async function loadPlaywright() {
  try {
    return await import('playwright-core');
  } catch (err) {
    console.error(
      `ui tests: cannot load playwright-core (${err.code || err.message}).\n` +
      `Install it with "npm ci" in ${here} (scripts/install-deps does this as root).`);
    process.exit(1);
  }
}

export async function launchBrowser() {
  if (!existsSync(chromiumPath)) {
    console.error(`ui tests: no Chromium at ${chromiumPath} (install Debian's "chromium" or set BRINDLOW_CHROMIUM).`);
    process.exit(1);
  }
  const { chromium } = await loadPlaywright();
  // --no-sandbox: the tests run as root, where Chromium refuses its sandbox; the browser only
  // ever loads our own page, served from memory.
  return chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });
}

export function escapeHtml(text) {
  return text.replace(/[&'<>"]/g, (c) => ({ '&': '&amp;', "'": '&#39;', '<': '&lt;', '>': '&gt;', '"': '&#34;' })[c]);
}

export async function readPageSources() {
  const html = await readFile(path.join(pageDir, 'ui.html'), 'utf8');
  const brand = await readFile(path.join(pageDir, 'brand.png'));
  return { html, brand };
}

// What the desktop program does before it sets the HTML into the web view.
export function preparePage(html, brand, versionLabel) {
  return html
    .replaceAll('BRAND_DATA', 'data:image/png;base64,' + brand.toString('base64'))
    .replaceAll('APP_VERSION', escapeHtml(versionLabel));
}

// The state a fresh controller publishes (the JSON the native side hands to the page).
export function freshState(overrides = {}) {
  return {
    phase: 'idle', version: 'v1.4.1', configured: false, account: '', message: '登录后启动连接',
    remember: false, update: '准备检查更新…', logs: null, nodes: null, tunnels: null, ...overrides,
  };
}

// Runs in the page before its own script: the native bindings as recording stubs. A plan per
// binding can hold the call open ({hold: true}) or reject it ({reject: value}); desktopSnapshot
// otherwise answers with a copy of stub.state.
function installBindings({ names, state, plans }) {
  const stub = { calls: [], state, plans, pending: {} };
  window.__stub = stub;
  for (const name of names) {
    window[name] = (...args) => {
      stub.calls.push({ name, args });
      const plan = stub.plans[name];
      if (plan && plan.hold) {
        return new Promise((resolve, reject) => { stub.pending[name] = { resolve, reject }; });
      }
      if (plan && 'reject' in plan) return Promise.reject(plan.reject);
      if (plan && 'resolve' in plan) return Promise.resolve(plan.resolve);
      if (name === 'desktopSnapshot') return Promise.resolve(JSON.parse(JSON.stringify(stub.state)));
      return Promise.resolve(null);
    };
  }
}

export class PageFixture {
  constructor(browser, sources) {
    this.browser = browser;
    this.sources = sources;
  }

  // Opens the page. served=false loads it with setContent (about:blank, no storage).
  async open({ state = freshState(), plans = {}, colorScheme = 'light', served = true,
    versionLabel = 'v1.4.1', waitRender = true } = {}) {
    const context = await this.browser.newContext({ colorScheme, viewport: { width: 1180, height: 780 } });
    const page = await context.newPage();
    const problems = [];
    const requests = [];
    page.on('pageerror', (err) => problems.push('pageerror: ' + err.message));
    page.on('console', (msg) => { if (msg.type() === 'error') problems.push('console: ' + msg.text()); });
    const html = preparePage(this.sources.html, this.sources.brand, versionLabel);
    await page.addInitScript(installBindings, { names: BINDINGS, state, plans });
    if (served) {
      // requests: what left the browser (what the page blocks itself never gets here).
      await page.route('**/*', (route) => {
        const url = route.request().url();
        requests.push(url);
        return url === ORIGIN
          ? route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html })
          : route.abort();
      });
      await page.goto(ORIGIN);
    } else {
      // A fresh about:blank document runs the init script; setContent then writes the page into it.
      await page.goto('about:blank');
      await page.setContent(html);
    }
    const view = new PageView(page, context, problems, requests);
    if (waitRender) await view.snapshotsRendered(1);
    return view;
  }
}

export class PageView {
  constructor(page, context, problems, requests) {
    this.page = page;
    this.context = context;
    this.problems = problems;
    this.requests = requests;
  }

  close() { return this.context.close(); }

  // Pushes a state exactly the way the desktop program does.
  async push(state) {
    await this.page.evaluate('window.renderState && window.renderState(' + JSON.stringify(state) + ')');
  }

  // Waits until the page has asked for n snapshots and rendered the answers (the stub answers at
  // once, so the page's render has run once its queued callbacks are done).
  async snapshotsRendered(n) {
    await this.waitCalls('desktopSnapshot', n);
    await this.flush();
  }

  calls(name) {
    return this.page.evaluate((n) => window.__stub.calls.filter((c) => !n || c.name === n), name);
  }

  waitCalls(name, count) {
    return this.page.waitForFunction(
      ([n, k]) => window.__stub.calls.filter((c) => c.name === n).length >= k, [name, count], { timeout: 5000 });
  }

  setPlan(name, plan) {
    return this.page.evaluate(([n, p]) => { window.__stub.plans[n] = p; }, [name, plan]);
  }

  setSnapshot(state) {
    return this.page.evaluate((s) => { window.__stub.state = s; }, state);
  }

  settle(name, how, value) {
    return this.page.evaluate(([n, h, v]) => window.__stub.pending[n][h](v), [name, how, value]);
  }

  // Lets queued promise callbacks and tasks of the page run.
  flush() {
    return this.page.evaluate(() => new Promise((r) => setTimeout(r, 20)));
  }

  // Waits until a media query matches and the page has had its change events (they are sent
  // during a rendering update, before the animation-frame callbacks of that frame).
  async mediaSettled(query) {
    await this.page.waitForFunction((q) => window.matchMedia(q).matches, query, { timeout: 5000 });
    await this.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }

  text(id) { return this.page.evaluate((i) => document.getElementById(i).textContent, id); }

  // Everything renderState decides, read in one round trip.
  read() {
    return this.page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const color = (node) => getComputedStyle(node).color;
      const rows = (id) => [...$(id).children].map((r) => ({ text: r.textContent, color: color(r) }));
      return {
        version: $('version').textContent,
        status: $('status').textContent,
        statusColor: color($('status')),
        sync: $('syncStatus').textContent,
        message: $('message').textContent,
        messageColor: color($('message')),
        nodes: $('nodes').textContent,
        nodeRows: rows('nodes'),
        tunnels: $('tunnels').textContent,
        tunnelRows: rows('tunnels'),
        submit: $('submit').textContent,
        submitDisabled: $('submit').disabled,
        stopDisabled: $('stop').disabled,
        logoutDisabled: $('logout').disabled,
        accountDisabled: $('account').disabled,
        passwordDisabled: $('password').disabled,
        rememberDisabled: $('remember').disabled,
        account: $('account').value,
        password: $('password').value,
        remember: $('remember').checked,
        placeholder: $('password').placeholder,
        update: $('update').textContent,
        checkDisabled: $('check').disabled,
        updateShown: !$('updateDialog').hidden && getComputedStyle($('updateDialog')).display !== 'none',
        updateTitle: $('updateTitle').textContent,
        updateNow: $('updateNow').textContent,
        updateButtonsDisabled: ['updateNow', 'goDownload', 'laterUpdate'].map((id) => $(id).disabled),
        updateError: $('updateError').textContent,
        updateErrorShown: !$('updateError').hidden && getComputedStyle($('updateError')).display !== 'none',
        term: $('term').textContent,
        termRows: [...$('term').children].map((r) => ({ text: r.textContent, color: color(r) })),
        theme: document.body.getAttribute('data-theme'),
        themeChoice: $('theme').value,
      };
    });
  }
}
