// The page (ui/index.html) in headless Chromium. A fake bridge stands in for
// the desktop shell: it records every invocation, answers get_snapshot with a
// snapshot chosen by the test and lets the test fire the program's events.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const PAGE_URL = pathToFileURL(path.resolve(here, '../../../ui/index.html')).href;
const SCREENSHOT = '/tmp/quorlin-page.png';

// Waits are for a quiet machine; ctest hands every test the machine's
// deadline factor (QUORLIN_TEST_DEADLINE_FACTOR), which stretches them all.
const DEADLINE_FACTOR = (() => {
  const text = process.env.QUORLIN_TEST_DEADLINE_FACTOR ?? '1';
  if (!/^[1-9][0-9]*$/.test(text) || Number(text) > 1000) {
    throw new Error(`QUORLIN_TEST_DEADLINE_FACTOR must be a whole number from 1 to 1000, not "${text}"`);
  }
  return Number(text);
})();
const deadline = (ms) => ms * DEADLINE_FACTOR;

const IDLE_SNAPSHOT = {
  statusText: 'Watching clipboard...',
  speaking: false,
  paused: false,
  monitoring: true,
  queueDepth: 0,
  bodyText: '',
  words: [],
  currentIdx: null,
};

const words = (...list) => list.map((word, i) => ({ word, startMs: i * 300 }));

// One browser and one tab for the whole file: a fresh renderer per test costs
// about a second, a navigation within the tab a fraction of that. Every test
// loads the page anew, so no page state carries over.
let browser;
let page;
const pageErrors = [];
const consoleErrors = [];

before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout: deadline(30000),
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
  const context = await browser.newContext({ viewport: { width: 900, height: 700 } });
  // Playwright's own default wait is 30 s.
  context.setDefaultTimeout(deadline(30000));
  page = await context.newPage();
  page.on('pageerror', (err) => pageErrors.push(String(err)));
  page.on('console', (msg) => {
    if (msg.type() === 'error') consoleErrors.push(msg.text());
  });
  await page.addInitScript(installFakeBridge);
});

after(async () => {
  await browser?.close();
});

// Runs inside the page before its own script, like the shell's bridge bundle.
// The test's choices travel in the query string of the page's address.
function installFakeBridge() {
  const options = new URLSearchParams(location.search).get('bridge');
  if (options === null) return;
  const { shape, snapshot, holdSnapshot, rejectCommands } = JSON.parse(options);
  if (shape === 'none') return;

  const calls = [];
  const listeners = {};
  let releaseSnapshot = null;

  function invoke(cmd, args) {
    calls.push({ cmd, argc: arguments.length, args: args === undefined ? '<undefined>' : args });
    if (rejectCommands.includes(cmd)) return Promise.reject(new Error('refused ' + cmd));
    if (cmd !== 'get_snapshot') return Promise.resolve(null);
    if (!holdSnapshot) return Promise.resolve(snapshot);
    return new Promise((resolve) => {
      releaseSnapshot = () => resolve(snapshot);
    });
  }

  function listen(name, handler) {
    (listeners[name] ||= []).push(handler);
    return Promise.resolve(() => {
      listeners[name] = listeners[name].filter((h) => h !== handler);
    });
  }

  window.__fake = {
    calls,
    subscribed: () => Object.keys(listeners).sort(),
    fire(name, payload) {
      for (const handler of listeners[name] || []) handler({ event: name, payload });
    },
    releaseSnapshot: () => releaseSnapshot(),
  };
  window.quorlin =
    shape === 'flat' ? { invoke, listen } : { core: { invoke }, event: { listen } };
}

async function openPage({
  bridge = 'grouped',
  snapshot = IDLE_SNAPSHOT,
  holdSnapshot = false,
  rejectCommands = [],
} = {}) {
  pageErrors.length = 0;
  consoleErrors.length = 0;
  const options = JSON.stringify({ shape: bridge, snapshot, holdSnapshot, rejectCommands });
  await page.goto(PAGE_URL + '?bridge=' + encodeURIComponent(options));
  // Keep the pointer off the buttons so no hover colour leaks into a test.
  await page.mouse.move(450, 300);
  if (bridge !== 'none' && !holdSnapshot) await settle(page);

  const fire = (name, payload) =>
    page.evaluate(([n, p]) => window.__fake.fire(n, p), [name, payload]);
  const calls = () => page.evaluate(() => window.__fake.calls);
  const close = async () => {
    assert.deepEqual(pageErrors, [], 'the page threw');
  };
  return { page, fire, calls, consoleErrors, close };
}

// Lets pending promise callbacks (the snapshot's answer, rejections) run.
async function settle(page) {
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
}

async function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const spans = $('body-text').querySelectorAll('*');
    // The word the boxes laid over the text show, in their order.
    const boxes = [...$('body').querySelectorAll('.highlight')].filter((b) => !b.hidden);
    const highlight = boxes.length ? boxes.map((b) => b.dataset.text).join('') : null;
    return {
      icon: $('status-icon').textContent,
      iconClass: $('status-icon').className,
      label: $('status-text').textContent,
      tooltip: $('status-text').title,
      pauseDisabled: $('pause-btn').disabled,
      pauseText: $('pause-btn').textContent,
      stopDisabled: $('stop-btn').disabled,
      clearDisabled: $('clear-btn').disabled,
      body: $('body-text').textContent,
      bodyElements: [...spans].map((e) => e.tagName.toLowerCase() + '.' + e.className),
      highlight,
      current: $('rsvp-current').textContent,
      idle: $('rsvp-current').classList.contains('idle'),
      small: $('rsvp-current-small').textContent,
      prev: $('rsvp-prev').textContent,
      next: $('rsvp-next').textContent,
      bar: $('rsvp-progress-bar').style.width,
      progress: $('rsvp-progress-label').textContent,
    };
  });
}

// Compares only the fields that a case names.
function assertView(actual, expected, message) {
  const picked = Object.fromEntries(Object.keys(expected).map((k) => [k, actual[k]]));
  assert.deepEqual(picked, expected, message);
}

const IDLE_STRIP = {
  current: '---',
  idle: true,
  small: '',
  prev: '',
  next: '',
  bar: '0%',
  progress: '',
};

describe('loading', () => {
  test('renders at once, subscribes, asks for the snapshot, then applies it over earlier events', async () => {
    const snapshot = {
      statusText: 'Speaking...',
      speaking: true,
      paused: false,
      monitoring: true,
      queueDepth: 1,
      bodyText: 'alpha beta gamma',
      words: words('alpha', 'beta', 'gamma'),
      currentIdx: 1,
    };
    const p = await openPage({ snapshot, holdSnapshot: true });

    assertView(await view(p.page), {
      icon: '\u25cf',
      iconClass: 'monitoring',
      label: 'Starting...',
      pauseDisabled: true,
      pauseText: 'Pause',
      stopDisabled: true,
      clearDisabled: false,
      body: '',
      bodyElements: [],
      ...IDLE_STRIP,
    });
    assert.deepEqual(await p.calls(), [{ cmd: 'get_snapshot', argc: 1, args: '<undefined>' }]);
    assert.deepEqual(await p.page.evaluate(() => window.__fake.subscribed()), [
      'display-text-changed',
      'playback-position-changed',
      'queue-changed',
      'status-changed',
    ]);

    // Events that arrive before the answer are shown, then overwritten by it.
    await p.fire('status-changed', {
      text: 'Early', speaking: false, paused: false, monitoring: false, queueDepth: 5,
    });
    await p.fire('display-text-changed', { text: 'early text' });
    assertView(await view(p.page), { label: 'Early \u00b7 5 queued', icon: '\u25cb', body: 'early text' });

    await p.page.evaluate(() => window.__fake.releaseSnapshot());
    await settle(p.page);
    assertView(await view(p.page), {
      icon: '\u25b6',
      iconClass: 'speaking',
      label: 'Speaking... \u00b7 1 queued',
      pauseDisabled: false,
      stopDisabled: false,
      body: 'alpha beta gamma',
      highlight: 'beta',
      current: 'beta',
      idle: false,
      prev: 'alpha',
      next: 'gamma',
      bar: '66.7%',
      progress: '2/3',
    });
    assert.equal((await p.calls()).length, 1, 'get_snapshot is asked once and never polled');
    await p.close();
  });

  const snapshotCases = [
    {
      name: 'empty statusText keeps the label already shown',
      snapshot: { ...IDLE_SNAPSHOT, statusText: '' },
      expect: { label: 'Starting...' },
    },
    {
      name: 'empty statusText keeps a label set by an earlier event',
      before: ['status-changed', { text: 'Reading clipboard' }],
      snapshot: { ...IDLE_SNAPSHOT, statusText: '' },
      expect: { label: 'Reading clipboard' },
    },
    {
      name: 'monitoring exactly false shows the hollow circle',
      snapshot: { ...IDLE_SNAPSHOT, monitoring: false },
      expect: { icon: '\u25cb', iconClass: 'paused' },
    },
    {
      name: 'monitoring missing or merely falsy counts as on',
      snapshot: { statusText: 'x', monitoring: 0 },
      expect: { icon: '\u25cf', iconClass: 'monitoring', label: 'x', body: '', ...IDLE_STRIP },
    },
    {
      name: 'truthy speaking and paused values count',
      snapshot: { ...IDLE_SNAPSHOT, speaking: 1, paused: 'yes' },
      expect: { label: 'Paused', icon: '\u275a\u275a', iconClass: 'paused', pauseText: 'Resume', pauseDisabled: false },
    },
    {
      name: 'a string currentIdx becomes null',
      snapshot: { ...IDLE_SNAPSHOT, bodyText: 'a b', words: words('a', 'b'), currentIdx: '1' },
      expect: { highlight: null, body: 'a b', ...IDLE_STRIP },
    },
    {
      name: 'an absent answer changes nothing',
      snapshot: null,
      expect: { label: 'Starting...', icon: '\u25cf' },
    },
  ];
  for (const c of snapshotCases) {
    test(`snapshot: ${c.name}`, async () => {
      const p = await openPage({ snapshot: c.snapshot, holdSnapshot: true });
      if (c.before) await p.fire(...c.before);
      await p.page.evaluate(() => window.__fake.releaseSnapshot());
      await settle(p.page);
      assertView(await view(p.page), c.expect);
      await p.close();
    });
  }

  test('a word list that arrives while the snapshot is on its way is kept over the snapshot\'s', async () => {
    // The program sends a list once, then only the index: a snapshot taken
    // before the list was written must not bring the older list back.
    const snapshot = {
      ...IDLE_SNAPSHOT,
      speaking: true,
      bodyText: 'one two four',
      words: words('one', 'two', 'four'),
      currentIdx: 0,
    };
    const p = await openPage({ snapshot, holdSnapshot: true });
    await p.fire('playback-position-changed', { words: words('one', 'two', 'three', 'four'), currentIdx: 0, totalMs: 900 });
    await p.fire('playback-position-changed', { currentIdx: 2, totalMs: 900 });
    await p.page.evaluate(() => window.__fake.releaseSnapshot());
    await settle(p.page);
    let v = await view(p.page);
    assert.equal(v.current, 'three');
    assert.equal(v.progress, '3/4');
    await p.fire('playback-position-changed', { currentIdx: 3, totalMs: 900 });
    v = await view(p.page);
    assert.equal(v.current, 'four');
    assert.equal(v.progress, '4/4');
    await p.close();
  });

  test('a rejected snapshot is logged and the mirror keeps its values', async () => {
    const p = await openPage({ rejectCommands: ['get_snapshot'] });
    assert.equal(p.consoleErrors.length, 1);
    assert.match(p.consoleErrors[0], /^get_snapshot failed:.*refused get_snapshot/);
    assertView(await view(p.page), { label: 'Starting...', icon: '\u25cf', ...IDLE_STRIP });
    await p.close();
  });
});

describe('status bar', () => {
  const status = (text, speaking, paused, monitoring, queueDepth) =>
    ({ text, speaking, paused, monitoring, queueDepth });
  const cases = [
    {
      payload: status('Speaking...', true, false, true, 2),
      expect: { label: 'Speaking... \u00b7 2 queued', icon: '\u25b6', iconClass: 'speaking',
        pauseDisabled: false, pauseText: 'Pause', stopDisabled: false },
    },
    {
      payload: status('Stopped; cleared 3 queued', false, false, true, 3),
      expect: { label: 'Stopped; cleared 3 queued', icon: '\u25cf', iconClass: 'monitoring',
        pauseDisabled: true, stopDisabled: true },
    },
    {
      payload: status('Done speaking', false, false, true, 0),
      expect: { label: 'Done speaking', iconClass: 'monitoring' },
    },
    {
      payload: status('Paused', true, true, true, 0),
      expect: { label: 'Paused', icon: '\u275a\u275a', iconClass: 'paused',
        pauseDisabled: false, pauseText: 'Resume', stopDisabled: false },
    },
    // While a pause lasts the label says so, whatever status text another
    // sender wrote meanwhile; the queue count is added as usual.
    {
      payload: status('Rewriter: contacting Anthropic...', true, true, true, 0),
      expect: { label: 'Paused', tooltip: 'Paused', icon: '\u275a\u275a', iconClass: 'paused', pauseText: 'Resume' },
    },
    {
      payload: status('Speaking (rewritten)...', true, true, true, 1),
      expect: { label: 'Paused \u00b7 1 queued', iconClass: 'paused' },
    },
    {
      payload: status('New clipboard: 40 chars \u00b7 Speaking now, 3 queued', true, true, true, 3),
      expect: { label: 'Paused \u00b7 3 queued', iconClass: 'paused' },
    },
    {
      // Resumed: the status text shows again.
      payload: status('Speaking (rewritten)...', true, false, true, 3),
      expect: { label: 'Speaking (rewritten)... \u00b7 3 queued', iconClass: 'speaking', pauseText: 'Pause' },
    },
    {
      payload: status('Paused (Ctrl+Shift+S to resume)', false, false, false, 0),
      expect: { icon: '\u25cb', iconClass: 'paused', pauseDisabled: true, pauseText: 'Pause',
        stopDisabled: true },
    },
    {
      // Paused without speaking is not the two-bar state; the button still names resuming.
      payload: status('Idle', false, true, true, 0),
      expect: { label: 'Idle', icon: '\u25cf', iconClass: 'monitoring', pauseDisabled: true, pauseText: 'Resume' },
    },
    {
      payload: status('', false, false, true, 4),
      expect: { label: ' \u00b7 4 queued' },
    },
  ];

  test('label suffix, icon table and button states', async () => {
    const p = await openPage();
    for (const c of cases) {
      await p.fire('status-changed', c.payload);
      assertView(await view(p.page), { clearDisabled: false, ...c.expect }, JSON.stringify(c.payload));
    }
    await p.close();
  });

  test('members of the wrong type are ignored, a missing payload counts as empty', async () => {
    const p = await openPage();
    await p.fire('status-changed', status('Speaking...', true, false, true, 1));
    const speaking = {
      label: 'Speaking... \u00b7 1 queued', icon: '\u25b6', iconClass: 'speaking',
      pauseDisabled: false, stopDisabled: false,
    };
    const ignored = [
      ['status-changed', { text: 5, speaking: 'false', paused: 1, monitoring: null, queueDepth: '9' }],
      ['status-changed', { text: null, speaking: 0, queueDepth: null }],
      ['status-changed', undefined],
      ['status-changed', null],
      ['queue-changed', { depth: '7' }],
      ['queue-changed', {}],
      ['queue-changed', null],
    ];
    for (const [name, payload] of ignored) {
      await p.fire(name, payload);
      assertView(await view(p.page), speaking, `${name} ${JSON.stringify(payload)}`);
    }

    await p.fire('queue-changed', { depth: 3 });
    assertView(await view(p.page), { label: 'Speaking... \u00b7 3 queued' });
    await p.fire('status-changed', { queueDepth: 0 });
    assertView(await view(p.page), { label: 'Speaking...', iconClass: 'speaking' });
    await p.fire('status-changed', { paused: true });
    assertView(await view(p.page), { label: 'Paused', icon: '\u275a\u275a', pauseText: 'Resume' });
    await p.close();
  });
});

describe('word strip and highlight', () => {
  const three = words('alpha', 'beta', 'gamma');
  // The page writes the width with one decimal; the style object reads
  // "100.0%" back as "100%", so only fractions show the rounding.
  const cases = [
    { words: three, idx: 0, expect: { current: 'alpha', idle: false, small: 'alpha', prev: '', next: 'beta', bar: '33.3%', progress: '1/3', highlight: 'alpha' } },
    { words: three, idx: 1, expect: { current: 'beta', idle: false, small: 'beta', prev: 'alpha', next: 'gamma', bar: '66.7%', progress: '2/3', highlight: 'beta' } },
    { words: three, idx: 2, expect: { current: 'gamma', idle: false, small: 'gamma', prev: 'beta', next: '', bar: '100%', progress: '3/3', highlight: 'gamma' } },
    { words: words('alpha'), idx: 0, expect: { current: 'alpha', idle: false, prev: '', next: '', bar: '100%', progress: '1/1', highlight: 'alpha' } },
    { words: three, idx: null, expect: { ...IDLE_STRIP, highlight: null } },
    { words: three, idx: -1, expect: { ...IDLE_STRIP, highlight: null } },
    { words: three, idx: 3, expect: { ...IDLE_STRIP, highlight: null } },
    { words: three, idx: 99, expect: { ...IDLE_STRIP, highlight: null } },
    { words: three, idx: '1', expect: { ...IDLE_STRIP, highlight: null } },
    { words: three, idx: undefined, expect: { ...IDLE_STRIP, highlight: null } },
    { words: 'alpha beta', idx: 0, expect: { ...IDLE_STRIP, highlight: null } },
    { words: null, idx: 1, expect: { ...IDLE_STRIP, highlight: null } },
    { words: [], idx: 0, expect: { ...IDLE_STRIP, highlight: null } },
  ];

  test('strip and highlight follow the index, out-of-range or wrong-typed values leave them idle', async () => {
    const p = await openPage();
    await p.fire('display-text-changed', { text: 'alpha beta gamma' });
    for (const c of cases) {
      // Start every case from a live position, so an idle result is really a reset.
      await p.fire('playback-position-changed', { words: three, currentIdx: 1, totalMs: 600 });
      await p.fire('playback-position-changed', { words: c.words, currentIdx: c.idx, totalMs: 0 });
      const v = await view(p.page);
      assertView(v, { body: 'alpha beta gamma', ...c.expect }, JSON.stringify(c));
    }
    await p.close();
  });

  test('a status change, such as a pause, leaves the highlight and the strip where they stand', async () => {
    const p = await openPage();
    await p.fire('display-text-changed', { text: 'alpha beta gamma' });
    await p.fire('playback-position-changed', { words: three, currentIdx: 1, totalMs: 600 });
    const before = await view(p.page);
    await p.fire('status-changed', { text: 'Paused', speaking: true, paused: true, monitoring: true, queueDepth: 0 });
    await p.fire('queue-changed', { depth: 0 });
    const after = await view(p.page);
    for (const key of ['highlight', 'body', 'current', 'prev', 'next', 'bar', 'progress']) {
      assert.equal(after[key], before[key], key);
    }
    await p.close();
  });

  const texts = [
    { text: 'a < b && c > d', idx: 1, highlight: '<' },
    { text: 'a < b && c > d', idx: 3, highlight: '&&' },
    { text: 'a < b && c > d', idx: 5, highlight: '>' },
    { text: 'a&amp;b <b>bold</b> c', idx: 0, highlight: 'a&amp;b' },
    { text: 'a&amp;b <b>bold</b> c', idx: 1, highlight: '<b>bold</b>' },
    { text: '<img src=x onerror="window.__injected=1"> tail', idx: 2, highlight: 'onerror="window.__injected=1">' },
    { text: 'say "hi" & \'bye\'', idx: 3, highlight: '\'bye\'' },
    { text: '  one \n\n  two\t\tthree  ', idx: 0, highlight: 'one' },
    { text: '  one \n\n  two\t\tthree  ', idx: 1, highlight: 'two\t\tthree' },
    { text: '  one \n\n  two\t\tthree  ', idx: 2, highlight: null },
    { text: 'a\u00a0b\u2003c\u3000d\ufeffe\u2028f\u2029g\u000bh\u000ci\u1680j', idx: 0,
      highlight: 'a\u00a0b\u2003c\u3000d\ufeffe\u2028f\u2029g\u000bh\u000ci\u1680j' },
    { text: 'a\u00a0b\u2003c\u3000d\ufeffe\u2028f\u2029g\u000bh\u000ci\u1680j', idx: 1, highlight: null },
    { text: 'zero\u200bwidth joins', idx: 0, highlight: 'zero\u200bwidth' },
    { text: '\u{1F600}\u{1F600} caf\u00e9', idx: 0, highlight: '\u{1F600}\u{1F600}' },
    { text: '\u{1F600}\u{1F600} caf\u00e9', idx: 1, highlight: 'caf\u00e9' },
    { text: 'only', idx: null, highlight: null },
    // Each kind of white space that shows only when every space is kept, on
    // its own, and line breaks that show either way.
    { text: 'two  spaces', idx: 1, highlight: 'spaces' },
    { text: ' leading space', idx: 0, highlight: 'leading' },
    { text: 'trailing space ', idx: 1, highlight: 'space' },
    { text: 'before \nbreak', idx: 1, highlight: 'break' },
    { text: 'after\n break', idx: 1, highlight: 'break' },
    { text: 'a\ttab', idx: 0, highlight: 'a\ttab' },
    { text: 'a\rreturn', idx: 1, highlight: 'return' },
    { text: 'lines\nand\n\nparagraphs', idx: 2, highlight: 'paragraphs' },
  ];

  // Whether every highlight box lies over the very characters it shows, and
  // what a selection of the whole text area copies.
  const overlay = (page) => page.evaluate(() => {
    const area = document.getElementById('body');
    const node = document.getElementById('body-text').firstChild;
    const boxes = [...area.querySelectorAll('.highlight')].filter((b) => !b.hidden);
    const misplaced = [];
    for (const box of boxes) {
      const r = box.getBoundingClientRect();
      // The boxes let the pointer through, so this finds the text below.
      const caret = document.caretRangeFromPoint(r.left + 1, r.top + r.height / 2);
      const start = caret && caret.startContainer === node ? caret.startOffset : -1;
      const under = document.createRange();
      if (start >= 0) {
        under.setStart(node, start);
        under.setEnd(node, Math.min(start + box.dataset.text.length, node.length));
      }
      const u = start >= 0 ? under.getBoundingClientRect() : { left: NaN, top: NaN, width: NaN, height: NaN };
      const close = (x, y) => Math.abs(x - y) <= 0.5;
      if (under.toString() !== box.dataset.text || !close(u.left, r.left) || !close(u.top, r.top)
          || !close(u.width, r.width) || !close(u.height, r.height)) {
        misplaced.push({ text: box.dataset.text, under: under.toString(), box: [r.left, r.top, r.width, r.height],
                         chars: [u.left, u.top, u.width, u.height] });
      }
    }
    getSelection().selectAllChildren(area);
    const copied = getSelection().toString();
    getSelection().removeAllRanges();
    return { misplaced, copied };
  });

  test('the highlight covers the word only, lies over its characters, and the text shows and copies as sent', async () => {
    const p = await openPage();
    for (const c of texts) {
      const label = JSON.stringify(c);
      await p.fire('display-text-changed', { text: c.text });
      await p.fire('playback-position-changed', { words: words(...Array(12).fill('w')), currentIdx: c.idx, totalMs: 0 });
      const v = await view(p.page);
      assert.equal(v.body, c.text, label);
      assert.equal(v.highlight, c.highlight, label);
      assert.deepEqual(v.bodyElements, [], label);
      assert.deepEqual(await overlay(p.page), { misplaced: [], copied: c.text }, label);
    }
    assert.equal(await p.page.evaluate(() => window.__injected), undefined);
    await p.close();
  });

  test('a word broken across lines, or a narrower window, gets a box per line, each over its characters', async () => {
    const p = await openPage();
    const long = 'x'.repeat(150) + 'y'.repeat(150);
    const text = 'head ' + long + ' tail';
    await p.fire('display-text-changed', { text });
    await p.fire('playback-position-changed', { words: words('head', long, 'tail'), currentIdx: 1, totalMs: 0 });
    assertView(await view(p.page), { highlight: long });
    const wide = await p.page.evaluate(() => [...document.querySelectorAll('#body .highlight')].filter((b) => !b.hidden).length);
    assert.ok(wide > 1, `${wide} boxes`);
    assert.deepEqual(await overlay(p.page), { misplaced: [], copied: text });

    // The tab is shared with the later tests: its size comes back whatever happens.
    await p.page.setViewportSize({ width: 500, height: 700 });
    try {
      await p.page.waitForFunction((n) =>
        [...document.querySelectorAll('#body .highlight')].filter((b) => !b.hidden).length > n, wide, { timeout: deadline(10000) });
      assertView(await view(p.page), { highlight: long });
      assert.deepEqual(await overlay(p.page), { misplaced: [], copied: text });
    } finally {
      await p.page.setViewportSize({ width: 900, height: 700 });
    }
    await p.close();
  });

  // The program's word list: the spoken text split at U+0020, LF and CR only;
  // every other character, white space or not, belongs to a word.
  const programWords = (text) => text.split(/[ \n\r]+/).filter((w) => w !== '');

  test('the highlight stays on the listed word when the text holds a no-break space and a tab', async () => {
    const p = await openPage();
    const text = 'Price:\u00a042\u00a0EUR\tnet, \u00a0 see\r\nthe\ttable below.';
    const list = programWords(text);
    await p.fire('display-text-changed', { text });
    for (let i = 0; i < list.length; i++) {
      await p.fire('playback-position-changed', { words: words(...list), currentIdx: i, totalMs: 0 });
      assertView(await view(p.page), { highlight: list[i], current: list[i] }, `word ${i}`);
    }
    await p.close();
  });

  test('a word step moves the highlight and leaves the laid-out text alone', async () => {
    const p = await openPage();
    const list = Array.from({ length: 300 }, (_, i) => `w${i}`);
    await p.fire('display-text-changed', { text: list.join(' ') });
    await p.fire('playback-position-changed', { words: words(...list), currentIdx: 0, totalMs: 0 });
    await p.page.evaluate(() => {
      const text = document.getElementById('body-text');
      window.__textNode = text.firstChild;
      window.__mutations = [];
      new MutationObserver((records) => window.__mutations.push(...records.map((r) => r.type)))
        .observe(text, { childList: true, characterData: true, attributes: true, subtree: true });
    });
    // The program sends the list once; afterwards an index that moves comes
    // alone, and the page keeps the list it has.
    for (const i of [1, 2, 150, 299]) {
      await p.fire('playback-position-changed', { currentIdx: i, totalMs: 0 });
      assertView(await view(p.page), { highlight: list[i], current: list[i], progress: `${i + 1}/300` }, `index ${i}`);
    }
    await p.fire('playback-position-changed', { currentIdx: null, totalMs: 0 });
    assertView(await view(p.page), { highlight: null, ...IDLE_STRIP });
    assert.deepEqual(await p.page.evaluate(() => window.__mutations), []);
    assert.ok(await p.page.evaluate(() => document.getElementById('body-text').firstChild === window.__textNode));

    // The same text again is not laid out again; another text is.
    await p.fire('display-text-changed', { text: list.join(' ') });
    assert.deepEqual(await p.page.evaluate(() => window.__mutations), []);
    await p.fire('display-text-changed', { text: 'other words' });
    assert.notDeepEqual(await p.page.evaluate(() => window.__mutations), []);
    await p.close();
  });

  // Where the highlighted word sits against the visible part of the text area.
  const placement = (page) => page.evaluate(() => {
    const body = document.getElementById('body');
    const rects = [...body.querySelectorAll('.highlight')].filter((b) => !b.hidden)
      .map((b) => b.getBoundingClientRect());
    const word = { top: Math.min(...rects.map((r) => r.top)), bottom: Math.max(...rects.map((r) => r.bottom)) };
    const area = body.getBoundingClientRect();
    const top = area.top + body.clientTop;
    return {
      scrollTop: body.scrollTop,
      atEnd: body.scrollTop >= body.scrollHeight - body.clientHeight - 0.5,
      height: body.clientHeight,
      line: parseFloat(getComputedStyle(document.getElementById('body-text')).lineHeight),
      visible: word.top >= top - 0.5 && word.bottom <= top + body.clientHeight + 0.5,
      fromTop: word.top - top,
      fromBottom: top + body.clientHeight - word.bottom,
    };
  });
  // The middle third of the text area, where the spoken word may move
  // without the text scrolling.
  const inBand = (at, shift = 0) =>
    at.fromTop + shift >= at.height / 3 - 0.5 && at.fromTop + shift + (at.height - at.fromTop - at.fromBottom)
      <= (at.height * 2) / 3 + 0.5;

  test('the highlighted word is kept in the middle third at once, with the lines after it in view', async () => {
    const p = await openPage();
    const list = Array.from({ length: 600 }, (_, i) => `word${i}`);
    await p.fire('display-text-changed', { text: list.join(' ') });
    await p.fire('playback-position-changed', { words: words(...list), currentIdx: 0, totalMs: 0 });
    assert.equal((await placement(p.page)).scrollTop, 0);

    // Far below the visible part: its line comes to a third from the top,
    // with no animation left to run, and the lines after it show below.
    await p.fire('playback-position-changed', { currentIdx: 300, totalMs: 0 });
    const far = await placement(p.page);
    assert.ok(far.scrollTop > 0 && inBand(far), JSON.stringify(far));
    assert.ok(Math.abs(far.fromTop - far.height / 3) <= 1, JSON.stringify(far));
    assert.ok(far.fromBottom >= 3 * far.line, JSON.stringify(far));
    assert.equal(await p.page.evaluate(() => getComputedStyle(document.getElementById('body')).scrollBehavior), 'auto');
    assert.equal(await p.page.evaluate(() => document.getAnimations().length), 0);

    // Word by word on from there: a word inside the band moves nothing; one
    // that leaves it brings its line back to a third from the top.
    let still = 0;
    let moved = 0;
    let before = far;
    for (let i = 301; i < 450; i++) {
      await p.fire('playback-position-changed', { currentIdx: i, totalMs: 0 });
      const at = await placement(p.page);
      const shift = at.scrollTop - before.scrollTop;
      if (shift === 0) {
        assert.ok(inBand(at), `word ${i} was scrolled out of the band: ${JSON.stringify(at)}`);
        still++;
      } else {
        assert.ok(!inBand(at, shift), `word ${i} was in the band and still scrolled: ${JSON.stringify(at)}`);
        // Near the end the text can scroll no further than its bottom.
        assert.ok(Math.abs(at.fromTop - at.height / 3) <= 1 || at.atEnd, `word ${i}: ${JSON.stringify(at)}`);
        moved++;
      }
      before = at;
    }
    assert.ok(still > 0 && moved > 0, `${still} steps in the band, ${moved} scrolls`);

    // Above the visible part, near the start: the text cannot scroll further
    // up than its top, where the word then shows.
    await p.fire('playback-position-changed', { currentIdx: 3, totalMs: 0 });
    const start = await placement(p.page);
    assert.ok(start.visible && start.scrollTop === 0, JSON.stringify(start));
    // Stepping on near the start scrolls nothing while the text's top is in view.
    await p.fire('playback-position-changed', { currentIdx: 4, totalMs: 0 });
    assert.equal((await placement(p.page)).scrollTop, 0);

    // The last word: the text ends below the band, and the word shows.
    await p.fire('playback-position-changed', { currentIdx: 599, totalMs: 0 });
    const end = await placement(p.page);
    assert.ok(end.visible && end.scrollTop > 0, JSON.stringify(end));

    // A word scrolled out of view by the user comes back at the next step.
    await p.page.evaluate(() => { document.getElementById('body').scrollTop = 0; });
    await p.fire('playback-position-changed', { currentIdx: 598, totalMs: 0 });
    assert.ok((await placement(p.page)).visible);
    await p.close();
  });

  test('display text of the wrong type or missing empties the text area', async () => {
    const p = await openPage();
    for (const payload of [{ text: 42 }, { text: null }, { text: ['x'] }, {}, null, undefined]) {
      await p.fire('display-text-changed', { text: 'something <here>' });
      assertView(await view(p.page), { body: 'something <here>' });
      await p.fire('display-text-changed', payload);
      assertView(await view(p.page), { body: '', bodyElements: [] }, JSON.stringify(payload));
    }
    await p.close();
  });

  test('malformed word entries show as empty words', async () => {
    const p = await openPage();
    await p.fire('playback-position-changed', {
      words: [null, { word: 7 }, { word: 'ok' }, {}],
      currentIdx: 1,
      totalMs: 0,
    });
    assertView(await view(p.page), { current: '', prev: '', next: 'ok', bar: '50%', progress: '2/4', idle: false });
    await p.close();
  });
});

describe('buttons', () => {
  test('each button invokes its command without arguments', async () => {
    const p = await openPage({ snapshot: { ...IDLE_SNAPSHOT, speaking: true } });
    for (const id of ['pause-btn', 'stop-btn', 'clear-btn']) await p.page.click('#' + id);
    await settle(p.page);
    assert.deepEqual(
      (await p.calls()).map((c) => [c.cmd, c.argc, c.args]),
      [
        ['get_snapshot', 1, '<undefined>'],
        ['toggle_pause', 1, '<undefined>'],
        ['stop', 1, '<undefined>'],
        ['clear_queue', 1, '<undefined>'],
      ],
    );
    assert.deepEqual(p.consoleErrors, []);
    await p.close();
  });

  test('a refused click goes to the console and nothing else changes', async () => {
    const p = await openPage({ snapshot: { ...IDLE_SNAPSHOT, speaking: true }, rejectCommands: ['stop'] });
    const before = await view(p.page);
    await p.page.click('#stop-btn');
    await settle(p.page);
    assert.equal(p.consoleErrors.length, 1);
    assert.match(p.consoleErrors[0], /^stop failed:.*refused stop/);
    assert.deepEqual(await view(p.page), before);
    await p.close();
  });
});

describe('bridge', () => {
  test('a bridge without groups offers listen and invoke on itself', async () => {
    const p = await openPage({ bridge: 'flat', snapshot: { ...IDLE_SNAPSHOT, queueDepth: 2 } });
    assertView(await view(p.page), { label: 'Watching clipboard... \u00b7 2 queued' });
    await p.fire('queue-changed', { depth: 0 });
    assertView(await view(p.page), { label: 'Watching clipboard...' });
    await p.page.click('#clear-btn');
    assert.deepEqual((await p.calls()).map((c) => c.cmd), ['get_snapshot', 'clear_queue']);
    await p.close();
  });

  test('without a bridge the page says so and does nothing else', async () => {
    const p = await openPage({ bridge: 'none' });
    const v = await view(p.page);
    assert.match(v.label, /runtime not found/i);
    assert.match(v.label, /application/);
    assert.doesNotMatch(v.label, /\n/);
    assertView(v, {
      icon: 'o',
      iconClass: '',
      pauseDisabled: true,
      pauseText: 'Pause',
      stopDisabled: true,
      clearDisabled: false,
      body: '',
      current: '---',
      idle: false,
    });
    await p.page.click('#clear-btn');
    assert.deepEqual(await view(p.page), v);
    assert.deepEqual(p.consoleErrors, []);
    await p.close();
  });
});

describe('look', () => {
  test('palette and layout, with a screenshot', async () => {
    const p = await openPage();
    const text = Array.from({ length: 40 }, (_, i) =>
      `Line ${i + 1}: the quick brown fox & the <lazy> dog read aloud, word by word.`).join('\n');
    const list = text.split(/\s+/).filter(Boolean);
    await p.fire('status-changed', { text: 'Speaking...', speaking: true, paused: false, monitoring: true, queueDepth: 2 });
    await p.fire('display-text-changed', { text });
    await p.fire('playback-position-changed', { words: words(...list), currentIdx: 5, totalMs: 0 });

    const style = (selector, prop) =>
      p.page.evaluate(([s, pr]) => getComputedStyle(document.querySelector(s))[pr], [selector, prop]);
    const colours = [
      ['body', 'backgroundColor', 'rgb(21, 21, 24)'],
      ['body', 'color', 'rgb(230, 230, 234)'],
      ['#status-bar', 'backgroundColor', 'rgb(28, 28, 32)'],
      ['#status-bar', 'borderBottomColor', 'rgb(46, 46, 54)'],
      ['#rsvp', 'backgroundColor', 'rgb(28, 28, 32)'],
      ['#rsvp', 'borderTopColor', 'rgb(46, 46, 54)'],
      ['#status-icon', 'color', 'rgb(255, 220, 80)'],
      ['#pause-btn', 'backgroundColor', 'rgb(37, 37, 43)'],
      ['#rsvp-progress', 'backgroundColor', 'rgb(37, 37, 43)'],
      ['#rsvp-progress-bar', 'backgroundColor', 'rgb(58, 111, 184)'],
      ['#rsvp-context', 'color', 'rgb(138, 138, 147)'],
      ['#rsvp-hint', 'color', 'rgb(74, 74, 82)'],
      ['#rsvp-current', 'color', 'rgb(230, 230, 234)'],
    ];
    for (const [selector, prop, expected] of colours) {
      assert.equal(await style(selector, prop), expected, `${selector} ${prop}`);
    }

    // The page never scrolls; the text area does, between the two bars.
    const layout = await p.page.evaluate(() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      const body = document.getElementById('body');
      return {
        pageScroll: document.scrollingElement.scrollHeight,
        statusTop: box('status-bar').top,
        rsvpBottom: box('rsvp').bottom,
        rsvpHeight: box('rsvp').height,
        bodyScrolls: body.scrollHeight > body.clientHeight,
        clearRight: box('clear-btn').right,
        labelOnTop: document.elementFromPoint(
          box('rsvp-progress-label').left + box('rsvp-progress-label').width / 2,
          box('rsvp-progress-label').top + 8).id,
      };
    });
    assert.deepEqual(
      { ...layout, rsvpHeight: layout.rsvpHeight >= 120 },
      { pageScroll: 700, statusTop: 0, rsvpBottom: 700, rsvpHeight: true, bodyScrolls: true,
        clearRight: 900 - 12, labelOnTop: 'rsvp-progress-label' },
    );

    // The highlighted word's colours, on the boxes laid over the text, which
    // neither catch the pointer nor take part in a selection.
    const marked = await p.page.evaluate(() => {
      const style = getComputedStyle(document.querySelector('#body .highlight'));
      return [style.backgroundColor, style.color, style.pointerEvents, style.userSelect];
    });
    assert.deepEqual(marked, ['rgb(255, 220, 80)', 'rgb(21, 21, 24)', 'none', 'none']);

    // Nothing animates while a word is current: a step draws once.
    assert.equal(await style('#rsvp-progress-bar', 'transitionDuration'), '0s');
    await p.fire('playback-position-changed', { currentIdx: 6, totalMs: 0 });
    assert.equal(await p.page.evaluate(() => document.getAnimations().length), 0);
    await p.page.screenshot({ path: SCREENSHOT });

    const states = [
      [{ speaking: false, monitoring: false }, '#status-icon', 'color', 'rgb(138, 138, 147)'],
      [{ speaking: false, monitoring: true }, '#status-icon', 'color', 'rgb(139, 224, 139)'],
      [{ speaking: true, paused: true }, '#status-icon', 'color', 'rgb(138, 138, 147)'],
      [{ speaking: false, paused: false }, '#pause-btn', 'opacity', '0.4'],
      [{ speaking: true, paused: false }, '#pause-btn', 'opacity', '1'],
    ];
    for (const [payload, selector, prop, expected] of states) {
      await p.fire('status-changed', payload);
      assert.equal(await style(selector, prop), expected, JSON.stringify(payload));
    }
    await p.fire('playback-position-changed', { words: [], currentIdx: null, totalMs: 0 });
    assert.equal(await style('#rsvp-current', 'color'), 'rgb(74, 74, 82)');
    await p.close();
  });

  test('the text area really scrolls, the page and the bars stay put', async () => {
    const p = await openPage();
    const text = Array.from({ length: 200 }, (_, i) => `Line ${i + 1} of a long text.`).join('\n');
    await p.fire('display-text-changed', { text });
    const scroll = () => p.page.evaluate(() => {
      const body = document.getElementById('body');
      return {
        top: body.scrollTop,
        page: document.scrollingElement.scrollTop,
        statusTop: document.getElementById('status-bar').getBoundingClientRect().top,
        rsvpBottom: document.getElementById('rsvp').getBoundingClientRect().bottom,
      };
    });
    await p.page.evaluate(() => { document.getElementById('body').scrollTop = 200; });
    assert.deepEqual(await scroll(), { top: 200, page: 0, statusTop: 0, rsvpBottom: 700 });

    // The wheel over the text moves the text, not the page.
    await p.page.mouse.move(450, 300);
    await p.page.mouse.wheel(0, 300);
    await p.page.waitForFunction(() => document.getElementById('body').scrollTop > 200, null, { timeout: deadline(5000) }).catch(() => {});
    const wheeled = await scroll();
    assert.ok(wheeled.top > 200, JSON.stringify(wheeled));
    assert.deepEqual({ ...wheeled, top: 0 }, { top: 0, page: 0, statusTop: 0, rsvpBottom: 700 });
    await p.close();
  });

  test('a long status keeps the bar one line high and the buttons in the window, and shows whole as a tooltip', async () => {
    const p = await openPage();
    const bar = () => p.page.evaluate(() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      return {
        barHeight: box('status-bar').height,
        labelHeight: box('status-text').height,
        labelLines: document.getElementById('status-text').getClientRects().length,
        clear: [box('clear-btn').top, box('clear-btn').right],
        pause: [box('pause-btn').top, box('pause-btn').right],
        bodyTop: box('body').top,
      };
    });
    await p.fire('status-changed', { text: 'Speaking...', speaking: true, queueDepth: 0 });
    const short = await bar();
    assert.equal(short.clear[1], 900 - 12);
    const longTexts = [
      'New clipboard: ' + 'a long sentence copied from somewhere '.repeat(30),
      'TTS error: ' + 'x'.repeat(2000),
      'line one\nline two\r\nline three',
    ];
    for (const text of longTexts) {
      await p.fire('status-changed', { text, queueDepth: 3 });
      assert.deepEqual(await bar(), short, JSON.stringify(text.slice(0, 30)));
      const v = await view(p.page);
      assert.equal(v.tooltip, text + ' \u00b7 3 queued', JSON.stringify(text.slice(0, 30)));
      assert.equal(v.tooltip, v.label);
    }
    await p.fire('status-changed', { text: 'Done speaking', queueDepth: 0 });
    assertView(await view(p.page), { label: 'Done speaking', tooltip: 'Done speaking' });
    await p.close();
  });
});
