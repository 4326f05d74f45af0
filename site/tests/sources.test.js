// The sources page: the eight collected posts word for word, grouped by product,
// each with who posted it, when and where; the six used ones are exactly the
// hosted page's complaint cards; and the page's own frame without a menu.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useSite } = require('./harness.js');

const site = useSite();

const USED = 'USED ON PAGE';
const COLLECTED = 'COLLECTED — not used on page';

// The posts as collected: texts exactly as posted (typographic apostrophes and
// dashes included), page order within each group.
const ENTRIES = [
  {
    group: '1Password', status: USED, author: 'Shared-Ideas', date: 'June 25, 2016',
    url: 'https://github.com/brave/browser-laptop/issues/2308',
    quotes: ['The combination of 1Password and the Brave browser worked perfectly for a long time, now after the most recent update I am no longer able to use the 1Password auto-fill feature.'],
  },
  {
    group: '1Password', status: COLLECTED, author: 'FearNaBoinne', date: 'June 25, 2022',
    url: 'https://github.com/brave/brave-browser/issues/23684',
    quotes: ['1 Password will fill in username but not password on Brave 1.40.107 with Plugin installed (Windows 10)'],
  },
  {
    group: 'Bitwarden', status: USED, author: 'rexon112', date: 'September 16, 2024',
    url: 'https://github.com/bitwarden/clients/issues/11077',
    quotes: [
      'Every single website loads slower. From Google, up to social media websites like Reddit, Instagram, X up to websites like example.com. They all have a noticable delay when opening said web pages. Even scrolling and animation stutters sometimes',
      'Additionally, javascript heavy websites like X, Instagram, Reddit etc. become extremely sluggish when interacting with buttons to the point where I prefer using my phone than my desktop browser.',
    ],
  },
  {
    group: 'Bitwarden', status: USED, authors: ['Unixware', 'HaroonRehman'],
    url: 'https://github.com/bitwarden/clients/issues/1621',
    quotes: [
      'the bitwarden is filling my password on the password field AND ON THE "Forgot Password? Enter your email address:" field.',
      'Auto-fill not working and password is disclosing which is a critical case if we are doing streaming or share our screen in a conference.',
    ],
  },
  {
    group: 'Bitwarden', status: USED, author: 'NPadrutt', date: 'June 15, 2020',
    url: 'https://github.com/bitwarden/android/issues/980',
    quotes: ['I adjusted my Hotmail Password. The password got synced to my iPhone and iPad correctly, but when I autocomplete the password in any password field it fills the wrong one. When I copy and paste it manually it works.'],
  },
  {
    group: 'Bitwarden', status: COLLECTED, authors: ['samuk190', 'adamtaylor13'],
    url: 'https://github.com/bitwarden/clients/issues/15428',
    quotes: [
      'Takes 5-10 seconds to load bitwarden UI',
      'I\'ve had this issue as well. What extra information can I provide? It\'s almost unusably slow—easily 5+ seconds to open',
    ],
  },
  {
    group: 'LastPass', status: USED, author: 'WhiteHusky', date: 'February 2, 2023',
    url: 'https://github.com/r-Techsupport/rTS_Wiki/issues/152',
    quotes: ['It\'s more of a matter of trust being lost and losing trust in your password manager is not exactly a comfortable feeling, especially to continue recommending them after not being transparent about the situation.'],
  },
  {
    group: 'LastPass', status: USED, author: 'FREDVUNI', date: 'April 11, 2025',
    url: 'https://github.com/lastpass/lastpass-cli/issues/713',
    quotes: ['I’ve been experiencing a frustrating issue recently where I’m asked to log in multiple times throughout the day—even when I haven’t closed my browser. Just today, I’ve had to log in at least 4 times.'],
  },
];

const STATUS_COLOUR = { [USED]: 'rgb(248, 113, 113)', [COLLECTED]: 'rgb(156, 163, 175)' };

function expectedRows(entry) {
  const rows = entry.authors ? [['Authors', entry.authors.join('; ')]] : [['Author', entry.author]];
  if (entry.date) rows.push(['Date', entry.date]);
  rows.push(['URL', entry.url.replace(/^https:\/\//, '')]);
  return rows;
}

// The list as the page shows it: its items in order, the groups with their cards.
function readList(page) {
  return page.evaluate(() => {
    const list = document.querySelector('main .space-y-10');
    return [...list.children].map((item) => {
      const heading = item.querySelector('h2, h3');
      const cards = [...item.querySelectorAll('.bg-navy-light')].map((card) => {
        const [status, quote] = card.querySelectorAll('p');
        const link = card.querySelector('dl a');
        return {
          status: status.textContent.trim(),
          statusColour: getComputedStyle(status).color,
          quote: quote.textContent.trim(),
          italic: getComputedStyle(quote).fontStyle,
          rows: [...card.querySelectorAll('dl > div')].map((row) =>
            [row.querySelector('dt').textContent.trim(), row.querySelector('dd').textContent.trim()]),
          link: link && { href: link.getAttribute('href'), target: link.target, rel: link.rel },
        };
      });
      return {
        heading: heading.textContent.trim(),
        text: item.textContent.replace(/\s+/g, ' ').trim(),
        background: getComputedStyle(item).backgroundColor,
        cards,
      };
    });
  });
}

test('three product groups, then the methodology box', async () => {
  const page = await site.open('/sources.html');
  const items = await readList(page);
  assert.deepEqual(items.map((i) => i.heading), ['1Password', 'Bitwarden', 'LastPass', 'Methodology']);
  const box = items[3];
  assert.equal(box.background, 'rgb(13, 26, 42)');
  assert.equal(box.cards.length, 0);
  // Where and when the quotes were gathered, as the list above shows them.
  assert.match(box.text, /GitHub issues/);
  assert.match(box.text, /December 2026/);
  assert.match(box.text, /without signing in/);
  // Only the users' own words: nothing reworded, nothing from our users, nothing made up.
  assert.match(box.text, /verbatim/);
  assert.match(box.text, /paraphrased/);
  assert.match(box.text, /cellar6310 users/);
  assert.match(box.text, /invented/);
});

test('header: back link, heading, and what the intro vouches for', async () => {
  const page = await site.open('/sources.html');
  const header = await page.evaluate(() => {
    const block = document.querySelector('main > .mb-12');
    return {
      back: [block.querySelector('a').textContent, block.querySelector('a').getAttribute('href')],
      heading: [block.querySelector('h1').textContent, getComputedStyle(block.querySelector('h1')).color],
      intro: block.querySelector('p').textContent,
      // Each product's name stands over a faint rule.
      rules: [...document.querySelectorAll('main section > :first-child')].map((h) => getComputedStyle(h).borderBottomWidth),
    };
  });
  assert.deepEqual(header.back, ['← Back to Hosted', '/hosted']);
  assert.deepEqual(header.heading, ['Sources', 'rgb(255, 255, 255)']);
  for (const fact of [/hosted page/, /verbatim/, /public post/, /verified/, /cellar6310's own users/]) {
    assert.match(header.intro, fact);
  }
  assert.deepEqual(header.rules, ['1px', '1px', '1px']);
});

test('every entry: status, the posters\' own words, author, date where known, and the post', async (t) => {
  const page = await site.open('/sources.html');
  const cards = (await readList(page)).slice(0, 3).flatMap((g) => g.cards.map((c) => ({ group: g.heading, ...c })));
  assert.equal(cards.length, ENTRIES.length, 'one card per collected post');
  for (const [i, entry] of ENTRIES.entries()) {
    await t.test(`${entry.group} ${i + 1} - ${entry.url}`, () => {
      const card = cards[i];
      assert.equal(card.group, entry.group);
      assert.equal(card.status, entry.status);
      assert.equal(card.statusColour, STATUS_COLOUR[entry.status]);
      // Two quotes of one thread share a paragraph, joined by " / ".
      assert.equal(card.quote, entry.quotes.map((q) => `"${q}"`).join(' / '));
      assert.equal(card.italic, 'italic');
      assert.deepEqual(card.rows, expectedRows(entry));
      assert.deepEqual(card.link, { href: entry.url, target: '_blank', rel: 'noopener' });
    });
  }
});

test('the used entries are the hosted page\'s complaint cards: same posts, posters and words', async () => {
  const page = await site.open('/hosted.html');
  const cards = await page.evaluate(() => [...document.querySelectorAll('.break-inside-avoid')].map((card) => ({
    href: card.querySelector('a[target="_blank"]').getAttribute('href'),
    attribution: card.querySelector('a[target="_blank"]').textContent.trim(),
    quotes: [...card.querySelectorAll('p.italic')].map((p) => p.textContent.trim()),
  })));
  const used = ENTRIES.filter((e) => e.status === USED);
  assert.deepEqual(cards.map((c) => c.href).sort(), used.map((e) => e.url).sort());
  for (const card of cards) {
    const entry = used.find((e) => e.url === card.href);
    // Cards give at most month and year; the two-poster thread gives none.
    const monthYear = entry.date ? entry.date.replace(/ \d+,/, '') : null;
    const who = entry.authors ? entry.authors.join('; ') : entry.author;
    assert.equal(card.attribution, `— ${who}${monthYear ? `, ${monthYear}` : ''} ↗`);
    // A card shows each quote whole or cut with "...", never reworded.
    for (const quote of card.quotes) {
      assert.match(quote, /^".*"$/s);
      for (const piece of quote.slice(1, -1).split('...').map((s) => s.trim()).filter(Boolean)) {
        assert.ok(entry.quotes.some((q) => q.includes(piece)), `${card.href}: "${piece}" is not in the post`);
      }
    }
  }
});

test('frame: no script, no id but the skip link\'s target; below 768px the bar shows only the logo, the back link and footer lead on', async () => {
  const wide = await site.open('/sources.html', { width: 1280 });
  const shown = (page, scope) => page.evaluate((sel) => [...document.querySelectorAll(`${sel} a`)]
    .filter((a) => a.getClientRects().length > 0 && getComputedStyle(a).visibility !== 'hidden')
    .map((a) => [a.textContent.trim(), a.getAttribute('href')]), scope);
  assert.deepEqual(await shown(wide, 'nav'), [
    ['cellar6310', '/'],
    ['GitHub', 'https://github.com/cellar6310/cellar6310'],
    ['Hosted', '/hosted'],
    ['Self-host', '/install.html'],
    ['Sign in', '#'],
    ['Get hosted — $12/yr', '/hosted'],
  ]);
  assert.deepEqual(await wide.evaluate(() => [document.scripts.length, [...document.querySelectorAll('[id]')].map((e) => e.id)]), [0, ['main']]);

  const narrow = await site.open('/sources.html', { width: 375 });
  await site.screenshots(narrow, 'sources');
  assert.deepEqual(await shown(narrow, 'nav'), [['cellar6310', '/']]);
  assert.deepEqual(await shown(narrow, '.mb-12'), [['← Back to Hosted', '/hosted']]);
  assert.deepEqual(await shown(narrow, 'footer'), [
    ['cellar6310', '/'], ['Privacy', '/privacy.html'], ['Terms', '/terms.html'], ['← Hosted', '/hosted'],
  ]);
});

test('at 375px post addresses break at any character: wrapped lines fill their row, inside the card', async () => {
  const page = await site.open('/sources.html', { width: 375 });
  const layout = await page.evaluate(() => ({
    pageWidth: document.documentElement.scrollWidth,
    links: [...document.querySelectorAll('dl a')].map((a) => {
      const card = a.closest('.bg-navy-light').getBoundingClientRect();
      const row = a.closest('dd').getBoundingClientRect();
      const lines = [...a.getClientRects()];
      return { text: a.textContent, lines: lines.length, gap: row.right - lines[0].right, inside: lines.every((l) => l.right <= card.right - 1) };
    }),
  }));
  assert.ok(layout.pageWidth <= 375, `page is ${layout.pageWidth}px wide`);
  const wrapped = layout.links.filter((l) => l.lines > 1);
  assert.ok(wrapped.length > 0, 'at least one address wraps at this width');
  for (const link of layout.links) assert.ok(link.inside, `${link.text} runs out of its card`);
  // Breaking only at "/" or "-" would leave most of a line empty; any character, at most one.
  for (const link of wrapped) assert.ok(link.gap < 10, `${link.text}: first line ends ${link.gap}px short of its row`);
});
