// static/tailwind.min.css: Tailwind's minified output for the class names of every
// page with the site theme, kept in step with the pages.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { STYLESHEET, buildStylesheet } = require('../build.js');

const committed = fs.readFileSync(STYLESHEET, 'utf8');

test('regenerating the stylesheet reproduces the committed file (npm run build after editing a compiled-stylesheet page)', () => {
  assert.ok(buildStylesheet() === committed,
    'static/tailwind.min.css is stale: run npm run build in site/ and commit it with the page');
});

test('layout: custom properties, banner, preflight with the theme stacks, then utilities and sm/md/lg', () => {
  assert.equal(committed.split('\n').filter(Boolean).length, 1, 'one line');
  assert.match(committed, /^\*,:after,:before\{--tw-[^}]*\}::backdrop\{--tw-[^}]*\}\/\*! tailwindcss v3\.4\.17 \| MIT License \| https:\/\/tailwindcss\.com\*\//);
  assert.match(committed, /:host,html\{[^}]*font-family:Inter,system-ui,sans-serif;/);
  assert.match(committed, /code,kbd,pre,samp\{font-family:JetBrains Mono,monospace;/);
  // One block per breakpoint in use, narrowest first, all after the plain utilities.
  const media = [...committed.matchAll(/@media \(min-width:(\d+)px\)/g)].map((m) => Number(m[1]));
  assert.deepEqual(media, [640, 768, 1024].filter((w) => media.includes(w)));
  if (media.length) assert.match(committed.slice(committed.indexOf('@media')), /^(@media \(min-width:\d+px\)\{(\.[^{}]+\{[^{}]*\})+\})+\s*$/);
});

test('theme colours: rgb triples with an opacity variable, rgba with an opacity suffix', () => {
  const css = buildStylesheet([path.join(__dirname, 'fixtures', 'theme-classes.html')]);
  const rules = [
    '.bg-navy{--tw-bg-opacity:1;background-color:rgb(10 22 40/var(--tw-bg-opacity,1))}',
    '.bg-navy-light{--tw-bg-opacity:1;background-color:rgb(17 31 56/var(--tw-bg-opacity,1))}',
    '.text-accent{--tw-text-opacity:1;color:rgb(34 197 94/var(--tw-text-opacity,1))}',
    '.hover\\:bg-accent-hover:hover{--tw-bg-opacity:1;background-color:rgb(22 163 74/var(--tw-bg-opacity,1))}',
    '.border-danger{--tw-border-opacity:1;border-color:rgb(239 68 68/var(--tw-border-opacity,1))}',
    '.bg-navy\\/80{background-color:rgba(10,22,40,.8)}',
    '.border-accent\\/30{border-color:rgba(34,197,94,.3)}',
    '.bg-danger\\/10{background-color:rgba(239,68,68,.1)}',
    '.font-mono{font-family:JetBrains Mono,monospace}',
  ];
  for (const rule of rules) assert.ok(css.includes(rule), rule);
});
