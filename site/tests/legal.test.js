// The privacy policy and the terms of service: their sections in order, the
// lists with their labels, the narrower frame, plain-text contact addresses.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useSite } = require('./harness.js');
const frame = require('../frame.js');

const site = useSite();

const PAGES = [
  {
    path: '/privacy.html', heading: 'Privacy Policy', contact: 'privacy@cellar6310.dev',
    sections: ['The short version', 'What this policy covers', 'Data we store', 'Data we don\'t store',
      'L2 encryption guarantee', 'Data residency', 'Third parties', 'Law enforcement', 'Account deletion',
      'Changes to this policy', 'Contact'],
  },
  {
    path: '/terms.html', heading: 'Terms of Service', contact: 'legal@cellar6310.dev',
    sections: ['Agreement', 'The service', 'Your account', 'Your data', 'Acceptable use', 'Payment and billing',
      'Availability', 'Backups', 'Limitation of liability', 'Self-hosted software', 'Termination',
      'Changes to these terms', 'Governing law', 'Contact'],
  },
];

// Text of the section under the heading `title`, white space collapsed.
function sectionText(page, title) {
  return page.evaluate((t) => {
    const h = [...document.querySelectorAll('h2')].find((e) => e.textContent.trim() === t);
    return h ? h.parentElement.textContent.replace(/\s+/g, ' ').trim() : null;
  }, title);
}

test('heading, date line, sections in order, only the skip link\'s target, the menu ids and the frame\'s scripts', async (t) => {
  for (const p of PAGES) {
    await t.test(p.path, async () => {
      const page = await site.open(p.path);
      const read = await page.evaluate(() => ({
        h1: [...document.querySelectorAll('h1')].map((h) => h.textContent.trim()),
        date: document.querySelector('h1').nextElementSibling.textContent.trim(),
        sections: [...document.querySelectorAll('h2')].map((h) => h.textContent.trim()),
        ids: [...document.querySelectorAll('[id]')].map((e) => e.id).sort(),
        // The menu toggle alone.
        scripts: document.scripts.length,
      }));
      assert.deepEqual(read, {
        h1: [p.heading], date: 'Last updated: February 2026', sections: p.sections, ids: ['main', 'mobile-menu', 'mobile-menu-btn'], scripts: 1,
      });
    });
  }
});

test('the contact address is plain text on the product domain, and no address is a link', async (t) => {
  for (const p of PAGES) {
    await t.test(p.path, async () => {
      const page = await site.open(p.path);
      assert.match(await sectionText(page, 'Contact'), new RegExp(p.contact.replace(/\./g, '\\.')));
      assert.equal(await page.locator('a[href^="mailto:"]').count(), 0);
    });
  }
});

// What each section must carry: the numbers, names and promises that the two
// pages share with each other and with the pricing page (one price, 30 days,
// daily encrypted backups, no SLA, L2 unreadable to the service).
const FACTS = [
  ['/privacy.html', 'The short version', ['at rest (L1)', 'in transit (TLS)', 'WebAuthn PRF', 'never decrypt', 'No analytics', 'tracking pixels', 'sell', 'delete your account']],
  ['/privacy.html', 'What this policy covers', ['hosted', 'cellar6310.dev', 'self-host', 'does not apply']],
  ['/privacy.html', 'Data we store', ['e-mail address', 'AES-256-GCM', 'vault key', 'WebAuthn PRF', 'ciphertext', 'timestamps', 'entry titles (L1)']],
  ['/privacy.html', 'Data we don\'t store', ['IP address logs', 'analytics or telemetry', 'Browser fingerprints', 'Cookies beyond session authentication']],
  ['/privacy.html', 'L2 encryption guarantee', ['PRF extension', 'Touch ID', 'Windows Hello', 'hardware security key', 'never leaves your device', 'only ciphertext', 'acquisition', 'legal order']],
  ['/privacy.html', 'Third parties', ['cloud hosting', 'DNS', 'no access', 'analytics', 'advertising', 'data brokers']],
  ['/privacy.html', 'Third parties', ['gives the hosted page no position', 'nearest region', 'ipapi, the IP-geolocation service at ipapi.co',
    'network address', 'all it is sent', 'no record', 'fonts included, from this site alone']],
  ['/privacy.html', 'Law enforcement', ['legal process', 'e-mail address', 'account was created', 'encrypted vault data', 'vault key, which we do not store']],
  ['/privacy.html', 'Account deletion', ['at any time', 'immediate', 'irreversible', 'within 30 days']],
  ['/privacy.html', 'Changes to this policy', ['registered users', 'e-mail', 'cellar6310.dev/privacy.html']],
  ['/terms.html', 'Agreement', ['"Service"', 'self-host', 'MIT license']],
  ['/terms.html', 'The service', ['field-level encryption', 'two-tier', 'managed infrastructure, backups and updates', '$12 per year']],
  ['/terms.html', 'Your account', ['vault key', 'L1 data cannot be recovered', 'WebAuthn authenticator', 'L2 data', 'not liable']],
  ['/terms.html', 'Your data', ['belongs to you', 'no ownership', 'licence', 'export', 'delete your account', 'at any time']],
  ['/terms.html', 'Acceptable use', ['malware', 'illegal activities', 'overload', 'Resell access', 'suspend']],
  ['/terms.html', 'Payment and billing', ['$12 per year', 'billed annually', '30 days\' notice', 'refund within 30 days of purchase', 'end of the billing period']],
  ['/terms.html', 'Availability', ['no formal SLA', 'maintenance', 'planned downtime', 'in advance', 'self-host']],
  ['/terms.html', 'Backups', ['backed up daily, encrypted', 'retained for 30 days', 'own exports']],
  ['/terms.html', 'Limitation of liability', ['"as is"', 'express or implied', 'indirect, incidental, special, consequential or punitive', 'loss of data, revenue or profits', '12 months before the claim']],
  ['/terms.html', 'Self-hosted software', ['MIT License', '"as is"', 'LICENSE file']],
  ['/terms.html', 'Termination', ['at any time', 'reasonable notice', 'abuse', 'privacy policy']],
  ['/terms.html', 'Changes to these terms', ['registered users', 'at least 30 days', 'acceptance']],
  ['/terms.html', 'Governing law', ['State of Delaware, United States', 'conflict-of-law']],
];

test('every section carries its facts', async (t) => {
  const pages = new Map();
  for (const [path, title, facts] of FACTS) {
    await t.test(`${path} ${title} - ${facts.join(', ')}`, async () => {
      if (!pages.has(path)) pages.set(path, await site.open(path));
      const text = await sectionText(pages.get(path), title);
      assert.ok(text, `section "${title}" exists`);
      for (const fact of facts) assert.ok(text.includes(fact), `"${text}" names ${fact}`);
    });
  }
});

test('bar and both footer rows span at most max-w-6xl (1152px) on a wide screen', async (t) => {
  for (const p of PAGES) {
    await t.test(p.path, async () => {
      const page = await site.open(p.path, { width: 1440 });
      const widths = await page.evaluate(() => [document.querySelector('nav > div'), ...document.querySelectorAll('footer > div')]
        .map((e) => e.getBoundingClientRect().width));
      assert.deepEqual(widths, [1152, 1152, 1152]);
    });
  }
});

test('privacy: five check-mark points, each icon at the top of its point when it wraps (375px)', async () => {
  const page = await site.open('/privacy.html', { width: 375 });
  const points = await page.evaluate(() => {
    const h = [...document.querySelectorAll('h2')].find((e) => e.textContent.trim() === 'The short version');
    return [...h.parentElement.querySelectorAll('li')].map((li) => {
      const icon = li.querySelector('svg');
      const text = li.querySelector('span') || li;
      return {
        path: icon.querySelector('path').getAttribute('d'),
        colour: getComputedStyle(icon).color,
        lines: Math.round(text.getBoundingClientRect().height / parseFloat(getComputedStyle(text).lineHeight)),
        offset: icon.getBoundingClientRect().top - text.getBoundingClientRect().top,
      };
    });
  });
  assert.equal(points.length, 5);
  assert.ok(points.some((p) => p.lines > 1), 'some point wraps at 375px');
  for (const p of points) {
    assert.equal(p.path, 'M5 13l4 4L19 7');
    assert.equal(p.colour, 'rgb(34, 197, 94)');
    // Icon and first line share their top (the icon's small top margin aside).
    assert.ok(p.offset >= 0 && p.offset < 6, `icon ${p.offset}px below the top of a ${p.lines}-line point`);
  }
});

test('bulleted lists: bullets inside the column, bold labels where an item has one', async (t) => {
  const cases = [
    ['/privacy.html', 'Data we store', ['Account information:', 'L1 vault data:', 'L2 vault data:', 'Metadata:']],
    ['/privacy.html', 'Data residency', ['US East (New York)', 'EU West (Amsterdam)', 'EU Central (Frankfurt)', 'EU North (Helsinki)']],
    ['/privacy.html', 'Data we don\'t store', []],
    ['/terms.html', 'Acceptable use', []],
  ];
  for (const [path, title, labels] of cases) {
    await t.test(`${path} ${title}`, async () => {
      const page = await site.open(path);
      const items = await page.evaluate((t) => {
        const h = [...document.querySelectorAll('h2')].find((e) => e.textContent.trim() === t);
        return [...h.parentElement.querySelectorAll('li')].map((li) => {
          const label = li.querySelector('strong');
          return {
            position: getComputedStyle(li).listStylePosition,
            bullet: getComputedStyle(li).listStyleType,
            label: label && label.textContent.trim(),
            labelStyle: label && [getComputedStyle(label).fontWeight, getComputedStyle(label).color],
            text: li.textContent.trim(),
          };
        });
      }, title);
      assert.ok(items.length >= 4, `${items.length} items`);
      for (const item of items) assert.deepEqual([item.position, item.bullet], ['inside', 'disc']);
      if (labels.length === 0) {
        assert.ok(items.every((i) => i.label === null));
        return;
      }
      assert.deepEqual(items.map((i) => i.label), labels);
      for (const item of items) assert.deepEqual(item.labelStyle, ['700', 'rgb(209, 213, 219)']);
    });
  }
});

test('privacy: data residency names where each region keeps its data; only Helsinki is still to come', async () => {
  const page = await site.open('/privacy.html');
  const items = await page.evaluate(() => {
    const h = [...document.querySelectorAll('h2')].find((e) => e.textContent.trim() === 'Data residency');
    return [...h.parentElement.querySelectorAll('li')].map((li) => li.textContent.replace(/\s+/g, ' ').trim());
  });
  const where = items.map((i) => [/United States/.test(i) ? 'US' : /European Union/.test(i) ? 'EU' : '?', /coming soon/i.test(i)]);
  assert.deepEqual(where, [['US', false], ['EU', false], ['EU', false], ['EU', true]]);
  assert.match(await sectionText(page, 'Data residency'), /Hostkey TIER III/);
});

test('terms: termination links the privacy policy in the accent colour', async () => {
  const page = await site.open('/terms.html');
  const links = await page.evaluate(() => {
    const h = [...document.querySelectorAll('h2')].find((e) => e.textContent.trim() === 'Termination');
    return [...h.parentElement.querySelectorAll('a')].map((a) => [a.textContent.trim(), a.getAttribute('href'), getComputedStyle(a).color]);
  });
  assert.deepEqual(links, [['privacy policy', '/privacy.html', 'rgb(34, 197, 94)']]);
  await page.click('text=privacy policy');
  await page.waitForURL(`${site.url}/privacy.html`);
  assert.equal(await page.locator('h1').textContent(), 'Privacy Policy');
});

// What the privacy page says about outside services, watched request by request:
// every page with the position refused and a cookie of the site's own in the browser.
// Only the hosted page asks /geo, once; the one outside request is the server's to the
// geolocation service, carrying the visitor's address and nothing of the browser's;
// with the position given it is not made at all. Nothing is written down.
test('privacy: the one outside request is the address lookup, and it carries only the address', async (t) => {
  const cases = [
    ...Object.keys(frame.PAGES).map((page) => ({ page, lookups: page === 'hosted.html' ? 1 : 0 })),
    { page: 'hosted.html', position: { latitude: 47.4, longitude: 8.5 }, lookups: 0 },
  ];
  for (const c of cases) {
    await t.test(`${c.page}${c.position ? ', position given' : ''} - ${c.lookups} lookup(s)`, async () => {
      site.geo.reset();
      const blocked = site.blocked.length;
      const logged = site.serverLog();
      const tab = await site.open('/favicon.svg', { geolocation: c.position });
      await tab.context().addCookies([{ name: 'session', value: 'visitor-secret', url: site.url }]);
      const geo = [];
      tab.on('request', (r) => { if (new URL(r.url()).pathname === '/geo') geo.push(r.url()); });
      const browserAgent = await tab.evaluate(() => navigator.userAgent);
      await tab.goto(`${site.url}/${c.page}`, { waitUntil: 'networkidle' });
      // The hosted page's finder is done once its card no longer waits: its /geo
      // answer (or the browser's position) has come.
      if (c.page === 'hosted.html') {
        await tab.waitForFunction(() => document.getElementById('closest-sub').textContent !== 'Locating you…');
      }
      assert.equal(geo.length, c.lookups, '/geo requests of the page');
      assert.equal(site.geo.requests.length, c.lookups, 'requests the service received');
      for (const { path, address, headers } of site.geo.requests) {
        assert.equal(path, `/${address}/json/`);
        assert.equal(address, '127.0.0.1', 'the visitor\'s address');
        assert.deepEqual(Object.keys(headers).filter((h) => !['host', 'user-agent', 'accept-encoding'].includes(h)), []);
        assert.notEqual(headers['user-agent'], browserAgent, 'the server\'s own agent, not the browser\'s');
        assert.doesNotMatch(JSON.stringify(headers), /visitor-secret|\.html/);
      }
      assert.deepEqual(site.blocked.slice(blocked), [], 'the browser asked no other host');
      assert.equal(site.serverLog(), logged, 'the server wrote nothing down');
      // The site sets no cookie of its own.
      assert.deepEqual((await tab.context().cookies()).map((k) => k.name), ['session']);
    });
  }
  site.geo.reset();
});
