import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createClient, setSessionHooks } from '../../src/api/client';
import { setRequestRecorder } from '../../src/api/desktopAdapter';
import { createRecorder, type ChannelLike } from '../../src/diagnostics/recorder/recorder';
import { createViewerSync, parseMessage, type ViewerData } from '../../src/diagnostics/recorder/protocol';
import { isSecretKey, redactText, redactValue } from '../../src/diagnostics/recorder/redact';
import { renderArgs, serializeArgs } from '../../src/diagnostics/recorder/serialize';
import { filterRequests, operationSteps } from '../../src/diagnostics/viewer/view';
import type { DiagnosticStep } from '../../src/proxy/types';
import { deferred, installFakeDesktop, removeFakeDesktop } from './fakeDesktop';

const ORIGIN = 'https://svc.test';

/** Both ends of a broadcast channel in memory: what the recorder posted, and a way to talk to it. */
function memoryChannel() {
  const posted: any[] = [];
  const channel: ChannelLike = {
    onmessage: null,
    postMessage: (data: string) => void posted.push(JSON.parse(data)),
    close: () => undefined,
  };
  return { channel, posted, deliver: (message: unknown) => channel.onmessage?.({ data: JSON.stringify(message) }) };
}

function recorderFixture() {
  const link = memoryChannel();
  let n = 0;
  let clock = 1000;
  const recorder = createRecorder({
    channel: link.channel,
    uuid: () => `00000000-0000-4000-8000-${String(++n).padStart(12, '0')}`,
    clock: () => (clock += 7),
    now: () => new Date('2026-01-02T03:04:05Z'),
  });
  return { recorder, ...link };
}

const step = (operationId: string, source: 'renderer' | 'native', stage: string, outcome: DiagnosticStep['outcome'], time = 1): DiagnosticStep => ({
  operationId,
  source,
  stage,
  outcome,
  elapsedMs: 0,
  time,
});

describe('redaction', () => {
  const keys: Array<[string, boolean]> = [
    ['password', true],
    ['proxy_password', true],
    ['registerPassword', true],
    ['access_token', true],
    ['Authorization', true],
    ['cookie', true],
    ['Set-Cookie', true],
    ['verify_code', true],
    ['verifyCode', true],
    ['captcha_verify_param', true],
    ['pwd', true],
    ['code', false],
    ['email', false],
    ['proxy_user', false],
    ['message', false],
  ];
  for (const [key, secret] of keys) it(`${key} is ${secret ? '' : 'not '}secret`, () => expect(isSecretKey(key)).toBe(secret));

  it('replaces secrets at any depth and leaves the rest', () => {
    const body = { code: 0, data: { access_token: 'eyJ.abc', user: { email: 'a@b.test', list: [{ proxy_password: 'pw', proxy_user: 'u' }] } } };
    expect(redactValue(body)).toEqual({
      code: 0,
      data: { access_token: '***', user: { email: 'a@b.test', list: [{ proxy_password: '***', proxy_user: 'u' }] } },
    });
    expect(body.data.access_token).toBe('eyJ.abc');
  });

  const texts: Array<[string, string]> = [
    ['email=a%40b.test&password=S3cret%21&remember=1', 'email=a%40b.test&password=***&remember=1'],
    ['username=amy&PassWord=x', 'username=amy&PassWord=***'],
    ['a=1&b=2', 'a=1&b=2'],
    ['failed with Authorization: Bearer eyJhbGciOi.abc-def', 'failed with Authorization: Bearer ***'],
    ['plain text', 'plain text'],
  ];
  for (const [text, want] of texts) it(`text "${text}"`, () => expect(redactText(text)).toBe(want));
});

describe('console serialisation', () => {
  it('cuts a 40,000-character text to 32,768 followed by the mark', () => {
    const [out] = serializeArgs(['x'.repeat(40000)]) as string[];
    expect(out).toBe('x'.repeat(32768) + '… [truncated]');
  });

  it('shares the text budget over the arguments of one record', () => {
    const out = serializeArgs(['a'.repeat(30000), 'b'.repeat(5000), 'c']) as string[];
    expect(out[1]).toBe('b'.repeat(2768) + '… [truncated]');
    expect(out[2]).toBe('… [truncated]');
  });

  it('writes the kinds of values as the viewer reads them', () => {
    const cyclic: Record<string, unknown> = { name: 'loop' };
    cyclic.self = cyclic;
    let deep: unknown = 'bottom';
    for (let i = 0; i < 8; i++) deep = { d: deep };
    const sparse = [1, , 3]; // eslint-disable-line no-sparse-arrays
    const withGetter = Object.defineProperty({}, 'g', { get: () => 1, enumerable: true });
    const cause = new Error('inner');
    const error = new TypeError('outer', { cause });
    const [c, big, sym, und, nan, date, bad, map, set, arr, longArr, getter, err, secret, d] = serializeArgs([
      cyclic,
      10n,
      Symbol('s'),
      undefined,
      NaN,
      new Date('2026-01-02T03:04:05Z'),
      new Date('x'),
      new Map([[1, 'one']]),
      new Set(['a']),
      sparse,
      Array.from({ length: 103 }, (_, i) => i),
      withGetter,
      error,
      { password: 'hunter2', user: 'amy' },
      deep,
    ]) as any[];
    expect(c).toEqual({ name: 'loop', self: '[Circular]' });
    expect([big, sym, und, nan, date, bad]).toEqual(['10n', 'Symbol(s)', 'undefined', 'NaN', '2026-01-02T03:04:05.000Z', 'Invalid Date']);
    expect(map).toEqual({ Map: [[1, 'one']] });
    expect(set).toEqual({ Set: ['a'] });
    expect(arr).toEqual([1, '[Getter or empty]', 3]);
    expect(longArr).toHaveLength(101);
    expect(longArr.at(-1)).toBe('[3 more items]');
    expect(getter).toEqual({ g: '[Getter]' });
    expect([err.name, err.message, err.cause.message]).toEqual(['TypeError', 'outer', 'inner']);
    expect(secret).toEqual({ password: '***', user: 'amy' });
    expect(serializeArgs(['sent Authorization: Bearer abc.def', 'email=a&password=x'])).toEqual(['sent Authorization: Bearer ***', 'email=a&password=***']);
    expect(JSON.stringify(d)).toContain('[Max depth]');
    expect(renderArgs(['text', err, { a: 1 }])).toBe('text TypeError: outer {"a":1}');
  });

  it('stops at 1000 visited values', () => {
    const [out] = serializeArgs([Array.from({ length: 20 }, () => Array.from({ length: 100 }, (_, i) => i))]) as any[];
    expect(JSON.stringify(out)).toContain('[truncated]');
  });
});

describe('recorder', () => {
  it('records a native step only for an operation the page started', () => {
    const { recorder } = recorderFixture();
    recorder.recordStep(step('op-1', 'native', 'start-engine', 'succeeded'));
    expect(recorder.lists().steps).toEqual([]);
    recorder.recordStep(step('op-1', 'renderer', 'connection', 'started'));
    recorder.recordStep(step('op-1', 'native', 'start-engine', 'succeeded'));
    expect(recorder.lists().steps.map((s) => s.stage)).toEqual(['start-engine', 'connection']);
  });

  it('forgets the first operation when the 101st starts', () => {
    const { recorder } = recorderFixture();
    for (let i = 1; i <= 101; i++) recorder.recordStep(step(`op-${i}`, 'renderer', 'connection', 'started'));
    recorder.recordStep(step('op-1', 'native', 'start-engine', 'succeeded'));
    recorder.recordStep(step('op-2', 'native', 'start-engine', 'succeeded'));
    expect(recorder.lists().steps[0].operationId).toBe('op-2');
    expect(recorder.lists().steps.filter((s) => s.operationId === 'op-1').map((s) => s.stage)).toEqual(['connection']);
  });

  it('answers a late viewer with a snapshot of the newest 100 requests, without raising the sequence', () => {
    const { recorder, posted, deliver } = recorderFixture();
    for (let i = 0; i < 150; i++) {
      const request = { requestId: `r${i}`, url: `${ORIGIN}/api/x?i=${i}`, method: 'GET', headers: {}, timeout: 30000 };
      recorder.requestRecorder.start(request, {} as any);
    }
    const last = posted.at(-1).sequence;
    deliver({ kind: 'snapshot-request' });
    const snapshot = posted.at(-1);
    expect(snapshot.kind).toBe('snapshot');
    expect(snapshot.sequence).toBe(last);
    expect(snapshot.requests).toHaveLength(100);
    expect([snapshot.requests[0].id, snapshot.requests[99].id]).toEqual(['r149', 'r50']);
    expect(parseMessage(JSON.stringify(snapshot))).not.toBeNull();
  });

  it('carries out the viewer\'s clear requests', () => {
    const { recorder, posted, deliver } = recorderFixture();
    recorder.recordConsole('log', 'console', ['hello']);
    recorder.recordStep(step('op', 'renderer', 'connection', 'started'));
    deliver({ kind: 'clear-console-request' });
    expect(posted.at(-1).kind).toBe('console-cleared');
    expect([recorder.lists().console.length, recorder.lists().steps.length]).toEqual([0, 1]);
    deliver({ kind: 'clear-request' });
    expect(posted.at(-1).kind).toBe('reset');
    expect(recorder.lists().steps).toEqual([]);
    // The reset forgot the operation: its next native step is not shown.
    recorder.recordStep(step('op', 'native', 'start-engine', 'succeeded'));
    expect(recorder.lists().steps).toEqual([]);
  });
});

describe('request records through the desktop transport', () => {
  let fixture: ReturnType<typeof recorderFixture>;
  beforeEach(() => {
    fixture = recorderFixture();
    setRequestRecorder(fixture.recorder.requestRecorder);
    setSessionHooks({ token: () => 'tok-secret', userId: () => 7, language: () => 'zh', signOut: async () => undefined });
  });
  afterEach(() => {
    setRequestRecorder(null);
    removeFakeDesktop();
  });

  const json = (body: unknown, status = 200) => ({ status, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const cases: Array<{ name: string; answer: () => unknown; want: Record<string, unknown> }> = [
    { name: 'success', answer: () => json({ code: 0, data: { access_token: 'tok-new' } }), want: { result: 'success', status: 200, response: { code: 0, data: { access_token: '***' } } } },
    { name: 'business error', answer: () => json({ code: 2006, message: '密码错误' }), want: { result: 'business-error', status: 200 } },
    { name: 'http error', answer: () => json({ code: 0 }, 502), want: { result: 'http-error', status: 502 } },
    { name: 'text answer', answer: () => ({ status: 200, headers: { 'content-type': 'text/plain' }, body: 'ok' }), want: { result: 'success', responseType: 'text/plain', response: 'ok' } },
    { name: 'shell time-out', answer: () => Promise.reject('BUSINESS_API_TIMEOUT'), want: { result: 'timeout', errorCode: 'BUSINESS_API_TIMEOUT' } },
    { name: 'shell cancellation', answer: () => Promise.reject('HTTP_CANCELLED'), want: { result: 'cancelled', errorCode: 'HTTP_CANCELLED' } },
    { name: 'other failure', answer: () => Promise.reject('NATIVE_HTTP_FAILED: refused'), want: { result: 'failed', errorCode: 'NATIVE_HTTP_FAILED' } },
    { name: 'failure without a code', answer: () => Promise.reject('broken pipe'), want: { result: 'failed', errorCode: 'failed' } },
  ];
  for (const c of cases) {
    it(`files ${c.name}`, async () => {
      installFakeDesktop({ 'app:httpRequest': c.answer });
      await createClient({ desktop: true, origin: ORIGIN }).post('/api/login', 'email=a%40b.test&password=hunter2', { params: { token: 't1', page: 2 } }).catch(() => undefined);
      const [record] = fixture.recorder.lists().requests;
      expect(record).toMatchObject({ method: 'POST', path: '/api/login', ...c.want });
      expect(record.params.query).toEqual([['token', '***'], ['page', '2']]);
      expect(record.params.body).toEqual({ type: 'application/x-www-form-urlencoded', value: 'email=a%40b.test&password=***' });
      expect(JSON.stringify(fixture.posted)).not.toMatch(/hunter2|tok-new|tok-secret|t1"/);
    });
  }

  it('files a request the user cancelled as "cancelled" with that code, tied to its operation', async () => {
    installFakeDesktop({ 'app:httpRequest': () => deferred().promise, 'app:cancelHttpRequest': () => null });
    const abort = new AbortController();
    const op = '0f8fad5b-d9cb-469f-a165-70867728950e';
    const pending = createClient({ desktop: true, origin: ORIGIN }).get('/api/users/me/info', { signal: abort.signal, quenlarkOperationId: op } as any);
    await vi.waitFor(() => expect(fixture.recorder.lists().requests).toHaveLength(1));
    expect(fixture.recorder.lists().requests[0].result).toBe('pending');
    abort.abort();
    await pending.catch(() => undefined);
    expect(fixture.recorder.lists().requests[0]).toMatchObject({ result: 'cancelled', errorCode: 'cancelled', operationId: op });
    expect(fixture.recorder.lists().requests[0].elapsed).toBeGreaterThan(0);
  });

  it('drops the completion of a request started before a reset', async () => {
    const answer = deferred();
    installFakeDesktop({ 'app:httpRequest': () => answer.promise });
    const pending = createClient({ desktop: true, origin: ORIGIN }).get('/api/users/me/info');
    await vi.waitFor(() => expect(fixture.recorder.lists().requests).toHaveLength(1));
    fixture.recorder.reset();
    answer.resolve(json({ code: 0 }));
    await pending;
    expect(fixture.recorder.lists().requests).toEqual([]);
  });
});

describe('viewer synchronisation', () => {
  const request = (id: string) => ({ id, method: 'GET', path: '/api/x', time: 't', elapsed: 0, result: 'pending', params: { query: [] } });

  function viewer() {
    const data: ViewerData = { requests: [], steps: [], console: [] };
    const asked = vi.fn();
    const sync = createViewerSync(data, asked);
    return { data, asked, sync };
  }

  it('applies messages of the held recorder only with a higher sequence', () => {
    const { data, asked, sync } = viewer();
    sync.receive({ kind: 'snapshot', session: 'A', sequence: 5, requests: [], steps: [], console: [] });
    sync.receive({ kind: 'request', session: 'A', sequence: 5, record: request('same') });
    expect(data.requests).toEqual([]);
    sync.receive({ kind: 'request', session: 'A', sequence: 6, record: request('r1') });
    sync.receive({ kind: 'request', session: 'A', sequence: 7, record: { ...request('r1'), result: 'success', elapsed: 12 } });
    expect(data.requests.map((r) => [r.id, r.result])).toEqual([['r1', 'success']]);
    sync.receive({ kind: 'snapshot', session: 'A', sequence: 6, requests: [], steps: [], console: [] });
    expect(data.requests).toHaveLength(1);
    expect(asked).not.toHaveBeenCalled();
  });

  it('asks for a snapshot on another recorder, and starts over on its reset', () => {
    const { data, asked, sync } = viewer();
    sync.receive({ kind: 'snapshot', session: 'A', sequence: 3, requests: [request('old')] as any, steps: [], console: [] });
    sync.receive({ kind: 'console-cleared', session: 'B', sequence: 9 });
    expect(asked).toHaveBeenCalledTimes(1);
    sync.receive({ kind: 'reset', session: 'B', sequence: 1 });
    expect(data.requests).toEqual([]);
    expect(asked).toHaveBeenCalledTimes(2);
    expect(sync.held()).toEqual({ session: 'B', sequence: 1 });
  });

  const bad: Array<[string, unknown]> = [
    ['not JSON', '{'],
    ['no session', JSON.stringify({ kind: 'reset', sequence: 1 })],
    ['request without path', JSON.stringify({ kind: 'request', session: 'A', sequence: 1, record: { id: 'x', method: 'GET', time: 't', elapsed: 0, result: 'x' } })],
    ['console of unknown level', JSON.stringify({ kind: 'console', session: 'A', sequence: 1, record: { id: 'x', time: 't', level: 'trace', source: 'console', args: [] } })],
    ['snapshot of 101 requests', JSON.stringify({ kind: 'snapshot', session: 'A', sequence: 1, requests: Array.from({ length: 101 }, (_, i) => request(`r${i}`)), steps: [], console: [] })],
    ['not a text', { kind: 'reset', session: 'A', sequence: 1 }],
  ];
  for (const [name, data] of bad) it(`ignores ${name}`, () => expect(parseMessage(data)).toBeNull());
});

describe('viewer views', () => {
  it('shows one operation oldest first, the latest record of each source and stage', () => {
    const steps = [
      step('B', 'renderer', 'connection', 'succeeded', 9),
      step('A', 'native', 'start-engine', 'failed', 8),
      step('A', 'renderer', 'connect-engine', 'succeeded', 7),
      step('A', 'native', 'start-engine', 'started', 5),
      step('A', 'renderer', 'connect-engine', 'started', 3),
    ];
    expect(operationSteps(steps, 'A').map((s) => `${s.source}:${s.stage}:${s.outcome}`)).toEqual([
      'renderer:connect-engine:succeeded',
      'native:start-engine:failed',
    ]);
  });

  it('shows steps of one millisecond in the order they happened, each as it ended', () => {
    // Newest first, as the recorder keeps them.
    const steps = [
      step('A', 'renderer', 'resolve-resource', 'succeeded', 4),
      step('A', 'renderer', 'resolve-resource', 'started', 4),
      step('A', 'renderer', 'wait-account-ready', 'succeeded', 4),
      step('A', 'renderer', 'wait-account-ready', 'started', 4),
      step('A', 'renderer', 'connection', 'started', 4),
    ];
    expect(operationSteps(steps, 'A').map((s) => `${s.stage}:${s.outcome}`)).toEqual([
      'connection:started',
      'wait-account-ready:succeeded',
      'resolve-resource:succeeded',
    ]);
  });

  it('filters requests by path and by failure or status', () => {
    const r = (id: string, path: string, result: string, status?: number) => ({ id, path, result, status, method: 'GET', time: '', elapsed: 0, params: { query: [] } });
    const list = [r('1', '/api/Login', 'business-error', 200), r('2', '/api/users/me/info', 'success', 200), r('3', '/api/x', 'pending'), r('4', '/api/y', 'http-error', 502)];
    expect(filterRequests(list, 'LOGIN', 'all').map((x) => x.id)).toEqual(['1']);
    expect(filterRequests(list, '', 'failed').map((x) => x.id)).toEqual(['1', '4']);
    expect(filterRequests(list, '', '502').map((x) => x.id)).toEqual(['4']);
  });
});
