'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { W, H, project } = require('../projection.js');

test('map plane is 1000 by 460', () => {
  assert.equal(W, 1000);
  assert.equal(H, 460);
});

test('project: worked values', async (t) => {
  const cases = [
    // [name, lon, lat, x, y]
    ['Washington area', -77.5, 37.5, 284.7, 143.8],
    ['Zurich', 8.5, 47.4, 523.6, 117.6],
    ['x a hair below 160 rounds up to it', -122.4, 37.8, 160.0, 143.1],
    ['left edge on the equator', -180, 0, 0.0, 230.0],
    ['centre', 0, 0, 500.0, 230.0],
    ['right edge on the equator', 180, 0, 1000.0, 230.0],
    ['longitude is not wrapped east', 190, 0, 1027.8, 230.0],
    ['longitude is not wrapped west', -190, 0, -27.8, 230.0],
    ['80N meets the top edge', 0, 80, 500.0, 0.0],
    ['80S meets the bottom edge', 0, -80, 500.0, 460.0],
    ['clamp at 85N', 10, 85, 527.8, -27.0],
    ['beyond 85N gives 85N', 10, 89.9, 527.8, -27.0],
    ['pole north', 10, 90, 527.8, -27.0],
    ['clamp at 85S', 10, -85, 527.8, 487.0],
    ['pole south', 10, -90, 527.8, 487.0],
  ];
  for (const [name, lon, lat, x, y] of cases) {
    await t.test(`${name} - (${lon}, ${lat}) -> (${x}, ${y})`, () => {
      assert.deepEqual(project(lon, lat), [x, y]);
    });
  }
});

test('project: y depends on latitude alone', () => {
  for (const lon of [-180, -77.5, 0, 123.4, 180]) {
    assert.equal(project(lon, 49)[1], 113.1);
    assert.equal(project(lon, 22)[1], 181.0);
  }
});

test('project: an exact half rounds up, towards +infinity', async (t) => {
  // Longitudes whose x * 10 is exactly k + 0.5 in binary floating point.
  const cases = [
    ['positive half', -177.75, 6.3], // x 6.25
    ['positive half', -173.25, 18.8], // x 18.75
    ['negative half goes up, not away from zero', -199.458, -54.0], // x -54.05
    ['negative half goes up, not away from zero', -199.494, -54.1], // x -54.15
  ];
  for (const [name, lon, x] of cases) {
    await t.test(`${name} - lon ${lon} -> x ${x}`, () => assert.equal(project(lon, 0)[0], x));
  }
});

// The pages that place things on the map carry their own copy of project(); it
// must be this one, character for character but for white space. The hosted page
// always has one; the landing page only if it carries the location script.
const fs = require('node:fs');
const path = require('node:path');

function functionSource(text, name) {
  const start = text.indexOf(`function ${name}(`);
  if (start < 0) return null;
  let depth = 0;
  for (let i = text.indexOf('{', start); i < text.length; i++) {
    if (text[i] === '{') depth++;
    else if (text[i] === '}' && --depth === 0) return text.slice(start, i + 1);
  }
  return null;
}

const squash = (s) => s.replace(/\s+/g, ' ');

test('page copies of project equal this module\'s', async (t) => {
  const dir = path.join(__dirname, '..', '..', 'static');
  for (const page of fs.readdirSync(dir).filter((f) => f.endsWith('.html'))) {
    const html = fs.readFileSync(path.join(dir, page), 'utf8');
    const copy = functionSource(html, 'project');
    // The hosted page's finder must carry one; any other page that draws on the map too.
    if (page !== 'hosted.html' && !copy) continue;
    await t.test(page, () => {
      assert.ok(copy, 'the map script defines its copy of project (site/projection.js)');
      assert.equal(squash(copy), squash(project.toString()));
      assert.match(html, /\bconst W = 1000;/);
      assert.match(html, /\bconst H = 460;/);
    });
  }
});
