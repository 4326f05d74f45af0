// The site as a whole, through the real server: every link leads somewhere, every
// footer reaches both legal pages, and what several pages say about the hosted
// service (price, backups, retention, SLA, regions) is the same everywhere.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useSite } = require('./harness.js');
const { PAGES } = require('../frame.js');

const site = useSite();

const PAGE_PATHS = Object.keys(PAGES).map((p) => `/${p}`);

// Served by whatever stands in front of this server (see the README); here they
// answer 404. /signup may carry the chosen region.
const FRONT_PATHS = ['/hosted', '/install', '/sources', '/signup'];
function frontPath(url) {
  if (url.search === '' && FRONT_PATHS.includes(url.pathname)) return url.pathname;
  if (url.pathname === '/signup' && /^\?region=[a-z]+(-[a-z]+)*(-\d+)?$/.test(url.search)) return '/signup';
  return null;
}

// Every address a loaded page refers to: links, stylesheets, scripts, images.
function referencesOf(page) {
  return page.evaluate(() => {
    const refs = [];
    for (const el of document.querySelectorAll('a[href], link[href]')) refs.push(el.href);
    for (const el of document.querySelectorAll('[src]')) refs.push(el.src);
    for (const el of document.querySelectorAll('image, use')) {
      const href = el.getAttribute('href') || el.getAttribute('xlink:href');
      if (href) refs.push(new URL(href, document.baseURI).href);
    }
    return refs;
  });
}

test('every site link answers 200 after redirects; exactly the front-served paths answer 404', async () => {
  const origin = new URL(site.url).origin;
  const toVisit = ['/', ...PAGE_PATHS];
  const visited = new Set();
  const targets = new Map(); // site address without fragment -> a page that refers to it
  while (toVisit.length) {
    const path = toVisit.shift();
    if (visited.has(path)) continue;
    visited.add(path);
    const page = await site.open(path);
    for (const ref of await referencesOf(page)) {
      const url = new URL(ref);
      if (url.origin !== origin) continue;
      url.hash = '';
      const key = url.pathname + url.search;
      if (!targets.has(key)) targets.set(key, path);
      if (url.pathname.endsWith('.html') && url.search === '') toVisit.push(url.pathname);
    }
  }
  const front = new Set();
  const wrong = [];
  for (const [key, from] of targets) {
    const url = new URL(key, site.url);
    const res = await site.fetch(key);
    await res.arrayBuffer();
    const expected = frontPath(url) ? 404 : 200;
    if (frontPath(url)) front.add(frontPath(url));
    if (res.status !== expected) wrong.push(`${key} (on ${from}): ${res.status}, expected ${expected}`);
  }
  assert.deepEqual(wrong, []);
  assert.deepEqual([...front].sort(), [...FRONT_PATHS].sort(), 'each front-served path is linked somewhere');
});

test('every page has one footer, and it links to both legal pages', async (t) => {
  for (const path of PAGE_PATHS) {
    await t.test(path, async () => {
      const page = await site.open(path);
      const footers = await page.evaluate(() => [...document.querySelectorAll('footer')].map((f) =>
        [...f.querySelectorAll('a')].map((a) => [a.textContent.trim(), a.getAttribute('href')])));
      assert.equal(footers.length, 1);
      assert.ok(footers[0].some(([label, href]) => label === 'Privacy' && href === '/privacy.html'), 'Privacy');
      assert.ok(footers[0].some(([label, href]) => label === 'Terms' && href === '/terms.html'), 'Terms');
    });
  }
});

// What a loaded page says, for the checks below.
async function readPage(path) {
  const page = await site.open(path);
  return page.evaluate(() => {
    const clean = (s) => s.replace(/\s+/g, ' ').trim();
    // Under a heading: its section (or question block), the heading itself left out.
    const under = {};
    for (const h of document.querySelectorAll('h2, h3')) {
      under[clean(h.textContent)] = clean(h.parentElement.textContent).slice(clean(h.textContent).length).trim();
    }
    return {
      text: clean(`${document.title} ${document.querySelector('meta[name="description"]')?.content || ''} ${document.body.innerText}`),
      under,
      items: [...document.querySelectorAll('li')].map((li) => clean(li.textContent)),
      paragraphs: [...document.querySelectorAll('p')].map((p) => clean(p.textContent)),
      residency: [...document.querySelectorAll('h2')].filter((h) => clean(h.textContent) === 'Data residency')
        .flatMap((h) => [...h.parentElement.querySelectorAll('li strong')].map((s) => clean(s.textContent))),
    };
  });
}

test('the facts several pages state agree', async (t) => {
  const pages = {};
  for (const path of PAGE_PATHS) pages[path] = await readPage(path);
  const { '/index.html': landing, '/hosted.html': hosted, '/pricing.html': pricing,
    '/privacy.html': privacy, '/terms.html': terms } = pages;

  await t.test('price - $12 a year everywhere, $1 a month where given monthly', () => {
    const amounts = [];
    for (const [path, page] of Object.entries(pages)) {
      for (const m of page.text.matchAll(/\$(\d+(?:\.\d+)?)(\/month)?/g)) amounts.push(`${path} ${m[0]}`);
    }
    const odd = amounts.filter((a) => !/ \$12$| \$1\/month$/.test(a));
    assert.deepEqual(odd, []);
    for (const path of ['/index.html', '/hosted.html', '/pricing.html', '/terms.html']) {
      assert.match(pages[path].text, /\$12( a year|\/year| per year)/, `${path} states the yearly price`);
    }
  });

  await t.test('backups - daily and encrypted (pricing, terms)', () => {
    assert.ok(pricing.items.includes('Daily encrypted backups'), 'pricing feature line');
    assert.match(terms.under.Backups, /daily/);
    assert.match(terms.under.Backups, /encrypted/);
  });

  await t.test('retention - backups kept as long as a deleted account lingers in them (terms, privacy)', () => {
    const kept = /retained for (\d+) days/.exec(terms.under.Backups)?.[1];
    const gone = /within (\d+) days/.exec(privacy.under['Account deletion'])?.[1];
    assert.deepEqual([kept, gone], ['30', '30']);
  });

  await t.test('SLA - none at this price (pricing, terms)', () => {
    assert.match(pricing.under['Is there an SLA?'], /^Not? /);
    assert.match(terms.under.Availability, /no formal SLA/);
  });

  await t.test('regions - the same four cities (pricing, hosted plan card, privacy; landing counts them)', () => {
    const listed = (line) => line.split(',').map((s) => s.trim());
    const onPricing = listed(pricing.items.find((i) => i.startsWith('Multi-region:')).slice('Multi-region:'.length));
    const blurb = hosted.paragraphs.find((p) => /\. Pick your region\.$/.test(p));
    assert.ok(blurb, 'hosted plan card names its regions');
    const onHosted = listed(blurb.replace(/\. Pick your region\.$/, ''));
    const onPrivacy = privacy.residency.map((label) => /\(([^)]+)\)/.exec(label)[1]);
    assert.deepEqual(onPricing, ['New York', 'Amsterdam', 'Frankfurt', 'Helsinki']);
    assert.deepEqual(onHosted, onPricing);
    assert.deepEqual(onPrivacy, onPricing);
    assert.match(landing.text, /across four regions/);
  });

  await t.test('your data - export and deletion at any time, L2 unreadable to the service', () => {
    assert.match(terms.under['Your data'], /export[^.]*any time/i);
    assert.match(terms.under['Your data'], /delete[^.]*any time/i);
    assert.match(pricing.under['Can I switch between hosted and self-hosted?'], /export[^.]*any time/i);
    assert.ok(privacy.items.some((i) => /delete[^.]*any time/i.test(i)), 'privacy: deletion at any time');
    assert.match(pricing.under['Can hosted Cellar6310 read my L2 data?'], /^No\./);
    assert.match(privacy.under['L2 encryption guarantee'], /do not have the key/);
  });
});
