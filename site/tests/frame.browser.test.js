// The served frame: generated members with their types, the narrow-screen menu,
// and the runtime stylesheet stand-in.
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

test('runtime-stylesheet pages are styled by the stand-in with the site theme', async () => {
  const tab = await site.open('/install.html');
  const style = await tab.evaluate(() => {
    const nav = getComputedStyle(document.querySelector('nav'));
    const button = document.querySelector('nav a[href="/pricing.html"]');
    return { position: nav.position, background: nav.backgroundColor, button: getComputedStyle(button).backgroundColor };
  });
  assert.deepEqual(style, { position: 'fixed', background: 'rgba(10, 22, 40, 0.8)', button: 'rgb(34, 197, 94)' });
});

test('no page asks for anything outside the site but the font and runtime stylesheet hosts', async () => {
  const pages = fs.readdirSync(STATIC).filter((f) => f.endsWith('.html'));
  for (const page of pages) await site.open(`/${page}`);
  const hosts = new Set(site.blocked.map((u) => new URL(u).host));
  for (const host of hosts) assert.ok(['fonts.googleapis.com', 'fonts.gstatic.com'].includes(host), host);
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
