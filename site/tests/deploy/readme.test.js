// The README and docs/ show the deploy/ files the other tests run, not an older copy.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { DEPLOY } = require('./front.js');
const { README, excerpts, mismatch, differences } = require('../../../deploy/readme-excerpts.js');

test('the README shows lines of every deploy/ configuration', () => {
  const configurations = fs.readdirSync(DEPLOY).filter((name) => !/\.(sh|js)$/.test(name)).sort();
  const shown = new Set(excerpts(fs.readFileSync(README, 'utf8')).map((e) => e.name));
  assert.deepEqual([...shown].sort(), configurations);
});

test('every excerpt stands in its file as shown (node deploy/readme-excerpts.js)', () => {
  assert.deepEqual(differences(), []);
});

test('an excerpt is checked line by line, in order, with "..." for lines left out', () => {
  const file = 'a\nb\nc\nd\ne\n';
  for (const [block, fits] of [
    ['a\nb\n', true],
    ['b\nc\n...\ne\n', true],
    ['...\nd\n', true],
    ['a\nc\n', false],              // not consecutive without "..."
    ['d\n...\nb\n', false],         // out of order
    ['  b\n', false],               // indentation counts
    ['b\nx\n', false],
  ]) {
    assert.equal(mismatch(file, block) === null, fits, JSON.stringify(block));
  }
});
