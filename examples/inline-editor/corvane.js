// corvane.js: edit a page's pieces in place against a Corvane content server.
//
// Elements marked with data-corvane-id (and optionally data-corvane-type: text, markdown or
// link) are filled from the server in one bulk read and become editable. A change is saved when
// the element loses focus (a link's target through the side panel), naming the editor in
// X-User-ID. The side panel lists an item's earlier versions and rolls back to one of them.
// Every failure is shown on the page, in an alert region; none is dropped. Markdown is shown and
// edited as its source text.
//
// Saves and rollbacks are conditional, so that nobody overwrites a change they have not seen.
// Each goes out with If-Match and the entity tag of the stored state that the element shows: the
// tag of the page's own last save or rollback of the item, or else, before its first write, the
// tag of a fresh read of the item, used only when that read still holds the value the page
// showed (a create says If-None-Match: *). When someone else changed the item meanwhile (412),
// the page reads it again and shows its value and who changed it, with the edit kept, and the
// editor chooses: take theirs (the edit is dropped) or overwrite (the edit is saved again over
// the tag just read).
// The bulk read is revalidated: its tag and body are kept in the tab's history entry (so they
// survive a reload but not the tab, and live in no storage), and a read answered 304 shows the
// kept body again.
//
// A server whose store holds access tokens refuses writes without one (401), and with one that
// does not cover the site (403). Only then does the page ask for a token, so a server without
// tokens never sees one and is used exactly as before.
// The token goes out as "Authorization: Bearer" on every call, reads included, so that a server
// with private reads serves the page too. It is kept in the tab's sessionStorage: it survives a
// reload but not the tab, and no other tab, cookie, URL or log ever carries it. What was refused
// for want of a token is done again once one is given.
//
// With `live: true` the page follows the site's stream of changes: an item saved elsewhere is shown as it now is,
// unless the editor is in that very element, which is then marked as changed elsewhere (its next
// save meets the change as a conflict; leaving it unchanged shows the change). When the server
// says changes may have been missed (after a restart, or a drop longer than it remembers), the
// page reads its items again. A dropped stream is resumed after a pause; a server without the
// stream, or one that refuses it, is left alone until the editor signs in again.
//
//   import { InlineEditor } from './corvane.js';
//   new InlineEditor(document.querySelector('main'), { baseUrl: 'http://localhost:8080', siteId: 'demo', live: true }).load();
//
// No dependencies; a plain ES module for current browsers.

const kTypes = new Set(['text', 'markdown', 'link']);
const kSafeLinkProtocols = new Set(['http:', 'https:', 'mailto:']);
const kEditorKey = 'corvane-editor';
const kTokenKey = 'corvane-token';
const kChangeKinds = ['created', 'updated', 'deleted', 'rolled_back'];
const kReopenMs = 2_000;

// Reads a text/event-stream body to its end, handing each event ({ event, id, data }: the
// fields it had, `event` 'message' when it named none) to `dispatch`.
async function readEvents(body, dispatch) {
  const reader = body.pipeThrough(new TextDecoderStream()).getReader();
  let rest = '';
  let fields = {};
  let afterCR = false;  // a CR ended the last piece: a LF that begins this one ends no other line
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    const piece = afterCR && value.startsWith('\n') ? value.slice(1) : value;
    afterCR = piece.endsWith('\r');
    const lines = (rest + piece).split(/\r\n|\r|\n/);
    rest = lines.pop();
    for (const line of lines) {
      if (line === '') {
        if (Object.keys(fields).length > 0) dispatch({ event: 'message', ...fields });
        fields = {};
        continue;
      }
      if (line.startsWith(':')) continue;  // a comment, which keeps the stream open
      const colon = line.indexOf(':');
      const name = colon < 0 ? line : line.slice(0, colon);
      const text = colon < 0 ? '' : line.slice(colon + (line[colon + 1] === ' ' ? 2 : 1));
      if (name === 'data') fields.data = fields.data === undefined ? text : `${fields.data}\n${text}`;
      else if (name === 'event' || name === 'id') fields[name] = text;
    }
  }
}

export class CorvaneError extends Error {
  constructor(message, status = 0, etag = '') {
    super(message);
    this.name = 'CorvaneError';
    this.status = status;  // the HTTP status, 0 when the server was not reached
    this.etag = etag;      // the answer's ETag (a 412 names the current one), '' without one
  }
}

// The content API of one site. `editor()` names the person editing (empty: nobody named);
// `token()` is the access token to present (empty: none).
export class CorvaneClient {
  constructor({ baseUrl, siteId, editor = () => '', token = () => '' }) {
    this.baseUrl = baseUrl.replace(/\/+$/, '');
    this.siteId = siteId;
    this.editor = editor;
    this.token = token;
  }

  #tags = new WeakMap();  // an item as answered -> the answer's ETag

  // The entity tag that came with `item` (an answer of this client), '' when none did.
  etagOf(item) { return this.#tags.get(item) ?? ''; }

  // The items `ids`. With `kept` ({ etag, body } of an earlier bulk read of the same ids) the
  // read is conditional, and a 304 answers with the kept body. Resolves to { content, etag, body,
  // status }: the items, the answer's tag and text, and 200 or 304.
  async bulk(ids, kept = null) {
    const query = new URLSearchParams({ site_id: this.siteId });
    for (const id of ids) query.append('ids[]', id);
    const headers = kept?.etag ? { 'If-None-Match': kept.etag } : {};
    const answer = await this.#exchange('GET', '/api/content/bulk', query, undefined, headers);
    const text = answer.status === 304 ? kept.body : answer.text;
    const { content } = this.#parse(text, answer.status);
    return { content, etag: answer.etag || kept?.etag || '', body: text, status: answer.status };
  }

  // The stored item `id`; fails with status 404 when there is none.
  item(id) {
    return this.#request('GET', `/api/content/${encodeURIComponent(id)}`, this.#site());
  }

  // Refused with 412 when `id` exists already.
  create(id, value, type) {
    return this.#request('POST', '/api/content', this.#site(), { id, site_id: this.siteId, value, type },
      { 'If-None-Match': '*' });
  }

  // With `etag`, refused with 412 unless the stored item still has that tag.
  update(id, value, etag = '') {
    return this.#request('PUT', `/api/content/${encodeURIComponent(id)}`, this.#site(), { value },
      etag ? { 'If-Match': etag } : {});
  }

  async versions(id, limit = 20) {
    const query = this.#site();
    query.set('limit', String(limit));
    return (await this.#request('GET', `/api/content/${encodeURIComponent(id)}/versions`, query)).versions;
  }

  rollback(id, versionId, etag = '') {
    return this.#request('POST', `/api/content/${encodeURIComponent(id)}/rollback`, this.#site(),
      { version_id: versionId }, etag ? { 'If-Match': etag } : {});
  }

  // Follows the site's changes: `onChange(kind, record)` for each committed change of an item
  // (`record` is the item as stored, with its `etag`; only `id` and `site_id` for `deleted`), and
  // `onReset()` when changes may have been missed, so the caller reads what it shows again;
  // `onState(state)` as the stream opens ('open'), drops ('connecting') or is refused
  // ('refused': a server without the stream, or one that wants another token; follow again
  // once there is one). Returns the function that stops it.
  //
  // Read with fetch rather than EventSource, which can send no Authorization header and shows
  // no status: a dropped stream is resumed after a pause with Last-Event-ID, the last event
  // seen, and the server goes on from there or answers with a reset.
  subscribe({ onChange, onReset, onState = () => {} }) {
    const stop = new AbortController();
    let lastId = '';
    let resumable = false;  // resuming would miss nothing: an event with an id was seen
    const dispatch = ({ event, id, data }) => {
      if (id !== undefined) lastId = id;
      if (event === 'reset') return onReset();
      if (!kChangeKinds.includes(event) || data === undefined) return;
      resumable = resumable || lastId !== '';
      onChange(event, JSON.parse(data));
    };
    const run = async () => {
      for (let attempt = 0; !stop.signal.aborted; ++attempt) {
        let response;
        try {
          const headers = { Accept: 'text/event-stream' };
          const token = this.token();
          if (token) headers.Authorization = `Bearer ${token}`;
          if (lastId) headers['Last-Event-ID'] = lastId;
          response = await fetch(`${this.baseUrl}/api/events?${this.#site()}`, { headers, signal: stop.signal });
        } catch {
          response = null;  // not reached: tried again after the pause
        }
        if (response && !response.ok) return onState('refused');
        if (response) {
          onState('open');
          if (attempt > 0 && !resumable) onReset();
          try {
            await readEvents(response.body, dispatch);
          } catch {
            // dropped: resumed after the pause
          }
        }
        if (stop.signal.aborted) return;
        onState('connecting');
        await new Promise((resolve) => setTimeout(resolve, kReopenMs));
      }
    };
    run();
    return () => stop.abort();
  }

  #site() { return new URLSearchParams({ site_id: this.siteId }); }

  async #request(method, path, query, body, extra = {}) {
    const answer = await this.#exchange(method, path, query, body, extra);
    const data = this.#parse(answer.text, answer.status);
    if (data !== null && typeof data === 'object' && answer.etag) this.#tags.set(data, answer.etag);
    return data;
  }

  #parse(text, status) {
    try {
      return JSON.parse(text);
    } catch {
      throw new CorvaneError(`The content server sent an answer that is not JSON (status ${status})`, status);
    }
  }

  // One call; resolves to { status, etag, text } for a 2xx or 304 answer, fails otherwise.
  async #exchange(method, path, query, body, extra) {
    const headers = { ...extra };
    const editor = this.editor();
    const token = this.token();
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    if (editor && method !== 'GET') headers['X-User-ID'] = editor;
    if (token) headers.Authorization = `Bearer ${token}`;
    let response;
    try {
      response = await fetch(`${this.baseUrl}${path}?${query}`, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
      });
    } catch (cause) {
      throw new CorvaneError(`Cannot reach the content server at ${this.baseUrl} (${cause.message})`);
    }
    const text = await response.text();
    const etag = response.headers.get('ETag') ?? '';
    if (!response.ok && response.status !== 304) {
      throw new CorvaneError(`${response.status}: ${text.trim() || response.statusText}`, response.status, etag);
    }
    return { status: response.status, etag, text };
  }
}

function typeOf(element) {
  const type = element.dataset.corvaneType || 'text';
  return kTypes.has(type) ? type : 'text';
}

function make(tag, attributes = {}, text = '') {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, value);
  element.textContent = text;
  return element;
}

// Binds the marked elements under `root` to the server; start with load().
export class InlineEditor {
  #root;
  #client;
  #items = new Map();     // id -> the item as the server last answered it (absent: not stored yet)
  #tags = new Map();      // id -> the ETag of that item, once a read or write of it alone gave one
  #elements = new Map();  // id -> element
  #selected = null;
  #ui;
  #waiting = new Map();   // what was refused for want of a token (one per item and kind) -> redo it
  #elsewhere = new Map(); // id -> [kind, record] of a change made elsewhere while the element was edited
  #live;
  #unsubscribe = null;

  constructor(root, { baseUrl, siteId, live = false }) {
    this.#root = root;
    this.#live = live;
    this.#ui = this.#buildInterface();
    this.#client = new CorvaneClient({
      baseUrl,
      siteId,
      editor: () => this.#ui.editor.value.trim(),
      token: () => this.#token(),
    });
    this.#showSession();
  }

  get client() { return this.#client; }

  async load() {
    document.documentElement.dataset.corvane = 'loading';
    for (const element of this.#root.querySelectorAll('[data-corvane-id]')) {
      this.#elements.set(element.dataset.corvaneId, element);
    }
    this.#status(`Loading ${this.#elements.size} items…`);
    try {
      const items = this.#elements.size > 0 ? await this.#readAll([...this.#elements.keys()]) : [];
      for (const item of items) {
        this.#items.set(item.id, item);
        this.#show(this.#elements.get(item.id), item);
      }
    } catch (error) {
      document.documentElement.dataset.corvane = 'failed';
      return this.#fail('Could not load the content', error, { redo: ['load', () => this.load()] });
    }
    for (const [id, element] of this.#elements) this.#makeEditable(id, element);
    if (this.#live) this.#follow();
    document.documentElement.dataset.corvane = 'ready';
    this.#status(`Loaded ${this.#items.size} of ${this.#elements.size} items; click one to edit it`);
  }

  // The bulk read, revalidated against the tag and body kept in this tab's history entry.
  async #readAll(ids) {
    const key = `${this.#client.baseUrl} ${this.#client.siteId} ${JSON.stringify(ids)}`;
    const state = history.state ?? {};
    const kept = state.corvaneList?.key === key ? state.corvaneList : null;
    const { content, etag, body } = await this.#client.bulk(ids, kept);
    if (etag) history.replaceState({ ...history.state, corvaneList: { key, etag, body } }, '');
    return content;
  }

  #forgetList() {
    if (!history.state?.corvaneList) return;
    const { corvaneList, ...rest } = history.state;
    history.replaceState(rest, '');
  }

  // The tag to send with a write of `id`: the one its last write or read gave, or else that of a
  // fresh read, when that still holds what the page shows; fails with 412 when it does not. ''
  // when the item is gone: the write goes out unconditional and the server says what it says.
  async #baseTag(id) {
    if (this.#tags.has(id)) return this.#tags.get(id);
    let current;
    try {
      current = await this.#client.item(id);
    } catch (error) {
      if (error.status === 404) return '';
      throw error;
    }
    if (current.value !== this.#items.get(id).value) throw new CorvaneError('412: Content has changed', 412);
    return this.#client.etagOf(current);
  }

  // (Re)subscribes with the token in use now.
  #follow() {
    this.#unsubscribe?.();
    this.#unsubscribe = this.#client.subscribe({
      onChange: (kind, record) => this.#changedElsewhere(kind, record),
      onReset: () => this.#reread(),
      onState: (state) => { document.documentElement.dataset.corvaneLive = state; },
    });
  }

  // Whether the editor is changing `id` right now: its element, or its link target, has focus.
  #editing(id) {
    const active = document.activeElement;
    return active === this.#elements.get(id) || (this.#selected === id && active === this.#ui.linkInput);
  }

  #changedElsewhere(kind, record) {
    const { id } = record;
    const element = this.#elements.get(id);
    if (!element) return;
    const { etag = '', ...item } = record;
    // The page's own save, or a state it has already.
    if (kind !== 'deleted' && this.#items.get(id)?.value === item.value) {
      if (!this.#tags.has(id) && etag) this.#tags.set(id, etag);
      return;
    }
    if (this.#editing(id)) {
      this.#elsewhere.set(id, [kind, item, etag]);
      element.dataset.corvaneState = 'changed-elsewhere';
      this.#status(`“${id}” was ${kind === 'deleted' ? 'deleted' : 'changed'} elsewhere while you edit it`);
      return;
    }
    this.#take(id, kind, item, etag);
  }

  // Shows a change made elsewhere.
  #take(id, kind, item, etag) {
    const element = this.#elements.get(id);
    this.#elsewhere.delete(id);
    if (kind === 'deleted') {
      this.#items.delete(id);
      this.#tags.delete(id);
      element.dataset.corvaneState = 'deleted-elsewhere';
      return;
    }
    this.#items.set(id, item);
    if (etag) this.#tags.set(id, etag); else this.#tags.delete(id);
    this.#show(element, item);
    element.dataset.corvaneSaved = this.#valueOf(element);
    element.dataset.corvaneState = 'updated';
    if (this.#selected === id) this.#ui.linkInput.value = this.#valueOf(element);
  }

  // Reads every item again, after changes may have been missed; an element being edited keeps
  // the edit and is marked as changed elsewhere where the stored value moved.
  async #reread() {
    let items;
    try {
      this.#forgetList();
      items = await this.#readAll([...this.#elements.keys()]);
    } catch (error) {
      return this.#fail('Could not read the content again', error, { redo: ['reread', () => this.#reread()] });
    }
    const found = new Map(items.map((item) => [item.id, item]));
    for (const id of this.#elements.keys()) {
      const item = found.get(id);
      if (item === undefined) {
        if (this.#items.has(id)) this.#changedElsewhere('deleted', { id, site_id: this.#client.siteId });
      } else if (this.#items.get(id)?.value !== item.value) {
        // A bulk read carries no tag of an item: the next save reads one.
        this.#tags.delete(id);
        this.#changedElsewhere('updated', item);
      }
    }
  }

  #remember(id, item) {
    this.#items.set(id, item);
    const etag = this.#client.etagOf(item);
    if (etag) this.#tags.set(id, etag); else this.#tags.delete(id);
  }

  #buildInterface() {
    const bar = make('div', { class: 'corvane-bar' });
    const label = make('label', {}, 'Editing as ');
    const editor = make('input', { id: 'corvane-editor', name: 'editor', placeholder: 'your name', autocomplete: 'name' });
    editor.value = localStorage.getItem(kEditorKey) ?? '';
    editor.addEventListener('change', () => localStorage.setItem(kEditorKey, editor.value.trim()));
    label.append(editor);
    const status = make('span', { id: 'corvane-status', role: 'status' });
    const { signIn, tokenInput, session } = this.#buildSignIn();
    const error = make('div', { id: 'corvane-error', role: 'alert', hidden: '' });
    bar.append(label, status, signIn, session, error);

    const panel = make('aside', { id: 'corvane-panel', class: 'corvane-panel', hidden: '' });
    const title = make('h2');
    const linkRow = make('form', { id: 'corvane-link', hidden: '' });
    const linkInput = make('input', { id: 'corvane-link-target', type: 'url', 'aria-label': 'Link target' });
    linkRow.append(linkInput, make('button', { type: 'submit' }, 'Save link'));
    linkRow.addEventListener('submit', (event) => {
      event.preventDefault();
      if (this.#selected) this.#save(this.#selected, linkInput.value.trim());
    });
    const historyButton = make('button', { id: 'corvane-history', type: 'button' }, 'History');
    historyButton.addEventListener('click', () => this.#showHistory(this.#selected));
    const versions = make('ol', { id: 'corvane-versions', class: 'corvane-versions' });
    panel.append(title, linkRow, historyButton, versions);
    const conflict = make('section', { id: 'corvane-conflict', class: 'corvane-conflict', 'aria-live': 'assertive',
      hidden: '' });
    document.body.append(bar, panel, conflict);
    return {
      editor, status, error, signIn, tokenInput, session, panel, title, linkRow, linkInput, versions, conflict,
    };
  }

  // The form that asks for a token (shown only once the server has asked for one), and the note
  // that one is in use, with the way to drop it.
  #buildSignIn() {
    const signIn = make('form', { id: 'corvane-signin', class: 'corvane-signin', hidden: '' });
    // A password field, so that the secret is not shown on screen while it is pasted.
    const tokenInput = make('input', {
      id: 'corvane-token', type: 'password', autocomplete: 'off', spellcheck: 'false', required: '',
      placeholder: 'cvt_…',
    });
    const label = make('label', {}, 'Access token ');
    label.append(tokenInput);
    const cancel = make('button', { type: 'button' }, 'Cancel');
    signIn.append(label, make('button', { type: 'submit' }, 'Sign in'), cancel);
    signIn.addEventListener('submit', (event) => {
      event.preventDefault();
      this.#signIn(tokenInput.value.trim());
    });
    cancel.addEventListener('click', () => {
      this.#waiting.clear();
      tokenInput.value = '';
      signIn.hidden = true;
    });

    const session = make('span', { id: 'corvane-session', class: 'corvane-session', hidden: '' },
      'Signed in with an access token ');
    const signOut = make('button', { type: 'button' }, 'Sign out');
    signOut.addEventListener('click', () => {
      this.#forgetToken();
      this.#status('Signed out');
    });
    session.append(signOut);
    return { signIn, tokenInput, session };
  }

  #token() { return sessionStorage.getItem(kTokenKey) ?? ''; }

  #forgetToken() {
    // What was read with the token is not kept beyond it.
    if (this.#token() !== '') this.#forgetList();
    sessionStorage.removeItem(kTokenKey);
    this.#showSession();
    // Nor does the stream of changes go on under it.
    if (this.#unsubscribe) this.#follow();
  }

  #showSession() { this.#ui.session.hidden = this.#token() === ''; }

  #askForToken() {
    const { signIn, tokenInput } = this.#ui;
    signIn.hidden = false;
    tokenInput.focus();
  }

  async #signIn(token) {
    if (!token) return;
    const { signIn, tokenInput } = this.#ui;
    sessionStorage.setItem(kTokenKey, token);
    tokenInput.value = '';
    signIn.hidden = true;
    this.#showSession();
    this.#clearError();
    this.#status('Signed in');
    if (this.#unsubscribe) this.#follow();
    const waiting = [...this.#waiting.values()];
    this.#waiting.clear();
    for (const redo of waiting) await redo();
  }

  #show(element, item) {
    if (typeOf(element) !== 'link') {
      element.textContent = item.value;
    } else if (this.#isSafeLink(item.value)) {
      element.setAttribute('href', item.value);
    } else {
      element.removeAttribute('href');
      this.#error(`The link target of “${item.id}” is not an http, https or mailto address: ${item.value}`);
    }
  }

  // Only these protocols become a link, so that a stored "javascript:" value never runs.
  #isSafeLink(value) {
    try {
      return kSafeLinkProtocols.has(new URL(value, document.baseURI).protocol);
    } catch {
      return false;
    }
  }

  #valueOf(element) {
    return typeOf(element) === 'link' ? (element.getAttribute('href') ?? '') : element.innerText;
  }

  #makeEditable(id, element) {
    element.classList.add('corvane-editable');
    element.dataset.corvaneSaved = this.#valueOf(element);
    if (typeOf(element) === 'link') {
      element.addEventListener('click', (event) => {
        event.preventDefault();
        this.#select(id);
      });
      return;
    }
    element.setAttribute('contenteditable', 'plaintext-only');
    element.addEventListener('focus', () => this.#select(id));
    element.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && typeOf(element) === 'text') {
        event.preventDefault();
        element.blur();
      }
    });
    element.addEventListener('blur', () => {
      const value = this.#valueOf(element);
      if (value !== element.dataset.corvaneSaved) return this.#save(id, value);
      // Left unchanged: a change made elsewhere meanwhile is shown now.
      const elsewhere = this.#elsewhere.get(id);
      if (elsewhere) this.#take(id, ...elsewhere);
    });
  }

  #select(id) {
    this.#selected = id;
    const element = this.#elements.get(id);
    const { panel, title, linkRow, linkInput, versions } = this.#ui;
    title.textContent = `Item “${id}”`;
    linkRow.hidden = typeOf(element) !== 'link';
    linkInput.value = this.#valueOf(element);
    versions.replaceChildren();
    panel.hidden = false;
  }

  async #save(id, value) {
    const element = this.#elements.get(id);
    element.dataset.corvaneState = 'saving';
    this.#status(`Saving ${id}…`);
    try {
      const item = this.#items.has(id)
        ? await this.#client.update(id, value, await this.#baseTag(id))
        : await this.#client.create(id, value, typeOf(element));
      this.#remember(id, item);
      this.#elsewhere.delete(id);
      this.#hideConflict(id);
      this.#show(element, item);
      element.dataset.corvaneSaved = this.#valueOf(element);
      element.dataset.corvaneState = 'saved';
      this.#status(`Saved ${id}`);
      this.#clearError();
    } catch (error) {
      // The edit stays in the element, so that nothing typed is lost; the next blur tries again.
      if (error.status === 412) {
        return this.#conflict(id, { mine: value, overwrite: () => this.#save(id, value) });
      }
      element.dataset.corvaneState = 'error';
      this.#fail(`Could not save “${id}”`, error, { write: true, redo: [`save ${id}`, () => this.#save(id, value)] });
    }
  }

  async #showHistory(id) {
    const { versions } = this.#ui;
    versions.replaceChildren();
    try {
      const list = await this.#client.versions(id);
      if (list.length === 0) versions.append(make('li', {}, 'No earlier versions'));
      for (const version of list) {
        const entry = make('li', { 'data-version-id': String(version.version_id) });
        const when = new Date(version.created_at).toLocaleString();
        entry.append(make('q', {}, version.value),
          make('span', {}, ` by ${version.created_by}, replaced ${when} `));
        const restore = make('button', { type: 'button' }, 'Roll back to this');
        restore.addEventListener('click', () => this.#rollback(id, version.version_id));
        entry.append(restore);
        versions.append(entry);
      }
    } catch (error) {
      this.#fail(`Could not list the versions of “${id}”`, error,
        { redo: [`history ${id}`, () => this.#showHistory(id)] });
    }
  }

  async #rollback(id, versionId) {
    const element = this.#elements.get(id);
    try {
      const item = await this.#client.rollback(id, versionId, await this.#baseTag(id));
      this.#remember(id, item);
      this.#hideConflict(id);
      this.#show(element, item);
      element.dataset.corvaneSaved = this.#valueOf(element);
      this.#ui.linkInput.value = this.#valueOf(element);
      this.#status(`Rolled back ${id}`);
      this.#clearError();
      await this.#showHistory(id);
    } catch (error) {
      if (error.status === 412) {
        return this.#conflict(id, { overwrite: () => this.#rollback(id, versionId) });
      }
      this.#fail(`Could not roll back “${id}”`, error,
        { write: true, redo: [`rollback ${id}`, () => this.#rollback(id, versionId)] });
    }
  }

  // Someone else changed `id` since the page read or wrote it: its current state is read again
  // and shown, with who changed it, and the editor takes it or does `overwrite` over it.
  async #conflict(id, { mine, overwrite }) {
    const element = this.#elements.get(id);
    element.dataset.corvaneState = 'conflict';
    this.#status('');
    let current;
    try {
      current = await this.#client.item(id);
    } catch (error) {
      if (error.status === 404) {
        // Deleted meanwhile: the next save creates it again.
        this.#items.delete(id);
        this.#tags.delete(id);
        element.dataset.corvaneState = 'error';
        return this.#error(`Could not save “${id}”: someone deleted it meanwhile; save again to store your edit`);
      }
      element.dataset.corvaneState = 'error';
      return this.#fail(`Could not read the current “${id}”`, error,
        { redo: [`conflict ${id}`, () => this.#conflict(id, { mine, overwrite })] });
    }
    const { conflict } = this.#ui;
    conflict.dataset.corvaneId = id;
    const by = current.last_edited_by || 'someone';
    const theirs = make('button', { type: 'button', id: 'corvane-take-theirs' }, 'Take theirs');
    const again = make('button', { type: 'button', id: 'corvane-overwrite' },
      mine === undefined ? 'Roll back anyway' : 'Overwrite with mine');
    theirs.addEventListener('click', () => {
      this.#remember(id, current);
      this.#show(element, current);
      element.dataset.corvaneSaved = this.#valueOf(element);
      element.dataset.corvaneState = 'saved';
      if (this.#selected === id) this.#ui.linkInput.value = this.#valueOf(element);
      this.#hideConflict(id);
      this.#clearError();
      this.#status(`Took the current ${id}`);
    });
    again.addEventListener('click', () => {
      // Over the state just read, and only over it.
      this.#remember(id, current);
      this.#hideConflict(id);
      overwrite();
    });
    conflict.replaceChildren(
      make('h2', {}, `“${id}” was changed by ${by} meanwhile`),
      make('p', {}, 'Its current value:'),
      make('q', { class: 'corvane-theirs' }, current.value),
      ...(mine === undefined ? [] : [make('p', {}, 'Your edit:'), make('q', { class: 'corvane-mine' }, mine)]),
      theirs, again);
    conflict.hidden = false;
    this.#error(`Could not ${mine === undefined ? 'roll back' : 'save'} “${id}”: ${by} changed it meanwhile; ` +
      'take their value or overwrite it');
  }

  #hideConflict(id) {
    const { conflict } = this.#ui;
    if (conflict.dataset.corvaneId !== id) return;
    conflict.hidden = true;
    conflict.replaceChildren();
    delete conflict.dataset.corvaneId;
  }

  #status(text) { this.#ui.status.textContent = text; }

  #error(text) {
    this.#ui.error.textContent = text;
    this.#ui.error.hidden = false;
  }

  #clearError() {
    this.#ui.error.textContent = '';
    this.#ui.error.hidden = true;
  }

  // `redo` ([key, action]) is kept when the server wants a token, or another one: the action
  // runs again once the editor has given it, and a later refusal of the same kind replaces an
  // earlier one.
  #fail(what, error, { write = false, redo } = {}) {
    console.error(what, error);
    this.#status('');
    if (error.status !== 401 && error.status !== 403) return this.#error(`${what}: ${error.message}`);
    if (redo) this.#waiting.set(...redo);
    if (error.status === 401) {
      // A token that was sent and refused has been revoked or mistyped: it is of no further use.
      const refused = this.#token() !== '';
      this.#forgetToken();
      this.#error(`${what}: Authentication required. ${refused
        ? 'Your access token was refused (it may have been revoked); enter a new one.'
        : 'Enter your access token to go on.'}`);
    } else {
      // The token stays: it is still good for what it allows.
      this.#error(`${what}: Not allowed for this site. Your access token cannot ${write ? 'edit' : 'read'} ` +
        `“${this.#client.siteId}”${write ? ' (it is for other sites, or read-only)' : ''}; ` +
        'enter another one, or cancel.');
    }
    this.#askForToken();
  }
}
