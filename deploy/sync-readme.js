#!/usr/bin/env node
// Copies the files of deploy/ into the README where it quotes them, so the README shows
// what the tests run. A quote is a marker line and the fenced block under it:
//
//   <!-- quoted from deploy/Caddyfile by node deploy/sync-readme.js -->
//   ```caddy
//   ...the file, verbatim...
//   ```
//
//   node deploy/sync-readme.js           rewrite the quotes in README.md
//   node deploy/sync-readme.js --check   exit 1 when a quote differs from its file
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const REPO = path.join(__dirname, '..');
const README = path.join(REPO, 'README.md');
const QUOTE = /^(<!-- quoted from deploy\/([^\s]+) [^\n]*-->\n```[^\n]*\n)[\s\S]*?^```$/gm;

function render(readme) {
  return readme.replace(QUOTE, (_, head, name) => {
    const text = fs.readFileSync(path.join(__dirname, name), 'utf8');
    return `${head}${text.endsWith('\n') ? text : `${text}\n`}\`\`\``;
  });
}

function quoted(readme) {
  return [...readme.matchAll(QUOTE)].map((m) => m[2]);
}

if (require.main === module) {
  const readme = fs.readFileSync(README, 'utf8');
  const fresh = render(readme);
  if (process.argv.includes('--check')) {
    if (fresh !== readme) {
      console.error('README.md quotes deploy/ files that have changed: run node deploy/sync-readme.js');
      process.exit(1);
    }
  } else if (fresh !== readme) {
    fs.writeFileSync(README, fresh);
  }
}

module.exports = { render, quoted, README };
