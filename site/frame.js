// Which page frame forms (files in frame/) each page carries, and how a page is
// checked against them: every form, with its placeholders filled in, must occur
// in the page verbatim once white space is normalised.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const FRAME_DIR = path.join(__dirname, 'frame');

const PAGES = {
  'index.html': {
    head: 'head-landing', style: 'style-landing', nav: 'nav-landing', footer: 'footer-landing', toggle: true,
    title: 'cellar6310 — AI-native password manager with field-level encryption',
    description: 'Field-level two-tier encryption for password managers that live alongside AI assistants. Your AI gets what it needs. Your secrets stay yours.',
  },
  'hosted.html': {
    head: 'head-compiled', style: 'style-hosted', nav: 'nav-hosted', footer: 'footer-hosted', toggle: true,
    title: 'cellar6310 — Hosted',
  },
  'sources.html': {
    head: 'head-compiled', style: 'style-sources', nav: 'nav-sources', footer: 'footer-sources', toggle: false,
    title: 'cellar6310 — Sources',
  },
  'install.html': {
    head: 'head-runtime', style: 'style-gradient', nav: 'nav-install', footer: 'footer-runtime', toggle: true,
    title: 'Install — Cellar6310',
    description: 'Self-host Cellar6310 in 30 seconds. One binary, no dependencies.',
  },
  'pricing.html': {
    head: 'head-runtime', style: 'style-gradient', nav: 'nav-runtime', footer: 'footer-runtime', toggle: true,
    title: 'Pricing — Cellar6310',
    description: 'Free self-hosted or $12/year hosted. No tiers, no per-seat, no contact sales.',
  },
  'privacy.html': {
    head: 'head-runtime', style: 'style-plain', nav: 'nav-legal', footer: 'footer-legal', toggle: true,
    title: 'Privacy Policy — Cellar6310',
    description: 'Cellar6310 privacy policy. No analytics, no tracking, no data sales.',
  },
  'terms.html': {
    head: 'head-runtime', style: 'style-plain', nav: 'nav-legal', footer: 'footer-legal', toggle: true,
    title: 'Terms of Service — Cellar6310',
    description: 'Cellar6310 terms of service for the hosted service.',
  },
};

const COMPILED_PAGES = ['index.html', 'hosted.html', 'sources.html'];
const RUNTIME_PAGES = ['install.html', 'pricing.html', 'privacy.html', 'terms.html'];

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
  const forms = [[`${p.head} + ${p.style}`, head], [p.nav, readForm(p.nav)], [p.footer, readForm(p.footer)]];
  if (p.toggle) forms.push(['menu-toggle', readForm('menu-toggle')]);
  return forms;
}

module.exports = { FRAME_DIR, PAGES, COMPILED_PAGES, RUNTIME_PAGES, readForm, normalise, expectedForms };
