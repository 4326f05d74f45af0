#!/usr/bin/env node
// Checks that what the README (and docs/) show of the files of deploy/ is what those files
// hold, so the text never drifts from what the tests run. An excerpt is a marker line and
// the fenced block under it; a line "..." in the block stands for lines left out:
//
//   <!-- from deploy/Caddyfile, checked by site/tests/deploy/readme.test.js -->
//   ```caddy
//   ...lines of the file, verbatim and in order...
//   ...
//   ...more lines, further down...
//   ```
//
// Each run of lines between "..." must stand in the file as it is (the same consecutive
// lines, indentation and all), and the runs in the file's order.
//
//   node deploy/readme-excerpts.js    exit 1 and name each excerpt that differs
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const REPO = path.join(__dirname, '..');
const README = path.join(REPO, 'README.md');
const DOCS = path.join(REPO, 'docs');
const EXCERPT = /^<!-- from deploy\/([^\s,]+)[^\n]*-->\n```[^\n]*\n([\s\S]*?)^```$/gm;

// The texts checked: the README and every page of docs/.
function texts() {
  const files = [README];
  if (fs.existsSync(DOCS)) {
    for (const name of fs.readdirSync(DOCS).sort()) if (name.endsWith('.md')) files.push(path.join(DOCS, name));
  }
  return files.map((file) => ({ file, text: fs.readFileSync(file, 'utf8') }));
}

function excerpts(text) {
  return [...text.matchAll(EXCERPT)].map((m) => ({ name: m[1], block: m[2] }));
}

// The first run that does not stand in `file` after the run before it, or null.
function mismatch(fileText, block) {
  const lines = fileText.split('\n');
  const runs = [[]];
  for (const line of block.replace(/\n$/, '').split('\n')) {
    if (line.trim() === '...') runs.push([]);
    else runs.at(-1).push(line);
  }
  let from = 0;
  for (const run of runs) {
    if (run.length === 0) continue;
    let at = -1;
    for (let i = from; i + run.length <= lines.length && at < 0; i += 1) {
      if (run.every((line, k) => lines[i + k] === line)) at = i;
    }
    if (at < 0) return run.join('\n');
    from = at + run.length;
  }
  return null;
}

// Every excerpt that differs from its file: { file, name, lines }.
function differences() {
  const found = [];
  for (const { file, text } of texts()) {
    for (const { name, block } of excerpts(text)) {
      const source = path.join(__dirname, name);
      const lines = fs.existsSync(source) ? mismatch(fs.readFileSync(source, 'utf8'), block) : `(no deploy/${name})`;
      if (lines !== null) found.push({ file: path.relative(REPO, file), name, lines });
    }
  }
  return found;
}

if (require.main === module) {
  const found = differences();
  for (const d of found) console.error(`${d.file}: its excerpt of deploy/${d.name} differs from the file at:\n${d.lines}\n`);
  process.exit(found.length ? 1 : 0);
}

module.exports = { README, excerpts, mismatch, differences };
