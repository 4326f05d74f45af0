// The served frame: generated members with their types, the narrow-screen menu,
// and pages that are whole with every outside host unreachable.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { useSite } = require('./harness.js');

const STATIC = path.join(__dirname, '..', '..', 'static');
const site = useSite();

test('generated members are served with their types and exact bytes', async (t) => {
  const cases = [
    ['/favicon.svg', 'image/svg+xml'],
    ['/tailwind.min.css', 'text/css; charset=utf-8'],
    ['/worldmap.svg', 'image/svg+xml'],
    ['/inter.woff2', 'font/woff2'],
    ['/jetbrains-mono.woff2', 'font/woff2'],
  ];
  for (const [url, type] of cases) {
    await t.test(`${url} - ${type}`, async () => {
      const res = await site.fetch(url);
      assert.equal(res.status, 200);
      assert.equal(res.headers.get('content-type'), type);
      const body = Buffer.from(await res.arrayBuffer());
      assert.ok(body.equals(fs.readFileSync(path.join(STATIC, url.slice(1)))), 'served bytes equal static/');
    });
  }
});


test('menu button opens and closes the narrow-screen menu at 375px; from 768px it hides, still open', async () => {
  const page = 'index.html';
  const tab = await site.open(`/${page}`, { width: 375 });
  const menu = tab.locator('#mobile-menu');
  const button = tab.locator('#mobile-menu-btn');
  assert.equal(await button.isVisible(), true, 'menu button shows below 768px');
  assert.equal(await menu.isVisible(), false, 'menu starts closed');
  await button.click();
  assert.equal(await menu.isVisible(), true, 'first click opens');
  await site.screenshots(tab, `menu-open-${path.basename(page, '.html')}`);
  await tab.setViewportSize({ width: 1024, height: 800 });
  assert.equal(await menu.isVisible(), false, 'md:hidden hides the open menu from 768px');
  assert.equal(await button.isVisible(), false, 'and the button');
  await tab.setViewportSize({ width: 375, height: 800 });
  assert.equal(await menu.isVisible(), true, 'narrowing shows it again, still open');
  await button.click();
  assert.equal(await menu.isVisible(), false, 'second click closes');
});

// What the compiled stylesheet gives a page at 375px: the body colour (grey-300, or
// the inline colour of the hosted and sources pages), a 2.25rem main heading, the
// fixed 4rem bar with the heading below it, the narrow-screen menu closed, and every
// sized icon at its size. Without the stylesheet each of these is the browser's default.
test('every page is styled with every outside request aborted', async (t) => {
  const frame = require('../frame.js');
  const inlineBody = new Set(['hosted.html', 'sources.html']);
  for (const page of Object.keys(frame.PAGES)) {
    await t.test(page, async () => {
      const before = site.blocked.length;
      const tab = await site.open(`/${page}`, { width: 375 });
      assert.deepEqual(site.blocked.slice(before), [], 'nothing was asked of another host');
      const styled = await tab.evaluate(() => {
        const nav = document.querySelector('nav');
        const h1 = document.querySelector('h1');
        const menu = document.getElementById('mobile-menu');
        const size = (svg) => /(?:^|\s)w-(\d+(?:\.\d+)?)(?:\s|$)/.exec(svg.getAttribute('class') || '');
        const icons = [...document.querySelectorAll('svg')].filter((svg) => size(svg) && svg.getClientRects().length);
        return {
          color: getComputedStyle(document.body).color,
          heading: getComputedStyle(h1).fontSize,
          bar: [getComputedStyle(nav).position, nav.getBoundingClientRect().height],
          headingBelowBar: h1.getBoundingClientRect().top >= nav.getBoundingClientRect().bottom,
          menu: menu ? getComputedStyle(menu).display : 'none',
          icons: icons.filter((svg) => svg.getBoundingClientRect().width !== Number(size(svg)[1]) * 4)
            .map((svg) => `${svg.getAttribute('class')}: ${svg.getBoundingClientRect().width}px`),
        };
      });
      assert.deepEqual(styled, {
        color: inlineBody.has(page) ? 'rgb(241, 245, 249)' : 'rgb(209, 213, 219)',
        heading: '36px',
        bar: ['fixed', 65], // the 4rem row and its hairline
        headingBelowBar: true,
        menu: 'none',
        icons: [],
      });
    });
  }
});

test('no page asks for anything outside the site', async () => {
  const pages = fs.readdirSync(STATIC).filter((f) => f.endsWith('.html'));
  for (const page of pages) await site.open(`/${page}`);
  assert.deepEqual([...new Set(site.blocked.map((u) => new URL(u).host))], []);
});

// Below 768px only the logo and (where there is a menu) the menu button show in the
// bar; the Hosted item's dot really runs hostedPulse where the item is.
test('narrow bar and the Hosted item\'s pulse on every page', async (t) => {
  const frame = require('../frame.js');
  const pages = Object.keys(frame.PAGES);
  const hostedItem = new Set(['index.html', 'hosted.html', 'sources.html']);
  for (const page of pages) {
    await t.test(page, async () => {
      const tab = await site.open(`/${page}`, { width: 375 });
      const bar = await tab.evaluate(() => {
        const row = document.querySelector('nav > div');
        return [...row.children].filter((el) => el.getBoundingClientRect().width > 0).map((el) => el.tagName.toLowerCase());
      });
      assert.deepEqual(bar, frame.PAGES[page].menu ? ['a', 'button'] : ['a']);
      await tab.setViewportSize({ width: 1280, height: 800 });
      const pulses = await tab.evaluate(() => {
        const item = document.querySelector('nav a[href="/hosted"] > span');
        return item ? item.getAnimations().map((a) => a.animationName) : null;
      });
      assert.deepEqual(pulses, hostedItem.has(page) ? ['hostedPulse'] : null);
    });
  }
});

test('choosing a # entry in the open menu keeps it open and goes to the top', async () => {
  const tab = await site.open('/index.html', { width: 375 });
  await tab.evaluate(() => window.scrollTo(0, 400));
  await tab.click('#mobile-menu-btn');
  await tab.click('#mobile-menu a:text-is("Sign in")');
  await tab.waitForFunction(() => window.scrollY === 0);
  assert.equal(await tab.isVisible('#mobile-menu'), true);
});
