// The site's own fonts: the committed subsets are what fonts.js makes of the pages,
// they hold every character of the pages that their family has, the stylesheet
// declares them as they are, and in chromium every page renders its text in them
// without one request leaving the site. Over the wire they are plain members.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { useSite } = require('./harness.js');
const { PAGES } = require('../frame.js');
const { FONTS, STATIC, siteCharacters, sourcePath, buildFont } = require('../fonts.js');

const site = useSite();

const committed = (font) => fs.readFileSync(path.join(STATIC, font.member));

// The code points a font maps and its weight axis, read by harfbuzz.
async function readFont(bytes) {
  const hb = await import('harfbuzzjs');
  const { default: fontverter } = await import('fontverter');
  const face = new hb.Face(new hb.Blob(await fontverter.convert(bytes, 'sfnt')), 0);
  // The family as the file names itself (name 16, else 1): what chromium reports it by.
  const names = [16, 1].map((id) => face.getName(id, 'en')).filter(Boolean);
  return { unicodes: new Set(face.collectUnicodes()), axes: face.getAxisInfos(), names };
}

const show = (codes) => [...codes].map((c) => `${String.fromCodePoint(c)} U+${c.toString(16).toUpperCase().padStart(4, '0')}`);

test('regenerating each font reproduces the committed file (npm run build after editing a page)', async (t) => {
  for (const font of FONTS) {
    await t.test(font.member, async () => {
      assert.ok((await buildFont(font)).equals(committed(font)),
        `static/${font.member} is stale: run npm run build in site/ and commit it with the page`);
    });
  }
});

test('each font holds every page character its family has, and nothing else', async (t) => {
  const chars = new Set([...siteCharacters()].map((c) => c.codePointAt(0)));
  // The place names and the finder's texts that the hosted page's script writes.
  for (const word of ['Zürich', 'ZÜRICH', 'São Paulo', 'Montréal', 'Locating you…', 'Location unavailable', 'Buy now →', '—']) {
    for (const c of word) assert.ok(chars.has(c.codePointAt(0)), `the pages' characters lack ${c} of "${word}"`);
  }
  for (const font of FONTS) {
    await t.test(font.member, async () => {
      const served = (await readFont(committed(font))).unicodes;
      // Every file of the family (its whole font, or each slice of it): a page character
      // that any of them has must be in the served file, else it would show in a fallback face.
      const dir = path.dirname(sourcePath(font));
      const family = new Set();
      for (const file of fs.readdirSync(dir).filter((f) => font.familyFiles.test(f))) {
        for (const c of (await readFont(fs.readFileSync(path.join(dir, file)))).unicodes) family.add(c);
      }
      const lost = [...chars].filter((c) => family.has(c) && !served.has(c));
      const extra = [...served].filter((c) => !chars.has(c));
      assert.deepEqual(show(lost), [], 'page characters the family has but the file lacks');
      assert.deepEqual(show(extra), [], 'characters no page shows');
      for (const c of 'üãéá…—’“”') assert.ok(served.has(c.codePointAt(0)), c);
      if (font.family === 'Inter') for (const c of '→←↗✓') assert.ok(served.has(c.codePointAt(0)), c);
    });
  }
});

test('the stylesheet declares each font as the file is: family, weights, swap, the site\'s own address', async () => {
  const css = fs.readFileSync(path.join(STATIC, 'tailwind.min.css'), 'utf8');
  const faces = [...css.matchAll(/@font-face\{([^}]*)\}/g)].map((m) => m[1]);
  const expected = [];
  for (const font of FONTS) {
    const { wght } = (await readFont(committed(font))).axes;
    assert.deepEqual([wght.min, wght.max], font.weights, `${font.member} weight axis`);
    expected.push(`font-family:${font.family};font-style:normal;font-weight:${wght.min} ${wght.max};font-display:swap;src:url(/${font.member}) format("woff2")`);
  }
  assert.deepEqual(faces, expected);
});

test('the fonts\' licences stand beside their sources, as their packages ship them', () => {
  for (const font of FONTS) {
    const licence = fs.readFileSync(path.join(__dirname, '..', font.licence), 'utf8');
    assert.equal(licence, fs.readFileSync(sourcePath(font, font.packageLicence), 'utf8'), font.licence);
    assert.match(licence, /SIL OPEN FONT LICENSE Version 1\.1/);
  }
  const readme = fs.readFileSync(path.join(__dirname, '..', '..', 'README.md'), 'utf8');
  const credits = readme.slice(readme.indexOf('## Credits'));
  for (const font of FONTS) assert.ok(credits.includes(font.family) && credits.includes(font.licence), `README credits ${font.family}`);
});

// Every element with text of its own, as chromium draws it: the faces it used for the
// glyphs of its text and its descendants' (CSS.getPlatformFontsForNode), against the
// families their styles ask for. Every glyph is drawn in one of the site's two files, in
// a family the element asks for: no character falls back to a face of the system.
async function renderedFaces(tab, served) {
  const cdp = await tab.context().newCDPSession(tab);
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  const marked = await tab.evaluate(() => {
    const first = (el) => getComputedStyle(el).fontFamily.split(',')[0].replace(/"/g, '').trim();
    const out = [];
    let i = 0;
    for (const el of document.body.querySelectorAll('*')) {
      const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
      if (!own || !el.getClientRects().length || getComputedStyle(el).visibility === 'hidden') continue;
      el.setAttribute('data-face-probe', String(i));
      const families = new Set([first(el), ...[...el.querySelectorAll('*')].map(first)]);
      out.push({ i: i++, text: el.textContent.replace(/\s+/g, ''), families: [...families] });
    }
    return out;
  });
  const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
  // All asked at once: the answers come back in one stream instead of one round trip each.
  const drawn = await Promise.all(marked.map(async ({ i }) => {
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: `[data-face-probe="${i}"]` });
    return (await cdp.send('CSS.getPlatformFontsForNode', { nodeId })).fonts;
  }));
  const wrong = [];
  for (const [n, { text, families }] of marked.entries()) {
    const fonts = drawn[n];
    const unknown = families.filter((f) => !(f in served));
    const asked = families.flatMap((f) => served[f]?.names || []);
    if (unknown.length || !fonts.length || fonts.some((f) => !f.isCustomFont || !asked.includes(f.familyName))) {
      wrong.push(`${families.join('+')}: "${text.slice(0, 40)}" drawn in ${fonts.map((f) => `${f.familyName}${f.isCustomFont ? '' : ' (system)'} x${f.glyphCount}`).join(', ')}`);
    }
  }
  await cdp.detach();
  return { count: marked.length, wrong };
}

test('every page renders its text in Inter and its code in JetBrains Mono, loaded from the site alone', async (t) => {
  const served = {};
  for (const font of FONTS) served[font.family] = await readFont(committed(font));
  for (const page of Object.keys(PAGES)) {
    for (const width of [375, 1280]) {
      await t.test(`${page} at ${width}px`, async () => {
        const before = site.blocked.length;
        const tab = await site.open(`/${page}`, { width });
        await tab.evaluate(() => document.fonts.ready);
        // The finder has written its texts where the page has one.
        await tab.waitForTimeout(page === 'hosted.html' ? 300 : 0);
        // The narrow-screen menu open, so that its entries are drawn and checked too.
        if (await tab.isVisible('#mobile-menu-btn')) await tab.click('#mobile-menu-btn');
        const faces = await tab.evaluate(() => [...document.fonts].map((f) => `${f.family} ${f.weight} ${f.status}`));
        assert.deepEqual(faces, ['Inter 400 800 loaded', 'JetBrains Mono 400 600 loaded']);
        const { count, wrong } = await renderedFaces(tab, served);
        assert.ok(count > 10, `${count} text elements`);
        assert.deepEqual(wrong, []);
        assert.deepEqual(site.blocked.slice(before), [], 'requests that left the site');
      });
    }
  }
});

// A preload that the first view does not use is wasted; a font the first view uses
// but does not preload waits for the stylesheet. Each is fetched once: a preload
// without crossorigin would be fetched a second time by the stylesheet's rule.
test('each page preloads exactly the fonts of its first view, and fetches each once', async (t) => {
  for (const page of Object.keys(PAGES)) {
    await t.test(page, async () => {
      for (const width of [375, 1280]) {
        const tab = await site.open(`/${page}`, { width });
        await tab.evaluate(() => document.fonts.ready);
        // Every fetch the page made, preload or not, is in its resource timing.
        const fetched = await tab.evaluate(() => performance.getEntriesByType('resource')
          .map((e) => new URL(e.name).pathname).filter((p) => p.endsWith('.woff2')));
        const seen = await tab.evaluate(() => {
          const families = new Set();
          for (const el of document.body.querySelectorAll('*')) {
            const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
            const box = el.getBoundingClientRect();
            if (!own || !box.width || box.bottom <= 0 || box.top >= innerHeight) continue;
            families.add(getComputedStyle(el).fontFamily.split(',')[0].replace(/"/g, '').trim());
          }
          const preloads = [...document.querySelectorAll('link[rel="preload"]')].map((l) => ({
            href: l.getAttribute('href'), as: l.getAttribute('as'), type: l.type, crossOrigin: l.crossOrigin,
          }));
          return { families: [...families].sort(), preloads };
        });
        const expected = FONTS.filter((f) => seen.families.includes(f.family))
          .map((f) => ({ href: `/${f.member}`, as: 'font', type: 'font/woff2', crossOrigin: 'anonymous' }));
        assert.deepEqual(seen.preloads, expected, `${width}px`);
        assert.deepEqual(fetched.sort(), expected.map((p) => p.href).sort(), `${width}px: each font fetched once`);
      }
    });
  }
});

// One raw exchange: the request as given, the answer as sent until the server has
// sent it all (Content-Length known) or closed.
function exchange(request) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(site.port ?? new URL(site.url).port, '127.0.0.1');
    const chunks = [];
    socket.on('error', reject);
    socket.on('data', (c) => {
      chunks.push(c);
      const all = Buffer.concat(chunks);
      const end = all.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = all.subarray(0, end).toString('latin1');
      const length = /\r\ncontent-length: (\d+)/i.exec(head);
      const bodyLength = /^HEAD /.test(request) ? 0 : Number(length?.[1] ?? Infinity);
      if (all.length - end - 4 >= bodyLength) {
        socket.destroy();
        resolve({ head, body: all.subarray(end + 4) });
      }
    });
    socket.on('end', () => resolve({ head: '', body: Buffer.concat(chunks) }));
    socket.write(request);
  });
}

function field(head, name) {
  return new RegExp(`\\r\\n${name}: ([^\\r]*)`, 'i').exec(head)?.[1];
}

test('wire: each font whole, as ranges and with HEAD, as font/woff2', async (t) => {
  for (const font of FONTS) {
    const bytes = committed(font);
    const size = bytes.length;
    const ask = (method, extra = '') => exchange(`${method} /${font.member} HTTP/1.1\r\nHost: t\r\n${extra}\r\n`);
    const cases = [
      ['GET - the whole file', 'GET', '', 200, bytes, `${size}`],
      ['HEAD - the head of GET, no body', 'HEAD', '', 200, Buffer.alloc(0), `${size}`],
      ['first 100 bytes', 'GET', 'Range: bytes=0-99\r\n', 206, bytes.subarray(0, 100), '100', `bytes 0-99/${size}`],
      ['last 10 bytes', 'GET', 'Range: bytes=-10\r\n', 206, bytes.subarray(size - 10), '10', `bytes ${size - 10}-${size - 1}/${size}`],
      ['open end', 'GET', `Range: bytes=${size - 5}-\r\n`, 206, bytes.subarray(size - 5), '5', `bytes ${size - 5}-${size - 1}/${size}`],
      ['HEAD with a range', 'HEAD', 'Range: bytes=0-99\r\n', 206, Buffer.alloc(0), '100', `bytes 0-99/${size}`],
      ['If-Range drops the range', 'GET', 'Range: bytes=0-99\r\nIf-Range: "x"\r\n', 200, bytes, `${size}`],
    ];
    for (const [name, method, extra, status, body, length, range] of cases) {
      await t.test(`${font.member} - ${name}`, async () => {
        const res = await ask(method, extra);
        assert.match(res.head, new RegExp(`^HTTP/1\\.1 ${status} `));
        assert.equal(field(res.head, 'Content-Type'), 'font/woff2');
        assert.equal(field(res.head, 'Content-Length'), length);
        assert.equal(field(res.head, 'Accept-Ranges'), 'bytes');
        assert.equal(field(res.head, 'Content-Range'), range);
        assert.ok(res.body.equals(body), `${res.body.length} body bytes`);
      });
    }
    await t.test(`${font.member} - two ranges: multipart, each part font/woff2`, async () => {
      const res = await ask('GET', 'Range: bytes=0-9,20-29\r\n');
      assert.match(res.head, /^HTTP\/1\.1 206 /);
      const boundary = /^multipart\/byteranges; boundary=([0-9a-f]{60})$/.exec(field(res.head, 'Content-Type'))?.[1];
      assert.ok(boundary, field(res.head, 'Content-Type'));
      const expected = Buffer.concat([
        Buffer.from(`--${boundary}\r\nContent-Range: bytes 0-9/${size}\r\nContent-Type: font/woff2\r\n\r\n`), bytes.subarray(0, 10),
        Buffer.from(`\r\n--${boundary}\r\nContent-Range: bytes 20-29/${size}\r\nContent-Type: font/woff2\r\n\r\n`), bytes.subarray(20, 30),
        Buffer.from(`\r\n--${boundary}--\r\n`),
      ]);
      assert.ok(res.body.equals(expected), res.body.toString('latin1'));
      assert.equal(field(res.head, 'Content-Length'), String(expected.length));
    });
  }
});

// Peers that leave: one reads the head of a font and closes, one resets mid-body, one
// asks for both fonts in one write and leaves before reading. The server serves the
// next visitor whole each time.
test('wire: clients that leave mid-font do not disturb the next', async (t) => {
  const font = FONTS[0];
  const bytes = committed(font);
  const port = Number(new URL(site.url).port);
  const leave = {
    'closes after the head': (s) => s.end(),
    'resets mid-body': (s) => s.resetAndDestroy(),
    'pipelines both fonts and leaves unread': null,
  };
  for (const [name, how] of Object.entries(leave)) {
    await t.test(name, async () => {
      await new Promise((resolve, reject) => {
        const s = net.connect(port, '127.0.0.1');
        s.on('error', () => resolve());
        s.on('close', resolve);
        if (!how) {
          s.write(FONTS.map((f) => `GET /${f.member} HTTP/1.1\r\nHost: t\r\n\r\n`).join(''), () => s.destroy());
          return;
        }
        s.once('data', () => how(s));
        s.write(`GET /${font.member} HTTP/1.1\r\nHost: t\r\n\r\n`);
        setTimeout(() => reject(new Error('no answer')), 5000).unref();
      });
      const res = await exchange(`GET /${font.member} HTTP/1.1\r\nHost: t\r\n\r\n`);
      assert.match(res.head, /^HTTP\/1\.1 200 /);
      assert.ok(res.body.equals(bytes));
    });
  }
});
