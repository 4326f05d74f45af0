// Every page as a keyboard and screen-reader user meets it, in chromium through the
// real server with every outside host unreachable: axe-core's rules at a phone's and a
// desktop's width, the skip link, the narrow-screen menu by keyboard, and focus that
// never lands under the fixed bar.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { useSite } = require('./harness.js');
const { PAGES } = require('../frame.js');

const site = useSite();
const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const MENU_PAGES = Object.keys(PAGES).filter((page) => PAGES[page].menu);

// axe-core's violations as one line per rule: its id, impact and every offending node.
// `within`: an axe context ({ include: [[selector]] }); the whole document without it.
async function axeViolations(page, within = null) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: AXE });
  const violations = await page.evaluate(async (context) => (await window.axe.run(context || document, { resultTypes: ['violations'] })).violations, within);
  return violations.map((v) => `${v.id} (${v.impact}): ${v.help} -- ${v.nodes.map((n) => n.target.join(' ')).join(' | ')}`);
}

// From a small phone to a desktop: the hosted page lays out differently at each of these
// (the region list beside the map below 1280px, the card row's narrow forms).
const AXE_WIDTHS = [320, 375, 414, 768, 1280];

test('axe-core finds no violation from 320px to 1280px, with the narrow-screen menu closed and open', async (t) => {
  for (const page of Object.keys(PAGES)) {
    await t.test(page, async () => {
      const tab = await site.open(`/${page}`, { width: 375 });
      // The narrow-screen menu is hidden at load, so the whole-page run never sees its entries.
      if (PAGES[page].menu) {
        await tab.click('#mobile-menu-btn');
        assert.deepEqual(await axeViolations(tab, { include: [['nav']] }), [], '375px, menu open');
        await tab.click('#mobile-menu-btn');
      }
      for (const width of AXE_WIDTHS) {
        await tab.setViewportSize({ width, height: 800 });
        assert.deepEqual(await axeViolations(tab), [], `${width}px`);
      }
    });
  }
});

// Where keyboard focus is, as the test sees it.
function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    return {
      id: el.id,
      text: el.textContent.trim(),
      inMenu: Boolean(el.closest('#mobile-menu')),
    };
  });
}

test('the skip link is the first stop, shows when focused and leads past the bar', async (t) => {
  for (const page of Object.keys(PAGES)) {
    await t.test(page, async () => {
      const tab = await site.open(`/${page}`, { width: 375 });
      await tab.keyboard.press('Tab');
      assert.deepEqual(await focused(tab), { id: '', text: 'Skip to content', inMenu: false });
      const shown = await tab.evaluate(() => {
        const link = document.activeElement.getBoundingClientRect();
        const bar = document.querySelector('nav').getBoundingClientRect();
        // On top of the bar, whole and inside the window.
        const top = document.elementFromPoint(link.left + link.width / 2, link.top + link.height / 2);
        return link.width > 40 && link.top >= 0 && link.bottom <= bar.bottom && top === document.activeElement;
      });
      assert.equal(shown, true, 'visible over the bar');
      await tab.keyboard.press('Enter');
      await tab.keyboard.press('Tab');
      // The first stop past the bar: in main, or the footer where main has no links.
      const past = await tab.evaluate(() => {
        const el = document.activeElement;
        const bar = document.querySelector('nav');
        return !bar.contains(el) && Boolean(bar.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING);
      });
      assert.equal(past, true, 'the next stop is past the bar');
    });
  }
});

test('the menu by keyboard: opened and closed from its button, state exposed, Escape and leaving close it', async (t) => {
  for (const page of MENU_PAGES) {
    await t.test(page, async () => {
      const tab = await site.open(`/${page}`, { width: 375 });
      const button = tab.locator('#mobile-menu-btn');
      const menu = tab.locator('#mobile-menu');
      const state = async () => [await button.getAttribute('aria-expanded'), await menu.isVisible()];
      assert.equal(await button.getAttribute('aria-controls'), 'mobile-menu');
      assert.equal(await tab.getByRole('button', { name: 'Menu' }).count(), 1, 'the button has a name');
      assert.deepEqual(await state(), ['false', false]);

      // Skip link, logo, then the button.
      for (let i = 0; i < 3; i++) await tab.keyboard.press('Tab');
      assert.equal((await focused(tab)).id, 'mobile-menu-btn');
      await tab.keyboard.press('Enter');
      assert.deepEqual(await state(), ['true', true], 'Enter opens');
      await tab.keyboard.press('Enter');
      assert.deepEqual(await state(), ['false', false], 'Enter again closes');
      await tab.keyboard.press('Space');
      assert.deepEqual(await state(), ['true', true], 'Space opens');

      // Into the menu: it stays open; Escape closes it and focus goes back to the button.
      await tab.keyboard.press('Tab');
      assert.equal((await focused(tab)).inMenu, true, 'the next stop is the menu\'s first entry');
      assert.deepEqual(await state(), ['true', true]);
      await tab.keyboard.press('Escape');
      assert.deepEqual(await state(), ['false', false], 'Escape closes');
      assert.equal((await focused(tab)).id, 'mobile-menu-btn', 'focus back on the button');

      // Tabbing on past the last entry leaves the menu, which closes behind it.
      await tab.keyboard.press('Enter');
      const entries = await menu.locator('a').count();
      for (let i = 0; i < entries; i++) {
        await tab.keyboard.press('Tab');
        assert.equal((await focused(tab)).inMenu, true, `entry ${i + 1} of ${entries}`);
      }
      assert.deepEqual(await state(), ['true', true]);
      await tab.keyboard.press('Tab');
      assert.equal((await focused(tab)).inMenu, false);
      assert.deepEqual(await state(), ['false', false], 'focus left: closed');
    });
  }
});

// An element partly in the window but under the fixed bar counts as visible to the
// browser, so focusing it would not scroll at all; the scroll padding makes the bar's
// strip count as outside, and focus brings the element out from under it.
test('focus never lands under the fixed bar', async (t) => {
  for (const page of Object.keys(PAGES)) {
    await t.test(page, async () => {
      const tab = await site.open(`/${page}`, { width: 375, height: 640 });
      const hidden = await tab.evaluate(() => {
        const bar = document.querySelector('nav').getBoundingClientRect().bottom;
        const out = [];
        for (const el of document.querySelectorAll('main a[href], main [tabindex="0"], footer a[href]')) {
          document.activeElement.blur();
          // Its top edge 20px down the window, under the bar.
          window.scrollTo(0, window.scrollY + el.getBoundingClientRect().top - 20);
          if (Math.abs(el.getBoundingClientRect().top - 20) > 1) continue; // the page ends before that
          el.focus();
          const top = el.getBoundingClientRect().top;
          if (top < bar) out.push(`${el.tagName.toLowerCase()} "${el.textContent.trim().slice(0, 30)}" at ${Math.round(top)}px, the bar ends at ${Math.round(bar)}px`);
        }
        return out;
      });
      assert.deepEqual(hidden, []);
    });
  }
});
