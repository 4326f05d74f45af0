// The pricing page: links, the two plan cards with their feature lists, the
// questions, and the card layout on either side of 768px.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useSite } = require('./harness.js');
const { PAGES } = require('../frame.js');

const site = useSite();

const PLANS = [
  {
    name: 'Self-hosted',
    price: 'Free',
    note: 'Forever. MIT license. No strings.',
    button: ['Self-host guide →', '/install.html'],
    caption: 'What you get',
    features: [
      'L1/L2 field-level encryption',
      'WebAuthn PRF (L2 biometric encryption)',
      'MCP server for AI agents',
      'Scoped MCP tokens (multi-agent)',
      'TOTP generation via MCP',
      'Browser extension (Chrome, Firefox)',
      'Import from Bitwarden / 1Password',
      'LLM-powered field classification',
      'Passphrase & password generator',
      'REST API',
      'Unlimited entries',
      'Full source code (MIT)',
    ],
  },
  {
    badge: 'Recommended',
    name: 'Hosted',
    price: '$12/year',
    note: "That's $1/month. Less than a coffee.",
    button: ['Get started', '#'],
    caption: 'Everything in self-hosted, plus',
    features: [
      'Managed infrastructure',
      'Daily encrypted backups',
      'Multi-region: New York, Amsterdam, Frankfurt, Helsinki',
      'Uptime monitoring & alerting',
      'Automatic updates & patches',
      'TLS included (cellar6310.dev subdomain)',
      'Custom domain support',
      'Email support',
    ],
  },
];

// What each answer must carry.
const QUESTIONS = [
  ['Why $12/year?', ['$12', 'compute', 'backups', 'bandwidth', 'one user']],
  ['Is the self-hosted version missing any features?', ['No.', 'Every feature ships in both versions', 'managed infrastructure', 'multi-region']],
  ['Is there an SLA?', ['Not at $12/year', 'no contractual guarantee', 'self-host']],
  ['Can I switch between hosted and self-hosted?', ['Yes.', 'at any time', 'encrypted JSON', 'portable']],
  ['Can hosted Cellar6310 read my L2 data?', ['No.', 'WebAuthn PRF', 'ciphertext', 'mathematical impossibility']],
];

function cards(page) {
  return page.$$eval('section .grid > div', (els) => els.map((card) => {
    const badge = card.querySelector('.absolute');
    const button = card.querySelector('a');
    return {
      ...(badge ? { badge: badge.textContent } : {}),
      name: card.querySelector('h2').textContent,
      price: card.querySelector('.text-4xl').textContent,
      note: card.querySelector('p').textContent,
      button: [button.textContent, button.getAttribute('href')],
      caption: card.querySelector('ul').previousElementSibling.textContent,
      features: [...card.querySelectorAll('li')].map((li) => li.textContent),
    };
  }));
}

test('title, description, the skip link\'s target and the menu ids alone, the frame\'s scripts alone, and every link with its target, in page order', async () => {
  const page = await site.open('/pricing.html');
  assert.equal(await page.title(), PAGES['pricing.html'].title);
  assert.equal(await page.getAttribute('meta[name="description"]', 'content'), PAGES['pricing.html'].description);
  assert.deepEqual(await page.$$eval('[id]', (els) => els.map((e) => e.id).sort()), ['main', 'mobile-menu', 'mobile-menu-btn']);
  // The menu toggle: nothing of the page's own.
  assert.equal(await page.$$eval('script', (ss) => ss.length), 1);
  const links = await page.$$eval('a', (as) => as.map((a) => [a.textContent.trim(), a.getAttribute('href')]));
  const entries = [['GitHub', '#'], ['Self-host', '/install.html'], ['Sign in', '#'], ['Get hosted — $12/yr', '/pricing.html']];
  assert.deepEqual(links, [
    ['Skip to content', '#main'],
    ['cellar6310', '/'],
    ...entries, // bar
    ...entries, // narrow-screen menu
    ['Self-host guide →', '/install.html'],
    ['Get started', '#'],
    ['cellar6310', '/'],
    ['GitHub', '#'], ['Discord', '#'], ['X', '#'],
    ['Privacy', '/privacy.html'],
    ['Terms', '/terms.html'],
  ]);
  for (const target of new Set(links.map(([, href]) => href).filter((href) => href.startsWith('/')))) {
    assert.equal((await site.fetch(target)).status, 200, target);
  }
});

test('plan cards: names, prices, notes, buttons, captions and feature lines in order', async () => {
  const page = await site.open('/pricing.html');
  assert.equal(await page.textContent('h1'), 'Pricing');
  assert.deepEqual(await cards(page), PLANS);

  const details = await page.evaluate(() => {
    const [, hosted] = document.querySelectorAll('section .grid > div');
    const per = hosted.querySelector('.text-4xl span');
    const checks = [...document.querySelectorAll('section .grid li')].map((li) => {
      const icon = li.firstElementChild;
      const box = icon.getBoundingClientRect();
      return [icon.tagName, icon.querySelector('path').getAttribute('d'), box.width, box.height, getComputedStyle(icon).color];
    });
    return {
      per: [per.textContent, getComputedStyle(per).fontWeight, getComputedStyle(per).color],
      caption: getComputedStyle(hosted.querySelector('ul').previousElementSibling).textTransform,
      checks: [...new Set(checks.map((c) => JSON.stringify(c)))].map((c) => JSON.parse(c)),
      count: checks.length,
    };
  });
  assert.deepEqual(details.per, ['/year', '400', 'rgb(156, 163, 175)'], '"/year" is small, normal weight, grey');
  assert.equal(details.caption, 'uppercase');
  assert.equal(details.count, 20);
  assert.deepEqual(details.checks, [['svg', 'M5 13l4 4L19 7', 16, 16, 'rgb(34, 197, 94)']], 'every line starts with the same green check');
});

test('the five questions in order, each answer carrying its facts', async (t) => {
  const page = await site.open('/pricing.html');
  assert.equal(await page.textContent('h2:text-is("Common questions")'), 'Common questions');
  const blocks = await page.$$eval('h3', (hs) => hs.map((h) => [h.textContent, h.nextElementSibling.textContent]));
  assert.deepEqual(blocks.map(([q]) => q), QUESTIONS.map(([q]) => q));
  for (const [i, [question, facts]] of QUESTIONS.entries()) {
    await t.test(`${question} - ${facts.join(', ')}`, () => {
      for (const fact of facts) assert.ok(blocks[i][1].includes(fact), `"${blocks[i][1]}" names ${fact}`);
    });
  }
  // One price throughout: the yearly price and its monthly equivalent agree.
  const text = await page.evaluate(() => document.body.innerText);
  const yearly = [...text.matchAll(/\$(\d+)(?:\/year|\/yr| a year)/g)].map((m) => Number(m[1]));
  const monthly = [...text.matchAll(/\$(\d+)\/month/g)].map((m) => Number(m[1]));
  assert.ok(yearly.length >= 3 && yearly.every((p) => p === 12), `yearly prices: ${yearly}`);
  assert.deepEqual(monthly, [1]);
});

test('cards stack self-hosted over hosted below 768px, sit side by side from 768px; the badge straddles the hosted card\'s top edge', async (t) => {
  for (const width of [375, 767, 768, 1280]) {
    await t.test(`${width}px`, async () => {
      const page = await site.open('/pricing.html', { width });
      if (width === 375) await site.screenshots(page, 'pricing');
      const box = await page.evaluate(() => {
        const rect = (el) => {
          const r = el.getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
        };
        const [self, hosted] = document.querySelectorAll('section .grid > div');
        return {
          self: rect(self),
          hosted: rect(hosted),
          border: parseFloat(getComputedStyle(hosted).borderRightWidth),
          badge: rect(hosted.querySelector('.absolute')),
          name: rect(hosted.querySelector('h2')),
          selfName: self.querySelector('h2').textContent,
        };
      });
      assert.equal(box.selfName, 'Self-hosted');
      if (width < 768) {
        assert.ok(box.hosted.top > box.self.bottom, 'hosted card below the self-hosted one');
        assert.equal(box.hosted.left, box.self.left, 'one column');
      } else {
        assert.equal(box.hosted.top, box.self.top, 'one row');
        assert.ok(box.hosted.left > box.self.right, 'self-hosted on the left');
      }
      assert.ok(box.badge.top < box.hosted.top && box.badge.bottom > box.hosted.top, 'badge across the top edge');
      assert.equal(box.border, 1);
      assert.equal(box.hosted.right - box.border - box.badge.right, 24, 'badge 1.5rem in from the right corner');
      assert.ok(box.badge.bottom <= box.name.top, 'badge above the plan name');
    });
  }
});
