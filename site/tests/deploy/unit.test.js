// deploy/cellar6310-web.service as systemd reads it. systemd-analyze works offline, so
// no running systemd is needed; the unit is not started here (that needs systemd as PID 1).
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { DEPLOY, REPO, missing } = require('./front.js');

const skip = missing('systemd-analyze', 'systemd');
const UNIT = 'cellar6310-web.service';
const BIN = path.resolve(process.env.CELLAR_BIN || path.join(REPO, 'build-release', 'cellar6310-web'));

// The unit as shipped, started from the built binary instead of /usr/local/bin (verify
// checks that the program exists).
function unitText() {
  const text = fs.readFileSync(path.join(DEPLOY, UNIT), 'utf8');
  const exec = 'ExecStart=/usr/local/bin/cellar6310-web\n';
  assert.ok(text.includes(exec), `${UNIT} no longer starts ${exec}`);
  return text.replace(exec, `ExecStart=${BIN}\n`);
}

function analyze(text, ...args) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cellar-unit-'));
  try {
    fs.writeFileSync(path.join(dir, UNIT), text);
    const run = spawnSync('systemd-analyze', [...args, path.join(dir, UNIT)], { encoding: 'utf8' });
    return { status: run.status, output: `${run.stdout}${run.stderr}`, stderr: run.stderr };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('the unit verifies without a single complaint', { skip }, () => {
  assert.ok(fs.existsSync(BIN), `${BIN} not built`);
  const { status, stderr } = analyze(unitText(), 'verify');
  assert.equal(status, 0, stderr);
  // systemd ignores what it cannot parse and says so on standard error, with status 0.
  assert.equal(stderr, '');
});

test('verify catches a misspelt setting and a value systemd ignores', { skip }, () => {
  for (const [from, to] of [['ProtectHome=yes', 'ProtectHom=yes'], ['ProtectSystem=strict', 'ProtectSystem=strickt']]) {
    const { stderr } = analyze(unitText().replace(from, to), 'verify');
    assert.match(stderr, /ignoring/, to);
  }
});

test('systemd rates the sandbox as well locked down (exposure 2.0 or less of 10)', { skip }, () => {
  const { status, output } = analyze(unitText(), 'security', '--offline=yes', '--threshold=20');
  assert.equal(status, 0, output.split('\n').filter((l) => l.includes('Overall') || l.startsWith('✗')).join('\n'));
});
