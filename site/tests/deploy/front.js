// The front servers of deploy/ for tests: Debian's nginx and caddy run unprivileged on
// loopback in a temp dir, with the configurations of deploy/ as they stand. Only addresses
// are substituted (listening ports, the test certificate, the upstreams); every
// substitution must find its text, so a configuration that no longer fits fails here
// instead of being tested in part.
//
//   const stack = await startStack();                   // geo stand-in, two instances, sign-up
//   const front = await startNginx(stack);              // or startCaddy(stack)
//   const res = await front.get('/hosted', { 'Accept-Encoding': 'gzip' });
//   await front.settled(); front.log()                  // [{ uri, status, upstream }]
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { startServer, startGeo, makeCertificate, freePort, findChromium, launchArgs } = require('../harness.js');

const REPO = path.join(__dirname, '..', '..', '..');
const DEPLOY = path.join(REPO, 'deploy');
const STATIC = path.join(REPO, 'static');

// nginx lives in /usr/sbin, which a user's PATH may lack.
function which(command) {
  const dirs = [...(process.env.PATH || '').split(path.delimiter), '/usr/sbin', '/sbin'];
  for (const dir of dirs) {
    const candidate = path.join(dir, command);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch { /* next */ }
  }
  return null;
}

// A reason to skip when the command is missing, else false (for test's `skip` option).
function missing(command, pkg = command) {
  return which(command) ? false : `${command} not installed (Debian package ${pkg}; bash scripts/run.sh test installs it)`;
}

function substitute(file, pairs) {
  let text = fs.readFileSync(path.join(DEPLOY, file), 'utf8');
  for (const [from, to] of pairs) {
    if (!text.includes(from)) throw new Error(`deploy/${file} no longer holds ${JSON.stringify(from)}: update the test's substitutions`);
    text = text.split(from).join(to);
  }
  return text;
}

function staticFile(name) {
  return fs.readFileSync(path.join(STATIC, name));
}

// The geolocation stand-in, the server instances looking up through it, a sign-up
// stand-in, a certificate for 127.0.0.1, and a temp dir for the front servers.
async function startStack({ instances = 2 } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cellar-deploy-'));
  const geo = await startGeo(dir);
  const servers = [];
  for (let i = 0; i < instances; i += 1) {
    const server = await startServer({ GEO_API_BASE: geo.base, SSL_CERT_FILE: geo.certFile });
    // A test may stop an instance itself; stopping it again then waits for nothing.
    let stopped;
    servers.push({ ...server, stop: (signal) => { stopped ??= server.stop(signal); return stopped; } });
  }
  const signup = await startSignup();
  fs.mkdirSync(path.join(dir, 'front'));
  const cert = makeCertificate(path.join(dir, 'front'));
  const fronts = [];
  return {
    dir, geo, servers, signup, cert, fronts,
    async stop() {
      for (const front of fronts) await front.stop();
      for (const server of servers) await server.stop();
      await signup.close();
      await geo.close();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The sign-up application is not ours: a stand-in that records what reached it.
async function startSignup() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({ url: req.url, headers: req.headers });
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end('sign-up stand-in\n');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    address: `127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

function connects(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

// Runs a front server until stop(); resolves once its TLS port takes connections.
async function run(name, command, args, { env, port, ca, log }) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  const killOnExit = () => child.kill('SIGKILL');
  process.on('exit', killOnExit);
  child.once('exit', () => process.off('exit', killOnExit));
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const deadline = Date.now() + 15000;
  while (!(await connects(port))) {
    if (child.exitCode !== null || child.signalCode !== null || Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`${name} did not start: ${stderr}`);
    }
    await new Promise((r) => setTimeout(r, 25));
  }
  let entries = 0;
  const front = {
    name,
    port,
    ca,
    stderr: () => stderr,
    log: () => log(stderr),
    // Log lines are written once the answer is out: wait until they stop coming.
    async settled() {
      for (let quiet = 0; quiet < 4;) {
        await new Promise((r) => setTimeout(r, 25));
        const now = front.log().length;
        quiet = now === entries ? quiet + 1 : 0;
        entries = now;
      }
    },
    get: (p, headers) => get(front, p, headers),
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await exited;
    },
  };
  return front;
}

// The ports of the two instances the configurations list: a free port, which nothing
// serves, stands in for each one the stack did not start.
async function instancePorts(stack) {
  return Promise.all([0, 1].map((i) => (stack.servers[i] ? stack.servers[i].port : freePort())));
}

async function startNginx(stack) {
  const dir = path.join(stack.dir, 'nginx');
  fs.mkdirSync(dir);
  const [https, http] = [await freePort(), await freePort()];
  const [a, b] = await instancePorts(stack);
  // Beside the stack's dir, which is private: started as root, nginx reads files as nobody.
  const webroot = fs.mkdtempSync(path.join(os.tmpdir(), 'cellar-webroot-'));
  fs.chmodSync(webroot, 0o755);
  const site = substitute('nginx-site.conf', [
    ['    listen 80;\n', `    listen 127.0.0.1:${http};\n`],
    ['    listen [::]:80;\n', ''],
    ['    listen 443 ssl http2;\n', `    listen 127.0.0.1:${https} ssl http2;\n`],
    ['    listen [::]:443 ssl http2;\n', ''],
    ['/etc/letsencrypt/live/cellar6310.dev/fullchain.pem', stack.cert.cert],
    ['/etc/letsencrypt/live/cellar6310.dev/privkey.pem', stack.cert.key],
    ['127.0.0.1:8099', `127.0.0.1:${a}`],
    ['127.0.0.1:8100', `127.0.0.1:${b}`],
    ['127.0.0.1:9000', stack.signup.address],
    ['root /var/www/html;', `root ${webroot};`],
  ]);
  fs.writeFileSync(path.join(dir, 'site.conf'), site);
  // A challenge as certbot's webroot form leaves it for the certificate authority.
  const challenge = { path: '/.well-known/acme-challenge/cellar-test-token', body: `token ${crypto.randomUUID()}\n` };
  fs.mkdirSync(path.join(webroot, '.well-known', 'acme-challenge'), { recursive: true, mode: 0o755 });
  fs.writeFileSync(path.join(webroot, challenge.path), challenge.body, { mode: 0o644 });
  // What Debian's /etc/nginx/nginx.conf gives the site (its modules, its TLS protocols,
  // gzip), with every path in the temp dir and an access log that names the instance
  // that answered.
  // Debian's module lines name modules/ under nginx's prefix, which is the temp dir here.
  fs.symlinkSync('/usr/share/nginx/modules', path.join(dir, 'modules'));
  const temp = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']
    .map((t) => `    ${t}_temp_path ${path.join(dir, t)};`).join('\n');
  fs.writeFileSync(path.join(dir, 'nginx.conf'), `worker_processes 2;
pid ${path.join(dir, 'nginx.pid')};
error_log stderr;
include /etc/nginx/modules-enabled/*.conf;
events { worker_connections 256; }
http {
${temp}
    ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;
    ssl_prefer_server_ciphers on;
    gzip on;
    log_format deploy_test 'access $request_uri $status "$upstream_addr"';
    access_log ${path.join(dir, 'access.log')} deploy_test;
    include ${path.join(dir, 'site.conf')};
}
`);
  const accessLog = path.join(dir, 'access.log');
  const front = await run('nginx', which('nginx'), ['-p', `${dir}/`, '-c', path.join(dir, 'nginx.conf'), '-g', 'daemon off;'], {
    port: https,
    ca: fs.readFileSync(stack.cert.cert),
    log: () => {
      let text = '';
      try { text = fs.readFileSync(accessLog, 'utf8'); } catch { /* nothing logged yet */ }
      return text.split('\n').filter(Boolean).map((line) => {
        const [, uri, status, upstream] = /^access (\S+) (\d+) "(.*)"$/.exec(line);
        return { uri, status: Number(status), upstream: upstream.split(', ').filter((u) => u !== '-') };
      });
    },
  });
  front.httpPort = http;
  front.challenge = challenge;
  const stopNginx = front.stop;
  front.stop = async () => {
    await stopNginx();
    fs.rmSync(webroot, { recursive: true, force: true });
  };
  stack.fronts.push(front);
  return front;
}

async function startCaddy(stack) {
  const dir = path.join(stack.dir, 'caddy');
  fs.mkdirSync(dir);
  const [https, http] = [await freePort(), await freePort()];
  const [a, b] = await instancePorts(stack);
  // Global options first: no admin endpoint, loopback only, the test's ports.
  const caddyfile = `{
	admin off
	default_bind 127.0.0.1
	http_port ${http}
	https_port ${https}
}

${substitute('Caddyfile', [
    ['cellar6310.dev {\n', `127.0.0.1 {\n\ttls ${stack.cert.cert} ${stack.cert.key}\n`],
    ['127.0.0.1:8099', `127.0.0.1:${a}`],
    ['127.0.0.1:8100', `127.0.0.1:${b}`],
    ['127.0.0.1:9000', stack.signup.address],
  ])}`;
  fs.writeFileSync(path.join(dir, 'Caddyfile'), caddyfile);
  const front = await run('caddy', which('caddy'), ['run', '--adapter', 'caddyfile', '--config', path.join(dir, 'Caddyfile')], {
    env: { HOME: dir, XDG_DATA_HOME: dir, XDG_CONFIG_HOME: dir },
    port: https,
    ca: fs.readFileSync(stack.cert.cert),
    // The access log is JSON on standard error, among Caddy's own lines.
    log: (stderr) => stderr.split('\n').filter((line) => line.includes('"http.log.access')).map((line) => {
      const entry = JSON.parse(line);
      return { uri: entry.request.uri, status: entry.status };
    }),
  });
  front.httpPort = http;
  stack.fronts.push(front);
  return front;
}

// One HTTPS request to a front server, the body as received (no decoding).
function get(front, p, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = https.get({
      host: '127.0.0.1', port: front.port, path: p, headers, agent: false,
      ca: front.ca,
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('error', reject);
  });
}

function decode(encoding, body) {
  switch (encoding) {
    case undefined: return body;
    case 'gzip': return zlib.gunzipSync(body);
    case 'br': return zlib.brotliDecompressSync(body);
    case 'zstd': return execFileSync('zstd', ['-d', '-c', '-q'], { input: body, maxBuffer: 1 << 24 });
    default: throw new Error(`unexpected Content-Encoding ${encoding}`);
  }
}

// Chromium trusting the test certificate as a real one: pages over a certificate it
// merely lets through are never cached, which the cache tests look at.
async function launchBrowser(cert) {
  const spki = crypto.createHash('sha256')
    .update(crypto.createPublicKey(fs.readFileSync(cert.cert)).export({ type: 'spki', format: 'der' }))
    .digest('base64');
  const { chromium } = require('playwright-core');
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    chromiumSandbox: !root,
    // No request interception (it turns the cache off): names other than loopback do
    // not resolve, so the pages' outside requests fail at once.
    args: [...launchArgs(), `--ignore-certificate-errors-spki-list=${spki}`,
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
  });
}

module.exports = { startStack, startNginx, startCaddy, decode, launchBrowser, missing, staticFile, REPO, DEPLOY };
