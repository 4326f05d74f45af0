// deploy/cellar6310-web.nft, the rules that keep the instance ports to the front server, as
// nft reads them (nft -c checks a ruleset without loading it), and against the ports the
// front configurations send to.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { DEPLOY, missing } = require('./front.js');

const RULES = path.join(DEPLOY, 'cellar6310-web.nft');

function check(text) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cellar-nft-'));
  try {
    fs.writeFileSync(path.join(dir, 'rules.nft'), text);
    const run = spawnSync('nft', ['-c', '-f', path.join(dir, 'rules.nft')], { encoding: 'utf8' });
    return { status: run.status, output: `${run.stdout}${run.stderr}` };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// nft -c still asks the kernel about what it would change: without the right to, skip.
function unchecked() {
  const reason = missing('nft', 'nftables');
  if (reason) return reason;
  const probe = check('table inet cellar6310_probe {\n}\n');
  return probe.status === 0 ? false : `nft -c does not run here: ${probe.output.trim()}`;
}

const skip = unchecked();

test('nft takes the rules as they stand, and refuses a misspelt copy', { skip }, () => {
  const text = fs.readFileSync(RULES, 'utf8');
  const { status, output } = check(text);
  assert.equal(status, 0, output);
  assert.equal(output, '');
  assert.notEqual(check(text.replace('tcp dport 8099-8100 drop', 'tcp dprt 8099-8100 drop')).status, 0);
});

test('every instance port the fronts send to is closed to all but loopback and the front', () => {
  const text = fs.readFileSync(RULES, 'utf8');
  const ranges = [...text.matchAll(/^\s*tcp dport (\d+)-(\d+) (.*)$/gm)].map(([, from, to, rest]) => ({ from: +from, to: +to, rest }));
  // The same range, three ways, in this order: loopback, the front, everyone else.
  assert.deepEqual(ranges.map((r) => r.rest), ['iif lo accept', 'ip saddr 10.0.0.5 accept', 'drop']);
  const [{ from, to }] = ranges;
  assert.ok(ranges.every((r) => r.from === from && r.to === to));
  const upstreams = [
    ...fs.readFileSync(path.join(DEPLOY, 'nginx-site.conf'), 'utf8').matchAll(/^\s*server 127\.0\.0\.1:(\d+) /gm),
    ...fs.readFileSync(path.join(DEPLOY, 'Caddyfile'), 'utf8').matchAll(/^\s*to 127\.0\.0\.1:(\d+)$/gm),
  ].map((m) => Number(m[1]));
  assert.equal(upstreams.length, 4);
  for (const port of upstreams) assert.ok(port >= from && port <= to, `instance port ${port} outside ${from}-${to}`);
  assert.match(fs.readFileSync(path.join(DEPLOY, 'cellar6310-web.env'), 'utf8'), new RegExp(`^PORT=${from}$`, 'm'));
});

// Loading for real needs a network namespace of the test's own (and the right to make one):
// the host's own rules are never touched.
function inNamespace(script) {
  const run = spawnSync('unshare', ['--net', 'sh', '-ec', script], { encoding: 'utf8' });
  return { status: run.status, output: `${run.stdout}${run.stderr}` };
}

function unloadable() {
  if (skip) return skip;
  const reason = missing('unshare', 'util-linux');
  if (reason) return reason;
  const probe = inNamespace('nft list ruleset');
  return probe.status === 0 ? false : `no network namespace of our own here: ${probe.output.trim()}`;
}

test('loading the rules again after an edit leaves only the edited rules', { skip: unloadable() }, () => {
  const text = fs.readFileSync(RULES, 'utf8');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cellar-nft-'));
  try {
    const first = path.join(dir, 'first.nft');
    const edited = path.join(dir, 'edited.nft');
    fs.writeFileSync(first, text);
    // The operator's edit: another front address.
    fs.writeFileSync(edited, text.replace('ip saddr 10.0.0.5 accept', 'ip saddr 10.0.0.9 accept'));
    const run = inNamespace(`nft -f ${first}; nft -f ${first}; nft -f ${edited}; nft list ruleset`);
    assert.equal(run.status, 0, run.output);
    const rules = [...run.output.matchAll(/^\s*(tcp dport .*)$/gm)].map((m) => m[1]);
    assert.deepEqual(rules, [
      'tcp dport 8099-8100 iif "lo" accept',
      'tcp dport 8099-8100 ip saddr 10.0.0.9 accept',
      'tcp dport 8099-8100 drop',
    ], run.output);
    assert.equal((run.output.match(/table inet cellar6310_web/g) || []).length, 1, run.output);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
