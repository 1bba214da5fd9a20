// The API description (docs/openapi.yaml) against the real server: the document is valid
// OpenAPI 3.1, and every answer of a run through all operations, errors included, is one that the
// description allows. The route table itself is compared with the description by the GoogleTest
// in tests/docs.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Validator } from '@seriousme/openapi-schema-validator';
import { Contract, loadDescription } from './openapi.mjs';
import {
  Server, call, createToken, everyOperation, freshPostgresDatabase, freshSite, refusedCreates,
  revokeToken, streamEvents, waitUntil,
} from './support.mjs';

const doc = loadDescription();

test('the description is a valid OpenAPI 3.1 document', async () => {
  const validator = new Validator();
  const result = await validator.validate(structuredClone(doc));
  assert.ok(result.valid, JSON.stringify(result.errors, null, 2));
  assert.equal(validator.version, '3.1');
});

// A healthy store gives no storage failure on these, so their 500 answers cannot be provoked.
const kUnprovokable = new Set([
  'GetAllContent 500', 'GetBulkContent 500', 'GetContent 500', 'GetContentVersions 500', 'DeleteContent 500',
]);

// A SQLite file of the server's own, and a new PostgreSQL database when the test command has
// started a PostgreSQL server.
const backends = [{ name: 'SQLite', open: () => ({ location: undefined, drop() {} }) }];
if (process.env.CORVANE_TEST_POSTGRES_URL) {
  backends.push({ name: 'PostgreSQL', open: () => freshPostgresDatabase(process.env.CORVANE_TEST_POSTGRES_URL) });
}

for (const backend of backends) {
  describe(`live answers on ${backend.name}`, () => {
    const contract = new Contract(doc);
    const site = freshSite('contract');
    const otherSite = `${site}-other`;
    let server;
    const json = (value) => JSON.stringify(value);
    const q = encodeURIComponent;

    // Sends a request and checks its answer against the operation; returns the answer with `json`.
    async function expect(operationId, method, path, status, { body, headers } = {}) {
      const answer = await call(server.base, method, path, { body, headers });
      assert.equal(answer.status, status, `${method} ${path}: ${answer.body}`);
      answer.json = contract.check(operationId, method, path, answer);
      return answer;
    }

    let store;
    before(async () => {
      store = backend.open();
      server = await Server.start({ location: store.location });
    });
    after(async () => {
      await server?.stop();
      store?.drop();
    });

    test('health and metrics', async () => {
      await expect('health', 'GET', '/health', 200);
      await expect('metrics', 'GET', '/metrics', 200);
    });

    test('create', async () => {
      const created = await expect('CreateContent', 'POST', '/api/content', 201, {
        body: json({ id: 'hero', site_id: site, value: 'Hello <world> & all', type: 'text' }),
        headers: { 'X-User-ID': 'alice', Origin: 'http://localhost:3000' },
      });
      assert.equal(created.json.last_edited_by, 'alice');
      assert.equal(created.headers['access-control-allow-origin'], 'http://localhost:3000');
      await expect('CreateContent', 'POST', `/api/content?site_id=${q(site)}`, 201, {
        body: json({ id: 'intro', value: '# Intro', type: 'markdown', created_by: 'bob' }),
      });
      await expect('CreateContent', 'POST', '/api/content', 201, {
        body: json({ id: 'hero', site_id: otherSite, value: 'elsewhere', type: 'link' }),
      });
      for (const [status, body] of refusedCreates(site)) {
        await expect('CreateContent', 'POST', '/api/content', status, { body });
      }
    });

    test('reads', async () => {
      const item = await expect('GetContent', 'GET', `/api/content/hero?site_id=${q(site)}`, 200);
      assert.equal(item.json.value, 'Hello <world> & all');
      assert.ok(!item.body.includes('<'), 'markup characters travel escaped');
      await expect('GetContent', 'GET', `/api/content/missing?site_id=${q(site)}`, 404);
      await expect('GetContent', 'GET', '/api/content/hero', 400);

      const list = await expect('GetAllContent', 'GET', `/api/content?site_id=${q(site)}`, 200);
      assert.deepEqual(list.json.content.map((entry) => entry.id).sort(), ['hero', 'intro']);
      const empty = await expect('GetAllContent', 'GET', `/api/content?site_id=${q(`${site}-none`)}`, 200);
      assert.deepEqual(empty.json.content, []);
      await expect('GetAllContent', 'GET', '/api/content?site_id=', 400);

      const bulk = await expect('GetBulkContent', 'GET',
        `/api/content/bulk?site_id=${q(site)}&ids[]=hero&ids[]=missing&ids[]=intro`, 200);
      assert.deepEqual(bulk.json.content.map((entry) => entry.id).sort(), ['hero', 'intro']);
      const joined = await expect('GetBulkContent', 'GET', `/api/content/bulk?site_id=${q(site)}&ids=hero,,x`, 200);
      assert.deepEqual(joined.json.content.map((entry) => entry.id), ['hero']);
      await expect('GetBulkContent', 'GET', `/api/content/bulk?site_id=${q(site)}`, 400);
      await expect('GetBulkContent', 'GET', '/api/content/bulk?ids=hero', 400);

      const conditional = { Origin: 'http://localhost:3000' };
      for (const [operationId, path, tag] of [
        ['GetContent', `/api/content/hero?site_id=${q(site)}`, item.headers.etag],
        ['GetAllContent', `/api/content?site_id=${q(site)}`, list.headers.etag],
        ['GetBulkContent', `/api/content/bulk?site_id=${q(site)}&ids[]=hero&ids[]=missing&ids[]=intro`, bulk.headers.etag],
      ]) {
        const unchanged = await expect(operationId, 'GET', path, 304, { headers: { ...conditional, 'If-None-Match': tag } });
        assert.equal(unchanged.headers.etag, tag);
        await expect(operationId, 'GET', path, 200, { headers: { 'If-None-Match': '"other"' } });
      }
    });

    test('conditional writes', async () => {
      const path = `/api/content/intro?site_id=${q(site)}`;
      const current = (await expect('GetContent', 'GET', path, 200)).headers.etag;
      await expect('CreateContent', 'POST', '/api/content', 412, {
        body: json({ id: 'intro', site_id: site, value: 'again', type: 'text' }), headers: { 'If-None-Match': '*' },
      });
      const stale = { 'If-Match': '"stale"' };
      const refused = await expect('UpdateContent', 'PUT', path, 412, { body: json({ value: 'x' }), headers: stale });
      assert.equal(refused.headers.etag, current);
      await expect('DeleteContent', 'DELETE', path, 412, { headers: stale });
      await expect('UpdateContent', 'PUT', `/api/content/missing?site_id=${q(site)}`, 412, {
        body: json({ value: 'x' }), headers: { 'If-Match': '*' },
      });
      await expect('UpdateContent', 'PUT', path, 200, { body: json({ value: '# Intro' }), headers: { 'If-Match': current } });
    });

    test('update', async () => {
      const path = `/api/content/hero?site_id=${q(site)}`;
      const updated = await expect('UpdateContent', 'PUT', path, 200, {
        body: json({ value: 'Hello again', updated_by: 'carol' }),
      });
      assert.equal(updated.json.last_edited_by, 'carol');
      assert.equal(updated.json.type, 'text');
      await expect('UpdateContent', 'PUT', path, 200, {
        body: json({ value: 'Third', type: 'markdown' }), headers: { 'X-User-ID': 'dave' },
      });
      await expect('UpdateContent', 'PUT', path, 500, { body: json({ value: 'x', type: 'html' }) });
      await expect('UpdateContent', 'PUT', `/api/content/missing?site_id=${q(site)}`, 404, { body: json({ value: 'x' }) });
      await expect('UpdateContent', 'PUT', path, 400, { body: 'not json' });
      await expect('UpdateContent', 'PUT', '/api/content/hero', 400, { body: json({ value: 'x' }) });
    });

    test('history and rollback', async () => {
      const history = await expect('GetContentVersions', 'GET', `/api/content/hero/versions?site_id=${q(site)}`, 200);
      const values = history.json.versions.map((version) => version.value);
      assert.deepEqual([...values].sort(), ['Hello <world> & all', 'Hello again']);
      const limited = await expect('GetContentVersions', 'GET', `/api/content/hero/versions?site_id=${q(site)}&limit=1`, 200);
      assert.equal(limited.json.versions.length, 1);
      await expect('GetContentVersions', 'GET', `/api/content/hero/versions?site_id=${q(site)}&limit=abc`, 200);
      await expect('GetContentVersions', 'GET', '/api/content/hero/versions', 400);

      const first = history.json.versions.find((version) => version.value === 'Hello <world> & all');
      const path = `/api/content/hero/rollback?site_id=${q(site)}`;
      const rolled = await expect('RollbackContent', 'POST', path, 200, {
        body: json({ version_id: first.version_id, rolled_back_by: 'erin' }),
      });
      assert.equal(rolled.json.value, 'Hello <world> & all');
      assert.equal(rolled.json.last_edited_by, 'erin');
      await expect('RollbackContent', 'POST', path, 412, {
        body: json({ version_id: first.version_id }), headers: { 'If-Match': '"stale"' },
      });
      await expect('RollbackContent', 'POST', path, 404, { body: json({ version_id: 0 }) });
      await expect('RollbackContent', 'POST', path, 400, { body: json({ version_id: '5' }) });
      await expect('RollbackContent', 'POST', `/api/content/hero/rollback?site_id=${q(otherSite)}`, 400, {
        body: json({ version_id: first.version_id }),
      });
      await expect('RollbackContent', 'POST', '/api/content/hero/rollback', 400, { body: json({ version_id: 1 }) });

      await expect('DeleteContent', 'DELETE', `/api/content/hero?site_id=${q(site)}`, 204);
      await expect('DeleteContent', 'DELETE', `/api/content/hero?site_id=${q(site)}`, 204);
      await expect('DeleteContent', 'DELETE', '/api/content/hero', 400);
      await expect('RollbackContent', 'POST', path, 500, { body: json({ version_id: first.version_id }) });
      const kept = await expect('GetContentVersions', 'GET', `/api/content/hero/versions?site_id=${q(site)}`, 200);
      assert.equal(kept.json.versions.length, 3);
    });

    test('bodies over 16 MiB', async () => {
      const big = 'x'.repeat(16 * 1024 * 1024 + 1);
      await expect('CreateContent', 'POST', '/api/content', 413, { body: big });
      await expect('UpdateContent', 'PUT', `/api/content/intro?site_id=${q(site)}`, 413, { body: big });
      await expect('RollbackContent', 'POST', `/api/content/intro/rollback?site_id=${q(site)}`, 413, { body: big });
    });

    test('events', async () => {
      const path = `/api/events?site_id=${q(site)}`;
      const stream = await streamEvents(server.base, path, {
        headers: { Origin: 'http://localhost:3000' },
        started: () => call(server.base, 'PUT', `/api/content/intro?site_id=${q(site)}`, { body: json({ value: '# Live' }) }),
      });
      assert.equal(stream.status, 200);
      contract.check('GetEvents', 'GET', path, stream);
      const data = JSON.parse(stream.body.match(/^data: (.*)$/m)[1]);
      assert.equal(data.value, '# Live');
      await expect('GetEvents', 'GET', '/api/events', 400);
    });

    test('preflight on every content path', async () => {
      const preflights = {
        PreflightContentList: '/api/content',
        PreflightBulkContent: '/api/content/bulk',
        PreflightContent: '/api/content/hero',
        PreflightContentVersions: '/api/content/hero/versions',
        PreflightRollback: '/api/content/hero/rollback',
        PreflightEvents: '/api/events',
      };
      for (const [operationId, path] of Object.entries(preflights)) {
        const answer = await expect(operationId, 'OPTIONS', path, 200, {
          headers: {
            Origin: 'http://127.0.0.1:3000',
            'Access-Control-Request-Method': 'PUT',
            'Access-Control-Request-Headers': 'content-type,x-user-id',
          },
        });
        assert.equal(answer.headers['access-control-allow-origin'], 'http://127.0.0.1:3000');
      }
    });

    // Tokens in the store turn access control on for every server of it; this one also makes
    // reads need a token. Revoked again at the end, they leave the store as it was.
    test('compressed answers and coded request bodies', async () => {
      const long = 'A line of page text. '.repeat(80);
      const gzip = { 'Accept-Encoding': 'gzip' };
      const item = `/api/content/long?site_id=${q(site)}`;
      const created = await expect('CreateContent', 'POST', '/api/content', 201, {
        body: json({ id: 'long', site_id: site, value: long, type: 'text' }), headers: gzip,
      });
      assert.equal(created.headers['content-encoding'], 'gzip');
      assert.equal(created.json.value, long);
      assert.ok(created.wireBytes < created.body.length / 2, `${created.wireBytes} of ${created.body.length}`);
      const updated = await expect('UpdateContent', 'PUT', item, 200, { body: json({ value: `${long}!` }), headers: gzip });
      assert.equal(updated.headers['content-encoding'], 'gzip');
      for (const [operationId, path, tagged] of [
        ['GetContent', item, true],
        ['GetAllContent', `/api/content?site_id=${q(site)}`, true],
        ['GetBulkContent', `/api/content/bulk?site_id=${q(site)}&ids=long`, true],
        ['GetContentVersions', `/api/content/long/versions?site_id=${q(site)}`, false],
      ]) {
        const plain = await expect(operationId, 'GET', path, 200);
        const compressed = await expect(operationId, 'GET', path, 200, { headers: gzip });
        assert.equal(compressed.headers['content-encoding'], 'gzip', operationId);
        assert.equal(compressed.body, plain.body, operationId);
        if (!tagged) continue;
        assert.equal(compressed.headers.etag, plain.headers.etag.replace(/"$/, '-gzip"'), operationId);
        await expect(operationId, 'GET', path, 304, { headers: { ...gzip, 'If-None-Match': compressed.headers.etag } });
      }
      const versions = JSON.parse((await call(server.base, 'GET', `/api/content/long/versions?site_id=${q(site)}`)).body);
      const rolled = await expect('RollbackContent', 'POST', `/api/content/long/rollback?site_id=${q(site)}`, 200, {
        body: json({ version_id: versions.versions[0].version_id }), headers: gzip,
      });
      assert.equal(rolled.json.value, long);
      const coded = { 'Content-Encoding': 'gzip' };
      await expect('CreateContent', 'POST', '/api/content', 415, {
        body: json({ id: 'coded', site_id: site, value: 'x', type: 'text' }), headers: coded,
      });
      await expect('UpdateContent', 'PUT', item, 415, { body: json({ value: 'x' }), headers: coded });
      await expect('RollbackContent', 'POST', `/api/content/long/rollback?site_id=${q(site)}`, 415, {
        body: json({ version_id: versions.versions[0].version_id }), headers: coded,
      });
      assert.equal(JSON.parse((await call(server.base, 'GET', item)).body).value, long);
    });

    test('401 and 403 while tokens are in force', async () => {
      const location = server.location;
      const writer = createToken(location, { name: 'contract-writer', sites: [site] });
      const other = createToken(location, { name: 'contract-other', sites: [otherSite] });
      // Its scrape token is never made: every scrape is refused.
      const guarded = await Server.start({
        location, env: { CORVANE_PRIVATE_READS: '1', CORVANE_METRICS_TOKEN: 'contract-scraper' },
      });
      const bearer = (secret) => ({ Authorization: `Bearer ${secret}` });
      try {
        await waitUntil('both servers know the tokens', async () => {
          for (const base of [server.base, guarded.base]) {
            const refused = await call(base, 'PUT', `/api/content/intro?site_id=${q(site)}`, { body: '{' });
            const known = await call(base, 'PUT', `/api/content/intro?site_id=${q(site)}`,
              { body: '{', headers: bearer(other) });
            if (refused.status !== 401 || known.status !== 403) return false;
          }
          return true;
        });
        const operations = everyOperation(site, 'intro');
        for (const [operationId, method, path, body] of operations) {
          const base = method === 'GET' ? guarded.base : server.base;
          for (const [status, headers] of [[401, {}], [401, bearer(`cvt_${'A'.repeat(43)}`)], [403, bearer(other)]]) {
            const answer = await call(base, method, path, { body, headers });
            assert.equal(answer.status, status, `${method} ${path}: ${answer.body}`);
            contract.check(operationId, method, path, answer);
          }
        }
        for (const headers of [{}, bearer(writer)]) {
          const refused = await call(guarded.base, 'GET', '/metrics', { headers });
          assert.equal(refused.status, 401);
          contract.check('metrics', 'GET', '/metrics', refused);
        }
        const allowed = await expect('GetContent', 'GET', `/api/content/intro?site_id=${q(site)}`, 200);
        assert.equal(allowed.json.id, 'intro');
        const read = await call(guarded.base, 'GET', `/api/content/intro?site_id=${q(site)}`, { headers: bearer(writer) });
        assert.equal(read.status, 200);
      } finally {
        await guarded.stop();
        revokeToken(location, 'contract-writer');
        revokeToken(location, 'contract-other');
      }
    });

    test('every operation and every answer that a healthy store can give was seen', () => {
      const seen = contract.seenAnswers();
      const missing = contract.documentedAnswers().filter((pair) => !seen.has(pair) && !kUnprovokable.has(pair));
      assert.deepEqual(missing, []);
    });
  });
}
