// npm run build: regenerates the two generated members of static/,
// tailwind.min.css (from the class names of the seven pages) and worldmap.svg.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { worldMapSvg } = require('./worldmap.js');

const STATIC = path.join(__dirname, '..', 'static');
const STYLESHEET = path.join(STATIC, 'tailwind.min.css');
const WORLDMAP = path.join(STATIC, 'worldmap.svg');

// Tailwind's own CLI with --minify, so the file is exactly the framework's output.
// `content` (files or globs) replaces the pages, for checking the theme on a fixture.
function buildStylesheet(content) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cellar-css-'));
  const out = path.join(dir, 'tailwind.min.css');
  try {
    execFileSync(process.execPath, [
      require.resolve('tailwindcss/lib/cli.js'),
      '-c', path.join(__dirname, 'tailwind.config.js'),
      '-i', path.join(__dirname, 'tailwind.css'),
      '-o', out, '--minify',
      ...(content ? ['--content', content.join(',')] : []),
    ], { stdio: ['ignore', 'ignore', 'pipe'] });
    return fs.readFileSync(out, 'utf8');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function buildWorldMap() {
  return worldMapSvg(require('world-atlas/countries-110m.json'));
}

if (require.main === module) {
  fs.writeFileSync(STYLESHEET, buildStylesheet());
  fs.writeFileSync(WORLDMAP, buildWorldMap());
  for (const file of [STYLESHEET, WORLDMAP]) {
    console.log(`${path.relative(process.cwd(), file)}: ${fs.statSync(file).size} bytes`);
  }
}

module.exports = { STYLESHEET, WORLDMAP, buildStylesheet, buildWorldMap };
