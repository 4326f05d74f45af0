// The hosted page: its region markers against the shared projection, the
// nearest-region finder (browser position, then /geo through the stand-in
// geolocation service) and the region card row, in the browser through the
// real server.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { project } = require('../projection.js');
const { useSite } = require('./harness.js');
const { PAGES } = require('../frame.js');

const PAGE_FILE = path.join(__dirname, '..', '..', 'static', 'hosted.html');

// [name, region, lat, lon, label side]; the headquarters row is Zürich.
const REGIONS = [
  ['Washington D.C.', 'us-east-1', 37.5, -77.5, 'below'],
  ['San Francisco', 'us-west-1', 37.8, -122.4, 'above'],
  ['Montréal', 'ca-central-1', 45.5, -73.6, 'above'],
  ['Mexico City', 'mx-central-1', 19.4, -99.1, 'below'],
  ['Bogotá', 'sa-bogota', 4.7, -74.1, 'below'],
  ['São Paulo', 'sa-east-1', -23.6, -46.6, 'below'],
  ['Santiago', 'sa-west-1', -33.4, -70.6, 'below'],
  // Above its dot London's label touched Zürich's at some widths: it stands to the left.
  ['London', 'eu-west-2', 51.5, -0.1, 'left'],
  ['Zürich', 'eu-central-2', 47.4, 8.5, 'above'],
  ['Madrid', 'eu-south-2', 40.4, -3.7, 'above'],
  ['Stockholm', 'eu-north-1', 59.3, 18.1, 'above'],
  ['Istanbul', 'tr-west-1', 41.0, 28.9, 'above'],
  ['Dubai', 'me-central-1', 25.2, 55.3, 'above'],
  ['Lagos', 'af-west-1', 6.5, 3.4, 'below'],
  ['Nairobi', 'af-east-1', -1.3, 36.8, 'below'],
  ['Cape Town', 'af-south-1', -33.9, 18.4, 'below'],
  ['Mumbai', 'ap-south-1', 19.1, 72.9, 'above'],
  ['Singapore', 'ap-southeast-1', 1.3, 103.8, 'below'],
  ['Sydney', 'ap-southeast-2', -33.9, 151.2, 'below'],
  ['Tokyo', 'ap-northeast-1', 35.7, 139.7, 'above'],
  ['Seoul', 'ap-northeast-2', 37.6, 126.9, 'above'],
  ['Hong Kong', 'ap-east-1', 22.3, 114.2, 'above'],
];
const HQ = 8;
const GOLD_HQ = 'rgb(212, 175, 55)';
const FINDER_NAMES = ['W', 'H', 'project', 'addVisitorDot', 'POPS', 'findClosestPop', 'handleGeoData', 'tryIPGeo'];

function finderScript() {
  const html = fs.readFileSync(PAGE_FILE, 'utf8');
  const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  const finder = scripts.filter((s) => s.includes('findClosestPop'));
  assert.equal(finder.length, 1, 'one script holds the finder');
  return finder[0];
}

// The finder's own table, evaluated from the page's source.
function pagePops() {
  const m = /const POPS = (\[[\s\S]*?\]);/.exec(finderScript());
  assert.ok(m, 'the finder declares POPS');
  return JSON.parse(JSON.stringify(vm.runInNewContext(m[1])));
}

test('the finder\'s POPS lists the 22 regions in table order', () => {
  assert.deepEqual(pagePops(), REGIONS.map(([name, region, lat, lon]) => ({ name, region, lat, lon })));
});

// ---- browser tests ----

const site = useSite();

// The map's and card's DOM as plain data: tag, attributes, text of leaf elements.
function readMap(page) {
  return page.evaluate(() => {
    const tree = (el) => {
      const node = { tag: el.tagName, attrs: {}, children: [...el.children].map(tree) };
      for (const a of el.attributes) node.attrs[a.name] = a.value;
      if (el.children.length === 0 && el.tagName === 'text') node.text = el.textContent;
      return node;
    };
    const card = (id) => document.getElementById(id);
    return {
      map: [...document.getElementById('worldmap').children].map(tree),
      card: {
        name: card('closest-name').textContent,
        sub: card('closest-sub').textContent,
        href: card('closest-buy').getAttribute('href'),
        label: card('closest-buy').textContent,
        elements: card('closest-pop').querySelectorAll('*').length,
      },
    };
  });
}

const el = (tag, attrs, children = [], text) => ({ tag, attrs, children, ...(text === undefined ? {} : { text }) });

// A pulse ring: drawn at its smallest, grown and faded by the page's style block
// (ring, ring-hq, ring-visitor). Its stroke is drawn thinner than the look it gives,
// since scaling the ring scales its stroke too.
const ring = (cls, c, r, stroke, width, opacity, begin) => el('circle', {
  class: cls, ...c, r, fill: 'none', stroke, 'stroke-width': width, opacity,
  ...(begin === undefined ? {} : { style: `animation-delay:${begin}` }),
});

function expectedMarker(i, { name, lat, lon }) {
  const [x, y] = project(lon, lat);
  const c = { cx: x.toFixed(1), cy: y.toFixed(1) };
  const side = REGIONS[i][4];
  const labelY = ({ above: y - 8, below: y + 12, left: y + 3 })[side].toFixed(1);
  const labelX = side === 'left' ? (x - 8).toFixed(1) : c.cx;
  // Place in the pulse: 0.08s behind the ring before, the second ring 0.80s behind the
  // first, both taken two 2.4s cycles back so that no delay is still to come.
  const b1 = `${(i * 0.08 - 4.8).toFixed(2)}s`;
  const b2 = `${(i * 0.08 + 0.8 - 4.8).toFixed(2)}s`;
  const label = (fill) => el('text', {
    x: labelX, y: labelY, 'font-family': 'Inter,sans-serif', 'font-size': '8.5', fill,
    'text-anchor': side === 'left' ? 'end' : 'middle', opacity: '0.85', 'font-weight': 'normal',
  }, [], name);
  if (i === HQ) {
    return el('g', {}, [
      ring('ring ring-hq', c, '5', '#D4AF37', '1', '0.6', b1),
      ring('ring ring-hq', c, '5', '#D4AF37', '0.75', '0.4', b2),
      el('circle', { ...c, r: '6', fill: '#D4AF37', stroke: '#0a1628', 'stroke-width': '2' }),
      el('circle', { ...c, r: '3', fill: '#0a1628' }),
      label('#D4AF37'),
    ]);
  }
  return el('g', {}, [
    ring('ring', c, '4', '#22C55E', '0.75', '0.6', b1),
    ring('ring', c, '4', '#22C55E', '0.5', '0.4', b2),
    el('circle', { ...c, r: '4.5', fill: '#22C55E', stroke: '#0a1628', 'stroke-width': '1.5' }),
    label('#6ee7a0'),
  ]);
}

// Where the visitor's label stands against its dot: below unless that covers a
// region's label, then above, right or left.
const SIDE = {
  below: [0, 15, 'middle'], above: [0, -9, 'middle'], right: [8, 3.5, 'start'], left: [-8, 3.5, 'end'],
};

function expectedVisitor(x, y, label, side = 'below') {
  const at = { cx: String(x), cy: String(y) };
  const [dx, dy, anchor] = SIDE[side];
  return [
    ring('ring ring-visitor', at, '3', '#EF4444', '0.5', '0.8'),
    el('circle', { ...at, r: '4', fill: '#EF4444', stroke: '#0a1628', 'stroke-width': '1.5' }),
    el('text', {
      x: String(x + dx), y: String(y + dy), 'font-family': 'Inter,sans-serif', 'font-size': '10',
      'font-weight': '500', fill: '#EF4444', 'text-anchor': anchor,
    }, [], label),
  ];
}

const MAP_IMAGE = el('image', { href: '/worldmap.svg', x: '0', y: '0', width: '1000', height: '460' });
const WAITING = { name: 'Nearest region', sub: 'Locating you…', href: '/signup', label: 'Buy now →', elements: 11 };
const DEAD_END = { ...WAITING, sub: 'Location unavailable' };

// Without scripts nothing will locate the visitor, and the card says so.
test('without scripts the map carries the 22 markers and the card says locating needs scripts', async () => {
  const page = await site.open('/hosted.html', { javaScriptEnabled: false });
  const { map, card } = await readMap(page);
  assert.deepEqual(map[0], MAP_IMAGE);
  assert.equal(map.length, 1 + REGIONS.length);
  pagePops().forEach((row, i) => assert.deepEqual(map[1 + i], expectedMarker(i, row), `marker ${i} (${row.name})`));
  assert.deepEqual(card, { ...WAITING, sub: 'Location needs JavaScript' });
});

// Observes the finder from inside the page: `done` turns true once the browser's
// position has been handled or the /geo body has been parsed (or failed). The
// finder's own follow-up runs in the same microtask checkpoint, so a poll that
// sees `done` sees its result.
function instrument() {
  const state = { done: false };
  Object.defineProperty(window, '__finder', { value: state });
  const settle = () => { state.done = true; };
  const getCurrentPosition = Geolocation.prototype.getCurrentPosition;
  Geolocation.prototype.getCurrentPosition = function (ok, fail, options) {
    return getCurrentPosition.call(this, (pos) => {
      try { ok(pos); } finally { settle(); }
    }, fail, options);
  };
  const fetch0 = window.fetch;
  window.fetch = function (...args) {
    const p = fetch0.apply(this, args);
    p.catch(settle);
    return p;
  };
  const json = Response.prototype.json;
  Response.prototype.json = function () {
    const p = json.call(this);
    p.then(settle, settle);
    return p;
  };
}

// The hosted page with the observer in place, and the /geo requests it made.
// `browser`: a stand-in for the browser's position (see BROWSER), installed before the
// finder starts; `geoNetwork`: /geo fails in the network (the connection is reset);
// `settle: false` returns at once instead of waiting for the finder.
async function visit(opts, { browser, geoNetwork, settle = true, init } = {}) {
  // A page without scripts first, so the observer is in place before the finder starts.
  const page = await site.open('/favicon.svg', opts);
  await page.context().addInitScript(instrument);
  if (init) await page.context().addInitScript(init);
  if (browser) await page.context().addInitScript(BROWSER[browser]);
  if (geoNetwork) await page.route('**/geo', (route) => route.abort('connectionreset'));
  const geoRequests = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/geo') geoRequests.push(r.url()); });
  await page.goto(`${site.url}/hosted.html`);
  if (settle) await page.waitForFunction(() => window.__finder.done);
  return { page, geoRequests };
}

// The browser's other answers than a grant or a refusal: a position that is
// unavailable or times out (the error codes 2 and 3), and a permission prompt the
// visitor never answers. Each marks window.__asked when the finder asks.
const BROWSER = {
  unavailable: () => {
    Geolocation.prototype.getCurrentPosition = function (ok, fail) {
      window.__asked = true;
      setTimeout(() => fail({ code: 2, message: 'Position unavailable' }), 0);
    };
  },
  timeout: () => {
    Geolocation.prototype.getCurrentPosition = function (ok, fail) {
      window.__asked = true;
      setTimeout(() => fail({ code: 3, message: 'Timeout expired' }), 0);
    };
  },
  unanswered: () => {
    Geolocation.prototype.getCurrentPosition = function () { window.__asked = true; };
  },
};

const record = (latitude, longitude, city = '') => ({
  status: 200,
  body: { ip: '203.0.113.7', city, region: '', country_name: '', country_code: '', latitude, longitude },
});
// Redirects without end: the server gives up after ten and answers 502.
const geoFails = { status: 302, headers: { Location: '/203.0.113.7/json/' } };

test('nearest-region finder', async (t) => {
  const cases = [
    {
      name: 'browser position - marker "You" at the projected point, nearest row, /geo never asked',
      position: { latitude: 35.6, longitude: 139.8 },
      marker: [...project(139.8, 35.6), 'You'],
      card: { name: 'Tokyo', sub: 'Your region', href: '/signup?region=ap-northeast-1' },
    },
    {
      name: 'position refused, /geo answers Berlin - Zürich, ~Berlin',
      geo: record(52.5, 13.4, 'Berlin'),
      marker: [537.2, 103.0, 'Berlin', 'right'],
      card: { name: 'Zürich', sub: '~Berlin', href: '/signup?region=eu-central-2' },
    },
    {
      name: 'across the 180th meridian - San Francisco, the flat comparison does not wrap',
      position: { latitude: -13.8, longitude: -171.8 },
      marker: [22.8, 260.4, 'You'],
      card: { name: 'San Francisco', sub: 'Your region', href: '/signup?region=us-west-1' },
    },
    {
      name: 'as far from Zürich as from Madrid - the earlier row wins',
      position: { latitude: 43.9, longitude: 2.4 },
      marker: [...project(2.4, 43.9), 'You'],
      card: { name: 'Zürich', sub: 'Your region', href: '/signup?region=eu-central-2' },
    },
    {
      name: 'city with markup characters - shown literally in the label and the subtitle',
      geo: record(-33.9, 18.4, '<img src=x onerror="document.title=1">&amp; <b>Kaap</b>'),
      // Below its dot it would cover "Cape Town": it goes above.
      marker: [...project(18.4, -33.9), '<img src=x onerror="document.title=1">&amp; <b>Kaap</b>', 'above'],
      card: { name: 'Cape Town', sub: '~<img src=x onerror="document.title=1">&amp; <b>Kaap</b>', href: '/signup?region=af-south-1' },
    },
    { name: 'browser position at latitude 0 - ignored, /geo not asked', position: { latitude: 0, longitude: 3.4 } },
    { name: 'browser position at longitude 0 - ignored', position: { latitude: 6.5, longitude: 0 } },
    { name: 'refused, /geo fails with 502 - Location unavailable', geo: geoFails, geoStatus: 502, card: DEAD_END },
    { name: 'refused, /geo fails in the network - Location unavailable', geoNetwork: true, card: DEAD_END },
    { name: 'refused, /geo record at latitude 0 - Location unavailable', geo: record(0, 13.4, 'Null'), card: DEAD_END },
    { name: 'refused, /geo record at longitude 0 - Location unavailable', geo: record(51.5, 0, 'Greenwich'), card: DEAD_END },
    { name: 'refused, /geo record with null coordinates - Location unavailable', geo: record(null, null, 'Nowhere'), card: DEAD_END },
    { name: 'refused, /geo JSON that is no record - Location unavailable', geo: { status: 200, body: 'null', headers: { 'Content-Type': 'application/json' } }, card: DEAD_END },
    { name: 'refused, service error object without coordinates - Location unavailable', geo: { status: 429, body: { error: true, reason: 'RateLimited' } }, card: DEAD_END },
    { name: 'refused, service body that is not JSON - Location unavailable', geo: { status: 200, body: 'rate limited, try later' }, card: DEAD_END },
    { name: 'position unavailable, /geo fails with 502 - Location unavailable', browser: 'unavailable', geo: geoFails, card: DEAD_END },
    { name: 'position timed out, /geo has no coordinates - Location unavailable', browser: 'timeout', geo: record(null, null), card: DEAD_END },
    { name: 'position unavailable, /geo answers Berlin - found after all', browser: 'unavailable', geo: record(52.5, 13.4, 'Berlin'),
      marker: [537.2, 103.0, 'Berlin', 'right'], card: { name: 'Zürich', sub: '~Berlin', href: '/signup?region=eu-central-2' } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      site.geo.reset();
      if (c.geo) site.geo.answer(() => c.geo);
      if (c.geoStatus) assert.equal((await site.fetch('/geo')).status, c.geoStatus);
      const { page, geoRequests } = await visit({ geolocation: c.position }, c);
      const { map, card } = await readMap(page);
      assert.equal(geoRequests.length, c.position ? 0 : 1, '/geo only without a position');
      const visitor = map.slice(1 + REGIONS.length);
      if (c.marker) {
        assert.deepEqual(visitor, expectedVisitor(...c.marker));
        assert.deepEqual(card, { ...WAITING, ...c.card });
      } else {
        assert.deepEqual(visitor, []);
        assert.deepEqual(card, c.card || WAITING);
      }
      assert.equal(await page.title(), PAGES['hosted.html'].title);
      assert.deepEqual(await page.evaluate((names) => names.filter((n) => n in window), FINDER_NAMES), []);
    });
  }
});

// While an answer can still come the card waits: a prompt the visitor has not answered
// asks nothing of /geo, and a /geo answer under way keeps "Locating you…" until it
// arrives; only its failure ends in the dead end.
test('nearest-region finder waits while an answer can still come', async (t) => {
  await t.test('prompt never answered - Locating you…, /geo not asked', async () => {
    site.geo.reset();
    const { page, geoRequests } = await visit({}, { browser: 'unanswered', settle: false });
    await page.waitForFunction(() => window.__asked);
    // The finder has nothing left to do but wait; give it time to do something wrong.
    await page.waitForTimeout(500);
    assert.deepEqual((await readMap(page)).card, WAITING);
    assert.deepEqual(geoRequests, []);
    assert.equal(site.geo.requests.length, 0);
  });
  await t.test('refused, /geo under way - Locating you…, then Location unavailable when it fails', async () => {
    site.geo.reset();
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    site.geo.answer(() => held);
    const { page } = await visit({}, { settle: false });
    // The server has asked the service: the page's /geo is under way.
    for (const deadline = Date.now() + 10000; site.geo.requests.length === 0;) {
      assert.ok(Date.now() < deadline, 'the service was asked within 10 s');
      await new Promise((r) => setTimeout(r, 20));
    }
    await page.waitForTimeout(200);
    assert.deepEqual((await readMap(page)).card, WAITING);
    release({ status: 503, body: 'busy' });
    await page.waitForFunction(() => window.__finder.done);
    assert.deepEqual((await readMap(page)).card, DEAD_END);
  });
  site.geo.reset();
});

// What chromium hands assistive technology for the elements `selectors` name (the
// first match of each, or all with a trailing '*'): role, name and description.
async function accessible(page, selectors) {
  const cdp = await page.context().newCDPSession(page);
  const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
  const out = {};
  for (const selector of selectors) {
    const all = selector.endsWith('*');
    const { nodeIds } = await cdp.send('DOM.querySelectorAll', { nodeId: root.nodeId, selector: all ? selector.slice(0, -1) : selector });
    out[selector] = [];
    for (const nodeId of all ? nodeIds : nodeIds.slice(0, 1)) {
      const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
      const [node] = nodes;
      out[selector].push(node.ignored ? 'ignored' : { role: node.role?.value, name: node.name?.value, description: node.description?.value });
    }
    if (!all) [out[selector]] = out[selector];
  }
  await cdp.detach();
  return out;
}

// The regions by map order, grouped as the list beside the map groups them.
const GROUPS = [['Americas', 0, 7], ['Europe', 7, 12], ['Middle East & Africa', 12, 16], ['Asia Pacific', 16, 22]];
const LIST_HIDDEN_FROM = 1280;

// Each text chromium hands assistive technology in the map's section, in reading order.
async function spokenTexts(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
  const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
  const { backendNodeId } = (await cdp.send('DOM.describeNode', { nodeId })).node;
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  await cdp.detach();
  const byId = new Map(nodes.map((n) => [n.nodeId, n]));
  const start = nodes.find((n) => n.backendDOMNodeId === backendNodeId);
  const out = [];
  (function walk(n) {
    if (!n) return;
    if (!n.ignored) {
      if (n.role?.value === 'StaticText') out.push(n.name.value);
      else if (n.role?.value === 'image') out.push(`[image: ${n.name?.value} / ${n.description?.value}]`);
    }
    if (n.role?.value !== 'image') for (const id of n.childIds || []) walk(byId.get(id));
  })(start);
  return out;
}

// Below 1280px the map's labels are too small to read, so the regions stand beside it as
// a list, grouped by continent in the map's order, the headquarters marked; from 1280px
// only the map shows them, its names drawn at 11px or more. Either way a screen reader
// meets the map as one image with a short description and then the list: each name once.
test('the regions by sight and by ear: a list below 1280px, readable map labels above, each name read once', async (t) => {
  const page = await site.open('/hosted.html', { width: 320 });
  for (const width of [320, 375, 414, 768, 1024, 1280, 1440]) {
    await t.test(`${width}px`, async () => {
      await page.setViewportSize({ width, height: 800 });
      const seen = await page.evaluate(() => {
        const list = document.getElementById('region-list');
        const map = document.getElementById('worldmap');
        const scale = map.getScreenCTM().a;
        const px = (el) => parseFloat(getComputedStyle(el).fontSize);
        return {
          listShown: list.getBoundingClientRect().width > 1,
          smallestLabel: Math.min(...[...map.querySelectorAll('text')].map((t) => px(t) * scale)),
          groups: [...list.children].map((g) => ({
            name: g.querySelector('p').textContent,
            items: [...g.querySelectorAll('li')].map((li) => li.textContent),
          })),
          smallestListText: Math.min(...[...list.querySelectorAll('li span, p')].filter((el) => el.textContent.trim() && !el.closest('.sr-only')).map(px)),
          listBelowMap: list.getBoundingClientRect().top >= map.getBoundingClientRect().bottom,
        };
      });
      assert.equal(seen.listShown, width < LIST_HIDDEN_FROM, 'the list shows below 1280px only');
      if (!seen.listShown) assert.ok(seen.smallestLabel >= 11, `map labels ${seen.smallestLabel.toFixed(2)}px where the list is hidden`);
      if (seen.listShown) {
        assert.ok(seen.smallestListText >= 11, `list text ${seen.smallestListText}px`);
        assert.ok(seen.listBelowMap, 'the list follows the map');
      }
      assert.deepEqual(seen.groups, GROUPS.map(([name, from, to]) => ({
        name, items: REGIONS.slice(from, to).map(([n, code], i) => `${n} ${code}${from + i === HQ ? ', headquarters' : ''}`),
      })));
      const spoken = await spokenTexts(page, '#worldmap');
      const section = await spokenTexts(page, 'main > section:nth-of-type(2)');
      assert.deepEqual(spoken, ['[image: Map of the 22 hosting regions / Green dots mark the regions and a gold ring the headquarters; the list after the map names each one.]']);
      for (const [name] of REGIONS.filter((r, i) => i !== HQ)) {
        assert.equal(section.filter((text) => text.includes(name)).length, 1, `${name} is read once`);
      }
      const group = (name) => section.findIndex((text) => text.toLowerCase() === name.toLowerCase());
      assert.ok(group('Americas') > 0 && group('Asia Pacific') > group('Americas'), 'the groups are read in order after the map');
    });
  }
  // The headquarters row is marked as on the map: gold, with a ring.
  const hq = await page.$eval('#region-list li:has(.sr-only)', (li) => [li.querySelector('span[style*="color"]').textContent, getComputedStyle(li.querySelector('span[style*="color"]')).color]);
  assert.deepEqual(hq, ['Zürich', GOLD_HQ]);
  assert.deepEqual(pagePops().map((p) => p.name), REGIONS.map(([n]) => n));
});

// Two links read "Buy now →": each one's name says which region it buys, the visible
// words first, and the nearest region's follows what the finder found.
test('each region card\'s link says which region it buys', async (t) => {
  const names = async (page) => (await accessible(page, ['#dc-grid a*']))['#dc-grid a*'].map((n) => [n.role, n.name]);
  const cases = [
    { name: 'before the finder has an answer', browser: 'unanswered', settle: false, nearest: 'Buy now: nearest region' },
    { name: 'position given - Tokyo', position: { latitude: 35.6, longitude: 139.8 }, nearest: 'Buy now: Tokyo (ap-northeast-1)' },
    { name: 'refused, /geo answers Berlin - Zürich', geo: record(52.5, 13.4, 'Berlin'), nearest: 'Buy now: Zürich (eu-central-2)' },
    { name: 'dead end - the nearest region still, for /signup', geo: geoFails, nearest: 'Buy now: nearest region' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      site.geo.reset();
      if (c.geo) site.geo.answer(() => c.geo);
      const { page } = await visit({ geolocation: c.position }, c);
      if (c.browser) await page.waitForFunction(() => window.__asked);
      assert.deepEqual(await names(page), [
        ['link', 'Download now →'],
        ['link', 'Buy now: Zürich (eu-central-2)'],
        ['link', c.nearest],
      ]);
    });
  }
  site.geo.reset();
});

// The finder speaks through one polite live region of its own, apart from the card:
// one short sentence per change, nothing while it waits. The card is no live region (it
// would be read whole on every write), and its icons reach no one.
async function liveRegions(page) {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  await cdp.detach();
  const byId = new Map(nodes.map((n) => [n.nodeId, n]));
  const prop = (n, name) => n.properties?.find((p) => p.name === name)?.value.value;
  const text = (n) => (n.ignored ? '' : n.role?.value === 'StaticText' ? n.name.value : (n.childIds || []).map((id) => text(byId.get(id))).join(''));
  return nodes.filter((n) => !n.ignored && prop(n, 'live') && !prop(n, 'root'))
    .concat(nodes.filter((n) => !n.ignored && prop(n, 'live') && prop(n, 'root') === n.backendDOMNodeId))
    .filter((n, i, all) => all.indexOf(n) === i && (!n.parentId || !prop(byId.get(n.parentId), 'live')))
    .map((n) => ({ role: n.role.value, live: prop(n, 'live'), atomic: prop(n, 'atomic'), text: text(n) }));
}

// Every text the live region was given, in order, from before the finder starts.
function recordAnnouncements() {
  const said = [];
  Object.defineProperty(window, '__said', { value: said });
  new MutationObserver((records) => {
    for (const r of records) {
      const status = document.getElementById('closest-status');
      if (status && (r.target === status || status.contains(r.target))) said.push(status.textContent);
    }
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

test('nearest-region finder speaks briefly: one sentence per change, the card\'s icons hidden', async (t) => {
  const cases = [
    { name: 'waiting - silent', browser: 'unanswered', settle: false, said: [] },
    { name: 'position given - Tokyo', position: { latitude: 35.6, longitude: 139.8 }, said: ['Nearest region: Tokyo (ap-northeast-1)'] },
    { name: 'refused, /geo answers Berlin', geo: record(52.5, 13.4, 'Berlin'), said: ['Nearest region: Zürich (eu-central-2)'] },
    { name: 'refused, /geo fails', geo: geoFails, said: ['Location unavailable'] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      site.geo.reset();
      if (c.geo) site.geo.answer(() => c.geo);
      const { page } = await visit({ geolocation: c.position }, { ...c, init: recordAnnouncements });
      if (c.browser) {
        await page.waitForFunction(() => window.__asked);
        await page.waitForTimeout(300);
      }
      assert.deepEqual(await page.evaluate(() => window.__said), c.said);
      assert.deepEqual(await liveRegions(page), [{ role: 'status', live: 'polite', atomic: true, text: c.said.at(-1) ?? '' }]);
      // The card as a screen reader walks it: its texts and its link, no pictures.
      const card = await spokenTexts(page, '#dc-grid');
      assert.ok(card.every((text) => !/[\u{1F300}-\u{1FAFF}\u{1F1E6}-\u{1F1FF}\u2600-\u27BF]/u.test(text) && !text.startsWith('[image')), card.join(' | '));
      assert.equal(await page.$$eval('#dc-grid svg', (svgs) => svgs.filter((svg) => !svg.closest('[aria-hidden="true"]')).length), 0);
    });
  }
  site.geo.reset();
});

// Label boxes of the map as drawn, in screen pixels, and the pairs of them that overlap.
function labelCollisions(page) {
  return page.$$eval('#worldmap text', (texts) => {
    const boxes = texts.map((t) => ({ name: t.textContent, r: t.getBoundingClientRect() }));
    const out = [];
    for (let i = 0; i < boxes.length; i++) {
      for (let j = i + 1; j < boxes.length; j++) {
        const a = boxes[i].r;
        const b = boxes[j].r;
        if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) out.push(`${boxes[i].name} / ${boxes[j].name}`);
      }
    }
    return { count: boxes.length, out };
  });
}

// The visitor at every region's own point and between the close pairs (and in Berlin,
// beside the headquarters): its label finds a free side, and no two labels of the map
// overlap, at any width. Without a visitor the region labels keep clear of each other.
test('map labels never overlap: the visitor\'s label takes a free side of its dot', async (t) => {
  const byName = Object.fromEntries(REGIONS.map(([name, , lat, lon]) => [name, [lat, lon]]));
  const between = (a, b) => [`between ${a} and ${b}`, (byName[a][0] + byName[b][0]) / 2, (byName[a][1] + byName[b][1]) / 2];
  const points = [
    ...REGIONS.map(([name, , lat, lon]) => [`at ${name}`, lat, lon]),
    between('London', 'Zürich'), between('Zürich', 'Madrid'), between('London', 'Madrid'),
    between('Zürich', 'Stockholm'), between('Zürich', 'Istanbul'), between('Seoul', 'Tokyo'),
    between('Seoul', 'Hong Kong'), between('Montréal', 'Washington D.C.'), between('Dubai', 'Mumbai'),
    ['Berlin', 52.5, 13.4],
  ];
  // The pages earlier tests left open all pulse: with them each frame this test waits
  // for comes late.
  await site.closePages();
  site.geo.reset();
  const { page: quiet } = await visit({}, { browser: 'unanswered', settle: false });
  for (const width of [320, 1280]) {
    await quiet.setViewportSize({ width, height: 800 });
    assert.deepEqual(await labelCollisions(quiet), { count: REGIONS.length, out: [] }, `no visitor, ${width}px`);
  }
  // One visitor's tab, taken to each point in turn: the browser is given the point and
  // the page loaded afresh.
  const [, lat0, lon0] = points[0];
  const { page } = await visit({ geolocation: { latitude: lat0, longitude: lon0 }, width: 320 });
  for (const [i, [name, latitude, longitude]] of points.entries()) {
    await t.test(name, async () => {
      if (i > 0) {
        await page.context().setGeolocation({ latitude, longitude });
        await page.setViewportSize({ width: 320, height: 800 });
        await page.reload();
        await page.waitForFunction(() => window.__finder.done);
      }
      await page.evaluate(() => document.fonts.ready);
      const [x, y] = await page.$eval('#worldmap > circle:not(.ring)', (dot) => [dot.getAttribute('cx'), dot.getAttribute('cy')].map(Number));
      assert.deepEqual([x, y], project(longitude, latitude), 'the visitor stands at the point');
      for (const width of [320, 375, 414, 768, 1280]) {
        await page.setViewportSize({ width, height: 800 });
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        assert.deepEqual(await labelCollisions(page), { count: REGIONS.length + 1, out: [] }, `${width}px`);
      }
    });
  }
});

// At phone widths each button keeps its arrow on the line of its last word, and the
// three buttons stand at one height with one size.
test('region card buttons at phone widths: the arrow stays with its word, the buttons line up', async (t) => {
  const page = await site.open('/hosted.html', { width: 320 });
  for (const width of [320, 375, 414]) {
    await t.test(`${width}px`, async () => {
      await page.setViewportSize({ width, height: 800 });
      const buttons = await page.$$eval('#dc-grid a', (as) => as.map((a) => {
        // The characters of the button's text by the line they are drawn on.
        const lines = new Map();
        const walker = document.createTreeWalker(a, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          for (let i = 0; i < n.length; i++) {
            const range = document.createRange();
            range.setStart(n, i);
            range.setEnd(n, i + 1);
            const r = range.getClientRects()[0];
            if (!r) continue;
            const top = Math.round(r.top);
            lines.set(top, (lines.get(top) || '') + n.data[i]);
          }
        }
        const box = a.getBoundingClientRect();
        return { lines: [...lines.values()].map((l) => l.trim()), top: box.top, bottom: box.bottom };
      }));
      for (const b of buttons) assert.notEqual(b.lines.at(-1), '→', `"${b.lines.join(' / ')}": the arrow alone on a line`);
      for (const b of buttons.slice(1)) {
        assert.ok(Math.abs(b.top - buttons[0].top) < 0.5 && Math.abs(b.bottom - buttons[0].bottom) < 0.5,
          `buttons at ${buttons.map((x) => `${x.top.toFixed(1)}-${x.bottom.toFixed(1)}`).join(', ')}`);
      }
    });
  }
});

// Every line of text in a card lies inside the card and inside its own element's box
// (the status line, the button): a word too long for its box wraps or breaks.
function cardTextOverflow(page) {
  return page.$$eval('#dc-grid > *', (cards) => cards.flatMap((card, i) => {
    const out = [];
    const c = card.getBoundingClientRect();
    const walker = document.createTreeWalker(card, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!n.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      const box = n.parentElement.getBoundingClientRect();
      for (const r of range.getClientRects()) {
        const outside = (b) => r.left < b.left - 0.5 || r.right > b.right + 0.5;
        if (outside(c) || outside(box)) out.push(`card ${i}: "${n.textContent.trim()}" spans ${r.left.toFixed(1)}-${r.right.toFixed(1)}, its box ${box.left.toFixed(1)}-${box.right.toFixed(1)}`);
      }
    }
    return out;
  }));
}

// The rings of the map as they run: each ring's pulse, its delay, and its radius and
// opacity at the top of the pulse (radius 4 to 13, 5 to 18 at the headquarters, 3 to
// 16 for the visitor, fading out). Under reduced motion nothing on the page moves.
function readPulses(page) {
  return page.evaluate(() => {
    const map = document.getElementById('worldmap');
    return {
      smil: map.querySelectorAll('animate, animateTransform, animateMotion, set').length,
      page: document.getAnimations().length,
      rings: map.getAnimations({ subtree: true }).map((a) => {
        const { duration, delay } = a.effect.getTiming();
        a.pause();
        // The top of the pulse: half a cycle into it, at the earliest time not before the start.
        a.currentTime = (((duration / 2 + delay) % duration) + duration) % duration;
        const style = getComputedStyle(a.effect.target);
        const scale = new DOMMatrix(style.transform).a;
        return {
          at: [a.effect.target.getAttribute('cx'), a.effect.target.getAttribute('cy')],
          name: a.animationName, duration, delay,
          peak: [Math.round(Number(a.effect.target.getAttribute('r')) * scale * 10) / 10, Math.round(Number(style.opacity) * 100) / 100],
        };
      }),
    };
  });
}

test('map pulses: every ring pulses without SMIL; under reduced motion nothing moves', async (t) => {
  const expected = [];
  pagePops().forEach((row, i) => {
    const [x, y] = project(row.lon, row.lat);
    const at = [x.toFixed(1), y.toFixed(1)];
    const [name, peak] = i === HQ ? ['ring-hq', 18] : ['ring', 13];
    expected.push({ at, name, duration: 2400, delay: Math.round(i * 80 - 4800), peak: [peak, 0] });
    expected.push({ at, name, duration: 2400, delay: Math.round(i * 80 + 800 - 4800), peak: [peak, 0] });
  });
  const visitor = { at: ['537.2', '103'], name: 'ring-visitor', duration: 2000, delay: 0, peak: [16, 0] };

  await t.test('pulsing', async () => {
    site.geo.reset();
    const { page } = await visit({ geolocation: { latitude: 52.5, longitude: 13.4 } });
    const pulses = await readPulses(page);
    assert.equal(pulses.smil, 0, 'no SMIL animation: it keeps the main thread busy');
    const byPlace = (a, b) => a.delay - b.delay || a.at.join().localeCompare(b.at.join());
    assert.deepEqual(pulses.rings.sort(byPlace), [...expected, visitor].sort(byPlace));
    assert.equal(pulses.page, pulses.rings.length + 1, 'and the Hosted item\'s dot');
  });

  await t.test('reduced motion', async () => {
    const { page } = await visit({ geolocation: { latitude: 52.5, longitude: 13.4 }, reducedMotion: 'reduce' });
    assert.deepEqual(await readPulses(page), { smil: 0, page: 0, rings: [] });
    // At rest each ring lies at its smallest, under its dot.
    const rest = await page.$$eval('#worldmap .ring', (rings) => [...new Set(rings.map((r) => getComputedStyle(r).transform))]);
    assert.deepEqual(rest, ['none']);
  });
});

test('region card row: three cards side by side at every width, their texts inside them', async (t) => {
  const page = await site.open('/hosted.html', { width: 320 });
  for (const width of [320, 375, 414, 800, 1280]) {
    await t.test(`${width}px`, async () => {
      await page.setViewportSize({ width, height: 800 });
      const boxes = await page.$$eval('#dc-grid > *', (cards) => cards.map((c) => {
        const r = c.getBoundingClientRect();
        return { left: r.left, right: r.right, top: r.top, width: r.width };
      }));
      assert.equal(boxes.length, 3);
      for (const [i, b] of boxes.entries()) {
        assert.equal(b.top, boxes[0].top, `card ${i} on the first card's row`);
        assert.ok(Math.abs(b.width - boxes[0].width) < 1, `card ${i} as wide as the first`);
        if (i > 0) assert.ok(b.left >= boxes[i - 1].right, `card ${i} right of card ${i - 1}`);
      }
      assert.ok(boxes[2].right <= width, 'the row fits the viewport');
      assert.deepEqual(await cardTextOverflow(page), []);
    });
  }
});

// The dead end's longer subtitle fits its card as the waiting one did.
test('region card row at the dead end: "Location unavailable" inside its card from 320px', async (t) => {
  site.geo.reset();
  site.geo.answer(() => geoFails);
  const { page } = await visit({ width: 320 });
  assert.deepEqual((await readMap(page)).card, DEAD_END);
  for (const width of [320, 375, 414, 800, 1280]) {
    await t.test(`${width}px`, async () => {
      await page.setViewportSize({ width, height: 800 });
      assert.deepEqual(await cardTextOverflow(page), []);
    });
  }
  site.geo.reset();
});

test('region card buttons brighten under the pointer and settle back', async (t) => {
  const page = await site.open('/hosted.html');
  const buttons = [
    ['Download now →', '239, 68, 68'],
    ['Buy now →', '212, 175, 55'],
    ['Buy now →', '34, 197, 94'],
  ];
  const background = (i) => page.$eval(`#dc-grid > :nth-child(${i + 1}) a`, (a) => a.style.background);
  for (const [i, [label, rgb]] of buttons.entries()) {
    await t.test(`card ${i + 1}, ${label}`, async () => {
      const button = page.locator(`#dc-grid > :nth-child(${i + 1}) a`);
      assert.equal(await button.textContent(), label);
      assert.equal(await background(i), `rgba(${rgb}, 0.15)`);
      await button.hover();
      assert.equal(await background(i), `rgba(${rgb}, 0.25)`);
      await page.mouse.move(0, 0);
      assert.equal(await background(i), `rgba(${rgb}, 0.15)`);
    });
  }
});

test('links of the page\'s own sections, in page order', async () => {
  const page = await site.open('/hosted.html', { javaScriptEnabled: false });
  const links = await page.$$eval('main > section a', (as) => as.map((a) => [
    a.textContent.trim(), a.getAttribute('href'), a.getAttribute('target'), a.getAttribute('rel'),
  ]));
  const post = (who, url) => [`— ${who} ↗`, url, '_blank', 'noopener'];
  assert.deepEqual(links, [
    ['Download now →', '/install', null, null],
    ['Buy now →', '/signup?region=eu-central-2', null, null],
    ['Buy now →', '/signup', null, null],
    post('Shared-Ideas, June 2016', 'https://github.com/brave/browser-laptop/issues/2308'),
    post('rexon112, September 2024', 'https://github.com/bitwarden/clients/issues/11077'),
    post('WhiteHusky, February 2023', 'https://github.com/r-Techsupport/rTS_Wiki/issues/152'),
    post('FREDVUNI, April 2025', 'https://github.com/lastpass/lastpass-cli/issues/713'),
    post('Unixware; HaroonRehman', 'https://github.com/bitwarden/clients/issues/1621'),
    post('NPadrutt, June 2020', 'https://github.com/bitwarden/android/issues/980'),
    ['View sources →', '/sources', null, null],
    ['Self-host guide →', '/install.html', null, null],
    ['Get started — $12/yr', '#', null, null],
  ]);
  const labels = await page.$$eval('.break-inside-avoid > :first-child', (ds) => ds.map((d) => d.textContent));
  assert.deepEqual(labels, [
    '1PASSWORD — GitHub Issues', 'BITWARDEN — GitHub Issues', 'LASTPASS — GitHub Issues',
    'LASTPASS — GitHub Issues', 'BITWARDEN — GitHub Issues', 'BITWARDEN — GitHub Issues',
  ]);
});

const GREEN = 'rgb(74, 222, 128)';
const BLUE = 'rgb(96, 165, 250)';
const RED = 'rgb(248, 113, 113)';
const GOLD = 'rgb(212, 175, 55)';
const GRAY = 'rgb(156, 163, 175)';

// Per section of the body, in order: its kickers with their colours, then its headings.
const SECTIONS = [
  { kickers: [['Hosting', GREEN]], headings: [['H1', 'Your vault. Wherever you want it.']] },
  // The region list's group labels, set like kickers.
  { kickers: [['Americas', GRAY], ['Europe', GRAY], ['Middle East & Africa', GRAY], ['Asia Pacific', GRAY]], headings: [] },
  {
    kickers: [
      ['The security model', GREEN], ['Sealed fields', GREEN], ['Agent fields', BLUE], ['Why Zürich', GOLD],
      ['Self-hosted · US', RED], ['Self-hosted · anywhere', BLUE], ['Hosted · Zürich, Switzerland', GOLD],
    ],
    headings: [
      ['H2', 'Your AI needs access.\nNot to everything.'],
      ['H3', 'Only you. Only in person.'],
      ['H3', 'Your AI, scoped and controlled.'],
      ['H2', 'Sealed fields: jurisdiction irrelevant.\nAgent fields: it isn\'t.'],
    ],
  },
  { kickers: [], headings: [['H2', 'Your agent and you — same vault, right access']] },
  { kickers: [['The competition', GREEN]], headings: [['H2', 'We listened. And addressed them all.']] },
  { kickers: [], headings: [['H2', 'Pricing'], ['H3', 'Self-hosted'], ['H3', 'Hosted']] },
];

test('page order: skip link, bar, then in main the 80px spacer and six sections, footer, then the two scripts; kickers and headings word for word', async () => {
  const page = await site.open('/hosted.html', { javaScriptEnabled: false });
  const body = await page.evaluate(() => {
    // A heading's text with each <br> as a line break.
    const text = (el) => [...el.childNodes].map((n) => (n.nodeName === 'BR' ? '\n' : n.textContent)).join('').trim();
    return {
      order: [...document.body.children].map((el) => el.tagName),
      content: [...document.querySelector('main').children].map((el) => el.tagName),
      spacer: (() => {
        const s = document.querySelector('main').children[0];
        return [s.childNodes.length, s.getBoundingClientRect().height];
      })(),
      heroLine: document.querySelector('h1 + p').textContent,
      sections: [...document.querySelectorAll('main > section')].map((s) => ({
        kickers: [...s.querySelectorAll('.tracking-widest')].map((k) => [k.textContent, getComputedStyle(k).color]),
        uppercase: [...s.querySelectorAll('.tracking-widest')].every((k) => getComputedStyle(k).textTransform === 'uppercase'),
        headings: [...s.querySelectorAll('h1, h2, h3')].map((h) => [h.tagName, text(h)]),
      })),
    };
  });
  assert.deepEqual(body.order, ['A', 'NAV', 'MAIN', 'FOOTER', 'SCRIPT', 'SCRIPT'], 'skip link, bar, content, footer, scripts');
  assert.deepEqual(body.content, ['DIV', 'SECTION', 'SECTION', 'SECTION', 'SECTION', 'SECTION', 'SECTION']);
  assert.deepEqual(body.spacer, [0, 80]);
  assert.equal(body.heroLine, 'We run it. You own it. Pick your region — your data stays there.');
  assert.deepEqual(body.sections.map(({ kickers, headings }) => ({ kickers, headings })), SECTIONS);
  assert.ok(body.sections.every((s) => s.uppercase), 'kickers are set in capitals');
});

test('region cards, access cards and plan cards word for word', async () => {
  const page = await site.open('/hosted.html', { javaScriptEnabled: false });
  const cards = await page.evaluate(() => {
    const text = (el) => el.textContent.trim();
    return {
      regions: [...document.querySelectorAll('#dc-grid > div')].map((c) => {
        const status = c.children[3];
        const icon = c.children[0];
        return [icon.getAttribute('aria-hidden') === 'true' && icon.querySelector('svg') && !text(icon) ? 'icon' : text(icon),
          text(c.children[1]), text(c.children[2]), text(status),
          getComputedStyle(status).color, getComputedStyle(status.firstElementChild).backgroundColor];
      }),
      access: [...document.querySelectorAll('.lg\\:grid-cols-4 > div')].map((c) => [text(c.children[0]), text(c.children[1])]),
      command: (() => {
        const code = document.querySelector('.lg\\:grid-cols-4 .font-mono.text-xs');
        return [text(code), getComputedStyle(code).fontFamily.split(',')[0], code.nextSibling.textContent.trim()];
      })(),
      plans: [...document.querySelectorAll('#pricing .grid > div')].map((c) => ({
        badge: c.querySelector('.absolute') && text(c.querySelector('.absolute')),
        name: text(c.querySelector('h3')),
        price: text(c.querySelector('h3').nextElementSibling),
        lines: [...c.querySelectorAll(':scope > p')].map(text),
        features: [...c.querySelectorAll('li')].map(text),
        button: [text(c.querySelector(':scope > a')), c.querySelector(':scope > a').getAttribute('href')],
      })),
    };
  });
  assert.deepEqual(cards.regions, [
    // The icons are drawn (no face of the site has emoji) and hidden from assistive technology.
    ['icon', 'Self-hosted', 'Your machine. Your rules.', 'Free forever', 'rgb(239, 68, 68)', 'rgb(239, 68, 68)'],
    ['icon', 'Zürich, Switzerland', 'Capital of Security', 'Headquarters', GOLD, GOLD],
    // Without scripts (this visit) nothing locates the visitor; the finder writes "Locating you…".
    ['icon', 'Nearest region', 'Location needs JavaScript', 'Closest to you', 'rgb(34, 197, 94)', 'rgb(34, 197, 94)'],
  ]);
  assert.deepEqual(cards.access, [
    ['MCP', 'For AI agents'], ['Extension', 'For humans in a browser'],
    ['CLI', 'For terminal workflows'], ['API', 'For everything else'],
  ]);
  assert.deepEqual(cards.command, ['cellar6310 get github-token', '"JetBrains Mono"', '— done.']);
  assert.deepEqual(cards.plans, [
    {
      badge: null, name: 'Self-hosted', price: 'Free',
      lines: ['Forever. MIT license.', 'One binary, your machine, your data. Full source on GitHub.'],
      features: ['All features included', 'L1/L2 encryption', 'MCP server', 'Browser extension', 'Unlimited entries'],
      button: ['Self-host guide →', '/install.html'],
    },
    {
      badge: 'Recommended', name: 'Hosted', price: '$12/year',
      lines: ['We manage it. You use it.', 'New York, Amsterdam, Frankfurt, Helsinki. Pick your region.'],
      features: ['Everything in self-hosted', 'Managed backups', 'Multi-region deployment', 'Uptime monitoring', 'Automatic updates'],
      button: ['Get started — $12/yr', '#'],
    },
  ]);
});

// How many columns each grid of the page shows: the distinct left edges of its items.
const GRIDS = [
  ['layer cards', '.grid.max-w-5xl.mb-14', { 375: 1, 700: 1, 800: 2, 1280: 2 }],
  ['jurisdiction cards', '.md\\:grid-cols-3', { 375: 1, 700: 1, 800: 3, 1280: 3 }],
  ['access cards', '.lg\\:grid-cols-4', { 375: 1, 700: 2, 800: 2, 1280: 4 }],
  ['complaint cards', '.columns-1', { 375: 1, 700: 1, 800: 2, 1280: 3 }],
  ['plan cards', '#pricing .grid', { 375: 1, 700: 1, 800: 2, 1280: 2 }],
];

test('grids: one column when narrow, more from their breakpoints (640, 768, 1024px)', async (t) => {
  for (const width of [375, 700, 800, 1280]) {
    await t.test(`${width}px`, async () => {
      const page = await site.open('/hosted.html', { width, javaScriptEnabled: false });
      const columns = await page.evaluate((grids) => grids.map(([, sel]) => {
        const items = [...document.querySelector(sel).children];
        return new Set(items.map((el) => Math.round(el.getBoundingClientRect().left))).size;
      }), GRIDS);
      assert.deepEqual(
        Object.fromEntries(GRIDS.map(([name], i) => [name, columns[i]])),
        Object.fromEntries(GRIDS.map(([name, , at]) => [name, at[width]])),
      );
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= width, 'no sideways scrolling');
    });
  }
});
