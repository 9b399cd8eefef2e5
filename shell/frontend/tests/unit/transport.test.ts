import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createClient, setSessionHooks, ACCOUNT_SWITCHED_TEXT, serializeParams } from '../../src/api/client';
import { DESKTOP_RUNTIME, redetectForTest } from '../../src/desktop/bridge';
import { deferred, installFakeDesktop, removeFakeDesktop } from './fakeDesktop';

const ORIGIN = 'https://svc.test';
const ok = (body: unknown, status = 200) => ({ status, headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });

let token = 'tok-1';
const signOut = vi.fn(async () => undefined);

beforeEach(() => {
  token = 'tok-1';
  signOut.mockClear();
  setSessionHooks({ token: () => token, userId: () => 42, language: () => 'ja', signOut });
});
afterEach(removeFakeDesktop);

function sentRequests(fake: ReturnType<typeof installFakeDesktop>) {
  return fake.calls.filter((c) => c.channel === 'app:httpRequest').map((c) => c.args[0] as any);
}

describe('desktop transport', () => {
  it('sends the time-out rule: own time-out, capped at 60 s, 30 s without one', async () => {
    const fake = installFakeDesktop({ 'app:httpRequest': () => ok({ code: 0 }) });
    const client = createClient({ desktop: true, origin: ORIGIN });
    const cases: Array<[number | undefined, number]> = [[45000, 45000], [90000, 60000], [undefined, 30000]];
    for (const [timeout, want] of cases) {
      await client.get('/api/users/me/info', { timeout });
      expect(sentRequests(fake).at(-1).timeout, `timeout ${timeout}`).toBe(want);
    }
  });

  it('cancelling a pending request tells the shell with the same id and rejects at once', async () => {
    const never = deferred();
    const fake = installFakeDesktop({ 'app:httpRequest': () => never.promise, 'app:cancelHttpRequest': () => null });
    const client = createClient({ desktop: true, origin: ORIGIN });
    const abort = new AbortController();
    const pending = client.get('/api/users/me/info', { signal: abort.signal });
    await vi.waitFor(() => expect(sentRequests(fake)).toHaveLength(1));
    abort.abort();
    await expect(pending).rejects.toThrow('请求已取消');
    const cancel = fake.calls.find((c) => c.channel === 'app:cancelHttpRequest');
    expect(cancel?.args).toEqual([sentRequests(fake)[0].requestId]);
  });

  it('refuses an already cancelled request without asking the shell', async () => {
    const fake = installFakeDesktop({ 'app:httpRequest': () => ok({ code: 0 }) });
    const abort = new AbortController();
    abort.abort();
    await expect(createClient({ desktop: true, origin: ORIGIN }).get('/api/x', { signal: abort.signal })).rejects.toThrow('请求已取消');
    expect(fake.calls).toHaveLength(0);
  });

  it('sends JSON bodies as text and refuses bodies that are not text', async () => {
    const fake = installFakeDesktop({ 'app:httpRequest': () => ok({ code: 0 }) });
    const client = createClient({ desktop: true, origin: ORIGIN });
    await client.post('/api/users/static/check', { ip: '10.0.0.1', n: [1, 2] });
    expect(sentRequests(fake)[0].body).toBe('{"ip":"10.0.0.1","n":[1,2]}');
    const form = new FormData();
    form.append('a', 'b');
    await expect(client.post('/api/users/static/check', form)).rejects.toThrow('DESKTOP_HTTP_BODY_UNSUPPORTED');
    expect(sentRequests(fake)).toHaveLength(1);
  });

  it('refuses other origins and paths outside /api/ before the shell is asked', async () => {
    const fake = installFakeDesktop({ 'app:httpRequest': () => ok({ code: 0 }) });
    const client = createClient({ desktop: true, origin: ORIGIN });
    for (const url of ['https://evil.test/api/x', 'http://svc.test/api/x', '/static/x', `${ORIGIN}/apix`]) {
      await expect(client.get(url), url).rejects.toThrow('DESKTOP_API_ORIGIN_REJECTED');
    }
    expect(fake.calls).toHaveLength(0);
  });

  it('adds credentials on private paths only, with the user id as text', async () => {
    const fake = installFakeDesktop({ 'app:httpRequest': () => ok({ code: 0 }) });
    const client = createClient({ desktop: true, origin: ORIGIN });
    await client.get('/api/users/wallet/info');
    await client.post('/api/login/', 'a=b', { headers: { Authorization: 'Bearer stale', 'X-Flag': false as any } });
    const [priv, pub] = sentRequests(fake);
    expect(priv.headers).toMatchObject({ Authorization: 'Bearer tok-1', 'X-User-Id': '42', 'X-Language': 'ja', 'X-App-Id': 'quenlark', 'X-Source': 'quenlark' });
    expect(priv.headers['X-Timezone']).toBeTruthy();
    expect(pub.headers.Authorization).toBeUndefined();
    expect(pub.headers['X-User-Id']).toBeUndefined();
    expect(pub.headers['X-Flag']).toBeUndefined();
    expect(pub.method).toBe('POST');
  });

  it('drops empty query values and joins arrays with commas', () => {
    expect(serializeParams({ a: null, b: undefined, c: '', d: 0, e: ['x', 'y'], f: 'z z' })).toBe('d=0&e=x%2Cy&f=z+z');
  });

  it('signs out on 4000/2009 for private paths only, still returning the envelope', async () => {
    installFakeDesktop({ 'app:httpRequest': () => ok({ code: 2009, message: 'expired' }) });
    const client = createClient({ desktop: true, origin: ORIGIN });
    const login = await client.post('/api/login', 'x=1');
    expect(login.data.code).toBe(2009);
    expect(signOut).not.toHaveBeenCalled();
    const info = await client.get('/api/users/me/info');
    expect(info.data.code).toBe(2009);
    expect(signOut).toHaveBeenCalledTimes(1);
  });

  it('signs out before failing on HTTP 401, and fails with the status text', async () => {
    installFakeDesktop({ 'app:httpRequest': () => ok({}, 401) });
    const client = createClient({ desktop: true, origin: ORIGIN });
    await expect(client.get('/api/users/me/info')).rejects.toThrow('Request failed with status code 401');
    expect(signOut).toHaveBeenCalledTimes(1);
    await expect(client.get('/api/phone/login')).rejects.toThrow('Request failed with status code 401');
    expect(signOut).toHaveBeenCalledTimes(1);
  });

  it('classes 5xx as server-side failures', async () => {
    installFakeDesktop({ 'app:httpRequest': () => ok({}, 502) });
    await expect(createClient({ desktop: true, origin: ORIGIN }).get('/api/x')).rejects.toMatchObject({
      message: 'Request failed with status code 502',
      code: 'ERR_BAD_RESPONSE',
    });
  });

  it('fails with the shell error text when the shell refuses', async () => {
    installFakeDesktop({
      'app:httpRequest': () => {
        throw 'BUSINESS_API_TIMEOUT: 30000 ms';
      },
    });
    await expect(createClient({ desktop: true, origin: ORIGIN }).get('/api/x')).rejects.toThrow('BUSINESS_API_TIMEOUT: 30000 ms');
  });

  it('drops the answer of a request whose account changed while it was in flight', async () => {
    const answer = deferred();
    const fake = installFakeDesktop({ 'app:httpRequest': () => answer.promise });
    const client = createClient({ desktop: true, origin: ORIGIN });
    const pending = client.get('/api/users/static/res/list');
    await vi.waitFor(() => expect(sentRequests(fake)).toHaveLength(1));
    token = 'tok-2';
    answer.resolve(ok({ code: 0, data: ['ip-of-first-user'] }));
    await expect(pending).rejects.toThrow(ACCOUNT_SWITCHED_TEXT);
  });
});

describe('desktop detection', () => {
  it('refuses a bridge of another protocol version or runtime', () => {
    for (const [version, runtime] of [[2, DESKTOP_RUNTIME], [1, 'other']] as const) {
      Object.defineProperty(window, 'desktopAPI', { value: { protocolVersion: version, runtime }, configurable: true });
      expect(() => redetectForTest()).toThrow('DESKTOP_PROTOCOL_MISMATCH');
    }
  });
});
