// Which page frame forms (files in frame/) each page carries, and how a page is
// checked against them: every form, with its placeholders filled in, must occur
// in the page verbatim once white space is normalised.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const FRAME_DIR = path.join(__dirname, 'frame');

// pages.json is the one table of the served set: each page's title, description and
// frame forms, and the other members beside them. The stylesheet compile, the
// configure step's member check and the tests all read it.
const TABLE = require('./pages.json');
const PAGES = TABLE.pages;
const MEMBERS = [...Object.keys(PAGES), ...TABLE.assets].sort();

function readForm(name) {
  return fs.readFileSync(path.join(FRAME_DIR, `${name}.html`), 'utf8');
}

function escapeAttr(text) {
  return text.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
}

// Indentation and line breaks are the page's business; everything else is not.
function normalise(html) {
  return html.replace(/\s+/g, ' ').replace(/> </g, '><').trim();
}

// [[form name, expected text], ...] for one page, placeholders filled in.
function expectedForms(page) {
  const p = PAGES[page];
  const head = readForm(p.head)
    .replace('{{title}}', escapeAttr(p.title))
    .replace('{{description}}', escapeAttr(p.description || ''))
    .replace('{{style}}', readForm(p.style).trim());
  // The skip link stands first in the body, right before the bar.
  const bar = readForm('skip-link') + readForm(p.nav);
  const forms = [[`${p.head} + ${p.style}`, head], [`skip-link + ${p.nav}`, bar], [p.footer, readForm(p.footer)]];
  if (p.menu) forms.push(['menu-toggle', readForm('menu-toggle')]);
  return forms;
}

module.exports = { FRAME_DIR, PAGES, MEMBERS, readForm, normalise, expectedForms };
