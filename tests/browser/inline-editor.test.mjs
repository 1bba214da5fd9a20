// The inline editor (examples/inline-editor) in headless Chromium against the real server: the
// page is served from http://localhost:3000, one of the server's allowed origins, and the API
// from another port, so every call is a cross-origin call with its preflight.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  Server, call, freshSite, launchBrowser, openPage, replaceText, servePage,
} from './support.mjs';

const kPageOrigin = 'http://localhost:3000';

const site = freshSite('browser');
let api;
let pageServer;
let browser;

before(async () => {
  api = await Server.start();
  pageServer = await servePage(3000);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  pageServer?.close();
  await api?.stop();
});

async function openEditor(context) {
  const { page, apiCalls } = await openPage(context, { origin: kPageOrigin, apiBase: api.base, site });
  return { page, apiCalls };
}

async function item(id) {
  const answer = await call(api.base, 'GET', `/api/content/${id}?site_id=${site}`);
  return answer.status === 200 ? JSON.parse(answer.body) : null;
}

test('the preflight answers the page origin with the methods and headers that the editor sends', async () => {
  const answer = await call(api.base, 'OPTIONS', '/api/content/hero-title', {
    headers: {
      Origin: kPageOrigin,
      'Access-Control-Request-Method': 'PUT',
      'Access-Control-Request-Headers': 'content-type,x-user-id',
    },
  });
  assert.equal(answer.status, 200);
  assert.equal(answer.headers['access-control-allow-origin'], kPageOrigin);
  assert.equal(answer.headers['access-control-allow-credentials'], 'true');
  assert.equal(answer.headers['access-control-max-age'], '86400');
  assert.ok(answer.headers['access-control-allow-methods'].split(', ').includes('PUT'));
  const allowed = answer.headers['access-control-allow-headers'].toLowerCase().split(', ');
  for (const header of ['content-type', 'x-user-id']) assert.ok(allowed.includes(header), header);
});

test('edit in place, reload, see the change; history and rollback', async () => {
  const seeded = await call(api.base, 'POST', '/api/content', {
    body: JSON.stringify({ id: 'hero-title', site_id: site, value: 'Stored title', type: 'text', created_by: 'seed' }),
  });
  assert.equal(seeded.status, 201);

  const context = await browser.newContext();
  const first = await openEditor(context);
  const { page } = first;
  assert.equal(await page.textContent('h1'), 'Stored title');
  // One bulk read for all three marked elements, and no other read.
  const reads = first.apiCalls.filter((response) => response.request().method() === 'GET');
  assert.equal(reads.length, 1);
  assert.match(reads[0].url(), /\/api\/content\/bulk\?/);
  assert.equal(new URL(reads[0].url()).searchParams.getAll('ids[]').length, 3);
  assert.equal(reads[0].headers()['access-control-allow-origin'], kPageOrigin);

  await page.fill('#corvane-editor', 'Playwright');
  await page.dispatchEvent('#corvane-editor', 'change');
  await replaceText(page, 'h1', 'Edited in the browser');
  await page.waitForFunction(() => document.querySelector('#corvane-status').textContent === 'Saved hero-title');
  const put = first.apiCalls.find((response) => response.request().method() === 'PUT');
  assert.ok(put, 'the save is a PUT');
  assert.equal(put.status(), 200);
  assert.equal(await put.request().headerValue('x-user-id'), 'Playwright');
  assert.equal(put.headers()['access-control-allow-origin'], kPageOrigin);
  assert.equal(put.headers()['access-control-allow-credentials'], 'true');
  // The browser asked first: a preflight reached the server and was logged.
  assert.match(api.log(), /OPTIONS \/api\/content\/hero-title 200 /);

  // An element without a stored item is created by its first save.
  await replaceText(page, '[data-corvane-id="hero-text"]', 'Line one\nLine *two*');
  await page.waitForFunction(() => document.querySelector('#corvane-status').textContent === 'Saved hero-text');
  assert.deepEqual({ ...(await item('hero-text')), created_at: 0, updated_at: 0 }, {
    id: 'hero-text', site_id: site, value: 'Line one\nLine *two*', type: 'markdown',
    created_at: 0, updated_at: 0, last_edited_by: 'Playwright',
  });

  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.corvane === 'ready');
  assert.equal(await page.textContent('h1'), 'Edited in the browser');
  assert.equal(await page.innerText('[data-corvane-id="hero-text"]'), 'Line one\nLine *two*');
  assert.equal((await item('hero-title')).last_edited_by, 'Playwright');

  await page.click('h1');
  await page.click('#corvane-history');
  const entry = page.locator('#corvane-versions li', { hasText: 'Stored title' });
  await entry.waitFor();
  assert.match(await entry.textContent(), /by seed/);
  await entry.getByRole('button', { name: 'Roll back to this' }).click();
  await page.waitForFunction(() => document.querySelector('#corvane-status').textContent === 'Rolled back hero-title');
  assert.equal(await page.textContent('h1'), 'Stored title');
  const restored = await item('hero-title');
  assert.equal(restored.value, 'Stored title');
  assert.equal(restored.last_edited_by, 'Playwright');
  // The rolled-back value is kept as the newest version, listed again after the rollback.
  await page.locator('#corvane-versions li', { hasText: 'Edited in the browser' }).waitFor();
  assert.equal(await page.isHidden('#corvane-error'), true);
  await context.close();
});

test('a link target is edited in the panel', async () => {
  const context = await browser.newContext();
  const { page } = await openEditor(context);
  await page.click('[data-corvane-id="docs-link"]');
  assert.equal(page.url().startsWith(kPageOrigin), true, 'editing a link does not follow it');
  await page.fill('#corvane-link-target', 'https://example.org/docs');
  await page.click('#corvane-link button');
  await page.waitForFunction(() => document.querySelector('#corvane-status').textContent === 'Saved docs-link');
  assert.equal((await item('docs-link')).type, 'link');
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.corvane === 'ready');
  assert.equal(await page.getAttribute('[data-corvane-id="docs-link"]', 'href'), 'https://example.org/docs');
  await context.close();
});

// This store holds no token: the server has no access control, and the page must not bring any.
test('without access control the page never asks for a token and sends none', async () => {
  const context = await browser.newContext();
  const { page, apiCalls } = await openEditor(context);
  await replaceText(page, 'h1', 'Saved without a token');
  await page.waitForFunction(() => document.querySelector('#corvane-status').textContent === 'Saved hero-title');
  assert.equal((await item('hero-title')).value, 'Saved without a token');
  assert.ok(apiCalls.some((response) => response.request().method() === 'PUT'));
  for (const response of apiCalls) {
    assert.equal(await response.request().headerValue('authorization'), null, response.url());
  }
  assert.equal(await page.isHidden('#corvane-signin'), true);
  assert.equal(await page.isHidden('#corvane-session'), true);
  assert.equal(await page.evaluate(() => sessionStorage.length), 0);
  await context.close();
});

test('failures are shown to the person editing', async () => {
  const context = await browser.newContext();
  const { page } = await openEditor(context);
  await page.click('h1');
  await page.click('#corvane-history');
  const entry = page.locator('#corvane-versions li').first();
  await entry.waitFor();
  // Someone else deletes the item meanwhile: the rollback fails on the server.
  assert.equal((await call(api.base, 'DELETE', `/api/content/hero-title?site_id=${site}`)).status, 204);
  await entry.getByRole('button', { name: 'Roll back to this' }).click();
  const alert = page.getByRole('alert');
  await alert.waitFor();
  assert.match(await alert.textContent(), /Could not roll back “hero-title”: 500: Failed to get current content/);

  // The server goes away: the save fails and says so, and the edit stays on the page.
  await api.stop();
  await replaceText(page, '[data-corvane-id="hero-text"]', 'Typed while offline');
  await page.waitForFunction(() => /Could not save “hero-text”: Cannot reach the content server/
    .test(document.querySelector('#corvane-error').textContent));
  assert.equal(await page.innerText('[data-corvane-id="hero-text"]'), 'Typed while offline');
  assert.equal(await page.getAttribute('[data-corvane-id="hero-text"]', 'data-corvane-state'), 'error');
  await context.close();
});
