// The site as visitors get it: the real server behind Debian's nginx and caddy, each run
// with its configuration from deploy/, over TLS.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const tls = require('node:tls');
const { DEFAULT_RECORD } = require('../harness.js');
const { startStack, startNginx, startCaddy, decode, launchBrowser, missing, staticFile, REPO } = require('./front.js');

// encodings: what each front compresses with; chosen: its pick among all of them; webroot:
// certbot's challenges are the front's to serve (Caddy answers its own).
const FRONTS = [
  { name: 'nginx', start: startNginx, skip: missing('nginx'), encodings: ['br', 'gzip'], chosen: 'br', webroot: true },
  { name: 'caddy', start: startCaddy, skip: missing('caddy') || missing('zstd'), encodings: ['gzip', 'zstd'], chosen: 'zstd' },
];

const PAGE_LIFETIME = 'public, max-age=300';
const ASSET_LIFETIME = 'public, max-age=86400';
const YEAR = 365 * 24 * 3600;

// A TLS handshake offering one protocol version only: the version agreed, or the alert.
function handshake(port, version) {
  return new Promise((resolve) => {
    // Security level 0, or this OpenSSL would not even offer TLS 1.0 and 1.1.
    const socket = tls.connect({
      host: '127.0.0.1', port, minVersion: version, maxVersion: version,
      ciphers: 'DEFAULT@SECLEVEL=0', rejectUnauthorized: false,
    }, () => {
      resolve(socket.getProtocol());
      socket.destroy();
    });
    socket.on('error', (err) => resolve(err.code));
  });
}

// Every member of static/ at the path that serves it (index.html answers at /).
const MEMBERS = fs.readdirSync(path.join(REPO, 'static')).sort()
  .map((name) => ({ name, path: name === 'index.html' ? '/' : `/${name}` }));

let stack;
let browser;
before(async () => {
  stack = await startStack();
  if (FRONTS.some((f) => !f.skip)) browser = await launchBrowser(stack.cert);
});
after(async () => {
  if (browser) await browser.close();
  if (stack) await stack.stop();
});

for (const setup of FRONTS) {
  describe(`behind ${setup.name}`, { skip: setup.skip }, () => {
    let front;
    before(async () => { front = await setup.start(stack); });

    test('the clean paths give their pages; the members keep their own names', async () => {
      for (const [p, name] of [
        ['/hosted', 'hosted.html'], ['/install', 'install.html'], ['/sources', 'sources.html'],
        ['/', 'index.html'], ['/pricing.html', 'pricing.html'], ['/hosted.html', 'hosted.html'],
      ]) {
        const res = await front.get(p);
        assert.equal(res.status, 200, p);
        assert.equal(res.headers['content-type'], 'text/html; charset=utf-8', p);
        assert.equal(res.headers['content-encoding'], undefined, `${p}: not asked for compression`);
        assert.ok(res.body.equals(staticFile(name)), `${p} is ${name}`);
      }
    });

    test('/signup reaches the sign-up application with its query and the visitor\'s address', async () => {
      for (const p of ['/signup?region=eu-central-2', '/signup']) {
        const res = await front.get(p, { 'X-Forwarded-For': '198.51.100.23' });
        assert.equal(res.status, 200, p);
        assert.equal(res.body.toString(), 'sign-up stand-in\n', p);
        const seen = stack.signup.requests.at(-1);
        assert.equal(seen.url, p);
        assert.equal(seen.headers['x-forwarded-for'], '127.0.0.1', p);
      }
    });

    test('/geo looks up the client\'s own address, whatever X-Forwarded-For the client sends', async () => {
      // Forwarded and X-Real-IP ride along: neither front nor server may take them instead.
      const others = { Forwarded: 'for=198.51.100.77', 'X-Real-IP': '198.51.100.78' };
      for (const [label, forged] of [
        ['none', undefined],
        ['one address', '198.51.100.23'],
        ['a list', '198.51.100.23, 127.0.0.2'],
        ['two fields', ['198.51.100.23', '203.0.113.9']],
        ['empty', ''],
      ]) {
        stack.geo.reset();
        const res = await front.get('/geo', forged === undefined ? others : { 'X-Forwarded-For': forged, ...others });
        assert.equal(res.status, 200, label);
        assert.deepEqual(JSON.parse(res.body), DEFAULT_RECORD, label);
        assert.deepEqual(stack.geo.requests.map((r) => r.path), ['/127.0.0.1/json/'], label);
      }
    });

    test('HTML, CSS and SVG come compressed when asked and decode to the bytes of static/', async () => {
      for (const encoding of setup.encodings) {
        for (const { name, path: p } of [...MEMBERS, { name: 'hosted.html', path: '/hosted' }]) {
          const original = staticFile(name);
          const res = await front.get(p, { 'Accept-Encoding': encoding });
          const label = `${p} with ${encoding}`;
          assert.equal(res.status, 200, label);
          // Below 512 bytes (the icon) compression would gain nothing; a WOFF2 font is
          // compressed already.
          if (original.length >= 512 && !name.endsWith('.woff2')) {
            assert.equal(res.headers['content-encoding'], encoding, label);
            assert.match(res.headers.vary || '', /Accept-Encoding/i, label);
            assert.ok(res.body.length < original.length / 2, `${label}: ${res.body.length} of ${original.length} bytes`);
          } else {
            assert.equal(res.headers['content-encoding'], undefined, label);
          }
          assert.ok(decode(res.headers['content-encoding'], res.body).equals(original), `${label} decodes to static/${name}`);
        }
      }
    });

    test('a browser that takes every encoding gets the front\'s best, and it decodes to the member', async () => {
      for (const ask of ['gzip, deflate, br, zstd', `${setup.encodings.join(', ')}`]) {
        for (const name of ['worldmap.svg', 'tailwind.min.css', 'hosted.html']) {
          const res = await front.get(`/${name}`, { 'Accept-Encoding': ask });
          assert.equal(res.headers['content-encoding'], setup.chosen, `${name} with ${ask}`);
          assert.ok(decode(setup.chosen, res.body).equals(staticFile(name)), `${name} with ${ask}`);
        }
      }
      // An encoding the front does not know is no reason to refuse the member.
      const res = await front.get('/worldmap.svg', { 'Accept-Encoding': 'compress;q=1, identity;q=0.5' });
      assert.equal(res.status, 200);
      assert.equal(res.headers['content-encoding'], undefined);
      assert.ok(res.body.equals(staticFile('worldmap.svg')));
    });

    test('ranges pass through the front server, uncompressed', async () => {
      const ask = { 'Accept-Encoding': setup.encodings.join(', ') };
      for (const [p, name, range, first, last] of [
        ['/worldmap.svg', 'worldmap.svg', 'bytes=100-199', 100, 199],
        ['/hosted', 'hosted.html', 'bytes=-50', null, null],
        ['/tailwind.min.css', 'tailwind.min.css', 'bytes=16000-', 16000, null],
      ]) {
        const original = staticFile(name);
        const from = first ?? original.length - 50;
        const to = last ?? original.length - 1;
        const res = await front.get(p, { ...ask, Range: range });
        assert.equal(res.status, 206, `${p} ${range}`);
        assert.equal(res.headers['content-range'], `bytes ${from}-${to}/${original.length}`, `${p} ${range}`);
        assert.equal(res.headers['content-encoding'], undefined, `${p} ${range}`);
        assert.ok(res.body.equals(original.subarray(from, to + 1)), `${p} ${range}`);
      }
      const map = staticFile('worldmap.svg');
      const res = await front.get('/worldmap.svg', { ...ask, Range: 'bytes=0-9,20-29' });
      assert.equal(res.status, 206);
      assert.match(res.headers['content-type'], /^multipart\/byteranges; boundary=/);
      assert.ok(res.body.includes(map.subarray(0, 10)) && res.body.includes(map.subarray(20, 30)));
    });

    test('caching headers: pages five minutes, stylesheet, fonts, icon and map a day, /geo never stored', async () => {
      for (const [p, expected] of [
        ['/', PAGE_LIFETIME], ['/hosted', PAGE_LIFETIME], ['/install', PAGE_LIFETIME],
        ['/sources', PAGE_LIFETIME], ['/pricing.html', PAGE_LIFETIME],
        ['/tailwind.min.css', ASSET_LIFETIME], ['/favicon.svg', ASSET_LIFETIME], ['/worldmap.svg', ASSET_LIFETIME],
        ['/inter.woff2', ASSET_LIFETIME], ['/jetbrains-mono.woff2', ASSET_LIFETIME],
        ['/geo', 'no-store'],
        ['/signup?region=eu-central-2', undefined],
      ]) {
        const res = await front.get(p, { 'Accept-Encoding': 'gzip' });
        assert.equal(res.status, 200, p);
        assert.equal(res.headers['cache-control'], expected, p);
      }
    });

    test('error answers pass unchanged and carry no Cache-Control, so no cache keeps them', async () => {
      for (const [p, headers, status] of [
        ['/nope.html', {}, 404],
        ['/geo/', {}, 404],
        ['/hosted.html/x', {}, 404],
        ['/favicon.svg', { Range: 'bytes=99999-' }, 416],
      ]) {
        const direct = await fetch(`${stack.servers[0].url}${p}`, { headers });
        const res = await front.get(p, { 'Accept-Encoding': 'gzip', ...headers });
        assert.equal(res.status, status, p);
        assert.equal(res.headers['cache-control'], undefined, p);
        assert.equal(res.headers['content-type'], direct.headers.get('content-type'), p);
        assert.equal(res.body.toString(), await direct.text(), p);
      }
    });

    test('no instance answering: the front\'s own 502 carries no Cache-Control either', async () => {
      // Instances listed in the configuration that nobody serves.
      const lone = await startStack({ instances: 0 });
      try {
        const dead = await setup.start(lone);
        const res = await dead.get('/hosted');
        assert.equal(res.status, 502);
        assert.equal(res.headers['cache-control'], undefined);
        assert.match(res.headers['strict-transport-security'] || '', /max-age=/);
      } finally {
        await lone.stop();
      }
    });

    test('HSTS for at least a year on every answer over HTTPS, errors included', async () => {
      for (const p of ['/', '/hosted', '/worldmap.svg', '/geo', '/nope.html', '/signup']) {
        const res = await front.get(p);
        const hsts = res.headers['strict-transport-security'] || '';
        const age = /^max-age=(\d+)/.exec(hsts);
        assert.ok(age && Number(age[1]) >= YEAR, `${p}: Strict-Transport-Security ${JSON.stringify(hsts)}`);
      }
    });

    test('TLS 1.2 and 1.3 only: older clients get a protocol refusal, not an internal error', async () => {
      for (const [version, expected] of [
        ['TLSv1', 'ERR_SSL_TLSV1_ALERT_PROTOCOL_VERSION'],
        ['TLSv1.1', 'ERR_SSL_TLSV1_ALERT_PROTOCOL_VERSION'],
        ['TLSv1.2', 'TLSv1.2'],
        ['TLSv1.3', 'TLSv1.3'],
      ]) {
        assert.equal(await handshake(front.port, version), expected, version);
      }
    });

    test('starts without a warning about its configuration', async () => {
      // A warning at every start sends whoever reads the journal after a fault after one
      // that is not there.
      // Two of Caddy's come from the test's own set-up: its admin endpoint turned off, and a
      // test certificate that names no OCSP responder.
      const ours = (line) => /"logger":"admin","msg":"admin endpoint disabled"|"logger":"tls","msg":"stapling OCSP"/.test(line);
      const warnings = front.stderr().split('\n').filter((line) => /"level":"warn"|\[warn\]/.test(line) && !ours(line));
      assert.deepEqual(warnings, []);
    });

    test('certbot\'s challenges are answered over plain HTTP, so renewals need no stop', { skip: !setup.webroot && 'the front obtains its certificate itself' }, async () => {
      const res = await new Promise((resolve, reject) => {
        http.get({ host: '127.0.0.1', port: front.httpPort, path: front.challenge.path, agent: false }, (r) => {
          let body = '';
          r.setEncoding('utf8');
          r.on('data', (c) => { body += c; });
          r.on('end', () => resolve({ status: r.statusCode, body }));
        }).on('error', reject);
      });
      assert.equal(res.status, 200);
      assert.equal(res.body, front.challenge.body);
    });

    test('plain HTTP is sent to HTTPS, path and query kept', async () => {
      const res = await new Promise((resolve, reject) => {
        http.get({ host: '127.0.0.1', port: front.httpPort, path: '/hosted?ref=nav', agent: false }, (r) => {
          r.resume();
          resolve(r);
        }).on('error', reject);
      });
      assert.ok([301, 308].includes(res.statusCode), String(res.statusCode));
      assert.match(res.headers.location, /^https:\/\/127\.0\.0\.1(:\d+)?\/hosted\?ref=nav$/);
    });

    test('in chromium, navigations within their lifetime fetch no page, stylesheet, icon or map again', async () => {
      await front.settled();
      const before = front.log().length;
      const context = await browser.newContext();
      try {
        const page = await context.newPage();
        for (const p of ['/hosted', '/', '/hosted', '/']) {
          await page.goto(`https://127.0.0.1:${front.port}${p}`, { waitUntil: 'load' });
          // Chromium asks for the icon only after the load event: let the first one land in
          // the cache before the next page asks for it again.
          while (!front.log().slice(before).some((e) => e.uri === '/favicon.svg')) {
            await new Promise((r) => setTimeout(r, 20));
          }
          await new Promise((r) => setTimeout(r, 100));
        }
        // The stylesheet is in force from the cache, not merely missing.
        const rules = await page.evaluate(() => [...document.styleSheets]
          .filter((s) => s.href && s.href.endsWith('/tailwind.min.css')).map((s) => s.cssRules.length));
        assert.equal(rules.length, 1);
        assert.ok(rules[0] > 100, `${rules[0]} rules`);
      } finally {
        await context.close();
      }
      await front.settled();
      const counts = {};
      for (const { uri } of front.log().slice(before)) counts[uri] = (counts[uri] || 0) + 1;
      for (const uri of ['/hosted', '/', '/tailwind.min.css', '/favicon.svg', '/worldmap.svg']) {
        assert.equal(counts[uri], 1, `${uri} requested ${counts[uri] || 0} times: ${JSON.stringify(counts)}`);
      }
    });
  });
}
