// The units of deploy/ as systemd reads them: the unit of one instance and the template of
// several. systemd-analyze works offline, so no running systemd is needed; the units are
// not started here (that needs systemd as PID 1).
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { DEPLOY, REPO, missing } = require('./front.js');

const skip = missing('systemd-analyze', 'systemd');
const BIN = path.resolve(process.env.CELLAR_BIN || path.join(REPO, 'build-release', 'cellar6310-web'));

// verifyAs: the unit systemd is asked about (an instance, for the template); environment:
// the file that unit reads its PORT from.
const UNITS = [
  { file: 'cellar6310-web.service', verifyAs: 'cellar6310-web.service', environment: '/etc/default/cellar6310-web' },
  { file: 'cellar6310-web@.service', verifyAs: 'cellar6310-web@web2.service', environment: '/etc/default/cellar6310-web-web2' },
];

// The README's way to give an instance CPUs of its own (a drop-in, cpus.conf).
const CPU_DROP_IN = '[Service]\nCPUAffinity=0-3\n';

// The unit as shipped, started from the built binary instead of /usr/local/bin (verify
// checks that the program exists).
function unitText(file) {
  const text = fs.readFileSync(path.join(DEPLOY, file), 'utf8');
  const exec = 'ExecStart=/usr/local/bin/cellar6310-web\n';
  assert.ok(text.includes(exec), `${file} no longer starts ${exec}`);
  return text.replace(exec, `ExecStart=${BIN}\n`);
}

// systemd-analyze over a temp dir holding the unit (and any drop-ins: { 'dir/name': text }).
function analyze(unit, text, args, { dropIns = {}, env = {} } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cellar-unit-'));
  try {
    fs.writeFileSync(path.join(dir, unit.file), text);
    for (const [name, content] of Object.entries(dropIns)) {
      fs.mkdirSync(path.join(dir, path.dirname(name)), { recursive: true });
      fs.writeFileSync(path.join(dir, name), content);
    }
    const run = spawnSync('systemd-analyze', [...args, path.join(dir, unit.verifyAs)], {
      encoding: 'utf8', env: { ...process.env, ...env }, maxBuffer: 1 << 24,
    });
    return { status: run.status, output: `${run.stdout}${run.stderr}`, stderr: run.stderr };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// What systemd loaded, from the unit dump that verify prints at debug level.
function loaded(unit, options) {
  const { output } = analyze(unit, unitText(unit.file), ['verify'], { ...options, env: { SYSTEMD_LOG_LEVEL: 'debug' } });
  const settings = {};
  for (const [, key, value] of output.matchAll(/^\t\t(Description|EnvironmentFile|CPUAffinity|DropIn Path): (.*)$/gm)) {
    settings[key] = value;
  }
  return settings;
}

for (const unit of UNITS) {
  test(`${unit.file} verifies without a single complaint`, { skip }, () => {
    assert.ok(fs.existsSync(BIN), `${BIN} not built`);
    const { status, stderr } = analyze(unit, unitText(unit.file), ['verify']);
    assert.equal(status, 0, stderr);
    // systemd ignores what it cannot parse and says so on standard error, with status 0.
    assert.equal(stderr, '');
  });

  test(`${unit.file}: verify catches a misspelt setting and a value systemd ignores`, { skip }, () => {
    for (const [from, to] of [['ProtectHome=yes', 'ProtectHom=yes'], ['ProtectSystem=strict', 'ProtectSystem=strickt']]) {
      const { stderr } = analyze(unit, unitText(unit.file).replace(from, to), ['verify']);
      assert.match(stderr, /ignoring/, to);
    }
  });

  test(`${unit.file}: systemd rates the sandbox as well locked down (exposure 2.0 or less of 10)`, { skip }, () => {
    const { status, output } = analyze(unit, unitText(unit.file), ['security', '--offline=yes', '--threshold=20']);
    assert.equal(status, 0, output.split('\n').filter((l) => l.includes('Overall') || l.startsWith('✗')).join('\n'));
  });

  test(`${unit.file}: ${unit.verifyAs} reads its PORT from ${unit.environment}`, { skip }, () => {
    assert.equal(loaded(unit).EnvironmentFile, unit.environment);
  });
}

test('an instance of the template with the README\'s CPU drop-in verifies clean and is pinned', { skip }, () => {
  const [, template] = UNITS;
  const dropIns = { [`${template.verifyAs}.d/cpus.conf`]: CPU_DROP_IN };
  const { status, stderr } = analyze(template, unitText(template.file), ['verify'], { dropIns });
  assert.equal(status, 0, stderr);
  assert.equal(stderr, '');
  const settings = loaded(template, { dropIns });
  assert.equal(settings.CPUAffinity, '0-3');
  assert.equal(settings.Description, 'cellar6310 web-site server, instance web2');
  assert.match(settings['DropIn Path'], /cpus\.conf$/);
  // A misspelt drop-in is caught as well.
  const typo = analyze(template, unitText(template.file), ['verify'], {
    dropIns: { [`${template.verifyAs}.d/cpus.conf`]: CPU_DROP_IN.replace('CPUAffinity', 'CPUAfinity') },
  });
  assert.match(typo.stderr, /cpus\.conf.*ignoring/);
});

test('the template is the unit but for its description and environment file', () => {
  // Line by line, comments aside: the sandbox and limits of both stay the same.
  const settings = (file) => fs.readFileSync(path.join(DEPLOY, file), 'utf8').split('\n').filter((l) => l && !l.startsWith('#'));
  const [one, many] = UNITS.map((u) => settings(u.file));
  const differ = (a, b) => a.filter((l) => !b.includes(l));
  assert.deepEqual(differ(many, one), [
    'Description=cellar6310 web-site server, instance %i',
    'EnvironmentFile=/etc/default/cellar6310-web-%i',
  ]);
  assert.deepEqual(differ(one, many), [
    'Description=cellar6310 web-site server',
    'EnvironmentFile=/etc/default/cellar6310-web',
  ]);
  assert.equal(one.length, many.length);
});

// The CPUs this test may use (its own affinity mask, as taskset or a cgroup left it), so that
// the children it pins stay inside what its caller gave.
function allowedCpus() {
  const list = /^Cpus_allowed_list:\s*(.*)$/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1];
  return list.split(',').flatMap((part) => {
    const [from, to = from] = part.split('-').map(Number);
    return Array.from({ length: to - from + 1 }, (_, i) => from + i);
  });
}

// The server starts one event loop (a thread) per CPU it may use, besides one thread of
// its own for the outgoing lookups: an affinity mask splits a host between instances.
test('the server starts one event loop per CPU of its affinity mask', { skip: missing('taskset', 'util-linux') || (allowedCpus().length < 2 && 'one CPU only') }, async () => {
  const mask = allowedCpus();
  const threads = async (cpus) => {
    const child = spawn('taskset', ['-c', cpus, BIN], { env: { ...process.env, PORT: '0' }, stdio: ['ignore', 'ignore', 'pipe'] });
    const killOnExit = () => child.kill('SIGKILL');
    process.on('exit', killOnExit);
    try {
      // The start-up line comes before the listener; the loops start with it.
      await new Promise((resolve) => child.stderr.once('data', resolve));
      let count = 0;
      for (let i = 0; i < 100; i += 1) {
        const now = fs.readdirSync(`/proc/${child.pid}/task`).length;
        if (now === count && i > 10) break;
        count = now;
        await new Promise((r) => setTimeout(r, 10));
      }
      return count;
    } finally {
      const exited = new Promise((r) => child.once('exit', r));
      child.kill('SIGKILL');
      await exited;
      process.off('exit', killOnExit);
    }
  };
  const one = await threads(`${mask[0]}`);
  assert.equal(await threads(mask.slice(0, 2).join(',')), one + 1);
  if (mask.length >= 4) assert.equal(await threads(mask.slice(0, 4).join(',')), one + 3);
});

// The environment file as shipped is one the server accepts: every setting is checked at
// start, and a refused one would stop the unit before it listens.
test('the server starts with the environment file as shipped, on the address it names', async () => {
  const text = fs.readFileSync(path.join(DEPLOY, 'cellar6310-web.env'), 'utf8');
  const env = Object.fromEntries([...text.matchAll(/^([A-Z_]+)=(.*)$/gm)].map(([, k, v]) => [k, v]));
  assert.equal(env.CELLAR_BIND_ADDRESS, '127.0.0.1');
  const child = spawn(BIN, [], { env: { ...process.env, ...env, PORT: '0' }, stdio: ['ignore', 'ignore', 'pipe'] });
  const killOnExit = () => child.kill('SIGKILL');
  process.on('exit', killOnExit);
  try {
    let stderr = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (c) => { stderr += c; });
    for (let i = 0; i < 500 && stderr.split('\n').length < 3 && child.exitCode === null; i += 1) {
      await new Promise((r) => setTimeout(r, 10));
    }
    const lines = stderr.split('\n').map((l) => l.slice(20));
    assert.equal(lines[0], 'cellar6310-web starting on :0', stderr);
    assert.match(lines[1], /^cellar6310-web listening on 127\.0\.0\.1:\d+$/, stderr);
  } finally {
    const exited = new Promise((r) => child.once('exit', r));
    child.kill('SIGKILL');
    await exited;
    process.off('exit', killOnExit);
  }
});
