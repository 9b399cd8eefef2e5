import { afterEach, describe, expect, it } from 'vitest';
import { errorCode, mirrorState, nextByRevision, send } from '../../src/desktop/bridge';
import { installFakeDesktop, removeFakeDesktop } from './fakeDesktop';

afterEach(removeFakeDesktop);

describe('revision rule', () => {
  type S = { status: string; revision?: number };
  const cases: Array<{ held: S; incoming: S; want: S | null }> = [
    { held: { status: 'idle' }, incoming: { status: 'checking' }, want: { status: 'checking' } },
    { held: { status: 'idle', revision: 3 }, incoming: { status: 'checking' }, want: null },
    { held: { status: 'idle', revision: 3 }, incoming: { status: 'checking', revision: 3 }, want: { status: 'checking', revision: 3 } },
    { held: { status: 'idle', revision: 3 }, incoming: { status: 'available', revision: 2 }, want: null },
    // The shell's failed-quit record has no revision and is always shown.
    { held: { status: 'downloaded', revision: 7 }, incoming: { status: 'error' }, want: { status: 'error', revision: 7 } },
  ];
  it.each(cases)('$held.revision vs $incoming.revision', ({ held, incoming, want }) => {
    expect(nextByRevision(held, incoming)).toEqual(want);
  });
});

describe('mirrorState', () => {
  it('subscribes before fetching and keeps an event newer than the fetched record', async () => {
    type S = { status?: string; revision?: number };
    let held: S = { status: 'idle' };
    const fake = installFakeDesktop({
      'app:getUpdateState': () => {
        // An event arrives between the question and its answer.
        fake.emit('app:updateState', { status: 'downloading', revision: 5 });
        return { status: 'checking', revision: 4 };
      },
    });
    const mirror = mirrorState({
      event: 'app:updateState',
      fetch: () => send<S>('app:getUpdateState'),
      held: () => held,
      apply: (next) => (held = next),
    });
    await mirror.ready;
    expect(held).toEqual({ status: 'downloading', revision: 5 });
    mirror();
    fake.emit('app:updateState', { status: 'downloaded', revision: 9 });
    expect(held.status).toBe('downloading');
  });
});

describe('error texts', () => {
  it.each([
    ['NATIVE_UNAVAILABLE', 'NATIVE_UNAVAILABLE'],
    ['HTTP_CANCELLED: by user', 'HTTP_CANCELLED'],
    ['not a code', ''],
    ['X', ''],
  ])('%s', (text, want) => expect(errorCode(text)).toBe(want));

  it('rejections of the bridge arrive as errors carrying the text', async () => {
    installFakeDesktop({});
    await expect(send('settings:get')).rejects.toMatchObject({ message: 'NATIVE_UNSUPPORTED', code: 'NATIVE_UNSUPPORTED' });
  });
});
