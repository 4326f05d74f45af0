// Every page in static/ passes the Nu HTML checker without errors.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const STATIC = path.join(__dirname, '..', '..', 'static');
const VNU = require.resolve('vnu-jar/build/dist/vnu.jar');

test('pages pass the Nu HTML checker', () => {
  const pages = fs.readdirSync(STATIC).filter((f) => f.endsWith('.html')).sort();
  let report;
  try {
    // The checker exits non-zero on errors and still writes its JSON report.
    execFileSync('java', ['-jar', VNU, '--errors-only', '--format', 'json', '--stdout',
      ...pages.map((p) => path.join(STATIC, p))], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    report = { messages: [] };
  } catch (err) {
    if (err.code === 'ENOENT') throw new Error('java not found: install a Java runtime (Debian default-jre-headless)');
    report = JSON.parse(err.stdout);
  }
  const errors = report.messages.map((m) =>
    `${path.basename(new URL(m.url).pathname)}:${m.lastLine}: ${m.message}`);
  assert.deepEqual(errors, []);
});
