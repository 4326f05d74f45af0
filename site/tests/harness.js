// Browser test harness: the real server binary, Debian's chromium through
// playwright-core, and a stand-in geolocation service, all on loopback.
//
//   const { test } = require('node:test');
//   const assert = require('node:assert/strict');
//   const { useSite } = require('./harness.js');
//
//   const site = useSite();            // once per file: server, geo stand-in, browser
//
//   test('menu button opens the menu', async () => {
//     const page = await site.open('/index.html', { width: 375 });
//     await page.click('#mobile-menu-btn');
//     assert.equal(await page.isVisible('#mobile-menu'), true);
//   });
//
// useSite(options) registers before/after hooks and returns `site`:
//   site.url                 'http://127.0.0.1:<port>' of the server under test
//   site.open(path, opts)    a new page (own context) at `path`, loaded ('load' event);
//                            opts.width (default 1280), opts.height (default 800),
//                            opts.geolocation ({ latitude, longitude }: the browser grants
//                            it; omitted: the browser refuses), opts.javaScriptEnabled,
//                            opts.reducedMotion ('reduce' emulates the visitor's setting),
//                            opts.waitUntil. Closed automatically after the file.
//   site.closePages()        closes every page opened so far: each one keeps drawing its
//                            animations, so a test that waits for frames gets them late
//   site.fetch(path, init)   Node fetch against the server (status, headers, body)
//   site.geo                 the stand-in geolocation service, reached by a host name the
//                            system resolver maps to one loopback address (see loopbackHost):
//     .answer(fn)            fn({ address, path, headers }) -> { status, headers, body }
//                            or a promise of it (hold an answer back until the test
//                            resolves it); body: object -> JSON, string or Buffer as is; until set
//                            (and after .reset()) every address gets DEFAULT_RECORD
//     .requests              [{ path, address, headers }] in arrival order
//     .reset()               default answer again, requests cleared
//     .base, .host, .address 'https://<host>:<port>', the name and the address it listens on
//   site.blocked             outside addresses the pages asked for (aborted), in order
//   site.serverLog()         what the server wrote to standard error so far
//   site.screenshots(page, name)  when SCREENSHOTS=1: full-page PNGs at 375, 800 and
//                            1280 px in site/screenshots/ (ignored by git); `npm run
//                            screenshots` takes them of every page (screenshots.js)
//
// options: { env } adds variables to the server's environment. createSite(options)
// is the same without the hooks (call site.start() and site.stop() yourself).
//
// Settings: CELLAR_BIN (server binary, default ../build-release/cellar6310-web from site/),
// CHROMIUM_PATH (else chromium or chromium-browser on PATH).
//
// Every request that does not go to the server under test is aborted and listed in
// site.blocked: the pages load everything from the site itself.
'use strict';

const { before, after } = require('node:test');
const { spawn, execFileSync } = require('node:child_process');
const dns = require('node:dns');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const SITE = path.join(__dirname, '..');
const SHOT_WIDTHS = [375, 800, 1280];

const DEFAULT_RECORD = {
  ip: '203.0.113.7',
  city: 'Zurich',
  region: 'Zurich',
  country_name: 'Switzerland',
  country_code: 'CH',
  latitude: 47.3769,
  longitude: 8.5417,
};

function serverBinary() {
  return path.resolve(process.env.CELLAR_BIN || path.join(SITE, '..', 'build-release', 'cellar6310-web'));
}

function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch { /* next */ }
    }
  }
  throw new Error('chromium not found: install Debian chromium or set CHROMIUM_PATH');
}

// A port the kernel offers for listening right now.
function probePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.unref();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// The server's start-up line shows the configured port, not a bound one, so the
// harness picks a free port itself and hands it over in PORT. No port goes out twice in
// one process: the kernel may offer a port again as soon as its probe is closed, and two
// parts of one stack must never share one (a front whose listed, unserved instance was
// its own HTTPS port answered 400 instead of 502).
const handedOut = new Set();

async function freePort() {
  for (;;) {
    const port = await probePort();
    if (!handedOut.has(port)) {
      handedOut.add(port);
      return port;
    }
  }
}

// One HTTP request; any answer at all means the server is serving.
function answersHttp(port) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/favicon.svg', agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve(true));
    });
    req.on('error', () => resolve(false));
  });
}

// The listener opens right after the start-up line; wait until the server answers,
// or fail with what the process said if it ends first.
async function waitForListener(child, port, stderr) {
  const deadline = Date.now() + 15000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) {
      throw new Error(`server exited with status ${child.exitCode}: ${stderr()}`);
    }
    if (await answersHttp(port)) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`server did not answer on port ${port}: ${stderr()}`);
}

function withoutProxies(env) {
  const clean = { ...env };
  for (const name of ['HTTPS_PROXY', 'https_proxy', 'HTTP_PROXY', 'http_proxy', 'ALL_PROXY', 'all_proxy', 'REQUEST_METHOD']) {
    delete clean[name];
  }
  return clean;
}

async function startServer(extraEnv) {
  const bin = serverBinary();
  if (!fs.existsSync(bin)) {
    throw new Error(`server binary ${bin} not found: build it (bash scripts/run.sh build) or set CELLAR_BIN`);
  }
  const port = await freePort();
  const child = spawn(bin, [], {
    env: { ...withoutProxies(process.env), NO_PROXY: '127.0.0.1,localhost', ...extraEnv, PORT: String(port) },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  // The server has no shutdown of its own: never leave it behind this process.
  const killOnExit = () => child.kill('SIGKILL');
  process.on('exit', killOnExit);
  child.once('exit', () => process.off('exit', killOnExit));
  let log = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { log += chunk; });
  await waitForListener(child, port, () => log);
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    log: () => log,
    async stop(signal = 'SIGTERM') {
      if (child.exitCode !== null) return;
      const exited = new Promise((r) => child.once('exit', r));
      child.kill(signal);
      await exited;
    },
  };
}

// A certificate for 127.0.0.1, localhost and any further host names or addresses,
// made for this run only.
function makeCertificate(dir, names = []) {
  const key = path.join(dir, 'geo-key.pem');
  const cert = path.join(dir, 'geo-cert.pem');
  const alt = ['IP:127.0.0.1', 'DNS:localhost', ...names.map((n) => (net.isIP(n) ? `IP:${n}` : `DNS:${n}`))];
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', `subjectAltName=${[...new Set(alt)].join(',')}`,
  ], { stdio: 'ignore' });
  return { key, cert };
}

function isLoopbackV4(address) {
  return net.isIPv4(address || '') && address.startsWith('127.');
}

// The server reaches the real service by name, so the stand-in is reached by name too:
// one that the system resolver maps to a single address in 127.0.0.0/8 and nothing else,
// from /etc/hosts or the machine's own name (a stock Debian host maps that to 127.0.1.1).
// localhost is left out: curl answers it itself, without the resolver.
let loopbackHostFound;
function loopbackHost() {
  loopbackHostFound ??= (async () => {
    const names = [];
    try {
      for (const line of fs.readFileSync('/etc/hosts', 'utf8').split('\n')) {
        const [address, ...aliases] = line.replace(/#.*/, '').trim().split(/\s+/);
        if (isLoopbackV4(address)) names.push(...aliases);
      }
    } catch { /* no hosts file: the machine's own name may still do */ }
    names.push(os.hostname());
    for (const name of new Set(names)) {
      if (!name || name === 'localhost' || name.endsWith('.localhost') || name.includes(':')) continue;
      const found = await dns.promises.lookup(name, { all: true }).catch(() => []);
      const addresses = [...new Set(found.map((a) => a.address))];
      if (addresses.length === 1 && isLoopbackV4(addresses[0])) return { name, address: addresses[0] };
    }
    throw new Error('no host name resolves to a single address in 127.0.0.0/8 (localhost aside): the '
      + 'stand-in geolocation service is reached by name, as the server reaches the real one; add a line '
      + 'such as "127.0.0.1 geo-stand-in.test" to /etc/hosts');
  })();
  return loopbackHostFound;
}

function defaultAnswer() {
  return { status: 200, body: DEFAULT_RECORD };
}

async function startGeo(dir) {
  const host = await loopbackHost();
  const { key, cert } = makeCertificate(dir, [host.name, host.address]);
  const geo = {
    requests: [],
    answerWith: defaultAnswer,
    answer(fn) { this.answerWith = fn; },
    reset() { this.answerWith = defaultAnswer; this.requests.length = 0; },
  };
  const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, async (req, res) => {
    // The service is asked for /<escaped address>/json/.
    const match = /^\/([^/]*)\/json\/$/.exec(req.url);
    const address = match ? decodeURIComponent(match[1]) : null;
    const request = { path: req.url, address, headers: req.headers };
    geo.requests.push(request);
    const answer = (await geo.answerWith(request)) || defaultAnswer();
    let body = answer.body ?? '';
    const headers = { ...(answer.headers || {}) };
    if (typeof body === 'object' && !Buffer.isBuffer(body)) {
      body = JSON.stringify(body);
      headers['Content-Type'] ??= 'application/json; charset=utf-8';
    }
    res.writeHead(answer.status ?? 200, headers);
    res.end(body);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host.address, resolve);
  });
  geo.host = host.name;
  geo.address = host.address;
  geo.base = `https://${host.name}:${server.address().port}`;
  geo.certFile = cert;
  geo.close = () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(resolve);
  });
  return geo;
}

function launchArgs() {
  // Without these chromium keeps dialling outside hosts, which this network refuses.
  return ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
}

// The site without test hooks: call start() and stop() yourself (screenshots.js).
function createSite(options = {}) {
  const site = { blocked: [] };
  const contexts = [];
  let tmp;
  let server;
  let browser;

  site.start = async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'cellar-site-'));
    site.geo = await startGeo(tmp);
    server = await startServer({ GEO_API_BASE: site.geo.base, SSL_CERT_FILE: site.geo.certFile, ...options.env });
    site.url = server.url;
    site.serverLog = server.log;
    const { chromium } = require('playwright-core');
    // Chromium's sandbox cannot run as root; everyone else keeps it.
    const root = typeof process.getuid === 'function' && process.getuid() === 0;
    browser = await chromium.launch({
      executablePath: findChromium(), args: launchArgs(), headless: true, chromiumSandbox: !root,
    });
  };

  site.stop = async () => {
    for (const context of contexts) await context.close().catch(() => {});
    if (browser) await browser.close();
    if (server) await server.stop();
    if (site.geo) await site.geo.close();
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  };

  site.fetch = (p, init) => fetch(new URL(p, site.url), init);

  site.closePages = async () => {
    for (const context of contexts.splice(0)) await context.close().catch(() => {});
  };

  site.open = async (p, opts = {}) => {
    const context = await browser.newContext({
      viewport: { width: opts.width || 1280, height: opts.height || 800 },
      javaScriptEnabled: opts.javaScriptEnabled !== false,
      reducedMotion: opts.reducedMotion || 'no-preference',
      ...(opts.geolocation ? { geolocation: opts.geolocation, permissions: ['geolocation'] } : {}),
    });
    contexts.push(context);
    await context.route('**/*', (route) => {
      const url = route.request().url();
      if (url.startsWith(`${site.url}/`)) return route.continue();
      site.blocked.push(url);
      return route.abort('blockedbyclient');
    });
    const page = await context.newPage();
    await page.goto(new URL(p, site.url).href, { waitUntil: opts.waitUntil || 'load' });
    return page;
  };

  site.screenshots = async (page, name) => {
    if (process.env.SCREENSHOTS !== '1') return [];
    const dir = path.join(SITE, 'screenshots');
    fs.mkdirSync(dir, { recursive: true });
    const files = [];
    const original = page.viewportSize();
    for (const width of SHOT_WIDTHS) {
      await page.setViewportSize({ width, height: 800 });
      const file = path.join(dir, `${name}-${width}.png`);
      await page.screenshot({ path: file, fullPage: true });
      files.push(file);
    }
    await page.setViewportSize(original);
    return files;
  };

  return site;
}

function useSite(options = {}) {
  const site = createSite(options);
  before(site.start);
  after(site.stop);
  return site;
}

module.exports = {
  useSite, createSite, startServer, DEFAULT_RECORD, SHOT_WIDTHS,
  startGeo, makeCertificate, loopbackHost, freePort, findChromium, launchArgs,
};
