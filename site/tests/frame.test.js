// Every page carries its frame forms verbatim and loads nothing from an outside host.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const frame = require('../frame.js');

const STATIC = path.join(__dirname, '..', '..', 'static');

function readPage(page) {
  return fs.readFileSync(path.join(STATIC, page), 'utf8');
}

test('frame forms agree with each other where the design says they do', () => {
  const body = (name) => frame.normalise(frame.readForm(name));
  // The hosted bar differs from the landing bar only in the hosting button's target.
  assert.equal(body('nav-hosted'), body('nav-landing').replace(
    '<a href="/pricing.html" class="bg-accent hover:bg-accent-hover text-black font-medium px-4 py-1.5',
    '<a href="/hosted" class="bg-accent hover:bg-accent-hover text-black font-medium px-4 py-1.5'));
  assert.equal(body('nav-legal'), body('nav-small-logo').replace('max-w-7xl', 'max-w-6xl'));
  assert.equal(body('footer-legal'), body('footer-small-logo').replaceAll('max-w-7xl', 'max-w-6xl'));
  for (const name of ['nav-landing', 'nav-hosted', 'nav-small-logo', 'nav-install', 'nav-legal']) {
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

// A script from another host runs with the page's rights; the theme lives in the
// compiled stylesheet, so no page needs one.
test('pages load scripts only inline, and the stylesheet and fonts only from the site', async (t) => {
  for (const page of Object.keys(frame.PAGES)) {
    await t.test(page, () => {
      const html = readPage(page);
      assert.deepEqual([...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]).filter((tag) => tag !== '<script>'), []);
      assert.doesNotMatch(html, /tailwind\.config|cdn\.tailwindcss/);
      const sheets = [...html.matchAll(/<link\b[^>]*rel="stylesheet"[^>]*>/g)].map((m) => /href="([^"]*)"/.exec(m[0])[1]);
      assert.deepEqual(sheets, ['/tailwind.min.css']);
      // Nothing in the head names another host: no font service, no preconnect.
      const head = html.slice(0, html.indexOf('</head>'));
      assert.deepEqual([...head.matchAll(/\b(?:href|src)="([^"]*)"/g)].map((m) => m[1]).filter((a) => !/^(\/(?!\/)|data:)/.test(a)), []);
      assert.doesNotMatch(head, /preconnect|dns-prefetch/);
    });
  }
});
