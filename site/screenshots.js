// npm run screenshots: every page of static/ at 375, 800 and 1280 px, full page,
// into site/screenshots/ (not committed), from the real server as the tests run it.
'use strict';

process.env.SCREENSHOTS = '1';
const path = require('node:path');
const { createSite } = require('./tests/harness.js');
const { PAGES } = require('./frame.js');

async function main() {
  const site = createSite();
  await site.start();
  try {
    const pages = Object.keys(PAGES).sort();
    for (const page of pages) {
      const tab = await site.open(`/${page}`);
      for (const file of await site.screenshots(tab, path.basename(page, '.html'))) {
        console.log(path.relative(process.cwd(), file));
      }
    }
  } finally {
    await site.stop();
  }
}

main().catch((err) => {
  console.error(err.message);
  process.exit(1);
});
