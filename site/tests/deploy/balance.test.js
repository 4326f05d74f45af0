// Two instances of the real server behind nginx's upstream from deploy/nginx-site.conf.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startStack, startNginx, missing, staticFile } = require('./front.js');

const ICON = staticFile('favicon.svg');

// The far ends of the TCP connections to a local port, in any state but listening: each
// connection once, whichever end closed first (both ends live in /proc/net here).
function connectionsTo(port) {
  const peers = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text;
    try { text = fs.readFileSync(table, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const [, local, remote, state] = line.trim().split(/\s+/);
      if (!state || state === '0A') continue;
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
