// The landing page in the browser, through the real server: its links, its ids,
// its layout at phone, tablet and desktop widths, and a visit that never asks
// for the visitor's location.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useSite } = require('./harness.js');

const site = useSite();
const REPO = 'https://github.com/cellar6310/cellar6310';

// Every link of the page in document order: label, target, and whether it opens
// in a new browsing context (target="_blank" rel="noopener").
const LINKS = [
  // skip link, then the navigation bar
  ['Skip to content', '#main', false],
  ['cellar6310', '/', false],
  ['GitHub', REPO, true],
  ['Hosted', '/hosted', false],
  ['Self-host', '/install.html', false],
  ['Sign in', '#', false],
  ['Get hosted — $12/yr', '/pricing.html', false],
  // narrow-screen menu
  ['GitHub', REPO, true],
  // its star is drawn, not a character: no face of the site has one
  ['Hosted', '/hosted', false],
  ['Self-host', '/install.html', false],
  ['Sign in', '#', false],
  ['Get hosted — $12/yr', '/pricing.html', false],
  // hero
  ['Get hosted — $12/yr', '/pricing.html', false],
  ['Self-host free →', '/install.html', false],
  // hosted call
  ['See hosted plans →', '/hosted', false],
  ['Self-host guide', '/install.html', false],
  // quick start
  ['Full install guide →', '/install.html', false],
  // footer
  ['cellar6310', '/', false],
  ['GitHub', '#', false],
  ['Discord', '#', false],
  ['X', '#', false],
  ['Privacy', '/privacy.html', false],
  ['Terms', '/terms.html', false],
];

test('links - every label leads to its target, the source repository in a new context', async () => {
  const page = await site.open('/');
  const links = await page.evaluate(() => [...document.querySelectorAll('a')].map((a) => [
    a.textContent.replace(/\s+/g, ' ').trim(),
    a.getAttribute('href'),
    a.getAttribute('target') === '_blank' && a.getAttribute('rel') === 'noopener',
  ]));
  assert.deepEqual(links, LINKS);
  const stray = await page.evaluate(() => [...document.querySelectorAll('[target]')]
    .filter((a) => a.getAttribute('href') !== 'https://github.com/cellar6310/cellar6310').length);
  assert.equal(stray, 0, 'only the source repository opens a new context');
});

// Headings and labels are exact text, in page order.
const TEXTS = {
  h1: ['“If you want to keep a secret you must also hide it from yourself.”'],
  h2: ['The problem', 'How it works', 'Built different', '10 agents. Each gets exactly what it needs.',
    'Don\'t want to run it yourself?', 'Up and running in 30 seconds'],
  h3: ['All-or-nothing is broken', 'Policy isn\'t security', 'Agents need credentials — and 2FA codes',
    'Field-level AI visibility', 'WebAuthn PRF', 'AI-powered 2FA', 'Scoped MCP tokens', 'One binary, one file', 'LLM field mapping'],
  blockquote: ['“Your assistant can book your flights. Not read your diary.”'],
  tiers: [
    ['L1', 'AI-readable', 'API keys & tokens', 'SSH keys', 'TOTP 2FA codes — AI generates them for you (no more copy-paste from your phone)', 'OAuth tokens'],
    ['L2', 'Touch ID only', 'Credit card numbers', 'CVV', 'Passport & SSN', 'Private signing keys'],
  ],
};

test('headings, the tier cards\' labels and the quotation are exact', async () => {
  const page = await site.open('/');
  const got = await page.evaluate(() => {
    const text = (el) => el.innerText.replace(/\s+/g, ' ').trim();
    const all = (sel) => [...document.querySelectorAll(sel)].map(text);
    return {
      h1: all('h1'),
      h2: all('h2'),
      h3: all('h3'),
      blockquote: all('blockquote'),
      tiers: [...document.querySelectorAll('.rounded-xl.p-8:not(.card-hover)')]
        .map((card) => [...card.querySelectorAll('.mb-6 > span, li')].map(text)),
    };
  });
  assert.deepEqual(got, TEXTS);
});

// The quick start: what a reader copies, line by line.
const TERMINAL = [
  ['comment', '# Self-host in 30 seconds'],
  ['command', 'curl -fsSL cellar6310.dev/install.sh | sh'],
  ['command', 'cellar6310'],
  ['comment', '# Running on http://localhost:6310'],
];

const QUICK_CONFIG = {
  mcpServers: {
    cellar6310: { url: 'http://localhost:6310/mcp', headers: { Authorization: 'Bearer <your-mcp-token>' } },
  },
};

test('code cards - the commands and the two MCP configurations a reader copies', async () => {
  const page = await site.open('/');
  const got = await page.evaluate(() => {
    const colour = (el) => getComputedStyle(el).color;
    const cards = [...document.querySelectorAll('.font-mono.overflow-x-auto')];
    const config = (card) => {
      const pre = card.querySelector('pre');
      return {
        caption: pre.previousElementSibling.textContent,
        text: pre.textContent,
        placeholders: [...pre.querySelectorAll('span')].map((s) => [s.textContent, colour(s)]),
      };
    };
    const terminal = cards.find((c) => !c.querySelector('pre'));
    return {
      agents: config(cards[0]),
      caption: terminal.firstElementChild.textContent,
      lines: [...terminal.querySelectorAll('.space-y-1 > div')].map((line) => {
        const prompt = line.firstElementChild;
        return prompt && prompt.textContent === '$'
          ? ['command', line.textContent.replace(/^\$ /, ''), colour(prompt)]
          : ['comment', line.textContent, colour(line)];
      }),
      quick: config(cards[2]),
    };
  });
  const green = 'rgb(34, 197, 94)';
  const grey = 'rgb(156, 163, 175)'; // gray-400: gray-500 is below 4.5:1 on navy-light
  assert.equal(got.caption, 'Terminal');
  assert.deepEqual(got.lines, TERMINAL.map(([kind, text]) => [kind, text, kind === 'command' ? green : grey]));

  // Valid JSON, indented by two spaces per level, exactly as JSON.stringify writes it.
  for (const { text } of [got.agents, got.quick]) assert.equal(JSON.stringify(JSON.parse(text), null, 2), text);

  assert.equal(got.quick.caption, 'MCP config for Claude Code / Cursor / Codex');
  assert.deepEqual(JSON.parse(got.quick.text), QUICK_CONFIG);
  assert.deepEqual(got.quick.placeholders, [['<your-mcp-token>', green]]);

  // Two agents on the local vault, each with its own token, cut short.
  assert.equal(got.agents.caption, '~/.claude/mcp.json');
  const servers = Object.values(JSON.parse(got.agents.text).mcpServers);
  assert.equal(servers.length, 2);
  assert.deepEqual(servers.map((s) => s.url), ['http://localhost:6310/mcp', 'http://localhost:6310/mcp']);
  assert.deepEqual(servers.map((s) => s.headers.Authorization),
    got.agents.placeholders.map(([token]) => `Bearer ${token}`));
  assert.equal(new Set(got.agents.placeholders.map(([token]) => token)).size, 2, 'a token per agent');
  for (const [token, colour] of got.agents.placeholders) {
    assert.match(token, /…$/, `${token} is cut short`);
    assert.equal(colour, green);
  }
});

test('ids - unique, and each hero arrow ends in the marker of its own colour', async () => {
  const page = await site.open('/');
  const ids = await page.evaluate(() => [...document.querySelectorAll('[id]')].map((e) => e.id));
  assert.deepEqual(ids.filter((id, i) => ids.indexOf(id) !== i), [], 'no id twice');
  for (const id of ['arrowGreen', 'arrowRed', 'mobile-menu-btn', 'mobile-menu']) {
    assert.ok(ids.includes(id), `${id} present`);
  }
  assert.deepEqual([...ids].sort(), ['arrowGreen', 'arrowRed', 'main', 'mobile-menu', 'mobile-menu-btn'], 'and no other id (main: the skip link\'s target)');
  // The menu toggle is the page's one script: no location script.
  assert.equal(await page.$$eval('script', (ss) => ss.length), 1);
  const arrows = await page.evaluate(() => [...document.querySelectorAll('[marker-end]')].map((line) => {
    const ref = /^url\(#([\w-]+)\)$/.exec(line.getAttribute('marker-end'));
    const marker = ref && document.getElementById(ref[1]);
    return {
      marker: ref && ref[1],
      tag: marker && marker.tagName,
      line: line.getAttribute('stroke'),
      chevron: marker && marker.querySelector('path').getAttribute('stroke'),
    };
  }));
  assert.deepEqual(arrows, [
    { marker: 'arrowGreen', tag: 'marker', line: '#22C55E', chevron: '#22C55E' },
    { marker: 'arrowRed', tag: 'marker', line: '#EF4444', chevron: '#EF4444' },
  ]);
});

test('location - a visit makes no request to /geo and never asks the browser for its position', async () => {
  site.geo.reset();
  // Start elsewhere so the recorders are in place before the landing page loads.
  const page = await site.open('/favicon.svg', { geolocation: { latitude: 52.52, longitude: 13.405 } });
  const paths = [];
  page.on('request', (request) => paths.push(new URL(request.url()).pathname));
  // A fetch does not hold up the load event, so its network request may show up
  // after it; the page's own calls are recorded the moment they are made.
  await page.addInitScript(() => {
    const asked = (window.recordedAsks = { urls: [], positions: 0 });
    const record = (url) => asked.urls.push(new URL(String(url instanceof Request ? url.url : url), location.href).pathname);
    const fetch = window.fetch;
    window.fetch = function (input, init) { record(input); return fetch.call(this, input, init); };
    const open = XMLHttpRequest.prototype.open;
    XMLHttpRequest.prototype.open = function (method, url, ...rest) { record(url); return open.call(this, method, url, ...rest); };
    const beacon = navigator.sendBeacon.bind(navigator);
    navigator.sendBeacon = (url, data) => { record(url); return beacon(url, data); };
    for (const name of ['getCurrentPosition', 'watchPosition']) {
      const original = navigator.geolocation[name].bind(navigator.geolocation);
      navigator.geolocation[name] = (...args) => { asked.positions += 1; return original(...args); };
    }
  });
  await page.goto(`${site.url}/`, { waitUntil: 'load' });
  const asked = await page.evaluate(() => window.recordedAsks);
  assert.ok(paths.includes('/tailwind.min.css'), 'requests were recorded');
  assert.deepEqual(asked.urls.concat(paths).filter((p) => p.startsWith('/geo')), []);
  assert.equal(asked.positions, 0, 'no position asked');
  assert.deepEqual(site.geo.requests, [], 'the geolocation service was never asked');
});

// What the page looks like at each width; "stacked" means the second item starts
// below the first, "side by side" that it starts right of it.
const LAYOUT = [
  { width: 375, hero: 'stacked', problem: 1, tiers: 1, features: 1, agents: 'stacked', buttons: 'stacked', h1: 2.25 },
  { width: 800, hero: 'stacked', problem: 3, tiers: 2, features: 2, agents: 'stacked', buttons: 'side by side', h1: 3 },
  { width: 1280, hero: 'side by side', problem: 3, tiers: 2, features: 3, agents: 'side by side', buttons: 'side by side', h1: 3.25 },
];

function measureLayout() {
  const box = (el) => el.getBoundingClientRect();
  const centreX = (r) => (r.left + r.right) / 2;
  const centreY = (r) => (r.top + r.bottom) / 2;
  const columns = (grid) => {
    const items = [...grid.children];
    return items.filter((item) => Math.abs(box(item).top - box(items[0]).top) < 1).length;
  };
  // Where things are drawn, not their boxes: a stretched grid item is as tall as
  // its row whatever its contents do, and a drawing sits inside its svg box. The
  // contents are the boxes of the item's children: a text run's own box is the
  // face's whole ascent and descent, which in Inter reaches past a tight line
  // height, so it would put a heading a pixel or two above where it is laid out.
  const contents = (el) => {
    const boxes = [...el.children].map(box);
    return {
      top: Math.min(...boxes.map((b) => b.top)), bottom: Math.max(...boxes.map((b) => b.bottom)),
      left: Math.min(...boxes.map((b) => b.left)), right: Math.max(...boxes.map((b) => b.right)),
    };
  };
  const drawing = (svg) => {
    const { x, y, width, height } = svg.viewBox.baseVal;
    const m = svg.getScreenCTM();
    return { left: m.e + x * m.a, top: m.f + y * m.d, right: m.e + (x + width) * m.a, bottom: m.f + (y + height) * m.d };
  };
  const arrangement = (ra, rb) => {
    if (rb.left >= ra.right) return Math.abs(centreY(ra) - centreY(rb)) < 1 ? 'side by side' : 'side by side, not centred';
    return rb.top >= ra.bottom ? 'stacked' : 'overlapping';
  };
  // A text column and the drawing of the column beside or under it.
  const pair = (grid) => arrangement(contents(grid.children[0]), drawing(grid.children[1].querySelector('svg')));
  const [hero, problem, how, features, agents, hosted] = document.querySelectorAll('main > section');
  const row = hosted.querySelector('a').parentElement;
  const buttons = [...row.querySelectorAll('a')];
  const [first, last] = [box(buttons[0]), box(buttons[buttons.length - 1])];
  const viewport = document.documentElement.clientWidth;
  const bands = [...document.querySelectorAll('main > section, body > footer')];
  return {
    width: viewport,
    hero: pair(hero.querySelector('.grid')),
    problem: columns(problem.querySelector('.grid')),
    tiers: columns(how.querySelector('.grid')),
    features: columns(features.querySelector('.grid')),
    agents: pair(agents.querySelector('.grid')),
    buttons: arrangement(box(buttons[0]), box(buttons[1])),
    h1: parseFloat(getComputedStyle(hero.querySelector('h1')).fontSize) / 16,
    // Checked at every width; expected true.
    bandsFullWidth: bands.every((band) => box(band).left === 0 && box(band).width === viewport),
    buttonsCentred: Math.abs((first.left + last.right) / 2 - centreX(box(row))) < 1,
    buttonPadding: buttons.every((b) => getComputedStyle(b).paddingLeft === '32px' && getComputedStyle(b).paddingRight === '32px'),
  };
}

test('layout - columns, stacking and hero heading size at 375, 800 and 1280 px', async (t) => {
  const page = await site.open('/');
  await site.screenshots(page, 'index');
  for (const expected of LAYOUT) {
    await t.test(`${expected.width}px`, async () => {
      await page.setViewportSize({ width: expected.width, height: 800 });
      const got = await page.evaluate(measureLayout);
      assert.deepEqual(got, { ...expected, bandsFullWidth: true, buttonsCentred: true, buttonPadding: true });
    });
  }
});

test('code cards - a card wider than its box scrolls inside it; the page never scrolls sideways', async (t) => {
  const page = await site.open('/');
  for (const width of [320, 375, 800, 1280]) {
    await t.test(`${width}px`, async () => {
      await page.setViewportSize({ width, height: 800 });
      const got = await page.evaluate(() => {
        const root = document.documentElement;
        const cards = [...document.querySelectorAll('.font-mono.overflow-x-auto')];
        const result = {
          cards: cards.length,
          pageWidth: root.scrollWidth,
          cardsInside: cards.every((card) => card.getBoundingClientRect().right <= root.clientWidth),
          wide: [],
          configs: [],
          scrolledInside: true,
        };
        cards.forEach((card, i) => {
          if (card.querySelector('pre')) result.configs.push(i);
          if (card.scrollWidth <= card.clientWidth) return;
          result.wide.push(i);
          card.scrollLeft = card.scrollWidth;
          result.scrolledInside &&= card.scrollLeft > 0;
        });
        // The terminal's command lines keep their one row and scroll with the card.
        const install = [...document.querySelectorAll('div')].find((d) => d.textContent.startsWith('$ curl'));
        result.terminal = cards.findIndex((card) => card.contains(install));
        result.installRows = Math.round(install.getBoundingClientRect().height / parseFloat(getComputedStyle(install).lineHeight));
        window.scrollTo(root.scrollWidth, window.scrollY);
        result.pageScrollX = window.scrollX;
        return result;
      });
      assert.equal(got.cards, 3, 'three code cards');
      assert.equal(got.pageWidth, width, 'the page is exactly as wide as the window');
      assert.equal(got.pageScrollX, 0, 'the page does not scroll sideways');
      assert.equal(got.cardsInside, true, 'every card ends inside the window');
      assert.equal(got.scrolledInside, true, 'a wide card scrolls within itself');
      // At phone width the configuration blocks and the terminal, whose install
      // command keeps its one row, are wider than their cards and scroll.
      if (width <= 375) {
        assert.deepEqual(got.wide, [got.terminal, ...got.configs].sort(), 'the cards that overflow at phone width: the terminal and the configuration blocks');
        assert.equal(got.configs.length, 2);
      }
      assert.equal(got.installRows, 1, 'the install command stays one row');
    });
  }
});
