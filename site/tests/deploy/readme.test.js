// The README shows the deploy/ files the other tests run, not an older copy.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { DEPLOY } = require('./front.js');
const { render, quoted, README } = require('../../../deploy/sync-readme.js');

test('the README quotes every deploy/ configuration as it is (node deploy/sync-readme.js)', () => {
  const readme = fs.readFileSync(README, 'utf8');
  const configurations = fs.readdirSync(DEPLOY).filter((name) => !/\.(sh|js)$/.test(name)).sort();
  assert.deepEqual([...new Set(quoted(readme))].sort(), configurations);
  assert.ok(render(readme) === readme, 'a quote differs from its file: run node deploy/sync-readme.js');
});
