// The inline editor's conditional requests, in headless Chromium against the real server: two
// pages that edit the same item, where the later writer is shown the other's change and chooses,
// and the bulk read that a reload revalidates. The page is served on a free loopback port and
// reached as http://localhost:PORT, the origin that CORVANE_ALLOWED_ORIGINS names.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  Server, call, freePort, freshSite, launchBrowser, openPage, replaceText, servePage,
} from './support.mjs';

const kWait = { timeout: 30_000 };

const site = freshSite('conflicts');
let api;
let pageServer;
let pageOrigin;
let browser;

before(async () => {
  const port = await freePort();
  pageServer = await servePage(port);
  pageOrigin = `http://localhost:${port}`;
  api = await Server.start({ env: { CORVANE_ALLOWED_ORIGINS: pageOrigin } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  pageServer?.close();
  await api?.stop();
});

async function seed(id, value) {
  const answer = await call(api.base, 'POST', '/api/content', {
    body: JSON.stringify({ id, site_id: site, value, type: 'text', created_by: 'seed' }),
  });
  assert.equal(answer.status, 201, answer.body);
}

async function item(id) {
  const answer = await call(api.base, 'GET', `/api/content/${id}?site_id=${site}`);
  return answer.status === 200 ? { ...JSON.parse(answer.body), etag: answer.headers.etag } : null;
}

async function versions(id) {
  const answer = await call(api.base, 'GET', `/api/content/${id}/versions?site_id=${site}`);
  assert.equal(answer.status, 200);
  return JSON.parse(answer.body).versions.map((version) => version.value);
}

// A page of its own (own context: own storage and editor name), editing as `editor`.
async function openEditor(editor) {
  const context = await browser.newContext();
  const { page, apiCalls, pageErrors } =
    await openPage(context, { origin: pageOrigin, apiBase: api.base, site });
  await ready(page);
  await page.fill('#corvane-editor', editor);
  await page.dispatchEvent('#corvane-editor', 'change');
  return { context, page, apiCalls, pageErrors };
}

const ready = (page) => page.waitForFunction(() => document.documentElement.dataset.corvane === 'ready', null, kWait);

async function statusIs(page, text) {
  await page.waitForFunction((want) => document.querySelector('#corvane-status').textContent === want, text, kWait);
}

// What the conflict box shows once it is up.
async function conflictShown(page) {
  await page.locator('#corvane-conflict').waitFor(kWait);
  return {
    heading: await page.textContent('#corvane-conflict h2'),
    theirs: await page.textContent('#corvane-conflict .corvane-theirs'),
    mine: await page.locator('#corvane-conflict .corvane-mine').textContent({ timeout: 1_000 }).catch(() => null),
    alert: await page.textContent('#corvane-error'),
  };
}

const puts = (apiCalls) => apiCalls.filter((response) => response.request().method() === 'PUT');

test('two pages edit one item: the later save is shown the other change, and nothing is lost', async () => {
  await seed('hero-title', 'Seeded title');
  const alice = await openEditor('Alice');
  const bob = await openEditor('Bob');
  try {
    // Bob saves first; his page had read the item alone, and its write names that tag.
    await replaceText(bob.page, 'h1', 'Bob one');
    await statusIs(bob.page, 'Saved hero-title');
    const [bobFirst] = puts(bob.apiCalls);
    assert.equal(bobFirst.status(), 200);
    assert.match(await bobFirst.request().headerValue('if-match'), /^"[^"]+"$/);
    const afterBob = await item('hero-title');
    assert.equal(await bobFirst.headerValue('etag'), afterBob.etag);

    // Alice still shows the seeded title: her save is held back before anything is written.
    await replaceText(alice.page, 'h1', 'Alice one');
    assert.deepEqual(await conflictShown(alice.page), {
      heading: '“hero-title” was changed by Bob meanwhile',
      theirs: 'Bob one',
      mine: 'Alice one',
      alert: 'Could not save “hero-title”: Bob changed it meanwhile; take their value or overwrite it',
    });
    assert.equal(await alice.page.textContent('h1'), 'Alice one', 'the edit stays on the page');
    assert.equal(await alice.page.getAttribute('h1', 'data-corvane-state'), 'conflict');
    assert.deepEqual(puts(alice.apiCalls).map((response) => response.status()), []);
    assert.deepEqual(await item('hero-title'), afterBob);

    // She overwrites deliberately: over Bob's state, and only over it.
    await alice.page.click('#corvane-overwrite');
    await statusIs(alice.page, 'Saved hero-title');
    const [aliceWrite] = puts(alice.apiCalls);
    assert.equal(aliceWrite.status(), 200);
    assert.equal(await aliceWrite.request().headerValue('if-match'), afterBob.etag);
    assert.equal(await alice.page.isHidden('#corvane-conflict'), true);
    assert.equal(await alice.page.isHidden('#corvane-error'), true);
    const afterAlice = await item('hero-title');
    assert.deepEqual([afterAlice.value, afterAlice.last_edited_by], ['Alice one', 'Alice']);

    // Bob's next save names the tag of his own last write: the server refuses it (412).
    await replaceText(bob.page, 'h1', 'Bob two');
    assert.deepEqual(await conflictShown(bob.page), {
      heading: '“hero-title” was changed by Alice meanwhile',
      theirs: 'Alice one',
      mine: 'Bob two',
      alert: 'Could not save “hero-title”: Alice changed it meanwhile; take their value or overwrite it',
    });
    const bobRefused = puts(bob.apiCalls)[1];
    assert.equal(bobRefused.status(), 412);
    assert.equal(await bobRefused.request().headerValue('if-match'), afterBob.etag);
    assert.equal(await bobRefused.headerValue('etag'), afterAlice.etag);
    assert.deepEqual(await item('hero-title'), afterAlice, 'the refused save wrote nothing');

    // He takes hers: the page shows it and sends nothing.
    await bob.page.click('#corvane-take-theirs');
    await statusIs(bob.page, 'Took the current hero-title');
    assert.equal(await bob.page.textContent('h1'), 'Alice one');
    assert.equal(await bob.page.isHidden('#corvane-conflict'), true);
    assert.equal(await bob.page.isHidden('#corvane-error'), true);
    assert.equal(puts(bob.apiCalls).length, 2);
    assert.deepEqual(await item('hero-title'), afterAlice);

    // Both earlier values are kept in the history, the chosen one is current.
    assert.deepEqual(await versions('hero-title'), ['Bob one', 'Seeded title']);

    // From the state he took, his next save goes through over it.
    await replaceText(bob.page, 'h1', 'Bob three');
    await statusIs(bob.page, 'Saved hero-title');
    const bobLast = puts(bob.apiCalls)[2];
    assert.equal(bobLast.status(), 200);
    assert.equal(await bobLast.request().headerValue('if-match'), afterAlice.etag);
    assert.deepEqual(await versions('hero-title'), ['Alice one', 'Bob one', 'Seeded title']);
    assert.deepEqual([...alice.pageErrors, ...bob.pageErrors], []);
  } finally {
    await alice.context.close();
    await bob.context.close();
  }
});

test('a rollback over a change the page has not seen is held back until it is chosen', async () => {
  await seed('hero-text', 'First text');
  await call(api.base, 'PUT', `/api/content/hero-text?site_id=${site}`,
    { headers: { 'X-User-ID': 'seed' }, body: JSON.stringify({ value: 'Second text' }) });
  const carol = await openEditor('Carol');
  try {
    await carol.page.click('[data-corvane-id="hero-text"]');
    await carol.page.click('#corvane-history');
    const entry = carol.page.locator('#corvane-versions li', { hasText: 'First text' });
    await entry.waitFor(kWait);
    const changed = await call(api.base, 'PUT', `/api/content/hero-text?site_id=${site}`,
      { headers: { 'X-User-ID': 'Dave' }, body: JSON.stringify({ value: 'Third text' }) });
    assert.equal(changed.status, 200);

    await entry.getByRole('button', { name: 'Roll back to this' }).click();
    assert.deepEqual(await conflictShown(carol.page), {
      heading: '“hero-text” was changed by Dave meanwhile',
      theirs: 'Third text',
      mine: null,
      alert: 'Could not roll back “hero-text”: Dave changed it meanwhile; take their value or overwrite it',
    });
    assert.equal((await item('hero-text')).value, 'Third text');

    await carol.page.click('#corvane-overwrite');
    await statusIs(carol.page, 'Rolled back hero-text');
    const rollbacks = carol.apiCalls.filter((response) => response.url().includes('/rollback'));
    assert.deepEqual(rollbacks.map((response) => response.status()), [200]);
    assert.equal(await rollbacks[0].request().headerValue('if-match'), changed.headers.etag);
    const current = await item('hero-text');
    assert.deepEqual([current.value, current.last_edited_by], ['First text', 'Carol']);
    assert.equal(await carol.page.innerText('[data-corvane-id="hero-text"]'), 'First text');
    assert.deepEqual((await versions('hero-text')).slice(0, 2), ['Third text', 'Second text']);
  } finally {
    await carol.context.close();
  }
});

test('a reload with nothing changed revalidates the bulk read and gets 304', async () => {
  const { context, page, apiCalls } = await openEditor('Erin');
  try {
    const bulkReads = () => apiCalls.filter((response) => response.url().includes('/api/content/bulk'));
    const [first] = bulkReads();
    assert.equal(first.status(), 200);
    assert.equal(await first.request().headerValue('if-none-match'), null);
    const tag = await first.headerValue('etag');
    assert.match(tag, /^"[^"]+"$/);
    const shown = await page.textContent('h1');
    assert.equal(shown, (await item('hero-title')).value);

    await page.reload();
    await ready(page);
    const [, second] = bulkReads();
    assert.equal(second.status(), 304);
    assert.equal(await second.request().headerValue('if-none-match'), tag);
    assert.equal(await page.textContent('h1'), shown, 'the kept body is shown again');

    // Once the item changed, the next reload reads the new list.
    const changed = await call(api.base, 'PUT', `/api/content/hero-title?site_id=${site}`,
      { body: JSON.stringify({ value: 'Changed behind the page' }) });
    assert.equal(changed.status, 200);
    await page.reload();
    await ready(page);
    const [, , third] = bulkReads();
    assert.equal(third.status(), 200);
    assert.equal(await third.request().headerValue('if-none-match'), tag);
    assert.notEqual(await third.headerValue('etag'), tag);
    assert.equal(await page.textContent('h1'), 'Changed behind the page');
    assert.equal(await page.evaluate(() => sessionStorage.length), 0, 'nothing kept in storage');
  } finally {
    await context.close();
  }
});
