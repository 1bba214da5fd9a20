// The inline editor (examples/inline-editor) in headless Chromium against servers whose stores
// hold access tokens made with corvane-admin. The page is served on a free loopback port and
// reached as http://localhost:PORT, the one origin that CORVANE_ALLOWED_ORIGINS names, or as
// http://127.0.0.1:PORT, an origin outside it. Each server here has a store of its own.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  Server, call, createToken, freePort, freshSite, launchBrowser, openPage, replaceText,
  revokeToken, servePage, waitUntil,
} from './support.mjs';

const site = freshSite('tokens');
const otherSite = `${site}-other`;
const kUnknownToken = `cvt_${'A'.repeat(43)}`;
const kWaitForPage = { timeout: 30_000 };

let pageServer;
let pageOrigin;     // the allowed origin
let foreignOrigin;  // the same page, on an origin that is not allowed
let browser;

before(async () => {
  const port = await freePort();
  pageServer = await servePage(port);
  pageOrigin = `http://localhost:${port}`;
  foreignOrigin = `http://127.0.0.1:${port}`;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  pageServer?.close();
});

// A server on a store of its own, with the tokens `names` ({ key: token create options }) made
// while it runs; resolves once it enforces them all. `tokens` maps each key to its secret.
async function startProtected(names, env = {}) {
  const server = await Server.start({ env: { CORVANE_ALLOWED_ORIGINS: pageOrigin, ...env } });
  const tokens = {};
  for (const [key, options] of Object.entries(names)) tokens[key] = createToken(server.location, options);
  const readWith = async (token) => (await call(server.base, 'GET', `/api/content?site_id=${site}`,
    { headers: { Authorization: `Bearer ${token}` } })).status;
  await waitUntil('the server refuses an unknown token and knows every new one', async () =>
    await readWith(kUnknownToken) === 401 &&
    (await Promise.all(Object.values(tokens).map(readWith))).every((status) => status !== 401));
  return { server, tokens };
}

// How many lines of the server's request log (time, then request) show `request`.
function logged(server, request) {
  return server.log().split('\n').filter((line) => line.includes(` ${request}`)).length;
}

async function openEditor(context, server, origin = pageOrigin) {
  const { page, apiCalls, refused } = await openPage(context, { origin, apiBase: server.base, site });
  return { page, apiCalls, refused };
}

async function item(server, id, token) {
  const headers = token ? { Authorization: `Bearer ${token}` } : {};
  const answer = await call(server.base, 'GET', `/api/content/${id}?site_id=${site}`, { headers });
  return answer.status === 200 ? JSON.parse(answer.body) : null;
}

async function alertText(page, pattern) {
  await page.waitForFunction((source) => new RegExp(source).test(document.querySelector('#corvane-error').textContent),
    pattern.source, kWaitForPage);
  return page.textContent('#corvane-error');
}

async function statusIs(page, text) {
  await page.waitForFunction((want) => document.querySelector('#corvane-status').textContent === want,
    text, kWaitForPage);
}

// Gives `token` in the form that the page shows when the server has asked for one.
async function signIn(page, token) {
  await page.locator('#corvane-signin').waitFor(kWaitForPage);
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'corvane-token');
  await page.fill('#corvane-token', token);
  await page.click('#corvane-signin button[type="submit"]');
}

const writes = (apiCalls) => apiCalls.filter((response) => !['GET', 'OPTIONS'].includes(response.request().method()));
const bearer = async (response) => response.request().headerValue('authorization');

describe('a store with tokens', () => {
  let server;
  let tokens;

  before(async () => {
    ({ server, tokens } = await startProtected({
      editor: { name: 'Ada Editor', sites: [site] },
      seed: { name: 'seed', sites: ['*'] },
      outsider: { name: 'outsider', sites: [otherSite] },
      reader: { name: 'reader', sites: [site], readOnly: true },
    }));
  });
  after(async () => { await server?.stop(); });

  test('the page origin may send a token, and a refusal reaches the page with the reason', async () => {
    const preflight = await call(server.base, 'OPTIONS', '/api/content/hero-title', {
      headers: {
        Origin: pageOrigin,
        'Access-Control-Request-Method': 'PUT',
        'Access-Control-Request-Headers': 'authorization,content-type,x-user-id',
      },
    });
    assert.equal(preflight.status, 200);
    assert.equal(preflight.headers['access-control-allow-origin'], pageOrigin);
    const allowed = preflight.headers['access-control-allow-headers'].toLowerCase().split(', ');
    for (const header of ['authorization', 'content-type', 'x-user-id']) assert.ok(allowed.includes(header), header);

    const refused = await call(server.base, 'PUT', `/api/content/hero-title?site_id=${site}`,
      { headers: { Origin: pageOrigin, 'Content-Type': 'application/json' }, body: '{"value": "x"}' });
    assert.equal(refused.status, 401);
    assert.equal(refused.body, 'Authentication required\n');
    assert.equal(refused.headers['www-authenticate'], 'Bearer realm="corvane"');
    assert.equal(refused.headers['access-control-allow-origin'], pageOrigin);
  });

  test('without a token the save is refused, the page asks for one, and nothing is stored', async () => {
    const context = await browser.newContext();
    const { page, apiCalls } = await openEditor(context, server);
    // Reads are public: the page loads without asking.
    assert.equal(await page.evaluate(() => document.documentElement.dataset.corvane), 'ready');
    assert.equal(await page.isHidden('#corvane-signin'), true);

    await replaceText(page, 'h1', 'Nobody may write this');
    assert.match(await alertText(page, /Authentication required/),
      /^Could not save “hero-title”: Authentication required\. Enter your access token/);
    assert.equal(await page.isVisible('#corvane-signin'), true);
    assert.equal(await page.isHidden('#corvane-session'), true);
    const [create] = writes(apiCalls);
    assert.equal(create.request().method(), 'POST');
    assert.equal(create.status(), 401);
    assert.equal(await bearer(create), null);
    // The edit stays on the page to be saved later; the server has nothing.
    assert.equal(await page.textContent('h1'), 'Nobody may write this');
    assert.equal(await page.getAttribute('h1', 'data-corvane-state'), 'error');
    assert.equal(await item(server, 'hero-title'), null);

    await page.click('#corvane-signin button[type="button"]');  // Cancel
    assert.equal(await page.isHidden('#corvane-signin'), true);
    assert.equal(writes(apiCalls).length, 1);
    await context.close();
  });

  for (const { who, key } of [
    { who: 'a token for another site', key: 'outsider' },
    { who: 'a read-only token for the site', key: 'reader' },
  ]) {
    test(`with ${who} the save is refused as not allowed, and nothing is stored`, async () => {
      const context = await browser.newContext();
      const { page, apiCalls } = await openEditor(context, server);
      await replaceText(page, '[data-corvane-id="hero-text"]', 'Not for you');
      await alertText(page, /Authentication required/);
      await signIn(page, tokens[key]);
      // The refused save was tried again with the token.
      assert.match(await alertText(page, /Not allowed/),
        new RegExp(`^Could not save “hero-text”: Not allowed for this site\\. Your access token cannot edit “${site}”`));
      const [first, retried] = writes(apiCalls);
      assert.deepEqual([first.status(), retried.status()], [401, 403]);
      assert.equal(await bearer(retried), `Bearer ${tokens[key]}`);
      assert.equal(writes(apiCalls).length, 2);
      assert.equal(await item(server, 'hero-text'), null);
      // A token that is good for something is kept, and the page offers to take another.
      assert.equal(await page.evaluate(() => sessionStorage.getItem('corvane-token')), tokens[key]);
      assert.equal(await page.isVisible('#corvane-session'), true);
      assert.equal(await page.isVisible('#corvane-signin'), true);
      await context.close();
    });
  }

  test('with a good token: edit, history and rollback, recorded under the token\'s name', async () => {
    const seeded = await call(server.base, 'POST', '/api/content', {
      headers: { Authorization: `Bearer ${tokens.seed}` },
      body: JSON.stringify({ id: 'hero-title', site_id: site, value: 'Stored title', type: 'text', created_by: 'mallory' }),
    });
    assert.equal(seeded.status, 201, seeded.body);
    assert.equal(JSON.parse(seeded.body).last_edited_by, 'seed');

    const context = await browser.newContext();
    const { page, apiCalls } = await openEditor(context, server);
    assert.equal(await page.textContent('h1'), 'Stored title');
    await page.fill('#corvane-editor', 'Playwright');
    await page.dispatchEvent('#corvane-editor', 'change');
    await replaceText(page, 'h1', 'Edited with a token');
    await alertText(page, /Authentication required/);
    await signIn(page, tokens.editor);
    await statusIs(page, 'Saved hero-title');
    assert.equal(await page.isHidden('#corvane-error'), true);
    assert.equal(await page.isVisible('#corvane-session'), true);
    const stored = await item(server, 'hero-title');
    assert.equal(stored.value, 'Edited with a token');
    assert.equal(stored.last_edited_by, 'Ada Editor');

    // Kept over a reload of the tab: the next save goes through without asking.
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.corvane === 'ready', null, kWaitForPage);
    assert.equal(await page.textContent('h1'), 'Edited with a token');
    await replaceText(page, '[data-corvane-id="hero-text"]', 'Made *with* a token');
    await statusIs(page, 'Saved hero-text');
    assert.equal(await page.isHidden('#corvane-signin'), true);
    assert.deepEqual({ ...(await item(server, 'hero-text')), created_at: 0, updated_at: 0 }, {
      id: 'hero-text', site_id: site, value: 'Made *with* a token', type: 'markdown',
      created_at: 0, updated_at: 0, last_edited_by: 'Ada Editor',
    });

    await page.click('h1');
    await page.click('#corvane-history');
    const entry = page.locator('#corvane-versions li', { hasText: 'Stored title' });
    await entry.waitFor(kWaitForPage);
    assert.match(await entry.textContent(), /by seed/);
    await entry.getByRole('button', { name: 'Roll back to this' }).click();
    await statusIs(page, 'Rolled back hero-title');
    assert.equal(await page.textContent('h1'), 'Stored title');
    const restored = await item(server, 'hero-title');
    assert.equal(restored.value, 'Stored title');
    assert.equal(restored.last_edited_by, 'Ada Editor');
    assert.match(await page.locator('#corvane-versions li', { hasText: 'Edited with a token' }).textContent(),
      /by Ada Editor/);

    // Every write after signing in carried the token, and X-User-ID as without access control.
    const [refused, ...signed] = writes(apiCalls);
    assert.equal(await bearer(refused), null);
    assert.deepEqual(signed.map((response) => `${response.request().method()} ${response.status()}`),
      ['PUT 200', 'POST 201', 'POST 200']);
    for (const response of signed) {
      assert.equal(await bearer(response), `Bearer ${tokens.editor}`);
      assert.equal(await response.request().headerValue('x-user-id'), 'Playwright');
    }
    // The token lives in this tab's sessionStorage and nowhere else.
    const places = await page.evaluate(() => ({
      session: sessionStorage.getItem('corvane-token'),
      local: Object.values(localStorage),
      cookie: document.cookie,
    }));
    assert.deepEqual(places, { session: tokens.editor, local: ['Playwright'], cookie: '' });
    assert.deepEqual(await context.cookies(), []);
    for (const response of apiCalls) assert.ok(!response.url().includes(tokens.editor), response.url());
    assert.ok(!page.url().includes(tokens.editor));
    assert.ok(!server.log().includes(tokens.editor), 'the secret is not logged');
    const otherTab = await context.newPage();
    await otherTab.goto(`${pageOrigin}/?api=${encodeURIComponent(server.base)}&site=${encodeURIComponent(site)}`);
    assert.equal(await otherTab.evaluate(() => sessionStorage.getItem('corvane-token')), null);
    await context.close();
  });

  test('a revoked token is dropped and the page asks for a new one', async () => {
    const shortLived = createToken(server.location, { name: 'short-lived', sites: [site] });
    await waitUntil('the new token is accepted', async () =>
      (await item(server, 'hero-title', shortLived)) !== null);
    const context = await browser.newContext();
    const { page, apiCalls } = await openEditor(context, server);
    await replaceText(page, 'h1', 'Before the revocation');
    await signIn(page, shortLived);
    await statusIs(page, 'Saved hero-title');
    assert.equal((await item(server, 'hero-title')).last_edited_by, 'short-lived');

    revokeToken(server.location, 'short-lived');
    await waitUntil('the revoked token is refused', async () =>
      (await call(server.base, 'GET', `/api/content?site_id=${site}`,
        { headers: { Authorization: `Bearer ${shortLived}` } })).status === 401);
    await replaceText(page, 'h1', 'After the revocation');
    assert.match(await alertText(page, /Authentication required/),
      /^Could not save “hero-title”: Authentication required\. Your access token was refused/);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('corvane-token')), null);
    assert.equal(await page.isHidden('#corvane-session'), true);
    assert.equal((await item(server, 'hero-title')).value, 'Before the revocation');

    await signIn(page, tokens.editor);
    await statusIs(page, 'Saved hero-title');
    const saved = await item(server, 'hero-title');
    assert.deepEqual([saved.value, saved.last_edited_by], ['After the revocation', 'Ada Editor']);
    const statuses = await Promise.all(writes(apiCalls).map(async (response) =>
      [response.status(), await bearer(response)]));
    assert.deepEqual(statuses, [
      [401, null], [200, `Bearer ${shortLived}`], [401, `Bearer ${shortLived}`], [200, `Bearer ${tokens.editor}`],
    ]);
    await context.close();
  });

  test('a page on an origin outside CORVANE_ALLOWED_ORIGINS gets no answer', async () => {
    const asked = await call(server.base, 'GET', `/api/content/hero-title?site_id=${site}`,
      { headers: { Origin: foreignOrigin } });
    assert.equal(asked.status, 200);
    assert.equal(asked.headers['access-control-allow-origin'], undefined);
    assert.match(asked.headers.vary, /Origin/);

    const before = await item(server, 'hero-title');
    const bulkReads = logged(server, 'GET /api/content/bulk 200 ');
    const context = await browser.newContext();
    const { page, refused } = await openEditor(context, server, foreignOrigin);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.corvane), 'failed');
    assert.match(await page.textContent('#corvane-error'),
      /^Could not load the content: Cannot reach the content server at /);
    assert.equal(await page.textContent('h1'), 'Welcome to the demo site');
    // The server answered the read; the browser kept the answer from the page.
    await waitUntil('the read is logged', () => logged(server, 'GET /api/content/bulk 200 ') === bulkReads + 1);
    assert.deepEqual(refused.map((request) => new URL(request.url()).pathname), ['/api/content/bulk']);

    // Even with a good token a write does not get past the preflight.
    const preflights = logged(server, 'OPTIONS /api/content/hero-title 200 ');
    const puts = logged(server, 'PUT /api/content/hero-title ');
    const failure = await page.evaluate(async ({ base, siteId, token }) => {
      const { CorvaneClient } = await import('./corvane.js');
      const client = new CorvaneClient({ baseUrl: base, siteId, token: () => token });
      try {
        await client.update('hero-title', 'From a foreign page');
        return 'saved';
      } catch (error) {
        return error.message;
      }
    }, { base: server.base, siteId: site, token: tokens.editor });
    assert.match(failure, /^Cannot reach the content server/);
    await waitUntil('the preflight is logged',
      () => logged(server, 'OPTIONS /api/content/hero-title 200 ') === preflights + 1);
    assert.equal(logged(server, 'PUT /api/content/hero-title '), puts);
    assert.deepEqual(await item(server, 'hero-title'), before);
    await context.close();
  });
});

describe('a store with tokens and CORVANE_PRIVATE_READS=1', () => {
  let server;
  let tokens;

  before(async () => {
    ({ server, tokens } = await startProtected({
      editor: { name: 'Ada Editor', sites: [site] },
      outsider: { name: 'outsider', sites: [otherSite] },
    }, { CORVANE_PRIVATE_READS: '1' }));
    const seeded = await call(server.base, 'POST', '/api/content', {
      headers: { Authorization: `Bearer ${tokens.editor}` },
      body: JSON.stringify({ id: 'hero-title', site_id: site, value: 'Private title', type: 'text' }),
    });
    assert.equal(seeded.status, 201, seeded.body);
  });
  after(async () => { await server?.stop(); });

  test('the page asks for a token before it can show the content', async () => {
    assert.equal(await item(server, 'hero-title'), null, 'the read needs a token');
    const context = await browser.newContext();
    const { page, apiCalls } = await openEditor(context, server);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.corvane), 'failed');
    assert.match(await alertText(page, /Authentication required/),
      /^Could not load the content: Authentication required\. Enter your access token/);
    assert.equal(await page.textContent('h1'), 'Welcome to the demo site');

    await signIn(page, tokens.outsider);
    assert.match(await alertText(page, /Not allowed/),
      new RegExp(`^Could not load the content: Not allowed for this site\\. Your access token cannot read “${site}”`));
    assert.equal(await page.textContent('h1'), 'Welcome to the demo site');

    await signIn(page, tokens.editor);
    await page.waitForFunction(() => document.documentElement.dataset.corvane === 'ready', null, kWaitForPage);
    assert.equal(await page.textContent('h1'), 'Private title');
    assert.equal(await page.isHidden('#corvane-error'), true);
    const reads = apiCalls.filter((response) => response.url().includes('/api/content/bulk'));
    const seen = await Promise.all(reads.map(async (response) => [response.status(), await bearer(response)]));
    assert.deepEqual(seen, [[401, null], [403, `Bearer ${tokens.outsider}`], [200, `Bearer ${tokens.editor}`]]);
    await context.close();
  });
});
