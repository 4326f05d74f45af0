// No page scrolls sideways, from a small phone to a desktop, with every outside host
// unreachable (the fonts fall back to the system's, which run wider than Inter).
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useSite } = require('./harness.js');
const { PAGES } = require('../frame.js');

const site = useSite();
const WIDTHS = [320, 375, 414, 768, 1024, 1280];

test('no page is wider than the window', async (t) => {
  for (const page of Object.keys(PAGES)) {
    await t.test(page, async () => {
      const tab = await site.open(`/${page}`, { width: WIDTHS[0] });
      const wide = [];
      for (const width of WIDTHS) {
        await tab.setViewportSize({ width, height: 800 });
        const widest = await tab.evaluate(() => {
          // The widest element that sticks out, to name it in the message.
          let name = '';
          let right = document.documentElement.clientWidth;
          for (const el of document.querySelectorAll('body *')) {
            const r = el.getBoundingClientRect().right;
            if (r > right + 0.5 && !el.closest('[class*="overflow-x-auto"]')) {
              right = r;
              name = `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`;
            }
          }
          return { scroll: document.documentElement.scrollWidth, name };
        });
        if (widest.scroll > width) wide.push(`${width}px: ${widest.scroll}px wide (${widest.name || 'no element named'})`);
      }
      assert.deepEqual(wide, []);
    });
  }
});
