// npm run screenshots: every page of static/ at 375, 800 and 1280 px, full page,
// into site/screenshots/ (not committed), from the real server as the tests run it.
'use strict';

process.env.SCREENSHOTS = '1';
const fs = require('node:fs');
const path = require('node:path');
const { createSite } = require('./tests/harness.js');

async function main() {
  const site = createSite();
  await site.start();
  try {
    const pages = fs.readdirSync(path.join(__dirname, '..', 'static')).filter((f) => f.endsWith('.html')).sort();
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
