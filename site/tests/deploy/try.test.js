// bash deploy/try.sh, the README's one command for the whole site behind Caddy, run as the
// README says: after the serve build, from the binary that build made.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const net = require('node:net');
const path = require('node:path');
const { freePort } = require('../harness.js');
const { REPO, missing, staticFile } = require('./front.js');

function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

test('after the serve build, try.sh serves the clean paths, compressed, until Ctrl-C stops both servers', { skip: missing('caddy') }, async () => {
  // What bash scripts/run.sh serve builds before it starts the server. After the test
  // run's build of the same folder it has nothing left to compile.
  const build = spawnSync('bash', [path.join(REPO, 'scripts', 'run.sh'), 'build'], {
    cwd: REPO, encoding: 'utf8', timeout: 600000,
  });
  assert.equal(build.status, 0, `${build.stdout}${build.stderr}`);
  assert.doesNotMatch(build.stdout, /Building CXX/, `the serve build compiled again after the test build:\n${build.stdout}`);

  const [front, port] = [await freePort(), await freePort()];
  const env = { ...process.env, FRONT_PORT: String(front), PORT: String(port) };
  delete env.CELLAR_BIN;
  const child = spawn('bash', [path.join(REPO, 'deploy', 'try.sh')], {
    cwd: REPO, env, stdio: ['ignore', 'pipe', 'pipe'], detached: true,
  });
  const killOnExit = () => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } };
  process.on('exit', killOnExit);
  let output = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (c) => { output += c; });
  child.stderr.on('data', (c) => { output += c; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  try {
    const url = `http://127.0.0.1:${front}/`;
    const deadline = Date.now() + 20000;
    while (!output.includes(`open ${url}`)) {
      assert.ok(child.exitCode === null && Date.now() < deadline, `try.sh did not come up: ${output}`);
      await new Promise((r) => setTimeout(r, 25));
    }
    const page = await fetch(new URL('/hosted', url), { headers: { 'Accept-Encoding': 'identity' } });
    assert.equal(page.status, 200);
    assert.ok(Buffer.from(await page.arrayBuffer()).equals(staticFile('hosted.html')));
    const css = await fetch(new URL('/tailwind.min.css', url), { headers: { 'Accept-Encoding': 'gzip' } });
    assert.equal(css.headers.get('content-encoding'), 'gzip');
    assert.equal(css.headers.get('cache-control'), 'public, max-age=86400');
    // fetch decodes on its own: what arrives is the file.
    assert.ok(Buffer.from(await css.arrayBuffer()).equals(staticFile('tailwind.min.css')));
  } finally {
    // Ctrl-C reaches the whole foreground process group.
    process.kill(-child.pid, 'SIGINT');
    await exited;
    process.off('exit', killOnExit);
  }
  for (const p of [front, port]) {
    let open = true;
    for (let i = 0; i < 100 && open; i += 1) {
      open = await listening(p);
      if (open) await new Promise((r) => setTimeout(r, 20));
    }
    assert.equal(open, false, `port ${p} still served after Ctrl-C`);
  }
});
