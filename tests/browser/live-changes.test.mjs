// The inline editor following the site's changes, in headless Chromium against the real server:
// two pages on one site, where a change saved in one shows in the other, an element being
// edited keeps its edit and is marked, a delete elsewhere is marked, and a restart of the server
// is survived. The page is reached as http://localhost:PORT, the origin that
// CORVANE_ALLOWED_ORIGINS names.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  Server, call, freePort, freshSite, launchBrowser, openPage, replaceText, servePage,
} from './support.mjs';

const kWait = { timeout: 30_000 };
// A change shows in the other page within this time of its save.
const kShown = { timeout: 1_000 };

const site = freshSite('live');
const dir = mkdtempSync(join(tmpdir(), 'corvane-live-'));
const location = join(dir, 'store.db');  // outlives a server, for the restart
let api;
let pageServer;
let pageOrigin;
let browser;
const env = () => ({ CORVANE_ALLOWED_ORIGINS: pageOrigin });

before(async () => {
  const port = await freePort();
  pageServer = await servePage(port);
  pageOrigin = `http://localhost:${port}`;
  api = await Server.start({ location, env: env() });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  pageServer?.close();
  await api?.stop();
  rmSync(dir, { recursive: true, force: true });
});

async function write(method, path, body) {
  const answer = await call(api.base, method, `${path}${path.includes('?') ? '&' : '?'}site_id=${site}`,
    { body: body === undefined ? undefined : JSON.stringify(body), headers: { 'X-User-ID': 'script' } });
  assert.ok(answer.status < 300, `${method} ${path}: ${answer.status} ${answer.body}`);
  return answer;
}

const ready = (page) => page.waitForFunction(() => document.documentElement.dataset.corvane === 'ready', null, kWait);
const shows = (page, selector, text, wait = kShown) =>
  page.waitForFunction(([s, t]) => document.querySelector(s).textContent === t, [selector, text], wait);
const live = (page) => page.waitForFunction(() => document.documentElement.dataset.corvaneLive === 'open', null, kWait);
const stateOf = (page, selector) => page.getAttribute(selector, 'data-corvane-state');

async function openEditor(editor) {
  const context = await browser.newContext();
  const { page, pageErrors } = await openPage(context, { origin: pageOrigin, apiBase: api.base, site, live: true });
  await ready(page);
  await page.fill('#corvane-editor', editor);
  await page.dispatchEvent('#corvane-editor', 'change');
  await live(page);
  return { context, page, pageErrors };
}

test('two pages on one site: a save in one shows in the other, an edit in progress is kept', async () => {
  await write('POST', '/api/content', { id: 'hero-title', site_id: site, value: 'Seeded', type: 'text' });
  await write('POST', '/api/content', { id: 'hero-text', site_id: site, value: 'Seeded text', type: 'markdown' });
  const alice = await openEditor('Alice');
  const bob = await openEditor('Bob');
  try {
    await replaceText(alice.page, 'h1', 'Alice one');
    await shows(alice.page, '#corvane-status', 'Saved hero-title', kWait);
    await shows(bob.page, 'h1', 'Alice one');
    assert.equal(await stateOf(bob.page, 'h1'), 'updated');
    // Alice's page saw its own change come back and left it as it was.
    assert.equal(await stateOf(alice.page, 'h1'), 'saved');

    // Bob is in the paragraph when Alice saves it: his edit stays, marked as changed elsewhere.
    await bob.page.click('[data-corvane-id="hero-text"]');
    await bob.page.keyboard.press('ControlOrMeta+A');
    await bob.page.keyboard.type('Bob typing');
    await replaceText(alice.page, '[data-corvane-id="hero-text"]', 'Alice text');
    await shows(alice.page, '#corvane-status', 'Saved hero-text', kWait);
    await bob.page.waitForFunction(() =>
      document.querySelector('[data-corvane-id="hero-text"]').dataset.corvaneState === 'changed-elsewhere', null, kShown);
    assert.equal(await bob.page.textContent('[data-corvane-id="hero-text"]'), 'Bob typing');
    // His save then meets Alice's change as a conflict, and nothing of his is written unasked.
    await bob.page.mouse.click(5, bob.page.viewportSize().height - 5);
    await bob.page.locator('#corvane-conflict').waitFor(kWait);
    assert.equal(await bob.page.textContent('#corvane-conflict .corvane-theirs'), 'Alice text');
    const stored = await call(api.base, 'GET', `/api/content/hero-text?site_id=${site}`);
    assert.equal(JSON.parse(stored.body).value, 'Alice text');

    // A delete elsewhere is marked on both pages.
    await write('DELETE', '/api/content/hero-title');
    for (const { page } of [alice, bob]) {
      await page.waitForFunction(() => document.querySelector('h1').dataset.corvaneState === 'deleted-elsewhere',
        null, kShown);
    }
    assert.deepEqual([...alice.pageErrors, ...bob.pageErrors], []);
  } finally {
    await alice.context.close();
    await bob.context.close();
  }
});

test('a restart of the server is survived: changes made after it show on the page', async () => {
  await write('POST', '/api/content', { id: 'docs-link', site_id: site, value: 'https://example.org/one', type: 'link' });
  const carol = await openEditor('Carol');
  try {
    // An event seen before the restart: the page resumes from it, and the new server, which
    // never sent it, answers with a reset.
    await write('PUT', '/api/content/docs-link', { value: 'https://example.org/one-b' });
    await carol.page.waitForFunction(() =>
      document.querySelector('[data-corvane-id="docs-link"]').getAttribute('href') === 'https://example.org/one-b',
    null, kShown);
    const { port } = api;
    await api.stop();
    await carol.page.waitForFunction(() => document.documentElement.dataset.corvaneLive === 'connecting', null, kWait);
    // Changed while the page had no stream: it learns of it by reading again once it resumes.
    api = await Server.start({ location, env: env(), port });
    await write('PUT', '/api/content/docs-link', { value: 'https://example.org/two' });
    await carol.page.waitForFunction(() =>
      document.querySelector('[data-corvane-id="docs-link"]').getAttribute('href') === 'https://example.org/two',
    null, kWait);
    await live(carol.page);
    // And live again afterwards.
    await write('PUT', '/api/content/docs-link', { value: 'https://example.org/three' });
    await carol.page.waitForFunction(() =>
      document.querySelector('[data-corvane-id="docs-link"]').getAttribute('href') === 'https://example.org/three',
    null, kShown);
    assert.deepEqual(carol.pageErrors, []);
  } finally {
    await carol.context.close();
  }
});
