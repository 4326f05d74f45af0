// The self-hosting install page: links, the exact commands and configuration
// files a reader copies, how they behave on a narrow screen, and the current-page
// "Self-host" entry.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useSite } = require('./harness.js');
const { PAGES } = require('../frame.js');

const site = useSite();

const RELEASES = 'https://github.com/cellar6310/cellar6310/releases/latest/download/';

const MCP_CONFIG = [
  '{',
  '  "mcpServers": {',
  '    "cellar6310": {',
  '      "url": "http://localhost:6310/mcp",',
  '      "headers": {',
  '        "Authorization": "Bearer YOUR_MCP_TOKEN"',
  '      }',
  '    }',
  '  }',
  '}',
];

const SYSTEMD_UNIT = [
  '[Unit]',
  'Description=Cellar6310',
  'After=network.target',
  '',
  '[Service]',
  'Type=simple',
  'User=cellar6310',
  'EnvironmentFile=/etc/cellar6310/env',
  'ExecStart=/usr/local/bin/cellar6310',
  'Restart=always',
  'RestartSec=5',
  '',
  '[Install]',
  'WantedBy=multi-user.target',
];

const CADDYFILE = [
  'vault.example.com {',
  '    reverse_proxy localhost:6310',
  '}',
];

// Every code card in page order, each line as [kind, text]; a configuration
// block is ['config', [its lines]].
const CARDS = [
  [['command', 'curl -fsSL cellar6310.dev/install.sh | sh']],
  [
    ['comment', '# Generate a random key'],
    ['command', 'export VAULT_KEY=$(openssl rand -hex 32)'],
    ['comment', '# Save it somewhere safe (not in your vault...)'],
    ['command', 'echo $VAULT_KEY >> ~/.cellar6310-key'],
  ],
  [
    ['command', 'cellar6310'],
    ['output', 'Cellar6310 running on http://localhost:6310'],
    ['output', 'Database: ~/.cellar6310/vault.db'],
  ],
  [['config', MCP_CONFIG]],
  [['config', MCP_CONFIG]],
  [
    ['comment', '# Chrome CSV export'],
    ['command', 'cellar6310 import --format chrome passwords.csv'],
    ['comment', '# Firefox CSV export'],
    ['command', 'cellar6310 import --format firefox logins.csv'],
    ['comment', '# Bitwarden JSON export'],
    ['command', 'cellar6310 import --format bitwarden bitwarden-export.json'],
    ['comment', '# Proton Pass JSON export'],
    ['command', 'cellar6310 import --format protonpass protonpass-export.json'],
    ['comment', '# 1Password export'],
    ['command', 'cellar6310 import --format 1password 1password-export.json'],
  ],
  [['label', '/etc/systemd/system/cellar6310.service'], ['config', SYSTEMD_UNIT]],
  [['command', 'sudo systemctl enable --now cellar6310']],
  [['label', 'Caddyfile'], ['config', CADDYFILE]],
];

// Reads the cards back from the page in the same shape as CARDS, plus each
// line's top margin in pixels.
function readCards(page) {
  return page.$$eval('.font-mono.rounded-xl.p-5', (cards) => cards.map((card) => [...card.children].map((line) => {
    const margin = parseFloat(getComputedStyle(line).marginTop);
    if (line.tagName === 'PRE') return { kind: 'config', text: line.textContent.split('\n'), margin };
    const prompt = line.firstElementChild;
    if (prompt && prompt.textContent === '$' && line.firstChild === prompt) {
      return { kind: 'command', text: line.textContent.slice(1).replace(/^ /, ''), margin, prompt: getComputedStyle(prompt).color };
    }
    const text = line.textContent;
    const kind = line.classList.contains('mb-1') ? 'label' : text.startsWith('#') ? 'comment' : 'output';
    return { kind, text, margin, color: getComputedStyle(line).color };
  })));
}

test('title, description, the skip link\'s target and the menu ids alone, the frame\'s scripts alone, and every link with its target, in page order', async () => {
  const page = await site.open('/install.html');
  assert.equal(await page.title(), PAGES['install.html'].title);
  assert.equal(await page.getAttribute('meta[name="description"]', 'content'), PAGES['install.html'].description);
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
    ['linux/amd64', `${RELEASES}cellar6310-linux-amd64`],
    ['darwin/arm64', `${RELEASES}cellar6310-darwin-arm64`],
    ['darwin/amd64', `${RELEASES}cellar6310-darwin-amd64`],
    ['cellar6310', '/'],
    ['GitHub', '#'], ['Discord', '#'], ['X', '#'],
    ['Privacy', '/privacy.html'],
    ['Terms', '/terms.html'],
  ]);
  // The site's own targets are pages the server has.
  for (const target of new Set(links.map(([, href]) => href).filter((href) => href.startsWith('/')))) {
    assert.equal((await site.fetch(target)).status, 200, target);
  }
});

test('header and the five numbered steps with their badges, then the two optional sections', async () => {
  const page = await site.open('/install.html');
  assert.equal(await page.textContent('h1'), 'Self-host Cellar6310');
  const steps = await page.$$eval('h2', (hs) => hs.map((h) => {
    const badge = h.previousElementSibling;
    return badge ? [badge.textContent, h.textContent, getComputedStyle(badge).color] : [null, h.textContent];
  }));
  const green = 'rgb(34, 197, 94)';
  assert.deepEqual(steps, [
    ['1', 'Download the binary', green],
    ['2', 'Set your vault key', green],
    ['3', 'Run it', green],
    ['4', 'Configure MCP', green],
    ['5', 'Import your passwords', green],
    [null, 'Running as a service (optional)'],
    [null, 'Exposing to the internet (optional)'],
  ]);
});

test('code cards hold exactly the commands, comments, outputs and files to copy', async () => {
  const page = await site.open('/install.html');
  const cards = await readCards(page);
  assert.deepEqual(cards.map((card) => card.map(({ kind, text }) => [kind, text])), CARDS);

  for (const card of cards) {
    card.forEach((line, i) => {
      const previous = card[i - 1];
      // Comments after the first get room above them; the first output line after a command a little.
      let expected = 0;
      if (line.kind === 'comment' && card.slice(0, i).some((l) => l.kind === 'comment')) expected = 8;
      if (line.kind === 'output' && previous && previous.kind === 'command') expected = 4;
      assert.equal(line.margin, expected, `top margin of ${line.kind} "${line.text}"`);
      if (line.kind === 'command') assert.equal(line.prompt, 'rgb(34, 197, 94)', 'prompt in accent');
      if (line.kind === 'comment' || line.kind === 'output') assert.equal(line.color, 'rgb(156, 163, 175)', `${line.text} in gray-400`);
    });
  }
});

test('the two MCP examples are the same file under different labels, token placeholder in accent', async () => {
  const page = await site.open('/install.html');
  const examples = await page.$$eval('pre', (pres) => pres.filter((p) => p.textContent.includes('mcpServers')).map((pre) => {
    const card = pre.parentElement;
    const token = pre.querySelector('.text-accent');
    return {
      label: card.previousElementSibling.textContent,
      html: pre.innerHTML,
      token: token.textContent,
      color: getComputedStyle(token).color,
    };
  }));
  assert.deepEqual(examples.map((e) => e.label), ['Claude Code (~/.claude/mcp.json)', 'Cursor (.cursor/mcp.json)']);
  assert.equal(examples[0].html, examples[1].html);
  assert.equal(examples[0].token, 'YOUR_MCP_TOKEN');
  assert.equal(examples[0].color, 'rgb(34, 197, 94)');
});

// A command broken at a space or a hyphen reads as two, and a copy of it may carry the
// break: every command line stays one row (white-space: pre) and its card scrolls
// sideways when the line is wider, at every width from 320px; the page never does.
// Configuration blocks keep their lines too. Selecting a line copies "$ " and the
// command exactly.
test('command lines and configuration blocks keep their lines whole from 320px; the cards scroll, the page never', async (t) => {
  const commands = CARDS.flat().filter(([kind]) => kind === 'command').map(([, text]) => text);
  const page = await site.open('/install.html', { width: 375 });
  await site.screenshots(page, 'install');
  for (const width of [320, 375, 414, 768, 1024, 1280]) {
    await t.test(`${width}px`, async () => {
      await page.setViewportSize({ width, height: 800 });
      const layout = await page.evaluate(() => {
        const lineHeight = (el) => parseFloat(getComputedStyle(el).lineHeight);
        const copy = (el) => {
          const range = document.createRange();
          range.selectNodeContents(el);
          const selection = getSelection();
          selection.removeAllRanges();
          selection.addRange(range);
          const text = selection.toString();
          selection.removeAllRanges();
          return text;
        };
        const commands = [...document.querySelectorAll('.font-mono.rounded-xl.p-5 > div')]
          .filter((line) => line.firstElementChild && line.firstElementChild.textContent === '$')
          .map((line) => {
            const card = line.parentElement;
            // Scrolled to its end, the card shows the line's last character.
            const range = document.createRange();
            range.selectNodeContents(line);
            card.scrollLeft = card.scrollWidth;
            const end = range.getBoundingClientRect().right;
            card.scrollLeft = 0;
            return {
              copied: copy(line),
              whiteSpace: getComputedStyle(line).whiteSpace,
              rows: Math.round(line.getBoundingClientRect().height / lineHeight(line)),
              endReachable: end <= card.getBoundingClientRect().right - parseFloat(getComputedStyle(card).borderRightWidth) + 0.5,
              cardInside: card.getBoundingClientRect().right <= document.documentElement.clientWidth,
            };
          });
        const configs = [...document.querySelectorAll('pre')].map((pre) => ({
          first: pre.textContent.split('\n')[0],
          whiteSpace: getComputedStyle(pre).whiteSpace,
          rows: Math.round(pre.getBoundingClientRect().height / lineHeight(pre)),
          lines: pre.textContent.split('\n').length,
        }));
        return { commands, configs, pageWidth: document.documentElement.scrollWidth, viewport: document.documentElement.clientWidth };
      });
      assert.equal(layout.pageWidth, layout.viewport, 'the page itself never scrolls sideways');
      assert.deepEqual(layout.commands.map((c) => c.copied), commands.map((c) => `$ ${c}`));
      for (const [i, command] of layout.commands.entries()) {
        assert.deepEqual({ ...command, copied: undefined }, { copied: undefined, whiteSpace: 'pre', rows: 1, endReachable: true, cardInside: true }, commands[i]);
      }
      for (const config of layout.configs) {
        assert.equal(config.whiteSpace, 'pre', `${config.first} keeps its line breaks`);
        assert.equal(config.rows, config.lines, `${config.first}: one row per line, none wrapped`);
      }
      if (width === 320) {
        const wide = layout.commands.filter((c, i) => commands[i].includes(' import '));
        assert.ok(wide.length === 5, 'the import commands are there');
      }
    });
  }
});

// At 320px the longest command is wider than its card: the card scrolls to show its
// end, and the command is still one row.
test('at 320px the longest command scrolls inside its card to its last character', async () => {
  const page = await site.open('/install.html', { width: 320 });
  const end = await page.evaluate(() => {
    const line = [...document.querySelectorAll('.font-mono.rounded-xl.p-5 > div')].find((l) => l.textContent.includes('protonpass-export.json'));
    const card = line.parentElement;
    const before = card.scrollWidth > card.clientWidth;
    card.scrollLeft = card.scrollWidth;
    const range = document.createRange();
    range.selectNodeContents(line);
    const rects = [...range.getClientRects()];
    const last = rects[rects.length - 1];
    return { scrolls: before, rows: new Set(rects.map((r) => Math.round(r.top))).size, lastInside: last.right <= card.getBoundingClientRect().right };
  });
  assert.deepEqual(end, { scrolls: true, rows: 1, lastInside: true });
});

test('download chips share one row when there is room and wrap onto more when there is not', async () => {
  const page = await site.open('/install.html');
  const rows = async () => page.$$eval('a[href*="/releases/"]', (chips) => {
    const row = chips[0].parentElement.getBoundingClientRect();
    return {
      tops: new Set(chips.map((c) => Math.round(c.getBoundingClientRect().top))).size,
      inside: chips.every((c) => c.getBoundingClientRect().right <= row.right + 0.5),
    };
  });
  assert.deepEqual(await rows(), { tops: 1, inside: true });
  await page.setViewportSize({ width: 320, height: 800 });
  const narrow = await rows();
  assert.ok(narrow.tops > 1, 'chips wrap at 320px');
  assert.equal(narrow.inside, true, 'no chip sticks out of its row');
});

test('"Self-host" is white and medium in the bar and in the menu, and stays so under the pointer', async (t) => {
  // Colour transitions are not what is checked here: take them out so the
  // computed colour is the end state at once.
  const still = '*, *::before, *::after { transition: none !important; }';
  const style = (page, locator) => locator.evaluate((el) => {
    const s = getComputedStyle(el);
    return [s.color, s.fontWeight];
  });
  const white = ['rgb(255, 255, 255)', '500'];

  for (const [where, width, scope] of [['bar', 1280, 'nav .md\\:flex'], ['menu', 375, '#mobile-menu']]) {
    await t.test(`${where} - current entry unchanged on hover, other entries brighten`, async () => {
      const page = await site.open('/install.html', { width });
      await page.addStyleTag({ content: still });
      if (where === 'menu') await page.click('#mobile-menu-btn');
      const selfHost = page.locator(`${scope} a[href="/install.html"]`);
      const github = page.locator(`${scope} a`, { hasText: 'GitHub' });
      assert.deepEqual(await style(page, selfHost), white);
      await selfHost.hover();
      assert.deepEqual(await style(page, selfHost), white, 'under the pointer');
      // The same hover does change a sibling, so the check above can fail.
      assert.equal((await style(page, github))[0], 'rgb(156, 163, 175)');
      await github.hover();
      assert.equal((await style(page, github))[0], 'rgb(255, 255, 255)');
    });
  }
});
