// The two type families, served by the site itself so that no font host learns of a
// visit. Each is cut from its npm package's variable font down to the characters the
// seven pages can show, with the weight axis narrowed to the weights the pages use,
// and written as WOFF2 into static/ (build.js). The licences of both families stand
// beside this file in fonts/.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const subsetFont = require('subset-font');
const { PAGES } = require('./frame.js');

const STATIC = path.join(__dirname, '..', 'static');

// Inter comes whole from its makers' package, since the slices of the usual web package
// leave out the arrows and the check mark that the pages' links and answers show; its
// optical size is pinned at 14, the text size, which the slices were cut at too, and it
// keeps the layout features those slices had (the whole font's character variants and
// stylistic sets would double the file for nothing the pages ask for).
// JetBrains Mono's "latin" slice holds every glyph of the family that the pages use; the
// other slices (latin-ext, cyrillic, greek, vietnamese) add none of them. `family`
// names the files that together hold every glyph of the family, against which the site
// tests check the page text. `weights` is the range the stylesheet declares: Inter 400
// to 800; JetBrains Mono 400 to 600, so the bold logo takes 600.
const FONTS = [
  {
    member: 'inter.woff2',
    family: 'Inter',
    package: 'inter-ui',
    source: 'variable/InterVariable.woff2',
    familyFiles: /^InterVariable\.woff2$/,
    weights: [400, 800],
    pinned: { opsz: 14 },
    features: ['calt', 'dnom', 'frac', 'locl', 'numr', 'pnum', 'tnum', 'kern'],
    licence: 'fonts/OFL-inter.txt',
    packageLicence: 'LICENSE.txt',
  },
  {
    member: 'jetbrains-mono.woff2',
    family: 'JetBrains Mono',
    package: '@fontsource-variable/jetbrains-mono',
    source: 'files/jetbrains-mono-latin-wght-normal.woff2',
    familyFiles: /-wght-normal\.woff2$/,
    weights: [400, 600],
    pinned: {},
    licence: 'fonts/OFL-jetbrains-mono.txt',
    packageLicence: 'LICENSE',
  },
];

const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0', larr: '\u2190', rarr: '\u2192' };

// Every character a page can put on screen: its markup and text with character
// references resolved, and the string literals of its scripts (region names, the
// finder's subtitles) with their \u escapes resolved. Markup adds only ASCII, which
// the code cards show anyway. A named reference outside the small table above stops
// the build rather than leave its character out.
function pageCharacters(html) {
  const text = html
    .replace(/&#x([0-9a-f]+);/gi, (_, hex) => String.fromCodePoint(parseInt(hex, 16)))
    .replace(/&#(\d+);/g, (_, dec) => String.fromCodePoint(Number(dec)))
    .replace(/&([a-z]+);/gi, (ref, name) => {
      if (!(name in ENTITIES)) throw new Error(`unknown character reference ${ref}: add it to fonts.js`);
      return ENTITIES[name];
    })
    .replace(/\\u\{([0-9a-f]+)\}|\\u([0-9a-f]{4})/gi, (_, long, short) => String.fromCodePoint(parseInt(long || short, 16)));
  return [...text].filter((c) => c >= ' ' && !(c >= '\u007f' && c < '\u00a0'));
}

// The characters of all pages, once each, in code point order: the subset's input,
// so that the same pages always give the same bytes. Both cases of each letter, since
// kickers and badges are set in capitals by their style ("Zürich" shows "ZÜRICH").
function siteCharacters() {
  const all = new Set();
  for (const page of Object.keys(PAGES)) {
    for (const c of pageCharacters(fs.readFileSync(path.join(STATIC, page), 'utf8'))) {
      for (const form of [c, ...c.toUpperCase(), ...c.toLowerCase()]) all.add(form);
    }
  }
  return [...all].sort((a, b) => a.codePointAt(0) - b.codePointAt(0)).join('');
}

function sourcePath(font, file = font.source) {
  return path.join(path.dirname(require.resolve(`${font.package}/package.json`)), file);
}

// Name records kept: the usual family and style names (0 to 6) and the licence with
// its address (13, 14), so the served file still says what it is and under which terms.
const NAME_IDS = [0, 1, 2, 3, 4, 5, 6, 13, 14];

async function buildFont(font, characters = siteCharacters()) {
  const [min, max] = font.weights;
  return subsetFont(fs.readFileSync(sourcePath(font)), characters, {
    targetFormat: 'woff2',
    variationAxes: { ...font.pinned, wght: { min, max, default: min } },
    ...(font.features ? { keepFeatures: font.features } : {}),
    preserveNameIds: NAME_IDS,
  });
}

module.exports = { FONTS, STATIC, pageCharacters, siteCharacters, sourcePath, buildFont };
