'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

test('favicon: navy rounded square, the letter c and a clipped 10 in accent monospace', () => {
  const svg = fs.readFileSync(path.join(__dirname, '..', '..', 'static', 'favicon.svg'), 'utf8');
  const text = (x, extra, content) =>
    `<text x="${x}" y=".9em" font-size="72" font-family="monospace" font-weight="bold" fill="#22C55E"${extra}>${content}</text>`;
  assert.equal(svg, [
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100">',
    '  <rect width="100" height="100" rx="20" fill="#0A1628"/>',
    `  ${text(14, '', 'c')}`,
    `  ${text(44, ' opacity="0.7"', '10')}`,
    '</svg>',
    '',
  ].join('\n'));
  assert.equal(Buffer.byteLength(svg), 355);
});
