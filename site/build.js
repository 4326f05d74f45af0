// npm run build: regenerates the generated members of static/: tailwind.min.css
// (from the class names of the seven pages), worldmap.svg and the two subset fonts
// (from the characters of the seven pages, fonts.js).
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { worldMapSvg } = require('./worldmap.js');
const { FONTS, buildFont } = require('./fonts.js');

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

async function main() {
  fs.writeFileSync(STYLESHEET, buildStylesheet());
  fs.writeFileSync(WORLDMAP, buildWorldMap());
  const written = [STYLESHEET, WORLDMAP];
  for (const font of FONTS) {
    const file = path.join(STATIC, font.member);
    fs.writeFileSync(file, await buildFont(font));
    written.push(file);
  }
  for (const file of written) {
    console.log(`${path.relative(process.cwd(), file)}: ${fs.statSync(file).size} bytes`);
  }
}

if (require.main === module) {
  main().catch((err) => {
    console.error(err.message);
    process.exit(1);
  });
}

module.exports = { STYLESHEET, WORLDMAP, buildStylesheet, buildWorldMap };
