// Every page carries its frame forms verbatim, and every copy of the runtime
// theme equals theme.js.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const frame = require('../frame.js');
const theme = require('../theme.js');

const STATIC = path.join(__dirname, '..', '..', 'static');

function readPage(page) {
  return fs.readFileSync(path.join(STATIC, page), 'utf8');
}

// Runs the inline script that assigns tailwind.config and returns what it assigned.
function inlineConfig(html) {
  const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  const config = scripts.filter((s) => s.includes('tailwind.config'));
  assert.equal(config.length, 1, 'exactly one inline script assigns tailwind.config');
  const sandbox = { tailwind: {} };
  vm.runInNewContext(config[0], sandbox);
  // Compare as plain JSON: objects made in another context fail deepStrictEqual.
  return JSON.parse(JSON.stringify(sandbox.tailwind.config));
}

test('the runtime head form assigns exactly the site theme', () => {
  assert.deepEqual(inlineConfig(frame.readForm('head-runtime')), { theme: { extend: theme } });
});

test('frame forms agree with each other where the design says they do', () => {
  const body = (name) => frame.normalise(frame.readForm(name));
  // The hosted bar differs from the landing bar only in the hosting button's target.
  assert.equal(body('nav-hosted'), body('nav-landing').replace(
    '<a href="/pricing.html" class="bg-accent hover:bg-accent-hover text-black font-medium px-4 py-1.5',
    '<a href="/hosted" class="bg-accent hover:bg-accent-hover text-black font-medium px-4 py-1.5'));
  assert.equal(body('nav-legal'), body('nav-runtime').replace('max-w-7xl', 'max-w-6xl'));
  assert.equal(body('footer-legal'), body('footer-runtime').replaceAll('max-w-7xl', 'max-w-6xl'));
  for (const name of ['nav-landing', 'nav-hosted', 'nav-runtime', 'nav-install', 'nav-legal']) {
    assert.match(body(name), /<div id="mobile-menu" class="hidden md:hidden /, name);
  }
  assert.doesNotMatch(body('nav-sources'), /mobile-menu/);
});

test('pages carry their frame forms', async (t) => {
  for (const page of Object.keys(frame.PAGES)) {
    await t.test(page, () => {
      const html = frame.normalise(readPage(page));
      for (const [name, text] of frame.expectedForms(page)) {
        assert.ok(html.includes(frame.normalise(text)), `${page} does not carry ${name} verbatim (see site/frame/README.md)`);
      }
      if (!frame.PAGES[page].menu) assert.doesNotMatch(html, /mobile-menu/, `${page} has no menu`);
    });
  }
});

test('runtime pages assign the site theme', async (t) => {
  for (const page of frame.RUNTIME_PAGES) {
    await t.test(page, () => {
      assert.deepEqual(inlineConfig(readPage(page)), { theme: { extend: theme } });
    });
  }
});
