// Two instances of the real server behind the balancing of deploy/nginx-site.conf and
// deploy/Caddyfile.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const { startStack, startNginx, startCaddy, missing, staticFile } = require('./front.js');

const ICON = staticFile('favicon.svg');

// The far ends of the TCP connections to a local port, in any state but listening (or
// only those established): each connection once, whichever end closed first (both ends
// live in /proc/net here).
function connectionsTo(port, { established = false } = {}) {
  const peers = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text;
    try { text = fs.readFileSync(table, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const [, local, remote, state] = line.trim().split(/\s+/);
      if (!state || state === '0A' || (established && state !== '01')) continue;
      const localPort = parseInt(local.split(':')[1], 16);
      const remotePort = parseInt(remote.split(':')[1], 16);
      if (localPort === port) peers.add(remotePort);
      else if (remotePort === port) peers.add(localPort);
    }
  }
  return peers;
}

async function icons(front, count, parallel = 1) {
  const results = [];
  for (let i = 0; i < count; i += parallel) {
    results.push(...await Promise.all(Array.from({ length: Math.min(parallel, count - i) }, () => front.get('/favicon.svg'))));
  }
  for (const res of results) {
    assert.equal(res.status, 200);
    assert.ok(res.body.equals(ICON));
  }
  await front.settled();
}

describe('two instances behind nginx', { skip: missing('nginx') }, () => {
  let stack;
  let front;
  let a;
  let b;
  before(async () => {
    stack = await startStack();
    front = await startNginx(stack);
    [a, b] = stack.servers.map((s) => `127.0.0.1:${s.port}`);
  });
  after(() => stack && stack.stop());

  test('both instances answer, over connections kept open between requests', async () => {
    const from = front.log().length;
    await icons(front, 40);
    const served = { [a]: 0, [b]: 0 };
    for (const { upstream } of front.log().slice(from)) served[upstream.at(-1)] += 1;
    assert.ok(served[a] >= 10 && served[b] >= 10, JSON.stringify(served));
    // Twenty requests each, one after the other: a connection apiece per nginx worker.
    for (const server of stack.servers) {
      const connections = connectionsTo(server.port);
      assert.ok(connections.size >= 1 && connections.size <= 4, `${connections.size} connections to :${server.port}`);
    }
  });

  test('with one instance stopped, every request is answered, by the other one alone once nginx has noticed', async () => {
    await icons(front, 4);
    await stack.servers[1].stop();
    const from = front.log().length;
    await icons(front, 10);
    await icons(front, 20, 4);
    const entries = front.log().slice(from);
    assert.equal(entries.length, 30);
    for (const { upstream } of entries) assert.equal(upstream.at(-1), a, upstream.join(', '));
    // The stopped one is tried at most once per worker (each retried at once), then left alone.
    const tried = entries.filter(({ upstream }) => upstream.includes(b));
    assert.ok(tried.length <= 2, `${tried.length} requests tried the stopped instance`);
    assert.ok(entries.slice(10).every(({ upstream }) => upstream.length === 1), JSON.stringify(entries));
  });
});

// h2load over HTTP/2 to the front: a bounded count of requests at a bounded rate (a few
// seconds in all), 8 connections, each under nginx's 1,000 requests per connection (h2load
// does not reconnect after the front's GOAWAY). It prints "progress: N% done" as it goes.
const LOAD = { requests: 6000, clients: 8, perClientRate: 250 };

function h2load(front, paths, onProgress) {
  const child = spawn('h2load', [
    '-n', String(LOAD.requests), '-c', String(LOAD.clients), '--rps', String(LOAD.perClientRate),
    ...paths.map((p) => `https://127.0.0.1:${front.port}${p}`),
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  const killOnExit = () => child.kill('SIGKILL');
  process.on('exit', killOnExit);
  // Whatever happens to the fronts, the load ends: at the latest after 60 s.
  const limit = setTimeout(() => child.kill('SIGKILL'), 60000);
  let output = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    output += chunk;
    for (const [, percent] of chunk.matchAll(/progress: (\d+)% done/g)) onProgress(Number(percent));
  });
  child.stderr.on('data', (chunk) => { output += chunk; });
  return new Promise((resolve) => child.once('exit', (code, signal) => {
    clearTimeout(limit);
    process.off('exit', killOnExit);
    const requests = /requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored, (\d+) timeout/.exec(output);
    const codes = /status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx/.exec(output);
    resolve({
      code, signal, output,
      ...(requests && { total: +requests[1], succeeded: +requests[4], failed: +requests[5], errored: +requests[6], timeout: +requests[7] }),
      ...(codes && { ok: +codes[1], serverErrors: +codes[4] }),
    });
  }));
}

const FRONTS = [
  { name: 'nginx', start: startNginx, skip: missing('nginx') },
  { name: 'caddy', start: startCaddy, skip: missing('caddy') },
];
const SIGNALS = ['SIGKILL', 'SIGTERM'];

for (const setup of FRONTS) {
  for (const signal of SIGNALS) {
    test(`behind ${setup.name}, one of two instances ended by ${signal} mid-load costs no request but answers it was sending`,
      { skip: setup.skip || missing('h2load', 'nghttp2-client') }, async () => {
        const stack = await startStack();
        try {
          const front = await setup.start(stack);
          const [kept, killed] = stack.servers;
          let servedBoth;
          let sending;
          let done = false;
          const result = await h2load(front, ['/favicon.svg', '/hosted', '/tailwind.min.css'], (percent) => {
            if (percent < 30 || done) return;
            done = true;
            // Both instances were taking requests when one of them went.
            servedBoth = [kept, killed].map((s) => connectionsTo(s.port).size);
            sending = connectionsTo(killed.port, { established: true }).size;
            killed.stop(signal);
          });
          assert.ok(done, `the load never got under way: ${result.output}`);
          assert.ok(servedBoth.every((n) => n > 0), `connections to the instances at the kill: ${servedBoth}`);
          assert.equal(result.code, 0, result.output);
          // A front retries what got no answer yet: a refused or reset connection, and a
          // request sent to the killed instance before it answered. Only an answer the
          // killed instance had begun to send is lost with it, behind any front, and the
          // front has at most one such answer on each connection it held to it. So no
          // request is answered in error, and at most that many come back cut short.
          const lost = result.total - result.succeeded;
          assert.deepEqual(
            { total: result.total, ok: result.ok, serverErrors: result.serverErrors, timeout: result.timeout },
            { total: LOAD.requests, ok: LOAD.requests, serverErrors: 0, timeout: 0 },
            result.output,
          );
          assert.ok(lost <= sending, `${lost} requests lost, ${sending} connections to the killed instance: ${result.output}`);
          // The front logged every request but those as answered 200; nginx's log also names
          // the instance, and by the end the answers come from the kept one. (On a slow run the
          // dead one's fail_timeout can pass before the load ends: nginx then tries it once
          // more and retries on the kept one, which still costs no request.)
          await front.settled();
          const entries = front.log();
          assert.ok(entries.filter((e) => e.status === 200).length >= LOAD.requests - lost);
          for (const { upstream } of entries.slice(-100)) {
            if (upstream) assert.equal(upstream.at(-1), `127.0.0.1:${kept.port}`, upstream.join(', '));
          }
          const after = await front.get('/favicon.svg');
          assert.equal(after.status, 200);
          assert.ok(after.body.equals(ICON));
        } finally {
          await stack.stop();
        }
      });
  }
}
