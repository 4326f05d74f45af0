// npm run bench:pages: how hard each page works a phone's main thread, measured in
// Debian's chromium through the real server (CELLAR_BIN, as the tests use it).
//
// For every page at 412 x 915 px with the CPU slowed four times (Lighthouse's mobile
// preset), after the page has loaded and settled: frames per second and the time spent
// in long tasks (over 50 ms) during 5 s at the top of the page and 5 s at its bottom,
// where the hosted page's map is off-screen. Then, with --lighthouse (or
// LIGHTHOUSE=1), Lighthouse's mobile run of every page: performance, accessibility,
// best practices and SEO. The pages ask no other host for anything (the tests check
// it), so the figures depend on this server alone.
//
// Lighthouse lives in bench/package.json, apart from the site's test packages; the
// first --lighthouse run installs it there (npm ci).
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { createSite } = require('../tests/harness.js');
const { PAGES } = require('../frame.js');

const VIEWPORT = { width: 412, height: 915 };
const CPU_SLOWDOWN = 4;
const SECONDS = 5;

// Frames and long-task time over `seconds`, from inside the page.
function measure(page, seconds) {
  return page.evaluate(async (ms) => {
    let long = 0;
    const observer = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) long += entry.duration;
    });
    observer.observe({ type: 'longtask' });
    let frames = 0;
    const start = performance.now();
    await new Promise((done) => {
      const frame = () => {
        frames += 1;
        if (performance.now() - start < ms) requestAnimationFrame(frame);
        else done();
      };
      requestAnimationFrame(frame);
    });
    const elapsed = performance.now() - start;
    observer.disconnect();
    return { fps: frames / (elapsed / 1000), long };
  }, seconds * 1000);
}

async function frameRates(site) {
  const rows = [];
  for (const file of Object.keys(PAGES)) {
    const page = await site.open('/favicon.svg', { width: VIEWPORT.width, height: VIEWPORT.height });
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: CPU_SLOWDOWN });
    await page.goto(`${site.url}/${file}`, { waitUntil: 'load' });
    await page.waitForTimeout(1000);
    const top = await measure(page, SECONDS);
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await page.waitForTimeout(500);
    const bottom = await measure(page, SECONDS);
    rows.push({ file, top, bottom });
    await page.context().close();
  }
  return rows;
}

function lighthouseModules() {
  const dir = __dirname;
  const entry = path.join(dir, 'node_modules', 'lighthouse');
  if (!fs.existsSync(entry)) {
    console.error('installing Lighthouse into bench/node_modules (npm ci) ...');
    execFileSync('npm', ['ci', '--no-audit', '--no-fund'], { cwd: dir, stdio: ['ignore', 'ignore', 'inherit'] });
  }
  const load = (name) => import(require.resolve(name, { paths: [dir] }));
  return Promise.all([load('lighthouse'), load('chrome-launcher')]);
}

function chromiumPath() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      if (fs.existsSync(candidate)) return candidate;
    }
  }
  throw new Error('chromium not found: install Debian chromium or set CHROMIUM_PATH');
}

async function lighthouseScores(site) {
  const [{ default: lighthouse }, chromeLauncher] = await lighthouseModules();
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  const chrome = await chromeLauncher.launch({
    chromePath: chromiumPath(),
    chromeFlags: ['--headless=new', '--disable-gpu', '--no-first-run', ...(root ? ['--no-sandbox'] : [])],
  });
  const rows = [];
  try {
    for (const file of Object.keys(PAGES)) {
      const result = await lighthouse(`${site.url}/${file}`, {
        port: chrome.port,
        logLevel: 'error',
        onlyCategories: ['performance', 'accessibility', 'best-practices', 'seo'],
      });
      const { categories } = result.lhr;
      const score = (id) => Math.round(categories[id].score * 100);
      rows.push({ file, performance: score('performance'), accessibility: score('accessibility'), practices: score('best-practices'), seo: score('seo') });
    }
  } finally {
    await chrome.kill();
  }
  return rows;
}

const pad = (text, width) => String(text).padEnd(width);
const num = (value, digits, width) => value.toFixed(digits).padStart(width);

async function main() {
  const withLighthouse = process.argv.includes('--lighthouse') || process.env.LIGHTHOUSE === '1';
  const site = createSite();
  await site.start();
  try {
    console.log(`frame rate and long tasks, ${VIEWPORT.width} x ${VIEWPORT.height} px, CPU ${CPU_SLOWDOWN}x slower, ${SECONDS} s each`);
    console.log(`${pad('page', 14)}${pad('top: fps', 12)}${pad('long tasks', 14)}${pad('bottom: fps', 14)}long tasks`);
    for (const { file, top, bottom } of await frameRates(site)) {
      console.log(`${pad(file, 14)}${num(top.fps, 1, 8)}    ${num(top.long, 0, 6)} ms      ${num(bottom.fps, 1, 8)}      ${num(bottom.long, 0, 6)} ms`);
    }
    if (withLighthouse) {
      console.log('\nLighthouse (mobile): performance / accessibility / best practices / SEO');
      for (const row of await lighthouseScores(site)) {
        console.log(`${pad(row.file, 14)}${row.performance} / ${row.accessibility} / ${row.practices} / ${row.seo}`);
      }
    }
  } finally {
    await site.stop();
  }
}

main().catch((err) => {
  console.error(err.stack || err.message);
  process.exit(1);
});
